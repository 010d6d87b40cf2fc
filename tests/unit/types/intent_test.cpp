/*
 * Pins down how intents and routes are turned into text and how text is turned back into intents.
 * Two readings of a name are tested side by side: intent_from_str maps free text to an Intent and
 * falls back to UNKNOWN, while intent_name_matches and intent_list_matches test configured names
 * against an intent already known. The last test builds a PipelineResult for each route and checks
 * the flag that follows from it. The tests share only the constant kAllIntents, so they can run in
 * any order.
 */
#include "types/intent.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brenvik {
namespace {

// The order must stay in step with the names array in the first test, which is read by the same
// index. An enumerator missing here is simply not tested, since nothing ties this list to the
// enum.
constexpr Intent kAllIntents[] = {
    Intent::SHELL,  Intent::SIMPLE_CODE, Intent::DEBUG,  Intent::ARCHITECTURE, Intent::EXPLORATION,
    Intent::REVIEW, Intent::META,        Intent::VISION, Intent::UNKNOWN,
};

TEST(Intent, DisplayNamesAndFormatting) {
  const char* names[] = {"SHELL",  "SIMPLE_CODE", "DEBUG",  "ARCHITECTURE", "EXPLORATION",
                         "REVIEW", "META",        "VISION", "UNKNOWN"};
  // The bound comes from kAllIntents alone, so a shorter names array would be read past its end.
  for (std::size_t i = 0; i < std::size(kAllIntents); ++i) {
    EXPECT_EQ(display_name(kAllIntents[i]), names[i]);
    EXPECT_EQ(fmt::format("intent={}", kAllIntents[i]), std::string("intent=") + names[i]);
  }
  EXPECT_EQ(display_name(Route::local_only), "local_only");
  EXPECT_EQ(display_name(Route::local_then_remote), "local_then_remote");
  EXPECT_EQ(display_name(Route::remote_only), "remote_only");
  EXPECT_EQ(display_name(Route::cached), "cached");
  EXPECT_EQ(fmt::format("route={}", Route::remote_only), "route=remote_only");
}

TEST(Intent, FromStrUpperCasesAndComparesExactly) {
  // The underscore is optional here: "simplecode" gives SIMPLE_CODE, but "simple-code" gives
  // UNKNOWN. The \xFF literal is split because a hex escape takes in every hex digit after it, and
  // the 'e' of "ell" is one.
  const std::vector<std::pair<std::string, Intent>> rows = {
      {"shell", Intent::SHELL},
      {"SHELL", Intent::SHELL},
      {"ShElL", Intent::SHELL},
      {"simple_code", Intent::SIMPLE_CODE},
      {"Simple_Code", Intent::SIMPLE_CODE},
      {"simplecode", Intent::SIMPLE_CODE},
      {"SimpleCode", Intent::SIMPLE_CODE},
      {"debug", Intent::DEBUG},
      {"Architecture", Intent::ARCHITECTURE},
      {"exploration", Intent::EXPLORATION},
      {"REVIEW", Intent::REVIEW},
      {"meta", Intent::META},
      {"Meta", Intent::META},
      {"vision", Intent::VISION},
      // Full Unicode upper-casing: long s and dotless i upper-case to ASCII.
      {"\xC5\xBFhell", Intent::SHELL},
      {"v\xC4\xB1s\xC4\xB1on", Intent::VISION},
      // No trimming, no prefixes, no other spellings.
      {" shell", Intent::UNKNOWN},
      {"shell ", Intent::UNKNOWN},
      {"shell\n", Intent::UNKNOWN},
      {"shelly", Intent::UNKNOWN},
      {"simple-code", Intent::UNKNOWN},
      {"simple code", Intent::UNKNOWN},
      {"unknown", Intent::UNKNOWN},
      {"UNKNOWN", Intent::UNKNOWN},
      {"", Intent::UNKNOWN},
      {std::string(100000, 's'), Intent::UNKNOWN},
      {"sh\xFF"
       "ell",
       Intent::UNKNOWN},
  };
  for (const auto& [text, expected] : rows) {
    EXPECT_EQ(intent_from_str(text), expected) << text;
  }
}

TEST(Intent, ConfiguredNameMatching) {
  struct Row {
    std::string configured;
    Intent intent;
    bool matches;
  };
  // Stricter than intent_from_str: "simplecode" is refused for SIMPLE_CODE. The DEL row catches
  // folding by a blanket OR with 0x20, which would turn '_' (0x5F) into 0x7F and match.
  const std::vector<Row> rows = {
      {"simple_code", Intent::SIMPLE_CODE, true},
      {"SIMPLE_CODE", Intent::SIMPLE_CODE, true},
      {"sImPlE_cOdE", Intent::SIMPLE_CODE, true},
      {"shell", Intent::SHELL, true},
      {"unknown", Intent::UNKNOWN, true},
      {"simplecode", Intent::SIMPLE_CODE, false},  // lengths differ
      {"SIMPLE_CODE ", Intent::SIMPLE_CODE, false},
      {" SHELL", Intent::SHELL, false},
      {"SHELL", Intent::META, false},
      {"", Intent::SHELL, false},
      {"SIMPLE-CODE", Intent::SIMPLE_CODE, false},
      // Only A-Z fold: '_' is 0x5F and DEL is 0x7F, one bit apart.
      {"SIMPLE\x7F"
       "CODE",
       Intent::SIMPLE_CODE, false},
      // No Unicode folding: long s is two bytes anyway, Kelvin sign three.
      {"\xC5\xBFhell", Intent::SHELL, false},
      {"\xE2\x84\xAA", Intent::SHELL, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(intent_name_matches(row.configured, row.intent), row.matches) << row.configured;
  }

  EXPECT_FALSE(intent_list_matches({}, Intent::SHELL));
  // List entries are not trimmed either, so "shell " fails just as it would alone.
  EXPECT_FALSE(intent_list_matches({"META", "shell "}, Intent::SHELL));
  EXPECT_TRUE(intent_list_matches({"META", "Shell"}, Intent::SHELL));
  EXPECT_TRUE(intent_list_matches({"META", "Shell"}, Intent::META));
}

TEST(Intent, PipelineResultLocalOnlyFollowsRoute) {
  for (Route route :
       {Route::local_only, Route::local_then_remote, Route::remote_only, Route::cached}) {
    // Each route gets the same local command, so local_only can't be derived from whether commands
    // are present.
    const PipelineResult result = PipelineResult::make(
        {Intent::SHELL, 0.8f, "r", std::nullopt}, route, {ChatMessage{MessageRole::User, "hi"}}, {},
        {LocalCommand{"ls", {"-la"}, std::nullopt, false}});
    EXPECT_EQ(result.local_only, route == Route::local_only) << display_name(route);
    EXPECT_EQ(result.route, route);
    EXPECT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.local_commands.size(), 1u);
  }
}

}  // namespace
}  // namespace brenvik
