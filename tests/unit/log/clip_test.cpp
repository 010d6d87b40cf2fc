#include "log/clip.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvik::log {
namespace {

TEST(Clip, KeepsTheFirstBytesAndNamesTheWholeLength) {
  const std::string a256(256, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"short", "gpt-4o", "gpt-4o"},
      {"exactly the limit", a256, a256},
      {"one byte over", a256 + "b", a256 + "… [257 bytes]"},
      {"two megabytes", std::string(2 << 20, 'z'), std::string(256, 'z') + "… [2097152 bytes]"},
      // "é" is two bytes; the one that would straddle the cut is left out whole.
      {"no sequence cut in two", std::string(255, 'a') + "é" + "tail", std::string(255, 'a') + "… [261 bytes]"},
      {"control bytes are kept for the line escaper", "a\nb", "a\nb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt::format("{}", clip(c.text)), c.logged) << c.name;
  }
}

}  // namespace
}  // namespace brenvik::log
