#include "net/request_head.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/ascii.hpp"
#include "net/head_syntax.hpp"

namespace brenvik::net {

namespace {

using ascii::iequals;

using head_syntax::below_or_del;
using head_syntax::is_lowered;
using head_syntax::is_token;
using head_syntax::kHighs;
using head_syntax::kOnes;
using head_syntax::load;
using head_syntax::parse_length;

// The first byte from `p` on that is below `n` or DEL and not allowed by
// `also`, or `end`.
template <class Also>
const char* skip_above(const char* p, const char* end, std::uint64_t n, Also also) {
  for (;;) {
#if defined(__SSE2__)
    // Sixteen at a time; signed, the bytes from 0x80 on are below zero.
    while (end - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i below = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(-1)),
                                          _mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(n))));
      const __m128i del = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7f));
      const auto flags = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(below, del)));
      if (flags == 0) {
        p += 16;
        continue;
      }
      p += std::countr_zero(flags);
      if (!also(*p)) return p;
      ++p;
    }
#endif
    while (end - p >= 8) {
      static_assert(std::endian::native == std::endian::little);
      const std::uint64_t flags = below_or_del(load(p), n);
      if (flags == 0) {
        p += 8;
        continue;
      }
      p += std::countr_zero(flags) / 8;
      if (!also(*p)) return p;
      ++p;
    }
    if (p == end) return p;
    const auto u = static_cast<unsigned char>(*p);
    if ((u < n || u == 0x7f) && !also(*p)) return p;
    ++p;
  }
}

// The first byte from `p` on that is not a target's (anything but controls,
// SP and DEL), or `end`.
const char* skip_target(const char* p, const char* end) {
  return skip_above(p, end, 0x21, [](char) { return false; });
}

// The first byte from `p` on that is not a value's (anything but controls
// other than HTAB, and DEL), or `end`.
const char* skip_value(const char* p, const char* end) {
  return skip_above(p, end, 0x20, [](char c) { return c == '\t'; });
}

// The first byte from `p` on that is not a token's, or `end`. Most names
// are of letters, digits and '-' alone: with SSE2, sixteen such bytes at a
// time.
inline const char* skip_token(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes from 0x80 on are below every bound.
    const __m128i lowered = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(lowered, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lowered, _mm_set1_epi8('z' + 1)));
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
    const __m128i dash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('-'));
    const auto others =
        static_cast<unsigned>(~_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), dash))) & 0xffffu;
    if (others == 0) {
      p += 16;
      continue;
    }
    p += std::countr_zero(others);
    if (!is_token(*p)) return p;
    ++p;
  }
#endif
  while (p != end && is_token(*p)) ++p;
  return p;
}

bool at_crlf(const char* p) {
  std::uint16_t two;
  std::memcpy(&two, p, sizeof two);
  static_assert(std::endian::native == std::endian::little);
  return two == ('\r' | '\n' << 8);
}

}  // namespace

bool read_plain_head(std::string_view bytes, std::size_t limit, PlainHead& head) {
  const char* const begin = bytes.data();
  const char* const end = begin + std::min(bytes.size(), limit);
  const char* p = begin;

  // token SP target SP HTTP/1.x CRLF
  p = skip_token(p, end);
  if (p == begin || p == end || *p != ' ') return false;
  head.method = std::string_view(begin, static_cast<std::size_t>(p - begin));
  const char* const target = ++p;
  p = skip_target(p, end);
  if (p == target || p == end || *p != ' ') return false;
  head.target = std::string_view(target, static_cast<std::size_t>(p - target));
  ++p;
  if (end - p < 10 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != '\r' ||
      p[9] != '\n') {
    return false;
  }
  head.version = p[7] == '1' ? 11 : 10;
  p += 10;

  head.fields.clear();
  head.content_length.reset();
  head.distinct_names = true;
  bool close = false;
  bool keep_alive = false;
  // Names seen, by a few bits of their length and end bytes: only a name
  // whose bit is already set is compared with the earlier ones.
  std::array<std::uint64_t, 4> seen{};
  for (;;) {
    if (end - p < 2) return false;
    if (*p == '\r') {
      if (p[1] != '\n') return false;
      p += 2;
      break;
    }
    // token ":" OWS value OWS CRLF, and the next line not folded onto it
    const char* const name_at = p;
    p = skip_token(p, end);
    if (p == name_at || p == end || *p != ':') return false;
    const std::string_view name(name_at, static_cast<std::size_t>(p - name_at));
    ++p;
    if (p != end && *p == ' ') ++p;  // the usual one
    while (p != end && (*p == ' ' || *p == '\t')) ++p;
    const char* const value_at = p;
    p = skip_value(p, end);
    if (end - p < 3 || !at_crlf(p) || p[2] == ' ' || p[2] == '\t') return false;
    const char* value_end = p;
    while (value_end != value_at && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    const std::string_view value(value_at, static_cast<std::size_t>(value_end - value_at));
    p += 2;

    // The fields Beast reads for itself: those of them within the subset
    // give what it would make of them, the others are not plain.
    switch (name.size()) {
      case 7:
        if (is_lowered(name, "upgrade")) return false;
        break;
      case 10:
        if (is_lowered(name, "connection")) {
          if (iequals(value, "close")) {
            close = true;
          } else if (iequals(value, "keep-alive")) {
            keep_alive = true;
          } else {
            return false;
          }
        }
        break;
      case 14:
        if (is_lowered(name, "content-length")) {
          std::uint64_t length = 0;
          if (head.content_length || !parse_length(value, length)) return false;
          head.content_length = length;
        }
        break;
      case 16:
        if (is_lowered(name, "proxy-connection")) return false;
        break;
      case 17:
        if (is_lowered(name, "transfer-encoding")) return false;
        break;
      default:
        break;
    }

    if (head.distinct_names) {
      const unsigned key = (static_cast<unsigned>(name.size()) * 31 + static_cast<unsigned>(name.front() | 0x20) * 7 +
                            static_cast<unsigned>(name.back() | 0x20)) & 255;
      const std::uint64_t bit = std::uint64_t{1} << (key & 63);
      if (seen[key >> 6] & bit) {
        for (const HeadLine& earlier : head.fields) {
          if (iequals(earlier.name, name)) {
            head.distinct_names = false;
            break;
          }
        }
      }
      seen[key >> 6] |= bit;
    }
    head.fields.push_back({name, value});
  }
  // As Beast's keep_alive(): HTTP/1.1 stays open unless told to close,
  // HTTP/1.0 only when told to keep alive (whatever else it is told).
  head.keep_alive = head.version == 11 ? !close : keep_alive;
  head.length = static_cast<std::size_t>(p - begin);
  return true;
}

}  // namespace brenvik::net
