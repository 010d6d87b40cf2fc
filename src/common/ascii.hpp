#pragma once
// ASCII-only case folding for protocol tokens (header names, media types,
// URL schemes, log level words), where Unicode case rules must not apply.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace brenvik::ascii {

constexpr char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A copy with A-Z lowered; every other byte as it was.
inline std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Eight bytes with A-Z lowered, every other byte (those above 0x7f
// included) as it was: the ranges are tested on the low seven bits, where
// no sum carries into the next byte, and a byte with its high bit set is
// left out.
inline std::uint64_t lower_word(std::uint64_t x) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const std::uint64_t low = x & ~kHighs;
  const std::uint64_t upper = (low + kOnes * (0x80 - 'A')) & ~(low + kOnes * (0x80 - 'Z' - 1)) & ~x & kHighs;
  return x | (upper >> 2);
}

namespace detail {

inline std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// a and b of the same size, 8 bytes or more: a word at a time, the last
// word read again from the end.
inline bool iequals_words(const char* a, const char* b, std::size_t n) noexcept {
  std::uint64_t diff = 0;
  for (std::size_t i = 0; i + 8 < n; i += 8) diff |= lower_word(load_word(a + i)) ^ lower_word(load_word(b + i));
  diff |= lower_word(load_word(a + n - 8)) ^ lower_word(load_word(b + n - 8));
  return diff == 0;
}

}  // namespace detail

constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (!std::is_constant_evaluated() && a.size() >= 8) return detail::iequals_words(a.data(), b.data(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr bool istarts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace brenvik::ascii
