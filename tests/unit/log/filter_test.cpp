#include "log/filter.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace brenvik::log {
namespace {

struct FilterCase {
  std::string_view directives;
  Level level;
  std::string_view target;
  bool expected;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << '"' << c.directives << "\" level " << static_cast<int>(c.level) << " target \"" << c.target << '"';
}

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, Decides) {
  const FilterCase& c = GetParam();
  EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.expected);
}

constexpr auto T = Level::Trace;
constexpr auto D = Level::Debug;
constexpr auto I = Level::Info;
constexpr auto W = Level::Warn;
constexpr auto E = Level::Error;

INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    ::testing::Values(
        // A level word applies to every target.
        FilterCase{"info", I, "brenvik", true}, FilterCase{"info", D, "brenvik", false},
        FilterCase{"info", E, "other::proto", true}, FilterCase{"warn", I, "brenvik::config", false},
        FilterCase{"warn", W, "brenvik::config", true}, FilterCase{"trace", T, "anything", true},
        FilterCase{"off", E, "brenvik", false}, FilterCase{"DEBUG", D, "brenvik", true},
        // target=level: only targets starting with the prefix; nothing else matches, so it is dropped.
        FilterCase{"brenvik=debug", D, "brenvik::server", true}, FilterCase{"brenvik=debug", T, "brenvik", false},
        FilterCase{"brenvik=debug", E, "other", false}, FilterCase{"brenvik::serv=trace", T, "brenvik::server", true},
        FilterCase{"brenvik::server=trace", T, "brenvik::serve", false},
        // The most specific (longest) matching prefix decides, in either order; a level word is the
        // least specific, even when more permissive.
        FilterCase{"info,brenvik::llm=trace", T, "brenvik::llm", true},
        FilterCase{"info,brenvik::llm=trace", D, "brenvik::server", false},
        FilterCase{"info,brenvik::llm=trace", I, "other", true}, FilterCase{"debug,brenvik=off", E, "brenvik::server", false},
        FilterCase{"debug,brenvik=off", D, "other", true}, FilterCase{"brenvik=off,debug", E, "brenvik", false},
        FilterCase{"brenvik=warn,brenvik::server=debug", D, "brenvik::server", true},
        FilterCase{"brenvik=warn,brenvik::server=debug", I, "brenvik::intent", false},
        FilterCase{"brenvik::server=debug,brenvik=warn", D, "brenvik::server", true},
        FilterCase{"brenvik::server=debug,brenvik=warn", W, "brenvik::intent", true},
        FilterCase{"brenvik=info,off", I, "brenvik", true}, FilterCase{"brenvik=info,off", E, "other", false},
        // The same prefix twice: the later one wins.
        FilterCase{"brenvik=info,brenvik=trace", T, "brenvik", true}, FilterCase{"warn,info", I, "x", true},
        FilterCase{"info,warn", I, "x", false},
        // A bare target enables every level for it and nothing else.
        FilterCase{"brenvik", T, "brenvik::pipeline", true}, FilterCase{"brenvik", E, "other", false},
        // A misspelled level word is a bare target: nearly nothing passes.
        FilterCase{"debgu", E, "brenvik", false}, FilterCase{"debgu", T, "debgu::x", true},
        // Unparsable text falls back to "info".
        FilterCase{"brenvik=loud", I, "brenvik", true}, FilterCase{"brenvik=loud", D, "brenvik", false},
        FilterCase{"brenvik=loud", I, "other", true}, FilterCase{"brenvik=loud,debug", D, "other", false},
        FilterCase{"=debug", I, "other", true}, FilterCase{"=debug", D, "brenvik", false},
        FilterCase{"brenvik=", I, "other", true}, FilterCase{"brenvik=debug=x", I, "other", true},
        FilterCase{"brenvik[req]=debug", I, "other", true}, FilterCase{"brenvik{id=1}", D, "brenvik", false},
        FilterCase{"", I, "brenvik", true}, FilterCase{"", D, "brenvik", false}, FilterCase{",,", I, "x", true},
        // Empty pieces and surrounding blanks are ignored.
        FilterCase{"warn,", I, "x", false}, FilterCase{"warn,,brenvik=debug", D, "brenvik", true},
        FilterCase{" brenvik = debug , warn ", D, "brenvik::llm", true},
        FilterCase{" brenvik = debug , warn ", I, "other", false}));

}  // namespace
}  // namespace brenvik::log
