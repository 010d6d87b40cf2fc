#include "types/json_write.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <charconv>
#include <cmath>

#include <boost/json/value.hpp>

#include "types/json_push.hpp"

namespace brenvik {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence that starts at p, or, negated, the
// length of its longest ill-formed prefix (which is replaced by one U+FFFD, as
// Unicode recommends for maximal subparts).
int utf8_step(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  int length = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;       // no overlong forms
    else if (lead == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;       // no overlong forms
    else if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (p + i == end || p[i] < lo || p[i] > hi) return -i;
    lo = 0x80;
    hi = 0xBF;
  }
  return length;
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
  // A double that happens to be integral stays a fractional number on the wire.
  if (std::string_view(buf, end - buf).find_first_of(".e") == std::string_view::npos) out += ".0";
}

// The two-byte escapes; a byte that needs escaping and has none here is
// written as \u00XX.
constexpr std::array<char, 256> make_short_escapes() {
  std::array<char, 256> letters{};
  letters['"'] = '"';
  letters['\\'] = '\\';
  letters['\b'] = 'b';
  letters['\f'] = 'f';
  letters['\n'] = 'n';
  letters['\r'] = 'r';
  letters['\t'] = 't';
  return letters;
}
constexpr std::array<char, 256> kShortEscape = make_short_escapes();

#if defined(__SSE2__)
using json_push::detail::lane_bits;
using json_push::detail::load16;
using json_push::detail::special_lanes;

std::uint64_t load8(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint32_t load4(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store16(char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
#endif

// copy_plain for fewer than thirty-two bytes. Short strings are read as two
// blocks that overlap in the middle (the first and the last eight, four or
// sixteen bytes), so no length takes a byte-wise loop.
std::size_t copy_plain_short(char* dst, const unsigned char* src, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i a = load16(src), b = load16(src + n - 16);
    store16(dst, a);
    store16(dst + n - 16, b);
    if (const unsigned mask = lane_bits(special_lanes(a)); mask != 0)
      return static_cast<std::size_t>(__builtin_ctz(mask));
    if (const unsigned mask = lane_bits(special_lanes(b)); mask != 0) {
      return n - 16 + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    return n;
  }
  if (n >= 8) {
    const std::uint64_t a = load8(src), b = load8(src + n - 8);
    const unsigned mask =
        lane_bits(special_lanes(_mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a))));
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
    if (mask != 0) {
      // Lanes 0-7 are bytes 0-7, lanes 8-15 the last eight.
      const auto lane = static_cast<std::size_t>(__builtin_ctz(mask));
      return (mask & 0xFF) != 0 ? lane : n - 16 + lane;
    }
    return n;
  }
  if (n >= 4) {
    const std::uint32_t a = load4(src), b = load4(src + n - 4);
    const std::uint64_t both = a | std::uint64_t{b} << 32;
    const unsigned mask = lane_bits(special_lanes(_mm_set1_epi64x(static_cast<long long>(both)))) & 0xFF;
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
    if (mask != 0) {
      const auto lane = static_cast<std::size_t>(__builtin_ctz(mask));
      return (mask & 0xF) != 0 ? lane : n - 8 + lane;
    }
    return n;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) {
    if (!json_push::detail::is_plain(src[i])) return i;
    dst[i] = static_cast<char>(src[i]);
  }
  return n;
}

}  // namespace

namespace json_write_detail {

std::size_t copy_plain_sse2(char* dst, const unsigned char* src, std::size_t n) {
#if defined(__SSE2__)
  std::size_t i = 0;
  for (; n - i >= 64; i += 64) {
    const __m128i a = load16(src + i), b = load16(src + i + 16), c = load16(src + i + 32), d = load16(src + i + 48);
    store16(dst + i, a);
    store16(dst + i + 16, b);
    store16(dst + i + 32, c);
    store16(dst + i + 48, d);
    const __m128i sa = special_lanes(a), sb = special_lanes(b), sc = special_lanes(c), sd = special_lanes(d);
    if (lane_bits(_mm_or_si128(_mm_or_si128(sa, sb), _mm_or_si128(sc, sd))) != 0) {
      const std::uint64_t mask = lane_bits(sa) | std::uint64_t{lane_bits(sb)} << 16 |
                                 std::uint64_t{lane_bits(sc)} << 32 | std::uint64_t{lane_bits(sd)} << 48;
      return i + static_cast<std::size_t>(__builtin_ctzll(mask));
    }
  }
  for (; n - i >= 16; i += 16) {
    const __m128i a = load16(src + i);
    store16(dst + i, a);
    if (const unsigned mask = lane_bits(special_lanes(a)); mask != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
  if (i != n && n >= 16) {
    // The last sixteen bytes, overlapping what is already known to be plain.
    const std::size_t last = n - 16;
    const __m128i a = load16(src + last);
    store16(dst + last, a);
    if (const unsigned mask = lane_bits(special_lanes(a)); mask != 0) {
      return last + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    return n;
  }
  return i + copy_plain_short(dst + i, src + i, n - i);
#else
  return copy_plain_short(dst, src, n);
#endif
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] std::size_t copy_plain_avx2(char* dst, const unsigned char* src, std::size_t n) {
  using json_push::detail::load32;
  using json_push::detail::special_bits_avx2;
  using json_push::detail::special_lanes_avx2;
  if (n < 32) return copy_plain_short(dst, src, n);
  std::size_t i = 0;
  for (const std::size_t blocks_end = n & ~std::size_t{63}; i != blocks_end; i += 64) {
    const __m256i a = load32(src + i), b = load32(src + i + 32);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), b);
    const __m256i sa = special_lanes_avx2(a), sb = special_lanes_avx2(b);
    if (!_mm256_testz_si256(_mm256_or_si256(sa, sb), _mm256_set1_epi8(static_cast<char>(0x80)))) {
      const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(sa)) |
                        std::uint64_t{static_cast<unsigned>(_mm256_movemask_epi8(sb))} << 32;
      return i + static_cast<std::size_t>(__builtin_ctzll(mask));
    }
  }
  if (n - i >= 32) {
    const __m256i a = load32(src + i);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a);
    if (const unsigned mask = special_bits_avx2(a); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 32;
  }
  if (i != n) {
    // The last thirty-two bytes, overlapping what is already known to be plain.
    const std::size_t last = n - 32;
    const __m256i a = load32(src + last);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + last), a);
    if (const unsigned mask = special_bits_avx2(a); mask != 0) {
      return last + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
  return n;
}
#endif

bool copy_plain_has_avx2() { return json_push::detail::plain_run_has_avx2(); }

}  // namespace json_write_detail

namespace {

using CopyPlain = std::size_t (*)(char*, const unsigned char*, std::size_t);

// The copy for thirty-two bytes and more on this processor, chosen once.
CopyPlain long_copy() {
#if defined(__x86_64__)
  static const CopyPlain copy = json_write_detail::copy_plain_has_avx2() ? &json_write_detail::copy_plain_avx2
                                                                         : &json_write_detail::copy_plain_sse2;
  return copy;
#else
  return &json_write_detail::copy_plain_sse2;
#endif
}

// Copies the plain bytes that open [src, src + n) to dst (no byte of them
// needs care) and returns how many there are: the offset of the first byte
// that needs care, or n. Up to n bytes may be stored at dst; those past the
// returned count are to be written over.
std::size_t copy_plain(char* dst, const unsigned char* src, std::size_t n, CopyPlain copy_long) {
  return n < 32 ? copy_plain_short(dst, src, n) : copy_long(dst, src, n);
}

// The shortest form of a value that is a decimal of at most five digits and
// at most three places, such as 0.2, 0.95, 1 or 1024; nullptr for any other
// value. Its text is what std::to_chars gives (checked against it for every
// 32-bit float): the fewest places whose nearest decimal reads back to the
// value, in fixed notation. Four places and more are left to std::to_chars,
// which writes 0.0001 as 1e-04.
char* write_short_decimal(char* w, float value) {
  static constexpr double kScale[] = {1, 10, 100, 1000};
  static constexpr std::uint32_t kPow[] = {1, 10, 100, 1000};
  const bool negative = std::signbit(value);
  const float magnitude = negative ? -value : value;
  if (!(magnitude < 1e4f)) return nullptr;
  for (int places = 0; places < 4; ++places) {
    const double scaled = static_cast<double>(magnitude) * kScale[places];
    if (scaled >= 1e5) return nullptr;
    const auto k = static_cast<std::uint32_t>(scaled + 0.5);
    if (static_cast<float>(k / kScale[places]) != magnitude) continue;
    if (negative) *w++ = '-';
    w = std::to_chars(w, w + 5, k / kPow[places]).ptr;
    if (places != 0) {
      *w++ = '.';
      std::uint32_t fraction = k % kPow[places];
      for (int i = places - 1; i >= 0; --i) {
        w[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
      }
      w += places;
    }
    return w;
  }
  return nullptr;
}

}  // namespace

// The buffer is made `size` long, in one allocation. A string can only be
// lengthened by filling the new bytes, and glibc's memset fills 2 KiB and
// more with `rep stosb`, which callgrind counts a byte at a time (a 12 KB
// body cost 12,000 counted instructions that way); the new part is filled in
// slices below that, where memset takes its vector loop.
void JsonSink::extend(std::size_t size) {
  constexpr std::size_t kSlice = 2000;
  out_.reserve(size);
  while (out_.size() < size) out_.resize(std::min(size, out_.size() + kSlice));
  end_ = out_.data() + size;
}

void JsonSink::grow(std::size_t n) {
  const std::size_t used = mark();
  extend(std::max(used + n, out_.size() + out_.size() / 2));
  w_ = out_.data() + used;
}

void JsonSink::string(std::string_view text) {
  const auto* const p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  room(n + 2);
  *w_++ = '"';
  const std::size_t plain = copy_plain(w_, p, n, long_copy());
  w_ += plain;
  if (plain != n) escape_rest(p + plain, p + n);
  *w_++ = '"';
}

// From the first byte that needs care on. The room made for the text as it
// is and its closing quote stays ahead of what is left of it; an escape or a
// replacement, being longer than its source, makes the difference first.
void JsonSink::escape_rest(const unsigned char* p, const unsigned char* const end) {
  const CopyPlain copy_long = long_copy();
  // The output end is held here and given back to the sink when it grows
  // and when the text is done.
  char* w = w_;
  const auto room_for = [&](std::size_t longer) {
    const std::size_t need = static_cast<std::size_t>(end - p) + 1 + longer;
    if (static_cast<std::size_t>(end_ - w) >= need) return;
    w_ = w;
    grow(need);
    w = w_;
  };
  for (;;) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      const int step = utf8_step(p, end);
      if (step > 0) {
        for (int i = 0; i < step; ++i) w[i] = static_cast<char>(p[i]);
        w += step;
        p += step;
      } else {
        room_for(kReplacement.size());
        std::memcpy(w, kReplacement.data(), kReplacement.size());
        w += kReplacement.size();
        p -= step;
      }
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      room_for(5);
      w[0] = '\\';
      if (const char letter = kShortEscape[c]) {
        w[1] = letter;
        w += 2;
      } else {
        w[1] = 'u';
        w[2] = '0';
        w[3] = '0';
        w[4] = kHex[c >> 4];
        w[5] = kHex[c & 0xF];
        w += 6;
      }
      ++p;
    }
    if (p == end) break;
    // Text that is not ASCII goes on without a search between its letters.
    if (*p >= 0x80) continue;
    const std::size_t plain = copy_plain(w, p, static_cast<std::size_t>(end - p), copy_long);
    w += plain;
    p += plain;
    if (p == end) break;
  }
  w_ = w;
}

bool JsonSink::number(float value) {
  if (!std::isfinite(value)) return false;
  constexpr std::size_t kLongest = 16;  // -1.17549435e-38
  room(kLongest);
  if (char* const end = write_short_decimal(w_, value)) {
    w_ = end;
  } else {
    w_ = std::to_chars(w_, w_ + kLongest, value).ptr;
  }
  return true;
}

void JsonSink::number(std::uint32_t value) {
  constexpr std::size_t kLongest = 10;
  room(kLongest);
  w_ = std::to_chars(w_, w_ + kLongest, value).ptr;
}

void append_json_string(std::string& out, std::string_view text) {
  // Text with escapes mostly has a few in a hundred bytes, each a byte longer
  // than its source.
  JsonSink sink(out, text.size() + 2 + text.size() / 16 + 16);
  sink.string(text);
}

bool append_json_float(std::string& out, float value) {
  JsonSink sink(out, 16);
  return sink.number(value);
}

void append_json_value(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64:
    case boost::json::kind::uint64: {
      char buf[24];
      const auto end = value.is_int64() ? std::to_chars(buf, buf + sizeof buf, value.get_int64()).ptr
                                        : std::to_chars(buf, buf + sizeof buf, value.get_uint64()).ptr;
      out.append(buf, end);
      return;
    }
    case boost::json::kind::double_: append_double(out, value.get_double()); return;
    case boost::json::kind::string: {
      const boost::json::string& s = value.get_string();
      append_json_string(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const boost::json::value& item : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, std::string_view(member.key().data(), member.key().size()));
        out.push_back(':');
        append_json_value(out, member.value());
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace brenvik
