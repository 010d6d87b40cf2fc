#include "net/request_head.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/ascii.hpp"

namespace brenvik::net {

namespace {

using ascii::iequals;

// tchar, as Beast's tables have it: ALPHA, DIGIT and !#$%&'*+-.^_`|~.
constexpr std::array<bool, 256> token_table() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr std::array<bool, 256> kToken = token_table();

bool is_token(char c) { return kToken[static_cast<unsigned char>(c)]; }

// Eight bytes at a time over the long runs (targets, values) where SSE2 is
// not there, or fewer than sixteen are left: the bytes
// below `n` (at most 0x80) and DEL, each flagged in its high bit. A flag may
// also be set above one that is rightly set (a borrow goes on upwards),
// never below: the lowest is always right.
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;
std::uint64_t below_or_del(std::uint64_t x, std::uint64_t n) {
  const std::uint64_t below = (x - kOnes * n) & ~x & kHighs;
  const std::uint64_t y = x ^ (kOnes * 0x7f);
  const std::uint64_t del = (y - kOnes) & ~y & kHighs;
  return below | del;
}
std::uint64_t load(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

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

// Whether a token is `lower` (as long, of lower-case letters and '-'),
// ASCII case aside. Setting 0x20 lowers a token's letters and turns no
// other token byte into one of those.
bool is_name(std::string_view token, std::string_view lower) {
  const std::size_t n = token.size();
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if ((token[i] | 0x20) != lower[i]) return false;
    }
    return true;
  }
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if ((load(token.data() + i) | kOnes * 0x20) != load(lower.data() + i)) return false;
  }
  return (load(token.data() + n - 8) | kOnes * 0x20) == load(lower.data() + n - 8);
}

bool at_crlf(const char* p) {
  std::uint16_t two;
  std::memcpy(&two, p, sizeof two);
  static_assert(std::endian::native == std::endian::little);
  return two == ('\r' | '\n' << 8);
}

// 1 to 19 digits: no more, so that it cannot overflow.
bool parse_length(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = n;
  return true;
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
        if (is_name(name, "upgrade")) return false;
        break;
      case 10:
        if (is_name(name, "connection")) {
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
        if (is_name(name, "content-length")) {
          std::uint64_t length = 0;
          if (head.content_length || !parse_length(value, length)) return false;
          head.content_length = length;
        }
        break;
      case 16:
        if (is_name(name, "proxy-connection")) return false;
        break;
      case 17:
        if (is_name(name, "transfer-encoding")) return false;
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
