#include "log/filter.hpp"
#include "common/ascii.hpp"

#include <algorithm>
#include <optional>

namespace brenvik::log {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

using ascii::iequals;

// Level words are accepted in any ASCII case ("DEBUG" as well as "debug").
std::optional<std::uint8_t> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, std::uint8_t> words[] = {
      {"trace", static_cast<std::uint8_t>(Level::Trace)},
      {"debug", static_cast<std::uint8_t>(Level::Debug)},
      {"info", static_cast<std::uint8_t>(Level::Info)},
      {"warn", static_cast<std::uint8_t>(Level::Warn)},
      {"error", static_cast<std::uint8_t>(Level::Error)},
      {"off", Filter::off},
  };
  for (const auto& [name, level] : words) {
    if (iequals(word, name)) return level;
  }
  return std::nullopt;
}

// Brackets and braces would be span or field selectors, which this filter does not support;
// whitespace and control characters cannot be part of a target either. Such a piece makes the
// whole text unparsable rather than silently matching nothing.
bool valid_prefix(std::string_view prefix) {
  if (prefix.empty()) return false;
  for (unsigned char c : prefix) {
    if (c <= 0x20 || c == 0x7f || c == '[' || c == ']' || c == '{' || c == '}' || c == '"') {
      return false;
    }
  }
  return true;
}

}  // namespace

void Filter::add(std::string prefix, std::uint8_t min_level) {
  // The same prefix given twice: the later piece wins.
  for (auto& d : directives_) {
    if (d.prefix == prefix) {
      d.min_level = min_level;
      return;
    }
  }
  directives_.push_back({std::move(prefix), min_level});
}

Filter Filter::parse(std::string_view text) {
  Filter filter;
  bool parsed = true;
  std::string_view rest = text;
  while (parsed) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    // Empty pieces ("info,,x" or a trailing comma) carry nothing and are skipped.
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(piece)) {
          filter.add("", *level);
        } else if (valid_prefix(piece)) {
          // Also what a misspelled level word becomes: a prefix matching (almost) nothing.
          filter.add(std::string(piece), static_cast<std::uint8_t>(Level::Trace));
        } else {
          parsed = false;
        }
      } else {
        const std::string_view prefix = trim(piece.substr(0, eq));
        const auto level = parse_level(trim(piece.substr(eq + 1)));
        if (level && valid_prefix(prefix)) {
          filter.add(std::string(prefix), *level);
        } else {
          parsed = false;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A text with no directive at all would log nothing; it counts as unparsable.
  if (!parsed || filter.directives_.empty()) return parse("info");

  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
  for (const auto& d : filter.directives_) filter.lowest_min_ = std::min(filter.lowest_min_, d.min_level);
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const auto lv = static_cast<std::uint8_t>(level);
  if (lv < lowest_min_) return false;
  for (const auto& d : directives_) {
    if (target.starts_with(d.prefix)) return lv >= d.min_level;
  }
  return false;
}

}  // namespace brenvik::log
