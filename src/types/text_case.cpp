#include "types/text_case.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include "types/chat.hpp"

namespace brenvik {
namespace {

// ICU takes int32_t lengths and a mapping can triple the length of a piece
// ('ΐ' upper-cases to three code points), so longer input is fed in pieces
// small enough for the result to stay addressable.
constexpr std::size_t kMaxIcuChunk = std::size_t{1} << 28;

// An ICU call covers a whole run of words that hold non-ASCII bytes; when the
// next such word follows within this many ASCII bytes it joins the same call,
// which keeps the per-call cost down on text that is mostly non-ASCII.
constexpr std::size_t kJoinDistance = 32;

class RootCaseMap {
 public:
  RootCaseMap() {
    UErrorCode status = U_ZERO_ERROR;
    // "" is ICU's root locale: no Turkish dotless i, no Lithuanian dots.
    map_ = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) map_ = nullptr;
  }
  ~RootCaseMap() {
    if (map_) ucasemap_close(map_);
  }
  RootCaseMap(const RootCaseMap&) = delete;
  RootCaseMap& operator=(const RootCaseMap&) = delete;
  // Mapping with a shared map is thread-safe: the calls take it as const.
  const UCaseMap* get() const noexcept { return map_; }

 private:
  UCaseMap* map_ = nullptr;
};

const UCaseMap* root_case_map() {
  static const RootCaseMap map;
  return map.get();
}

constexpr bool is_ascii(unsigned char c) noexcept { return c < 0x80; }
constexpr bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// White space is neither cased nor case-ignorable, so the only context-
// dependent mapping (the final sigma) never looks past it: the text on each
// side of an ASCII white space byte can be mapped independently.
constexpr bool is_ascii_space(unsigned char c) noexcept {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

void append_ascii(std::string& out, const char* src, std::size_t len, bool upper) {
  const std::size_t old = out.size();
  out.resize(old + len);
  char* dst = out.data() + old;
  const unsigned char from = upper ? 'a' : 'A';
  for (std::size_t k = 0; k < len; ++k) {
    const unsigned char c = static_cast<unsigned char>(src[k]);
    dst[k] = static_cast<char>(static_cast<unsigned char>(c - from) < 26 ? c ^ 0x20 : c);
  }
}

// Length of the run of ASCII bytes at the start of `s`.
std::size_t ascii_prefix(const char* s, std::size_t n) noexcept {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + k, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (k < n && is_ascii(static_cast<unsigned char>(s[k]))) ++k;
  return k;
}

// Where the ICU segment that holds the non-ASCII byte at `i` ends: at an ASCII
// white space byte that is followed by a long enough ASCII run, or at the end.
std::size_t segment_end(std::string_view t, std::size_t i) noexcept {
  const std::size_t n = t.size();
  std::size_t pos = i;
  for (;;) {
    while (pos < n && !is_ascii_space(static_cast<unsigned char>(t[pos]))) ++pos;
    if (pos == n) return n;
    std::size_t k = pos;
    const std::size_t limit = std::min(n, pos + kJoinDistance);
    while (k < limit && is_ascii(static_cast<unsigned char>(t[k]))) ++k;
    if (k == limit) return pos;
    pos = k;
  }
}

void icu_map(std::string& out, std::string_view text, bool upper) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr) {  // ICU could not set up its case data: leave the text as it is
    out.append(text);
    return;
  }
  auto fn = upper ? ucasemap_utf8ToUpper : ucasemap_utf8ToLower;
  const std::size_t old = out.size();
  // Most mappings keep the length; the spare room avoids a second call for
  // the few that grow.
  std::size_t capacity = text.size() + text.size() / 2 + 16;
  out.resize(old + capacity);
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = fn(map, out.data() + old, static_cast<int32_t>(capacity), text.data(),
                   static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR && len > 0) {
    capacity = static_cast<std::size_t>(len);
    out.resize(old + capacity);
    status = U_ZERO_ERROR;
    len = fn(map, out.data() + old, static_cast<int32_t>(capacity), text.data(),
             static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status) || len < 0) {
    out.resize(old);
    out.append(text);
    return;
  }
  out.resize(old + static_cast<std::size_t>(len));
}

void map_case(std::string& out, std::string_view text, bool upper) {
  out.reserve(out.size() + text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Every byte before `safe` is already mapped and no later mapping depends on it.
  std::size_t safe = 0;
  while (i < n) {
    const std::size_t run = i + ascii_prefix(text.data() + i, n - i);
    if (run == n) {
      append_ascii(out, text.data() + i, n - i, upper);
      return;
    }
    // Map the word that holds the non-ASCII byte from its first byte on, so
    // that ICU sees the letters before a final sigma.
    std::size_t start = run;
    while (start > i && start > safe &&
           !is_ascii_space(static_cast<unsigned char>(text[start - 1]))) {
      --start;
    }
    append_ascii(out, text.data() + i, start - i, upper);
    const std::size_t end = segment_end(text, run);
    detail::append_case_icu(out, text.substr(start, end - start), upper, kMaxIcuChunk);
    i = end;
    safe = end;
  }
}

}  // namespace

namespace detail {

void append_case_icu(std::string& out, std::string_view text, bool upper, std::size_t max_chunk) {
  max_chunk = std::clamp<std::size_t>(max_chunk, 4, kMaxIcuChunk);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t cut = pos + std::min(max_chunk, text.size() - pos);
    if (cut < text.size()) {
      // Never start the next piece inside a character. A longer run of
      // continuation bytes is ill-formed anyway and is cut where it stands.
      std::size_t k = cut;
      while (k > pos && cut - k < 3 && is_continuation(static_cast<unsigned char>(text[k]))) --k;
      if (k > pos && !is_continuation(static_cast<unsigned char>(text[k]))) cut = k;
    }
    icu_map(out, text.substr(pos, cut - pos), upper);
    pos = cut;
  }
}

}  // namespace detail

void append_lower(std::string& out, std::string_view text) { map_case(out, text, false); }
void append_upper(std::string& out, std::string_view text) { map_case(out, text, true); }

std::string to_lower(std::string_view text) {
  std::string out;
  append_lower(out, text);
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out;
  append_upper(out, text);
  return out;
}

std::string lowercase_text_content(const MessageContent& content) {
  std::string out;
  if (const std::string* text = content.text()) {
    append_lower(out, *text);
    return out;
  }
  const std::vector<ContentPart>* parts = content.parts();
  if (parts == nullptr) return out;
  std::size_t total = 0;
  for (const ContentPart& part : *parts) {
    if (const TextPart* tp = std::get_if<TextPart>(&part)) total += tp->text.size() + 1;
  }
  out.reserve(total);
  bool first = true;
  for (const ContentPart& part : *parts) {
    if (const TextPart* tp = std::get_if<TextPart>(&part)) {
      if (!first) out.push_back('\n');
      append_lower(out, tp->text);
      first = false;
    }
  }
  return out;
}

}  // namespace brenvik
