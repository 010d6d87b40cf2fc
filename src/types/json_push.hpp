// A push parser for a whole JSON text held in memory, for the common case.
//
// It drives a Boost.JSON `basic_parser` handler with the same events, in the
// same order and with the same values, as `basic_parser::write_some(false,
// ...)` would on the same text, but it scans strings sixteen bytes at a time,
// decodes escapes in bulk and checks UTF-8 only where a byte is not ASCII.
// It never reports an error of its own: on anything it does not take on
// (a syntax error, a lone surrogate, a number that is not a plain integer of
// at most 18 digits or a short decimal, nesting deeper than the limit)
// it answers `Unsure`, and the caller runs Boost.JSON's parser on the text
// with a fresh handler, which gives the error or the value exactly as
// before. Whatever it accepts, Boost.JSON accepts too (strict RFC 8259: no
// comments, no trailing commas, valid UTF-8 only).
//
// Strings come as one `on_key` / `on_string` each (never in parts): a view
// into the text when the string has no escape, else into a scratch buffer
// that is reused for the next string with an escape (or an empty view, for
// a handler that ignores string values; see Parser).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#endif

#include <boost/json/error.hpp>
#include <boost/json/string_view.hpp>

namespace brenvik::json_push {

enum class Outcome {
  Done,     // the whole text was one JSON value; every event went to the handler
  Refused,  // a handler callback returned false
  Unsure,   // left to Boost.JSON's parser (see above)
};

namespace detail {

// Every byte above the space is told apart with one comparison: what
// mostly stands where white space may.
inline bool is_space(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\n' || c == '\r' || c == '\t');
}

// Length of the well-formed UTF-8 sequence at p (its first byte is not
// ASCII), or 0. The table of well-formed sequences is the Unicode
// standard's, the one Boost.JSON checks against.
inline std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  const auto avail = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

inline int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The four hex digits at p as a code unit, or -1.
inline long hex4(const unsigned char* p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Writes code point `cp` as UTF-8 at `out`; returns the end.
inline char* put_utf8(char* out, unsigned long cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xc0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xe0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out++ = static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    *out++ = static_cast<char>(0xf0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out++ = static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

inline bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

#if defined(__SSE2__)
// The sixteen bytes at p with the sign bit set in each one a string cannot
// take as it is. Flipping one bit moves the quote (0x22) onto 0x20 and keeps
// every control character below it and every other printable byte above, so
// one signed saturating subtraction of 0x21 is negative exactly for control
// characters, the quote and, as signed bytes are negative from 0x80 up,
// every byte that is not ASCII; a compare finds the backslash.
inline __m128i special_lanes(__m128i v) {
  const __m128i low = _mm_subs_epi8(_mm_xor_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x21));
  return _mm_or_si128(low, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
}
inline __m128i load16(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline unsigned lane_bits(__m128i lanes) { return static_cast<unsigned>(_mm_movemask_epi8(lanes)); }
#endif

// Offset of the first byte in [p, end) that a string cannot take as it is: a
// quote, a backslash, a control character or a byte that is not ASCII; or
// end - p when there is none. Sixteen bytes first (most strings that get
// here end within them), then sixty-four at a time, then sixteen.
[[gnu::noinline]] inline std::size_t long_plain_run_sse2(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
#if defined(__SSE2__)
  if (end - q >= 16) {
    if (const unsigned mask = lane_bits(special_lanes(load16(q))); mask != 0) {
      return static_cast<std::size_t>(__builtin_ctz(mask));
    }
    q += 16;
  }
  for (std::size_t blocks = static_cast<std::size_t>(end - q) / 64; blocks != 0; --blocks, q += 64) {
    const __m128i a = special_lanes(load16(q)), b = special_lanes(load16(q + 16)),
                  c = special_lanes(load16(q + 32)), d = special_lanes(load16(q + 48));
    if (lane_bits(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
      const std::uint64_t mask = lane_bits(a) | std::uint64_t{lane_bits(b)} << 16 |
                                 std::uint64_t{lane_bits(c)} << 32 | std::uint64_t{lane_bits(d)} << 48;
      return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(__builtin_ctzll(mask));
    }
  }
  while (end - q >= 16) {
    if (const unsigned mask = lane_bits(special_lanes(load16(q))); mask != 0) {
      return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    q += 16;
  }
#endif
  while (q != end && is_plain(*q)) ++q;
  return static_cast<std::size_t>(q - p);
}

#if defined(__x86_64__)
// The same with AVX2, where the processor has it: thirty-two bytes first,
// then sixty-four at a time, then thirty-two and sixteen.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i special_lanes_avx2(__m256i v) {
  const __m256i low = _mm256_subs_epi8(_mm256_xor_si256(v, _mm256_set1_epi8(0x02)), _mm256_set1_epi8(0x21));
  const __m256i backslash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
  return _mm256_or_si256(low, backslash);
}
[[gnu::always_inline, gnu::target("avx2")]] inline unsigned special_bits_avx2(__m256i v) {
  return static_cast<unsigned>(_mm256_movemask_epi8(special_lanes_avx2(v)));
}
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i load32(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
[[gnu::noinline, gnu::target("avx2")]] inline std::size_t long_plain_run_avx2(const unsigned char* p,
                                                                              const unsigned char* end) {
  const unsigned char* q = p;
  if (end - q >= 32) {
    if (const unsigned mask = special_bits_avx2(load32(q)); mask != 0) {
      return static_cast<std::size_t>(__builtin_ctz(mask));
    }
    q += 32;
  }
  for (std::size_t blocks = static_cast<std::size_t>(end - q) / 64; blocks != 0; --blocks, q += 64) {
    const unsigned a = special_bits_avx2(load32(q)), b = special_bits_avx2(load32(q + 32));
    if ((a | b) != 0) {
      const std::uint64_t mask = a | std::uint64_t{b} << 32;
      return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(__builtin_ctzll(mask));
    }
  }
  if (end - q >= 32) {
    if (const unsigned mask = special_bits_avx2(load32(q)); mask != 0) {
      return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    q += 32;
  }
  if (end - q >= 16) {
    if (const unsigned mask = lane_bits(special_lanes(load16(q))); mask != 0) {
      return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    q += 16;
  }
  while (q != end && is_plain(*q)) ++q;
  return static_cast<std::size_t>(q - p);
}
#endif

using PlainRunScan = std::size_t (*)(const unsigned char*, const unsigned char*);

// Whether long_plain_run uses the AVX2 scan (tests hold both to the same
// answers).
inline bool plain_run_has_avx2() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// The scan for this processor, chosen once.
inline std::size_t long_plain_run(const unsigned char* p, const unsigned char* end) {
#if defined(__x86_64__)
  static const PlainRunScan scan = plain_run_has_avx2() ? &long_plain_run_avx2 : &long_plain_run_sse2;
  return scan(p, end);
#else
  return long_plain_run_sse2(p, end);
#endif
}

// The same; a string often ends close by (keys, short values), so the first
// sixteen bytes are looked at here.
inline std::size_t plain_run(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  if (end - p >= 16) {
    if (const unsigned mask = lane_bits(special_lanes(load16(p))); mask != 0) {
      return static_cast<std::size_t>(__builtin_ctz(mask));
    }
    return 16 + long_plain_run(p + 16, end);
  }
#endif
  return long_plain_run(p, end);
}

// Copies the plain bytes from p on to `out`, up to the next byte that
// needs a look, and returns where that is (or end). Sixteen bytes are
// stored at a time while as many remain to be read, before looking at
// them: out stays no further into the scratch than p is into the string,
// so the store stays within the room for the rest of the text.
inline const unsigned char* copy_plain(const unsigned char* p, const unsigned char* const end, char*& out) {
  char* o = out;
#if defined(__SSE2__)
  for (std::size_t blocks = static_cast<std::size_t>(end - p) / 16; blocks != 0; --blocks, p += 16, o += 16) {
    const __m128i v = load16(p);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    if (const unsigned mask = lane_bits(special_lanes(v)); mask != 0) {
      const unsigned n = static_cast<unsigned>(__builtin_ctz(mask));
      out = o + n;
      return p + n;
    }
  }
#endif
  while (p != end && is_plain(*p)) *o++ = static_cast<char>(*p++);
  out = o;
  return p;
}

#if defined(__x86_64__)
// The same thirty-two bytes at a time, with AVX2, then as above (tests hold
// both to the same answers).
[[gnu::target("avx2")]] inline const unsigned char* copy_plain_avx2(const unsigned char* p,
                                                                   const unsigned char* const end, char*& out) {
  char* o = out;
  for (std::size_t blocks = static_cast<std::size_t>(end - p) / 32; blocks != 0; --blocks, p += 32, o += 32) {
    const __m256i v = load32(p);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
    if (const unsigned mask = special_bits_avx2(v); mask != 0) {
      const unsigned n = static_cast<unsigned>(__builtin_ctz(mask));
      out = o + n;
      return p + n;
    }
  }
  out = o;
  return copy_plain(p, end, out);
}
#endif

template <class Handler>
class Parser {
 public:
  // A handler that never looks at the text of a string value (a scan for
  // a few keys) says so with `static constexpr bool kIgnoresStringValues`:
  // its values' escapes are then checked but not decoded, and on_string
  // gets an empty view.
  static constexpr bool kDecodesValues = !requires { Handler::kIgnoresStringValues; };

  Parser(Handler& h, std::string_view text, std::size_t max_depth)
      : h_(h),
        p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        max_depth_(max_depth) {}

  Outcome run() {
    if (!h_.on_document_begin(ec_)) return Outcome::Refused;
    skip_space();
    for (;;) {
      // A value starts at p_.
      if (p_ == end_) return Outcome::Unsure;
      switch (*p_) {
        case '{':
        case '[': {
          const bool object = *p_ == '{';
          // One short of the limit, so this never goes deeper than
          // Boost.JSON would.
          if (depth_ + 1 >= max_depth_) return Outcome::Unsure;
          if (!(object ? h_.on_object_begin(ec_) : h_.on_array_begin(ec_))) return Outcome::Refused;
          ++p_;
          skip_space();
          if (p_ != end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            if (!(object ? h_.on_object_end(0, ec_) : h_.on_array_end(0, ec_))) return Outcome::Refused;
            break;  // to what follows a value
          }
          push(Frame{object, 1});
          if (object && !key()) return outcome_;
          continue;  // the first value
        }
        case '"':
          if constexpr (kDecodesValues) {
            if (!string()) return Outcome::Unsure;
          } else {
            if (!skip_string()) return Outcome::Unsure;
          }
          if (!h_.on_string(view_, view_.size(), ec_)) return Outcome::Refused;
          break;
        case 't':
          if (!literal("true")) return Outcome::Unsure;
          if (!h_.on_bool(true, ec_)) return Outcome::Refused;
          break;
        case 'f':
          if (!literal("false")) return Outcome::Unsure;
          if (!h_.on_bool(false, ec_)) return Outcome::Refused;
          break;
        case 'n':
          if (!literal("null")) return Outcome::Unsure;
          if (!h_.on_null(ec_)) return Outcome::Refused;
          break;
        case ' ':
        case '\t':
        case '\n':
        case '\r':
          // White space before a value, seldom there: looked for only when
          // the value does not start at once.
          skip_space();
          continue;
        default:
          if (const Outcome o = number(); o != Outcome::Done) return o;
          break;
      }
      // What follows a value: the next member or element, or the end of one
      // or more containers, or the end of the text.
      for (;;) {
        if (depth_ == 0) {
          skip_space();
          if (p_ != end_) return Outcome::Unsure;  // trailing characters
          if (!h_.on_document_end(ec_)) return Outcome::Refused;
          return Outcome::Done;
        }
        if (p_ == end_) return Outcome::Unsure;
        Frame& top = frames_[depth_ - 1];
        if (*p_ == ',') {
          ++p_;
          ++top.count;
          if (top.object && !key()) return outcome_;
          break;  // the next value
        }
        if (*p_ != (top.object ? '}' : ']')) {
          if (!is_space(static_cast<char>(*p_))) return Outcome::Unsure;
          skip_space();
          continue;
        }
        ++p_;
        const std::size_t count = top.count;
        const bool object = top.object;
        --depth_;
        if (!(object ? h_.on_object_end(count, ec_) : h_.on_array_end(count, ec_))) return Outcome::Refused;
      }
    }
  }

 private:
  // One per open container: whether it is an object, and how many members
  // or elements it has had so far.
  struct Frame {
    bool object;
    std::size_t count;
  };

  void push(Frame f) {
    if (depth_ == capacity_) grow();
    frames_[depth_++] = f;
  }

  [[gnu::noinline]] void grow() {
    std::unique_ptr<Frame[]> more(new Frame[capacity_ * 2]);
    std::copy(frames_, frames_ + depth_, more.get());
    heap_frames_ = std::move(more);
    frames_ = heap_frames_.get();
    capacity_ *= 2;
  }

  void skip_space() {
    while (p_ != end_ && is_space(static_cast<char>(*p_))) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A key (with the white space before it) and the colon; p_ is then at
  // the value or at white space before it. On false, outcome_ says why.
  // Texts are mostly written without white space, so it is looked for only
  // where the expected byte is not there.
  bool key() {
    if (!reaches('"') || !string()) {
      outcome_ = Outcome::Unsure;
      return false;
    }
    if (!h_.on_key(view_, view_.size(), ec_)) {
      outcome_ = Outcome::Refused;
      return false;
    }
    if (!reaches(':')) {
      outcome_ = Outcome::Unsure;
      return false;
    }
    ++p_;
    return true;
  }

  // Whether p_ is at `c` once any white space before it is skipped.
  bool reaches(unsigned char c) {
    if (p_ != end_ && *p_ == c) return true;
    skip_space();
    return p_ != end_ && *p_ == c;
  }

  // The string whose opening quote is at p_, into view_; p_ ends past its
  // closing quote.
  bool string() {
    const unsigned char* const start = p_ + 1;
    const unsigned char* const stop = start + plain_run(start, end_);
    if (stop != end_ && *stop == '"') {  // the usual string: plain ASCII, no escape
      view_ = boost::json::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(stop - start));
      p_ = stop + 1;
      return true;
    }
    p_ = stop;
    return other_string(start);
  }

  // A string value whose text the handler does not look at, from its
  // opening quote at p_: checked as string() checks it, nothing decoded
  // (view_ is left empty); p_ ends past its closing quote.
  bool skip_string() {
    const unsigned char* const start = p_ + 1;
    const unsigned char* const stop = start + plain_run(start, end_);
    if (stop != end_ && *stop == '"') {  // the usual string: plain ASCII, no escape
      view_ = {};
      p_ = stop + 1;
      return true;
    }
    return skip_rest(stop);
  }

  // The rest of skip_string from `p`, at a byte that needs a look.
  [[gnu::noinline]] bool skip_rest(const unsigned char* p) {
    for (;;) {  // p is at a byte that needs a look
      if (p == end_) return false;
      const unsigned char c = *p;
      if (c == '"') break;
      if (c == '\\') {
        if (!skip_escape(p)) return false;
      } else if (c >= 0x80) {
        const std::size_t n = utf8_length(p, end_);
        if (n == 0) return false;
        p += n;
      } else {
        return false;  // a control character
      }
      p += plain_run(p, end_);
    }
    view_ = {};
    p_ = p + 1;
    return true;
  }

  // Checks the escape at `p` as escape() reads it, and moves past it.
  bool skip_escape(const unsigned char*& p) {
    unsigned long code;
    const std::size_t n = read_escape(p, code);
    p += n;
    return n != 0;
  }

  // The rest of a string that holds an escape or a byte that is not ASCII
  // (or is not valid); p_ is at that byte.
  [[gnu::noinline]] bool other_string(const unsigned char* const start) {
    // Until its first escape the string is read where it stands.
    for (;;) {
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        view_ = boost::json::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
        ++p_;  // the closing quote
        return true;
      }
      if (c == '\\') break;
      if (c < 0x80) return false;  // a control character
      const std::size_t n = utf8_length(p_, end_);
      if (n == 0) return false;
      p_ += n;
      p_ += plain_run(p_, end_);
    }
    // Decoded text is never longer than its source, so room for the rest of
    // the text holds this string and every later one.
    if (scratch_size_ < static_cast<std::size_t>(end_ - start)) {
      scratch_size_ = static_cast<std::size_t>(end_ - start);
      scratch_.reset(new char[scratch_size_]);
    }
    char* out = scratch_.get();
    std::memcpy(out, start, static_cast<std::size_t>(p_ - start));
    out += p_ - start;
#if defined(__x86_64__)
    static const bool wide = plain_run_has_avx2();
    if (wide) return decode_wide(out);
#endif
    return decode<copy_plain>(out);
  }

#if defined(__x86_64__)
  // Flattened: the AVX2 copy can only be inlined here, not into decode().
  [[gnu::noinline, gnu::flatten, gnu::target("avx2")]] bool decode_wide(char* out) {
    return decode<copy_plain_avx2>(out);
  }
#endif

  // Decodes the rest of the string from p_ (at a byte that needs a look) on
  // to `out`, in the scratch; `Copy` copies the plain bytes between.
  template <auto Copy>
  [[gnu::always_inline]] bool decode(char* out) {
    // Stores through `out` may alias any member, so the position is kept in
    // a local here.
    const unsigned char* p = p_;
    for (;;) {  // p is at a byte that needs a look
      const unsigned char c = *p;
      if (c == '\\') {
        p_ = p;
        if (!escape(out)) return false;
        p = p_;
      } else if (c == '"') {
        break;
      } else if (c >= 0x80) {
        const std::size_t n = utf8_length(p, end_);
        if (n == 0) return false;
        for (std::size_t i = 0; i < n; ++i) *out++ = static_cast<char>(p[i]);
        p += n;
      } else {
        return false;  // a control character
      }
      p = Copy(p, end_, out);
      if (p == end_) return false;
    }
    view_ = boost::json::string_view(scratch_.get(), static_cast<std::size_t>(out - scratch_.get()));
    p_ = p + 1;  // past the closing quote
    return true;
  }

  // Decodes the escape at p_ onto `out` and moves both past it.
  bool escape(char*& out) {
    unsigned long code;
    const std::size_t n = read_escape(p_, code);
    if (n == 0) return false;
    out = put_utf8(out, code);
    p_ += n;
    return true;
  }

  // The escape at `p`: how many bytes it takes (0 when it is not one taken
  // on here, a lone surrogate above all), with the code point it stands for
  // in `code`.
  std::size_t read_escape(const unsigned char* p, unsigned long& code) const {
    if (end_ - p < 2) return 0;
    switch (p[1]) {
      case '"': code = '"'; return 2;
      case '\\': code = '\\'; return 2;
      case '/': code = '/'; return 2;
      case 'b': code = '\b'; return 2;
      case 'f': code = '\f'; return 2;
      case 'n': code = '\n'; return 2;
      case 'r': code = '\r'; return 2;
      case 't': code = '\t'; return 2;
      case 'u': {
        if (end_ - p < 6) return 0;
        const long unit = hex4(p + 2);
        if (unit < 0 || (unit >= 0xdc00 && unit <= 0xdfff)) return 0;
        if (unit < 0xd800 || unit > 0xdbff) {
          code = static_cast<unsigned long>(unit);
          return 6;
        }
        // A leading surrogate: its trailing one must follow.
        if (end_ - p < 12 || p[6] != '\\' || p[7] != 'u') return 0;
        const long low = hex4(p + 8);
        if (low < 0xdc00 || low > 0xdfff) return 0;
        code = 0x10000 + ((static_cast<unsigned long>(unit) - 0xd800) << 10) +
               (static_cast<unsigned long>(low) - 0xdc00);
        return 12;
      }
      default: return 0;
    }
  }

  // A number at p_. Plain integers of up to 18 digits (which always fit a
  // signed 64-bit value) and decimals of up to 15 digits scaled by at most
  // 10^22 either way are read here: both parsers convert those exactly.
  // Everything else is left to Boost.JSON.
  Outcome number() {
    const unsigned char* const begin = p_;
    // The integer part is read through a local, which stays in a register.
    const unsigned char* p = p_;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end_ || *p < '0' || *p > '9') return Outcome::Unsure;
    std::uint64_t mant = 0;
    const unsigned char* const digits = p;
    if (*p == '0') {
      ++p;
    } else {
      for (; p != end_; ++p) {
        const unsigned digit = *p - unsigned{'0'};
        if (digit > 9) break;
        mant = mant * 10 + digit;
      }
      // Past 18 digits the value could overflow: left to Boost.JSON.
      if (p - digits > 18) return Outcome::Unsure;
    }
    p_ = p;
    const auto text = [&] {
      return boost::json::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(p_ - begin));
    };
    const bool fraction = p_ != end_ && *p_ == '.';
    const bool exponent = p_ != end_ && (*p_ == 'e' || *p_ == 'E');
    if (!fraction && !exponent) {
      const std::int64_t v = negative ? -static_cast<std::int64_t>(mant) : static_cast<std::int64_t>(mant);
      return h_.on_int64(v, text(), ec_) ? Outcome::Done : Outcome::Refused;
    }
    long significant = p_ - digits;
    long scale = 0;
    if (fraction) {
      ++p_;
      const unsigned char* const frac = p_;
      // The fraction's digits join the integer part's in `mant`; past 15
      // digits in all it is not used, so a wrap on a long fraction does no
      // harm.
      for (; p_ != end_; ++p_) {
        const unsigned digit = *p_ - unsigned{'0'};
        if (digit > 9) break;
        mant = mant * 10 + digit;
      }
      if (p_ == frac) return Outcome::Unsure;
      significant += p_ - frac;
      scale -= p_ - frac;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool minus = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) minus = *p_++ == '-';
      const unsigned char* const exp = p_;
      long e = 0;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9' && p_ - exp < 4) e = e * 10 + (*p_++ - '0');
      if (p_ == exp || (p_ != end_ && *p_ >= '0' && *p_ <= '9')) return Outcome::Unsure;
      scale += minus ? -e : e;
    }
    if (significant > 15 || scale < -22 || scale > 22) return Outcome::Unsure;
    // At most 15 digits are below 2^53 and powers of ten up to 10^22 are
    // exact doubles, so one rounded multiplication or division gives the
    // nearest double to the decimal: what a correctly rounding conversion
    // of the text gives.
    double v = static_cast<double>(mant);
    v = scale < 0 ? v / kPowersOfTen[-scale] : v * kPowersOfTen[scale];
    if (negative) v = -v;
    return h_.on_double(v, text(), ec_) ? Outcome::Done : Outcome::Refused;
  }

  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

  Handler& h_;
  // What the handler's callbacks may set; the parser reads only their
  // answers. One for the whole parse, not one made per callback.
  boost::json::error_code ec_;
  const unsigned char* p_;
  const unsigned char* const end_;
  const std::size_t max_depth_;
  // Texts seldom nest deeper than a few levels: their frames stay here,
  // and only a deeper text moves them to the heap.
  static constexpr std::size_t kInlineFrames = 32;
  Frame inline_frames_[kInlineFrames];
  std::unique_ptr<Frame[]> heap_frames_;
  Frame* frames_ = inline_frames_;
  std::size_t depth_ = 0;
  std::size_t capacity_ = kInlineFrames;
  std::unique_ptr<char[]> scratch_;  // decoded strings (see string())
  std::size_t scratch_size_ = 0;
  boost::json::string_view view_;
  Outcome outcome_ = Outcome::Done;
};

}  // namespace detail

// Offset of the first byte in [p, end) that a JSON string cannot hold as it
// is (a quote, a backslash, a control character, a byte that is not ASCII),
// or end - p: the scan the parser reads strings with, which the writer uses
// too.
inline std::size_t plain_run(const unsigned char* p, const unsigned char* end) { return detail::plain_run(p, end); }

// Runs `handler` over `text` (see the top of this file). `max_depth` is the
// limit given to Boost.JSON's parser for the same text.
template <class Handler>
Outcome parse(Handler& handler, std::string_view text, std::size_t max_depth) {
  return detail::Parser<Handler>(handler, text, max_depth).run();
}

}  // namespace brenvik::json_push
