#pragma once
// The bytes of an HTTP/1.x head as Beast 1.81's parser classes them, and
// the reading of one field line, for the readers of the usual request and
// reply heads that go without Beast's parser. Pure: no Asio, no Beast.
//
// A field line here is the strict form that Beast reads as written:
//   token ":" OWS value OWS CRLF
// the value of HTAB, SP, 0x21-0x7e and 0x80-0xff, its leading and trailing
// SP and HTAB left out (as Beast leaves them out), and the next line not
// folded onto it (it must not start with SP or HTAB).
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/ascii.hpp"

namespace brenvik::net::head_syntax {

// tchar, as Beast's tables have it: ALPHA, DIGIT and !#$%&'*+-.^_`|~.
// Bytes rather than bools, so that several looks combine with `&`.
constexpr std::array<std::uint8_t, 256> token_table() {
  std::array<std::uint8_t, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = 1;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = 1;
  return table;
}
inline constexpr std::array<std::uint8_t, 256> kToken = token_table();

inline bool is_token(char c) { return kToken[static_cast<unsigned char>(c)] != 0; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A request target's bytes: anything but controls, SP and DEL.
inline bool is_target(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}
// The bytes of a field value or of a reason phrase: anything but controls
// (HTAB aside) and DEL.
inline bool is_value(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 0x20 && u != 0x7f) || u == '\t';
}

// Eight bytes at a time over the long runs (targets, values): whether any
// byte of the word is below `n` (at most 0x80) or is DEL. Exact as a whole,
// though not as to which byte.
inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHighs = 0x8080808080808080;
inline bool has_below_or_del(std::uint64_t x, std::uint64_t n) {
  const std::uint64_t below = (x - kOnes * n) & ~x & kHighs;
  const std::uint64_t y = x ^ (kOnes * 0x7f);
  const std::uint64_t del = (y - kOnes) & ~y & kHighs;
  return (below | del) != 0;
}
inline std::uint64_t load(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// The first byte from `p` on that is not a target's (or `end`).
inline const char* skip_target(const char* p, const char* end) {
  for (;;) {
    while (end - p >= 8 && !has_below_or_del(load(p), 0x21)) p += 8;
    if (p == end || !is_target(*p)) return p;
    ++p;
  }
}

// The bytes of the word flagged by has_below_or_del's test, as a mask of
// their high bits. The lowest one flagged is always one of them (a borrow
// only runs upwards from it), so the word's first such byte is at
// countr_zero(mask) / 8.
inline std::uint64_t below_or_del(std::uint64_t x, std::uint64_t n) {
  const std::uint64_t below = (x - kOnes * n) & ~x & kHighs;
  const std::uint64_t y = x ^ (kOnes * 0x7f);
  return below | ((y - kOnes) & ~y & kHighs);
}

// The first byte from `p` on that is not a value's (or `end`). Eight bytes
// at a time: the first one below SP or DEL in a word is found at once, and
// only an HTAB there sends the search on.
inline const char* skip_value(const char* p, const char* end) {
  static_assert(std::endian::native == std::endian::little);
  for (;;) {
    while (end - p >= 8) {
      const std::uint64_t mask = below_or_del(load(p), 0x20);
      if (mask == 0) {
        p += 8;
        continue;
      }
      p += std::countr_zero(mask) / 8;
      if (*p != '\t') return p;
      ++p;
    }
    if (p == end || !is_value(*p)) return p;
    ++p;
  }
}

// The first byte from `p` on that is not a token's (or `end`); four table
// looks to a branch.
inline const char* skip_token(const char* p, const char* end) {
  while (end - p >= 4 && (kToken[static_cast<unsigned char>(p[0])] & kToken[static_cast<unsigned char>(p[1])] &
                          kToken[static_cast<unsigned char>(p[2])] & kToken[static_cast<unsigned char>(p[3])])) {
    p += 4;
  }
  while (p != end && is_token(*p)) ++p;
  return p;
}

// Whether `text`, a token or a field value, is `lower` (lower-case letters
// and '-' only) in any case. Setting 0x20 in each byte lowers the letters
// and leaves '-'; the only other byte it makes a letter or '-' of is a
// control (CR), which neither a token nor a value holds.
inline bool is_lowered(std::string_view text, std::string_view lower) {
  const std::size_t n = lower.size();
  if (text.size() != n) return false;
  const char* a = text.data();
  const char* b = lower.data();
  if (n >= 8) {
    std::uint64_t diff = 0;
    for (std::size_t i = 0; i + 8 < n; i += 8) diff |= (load(a + i) | kOnes * 0x20) ^ load(b + i);
    diff |= (load(a + n - 8) | kOnes * 0x20) ^ load(b + n - 8);
    return diff == 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if ((a[i] | 0x20) != b[i]) return false;
  }
  return true;
}

// Lowers the ASCII letters of a token in place, eight bytes at a time.
inline void lower_token(char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t x = ascii::lower_word(load(p + i));
    std::memcpy(p + i, &x, sizeof x);
  }
  for (; i < n; ++i) p[i] = ascii::lower(p[i]);
}

// Copies a token to `out` with its ASCII letters lowered: whole words where
// it has them, its last word (or the last four bytes of a short one) taken
// again from its end rather than byte by byte.
inline void copy_lowered_token(char* out, const char* p, std::size_t n) {
  using ascii::lower_word;
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const std::uint64_t x = lower_word(load(p + i));
      std::memcpy(out + i, &x, sizeof x);
    }
    if (i < n) {
      const std::uint64_t x = lower_word(load(p + n - 8));
      std::memcpy(out + n - 8, &x, sizeof x);
    }
  } else if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, p + n - 4, sizeof b);
    a = static_cast<std::uint32_t>(lower_word(a));
    b = static_cast<std::uint32_t>(lower_word(b));
    std::memcpy(out, &a, sizeof a);
    std::memcpy(out + n - 4, &b, sizeof b);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = ascii::lower(p[i]);
  }
}

// 1 to 19 digits: no more, so that it cannot overflow.
inline bool parse_length(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = n;
  return true;
}

// How far a line got: read whole; its bytes so far fit the form but it is
// not all there yet; or it is outside the form (which need not mean Beast
// refuses it).
enum class Scan : std::uint8_t { done, more, other };

struct FieldLine {
  std::string_view name;
  std::string_view value;
};

// Reads the field line at `p` (which must not be the empty line that ends
// the head). On `done`, `p` has moved past its CRLF.
inline Scan read_field_line(const char*& p, const char* end, FieldLine& line) {
  const char* q = p;
  const char* const name_at = q;
  q = skip_token(q, end);
  if (q == end) return Scan::more;
  if (q == name_at || *q != ':') return Scan::other;
  line.name = std::string_view(name_at, static_cast<std::size_t>(q - name_at));
  ++q;
  while (q != end && (*q == ' ' || *q == '\t')) ++q;
  const char* const value_at = q;
  q = skip_value(q, end);
  if (q == end) return Scan::more;
  if (*q != '\r') return Scan::other;
  // The CRLF, and the byte after it, which must not fold the next line onto this one.
  if (end - q < 3) return end - q == 2 && q[1] != '\n' ? Scan::other : Scan::more;
  if (q[1] != '\n' || q[2] == ' ' || q[2] == '\t') return Scan::other;
  const char* value_end = q;
  while (value_end != value_at && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
  line.value = std::string_view(value_at, static_cast<std::size_t>(value_end - value_at));
  p = q + 2;
  return Scan::done;
}

// The fields that Beast's parser reads for itself, rather than only handing
// them on: they decide the body's framing and the connection's reuse.
enum class Role : std::uint8_t { other, connection, content_length, transfer_encoding, upgrade, proxy_connection };

inline Role role_of(std::string_view name) {
  switch (name.size()) {
    case 7:
      return is_lowered(name, "upgrade") ? Role::upgrade : Role::other;
    case 10:
      return is_lowered(name, "connection") ? Role::connection : Role::other;
    case 14:
      return is_lowered(name, "content-length") ? Role::content_length : Role::other;
    case 16:
      return is_lowered(name, "proxy-connection") ? Role::proxy_connection : Role::other;
    case 17:
      return is_lowered(name, "transfer-encoding") ? Role::transfer_encoding : Role::other;
    default:
      return Role::other;
  }
}

}  // namespace brenvik::net::head_syntax
