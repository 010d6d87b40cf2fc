#pragma once
// Low-level pieces of compact JSON output, appended to a caller's buffer.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace brenvik {

// Writes `text` as a JSON string literal. Quotation mark, backslash and
// control characters are escaped; everything else goes out as raw UTF-8.
// Byte sequences that are not valid UTF-8 are written as U+FFFD, so the
// output is always valid JSON whatever the string holds.
void append_json_string(std::string& out, std::string_view text);

// Shortest decimal form that reads back to the same 32-bit value (0.7f -> 0.7).
// Returns false, writing nothing, for NaN and infinities, which JSON cannot hold.
bool append_json_float(std::string& out, float value);

// Writes a generic value compactly, members in their stored order. Doubles use
// the shortest round-trip form and keep a fractional part (1.0 stays "1.0",
// not the integer 1); non-finite doubles are written as null.
void append_json_value(std::string& out, const boost::json::value& value);

// The end of a caller's buffer as a writer fills it: bytes are stored through
// a pointer into room made ahead at the end of the buffer, instead of one
// checked append each. The room a writer expects to need is made at once;
// running out only costs a larger buffer. What is left unused is cut off when
// the sink goes, so the buffer then holds exactly what was written.
class JsonSink {
 public:
  JsonSink(std::string& out, std::size_t expected) : out_(out) {
    const std::size_t used = out.size();
    extend(used + expected);
    w_ = out.data() + used;
  }
  ~JsonSink() { out_.resize(static_cast<std::size_t>(w_ - out_.data())); }
  JsonSink(const JsonSink&) = delete;
  JsonSink& operator=(const JsonSink&) = delete;

  // Fixed text, written as it is (keys with their quotes, punctuation).
  template <std::size_t N>
  void raw(const char (&text)[N]) {
    room(N - 1);
    std::memcpy(w_, text, N - 1);
    w_ += N - 1;
  }
  // The first `size` bytes of a fixed block, copied whole as one piece.
  template <std::size_t N>
  void raw(const std::array<char, N>& block, std::size_t size) {
    room(N);
    std::memcpy(w_, block.data(), N);
    w_ += size;
  }
  void raw(std::string_view text) {
    room(text.size());
    std::memcpy(w_, text.data(), text.size());
    w_ += text.size();
  }
  void put(char c) {
    room(1);
    *w_++ = c;
  }
  // What append_json_string and append_json_float write.
  void string(std::string_view text);
  bool number(float value);
  void number(std::uint32_t value);

  // Where the next byte goes, to take back a member already begun.
  std::size_t mark() const noexcept { return static_cast<std::size_t>(w_ - out_.data()); }
  void back_to(std::size_t mark) noexcept { w_ = out_.data() + mark; }

 private:
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - w_) < n) grow(n);
  }
  void grow(std::size_t n);
  void extend(std::size_t size);
  void escape_rest(const unsigned char* p, const unsigned char* end);

  std::string& out_;
  char* w_;
  char* end_;
};

// The copy of plain bytes behind JsonSink::string for thirty-two bytes and
// more, one for each instruction set; the sink takes the AVX2 one where the
// processor has it (tests hold both to the same answers).
namespace json_write_detail {
std::size_t copy_plain_sse2(char* dst, const unsigned char* src, std::size_t n);
#if defined(__x86_64__)
[[gnu::target("avx2")]] std::size_t copy_plain_avx2(char* dst, const unsigned char* src, std::size_t n);
#endif
bool copy_plain_has_avx2();
}  // namespace json_write_detail

}  // namespace brenvik
