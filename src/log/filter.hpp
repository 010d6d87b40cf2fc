#pragma once
// The event filter: which (level, target) pairs reach the outputs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace brenvik::log {

// Parsed from a comma-separated directive list such as "info,brenvik::llm=debug,brenvik::net=off".
// Each piece is a level word for every target, `prefix=level`, or a bare prefix that enables
// every level for targets starting with it. The longest matching prefix decides; a level-only
// piece is the least specific. An event that no piece matches is dropped.
//
// Immutable once built: enabled() reads plain data only, so it is safe from any thread without
// a lock and never allocates.
class Filter {
 public:
  // Text that does not parse yields the filter "info"; the replacement is silent on purpose
  // (logging is not up yet, and there is nowhere better to report it).
  static Filter parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const noexcept;

  // Minimum levels are kept as numbers: the Level values 0..4, and `off` one past Error.
  static constexpr std::uint8_t off = static_cast<std::uint8_t>(Level::Error) + 1;

 private:

  struct Directive {
    std::string prefix;  // empty for a level-only piece: matches every target
    std::uint8_t min_level;
  };

  Filter() = default;
  void add(std::string prefix, std::uint8_t min_level);

  // Sorted by prefix length, longest first, so the first match is the most specific one.
  std::vector<Directive> directives_;
  // The lowest minimum among all directives: anything below it is rejected without a scan.
  std::uint8_t lowest_min_ = off;
};

}  // namespace brenvik::log
