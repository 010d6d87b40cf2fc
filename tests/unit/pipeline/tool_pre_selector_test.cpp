/*
 * Checks how shell commands are picked from the wording of a chat before any model proposes them.
 * select() first decides by the enabled flag, intent and confidence whether to look at all;
 * extract_commands() then searches the last user message for known words and returns ready-made
 * commands. Each test runs a table of inputs against the three fixed commands below.
 */
#include "pipeline/tool_pre_selector.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brenvik {
namespace {

ChatMessage user(MessageContent content) {
  return ChatMessage{MessageRole::User, std::move(content), std::nullopt, std::nullopt,
                     std::nullopt};
}

ToolPreSelector selector(bool enabled) {
  ToolExecutionConfig config;
  config.enabled = enabled;
  // Left empty on purpose: commands are still expected in the tests, so the selection cannot
  // depend on this list.
  config.allowed_commands = {};  // not consulted
  return ToolPreSelector(config);
}

const LocalCommand kLsSrc{"ls", {"-la", "src"}, std::nullopt, false};
const LocalCommand kLsTests{"ls", {"-la", "tests"}, std::nullopt, false};
const LocalCommand kFindFiles{"find", {".", "-type", "f"}, std::nullopt, false};

TEST(ToolPreSelector, SelectLooksOnlyAtConfidentShellRequests) {
  const std::vector<ChatMessage> messages = {user("list the files in src")};
  struct Row {
    bool enabled;
    Intent intent;
    float confidence;
    std::vector<LocalCommand> expected;
  };
  // SHELL passes at any confidence, even NaN. SIMPLE_CODE needs more than 0.8f, and NaN fails
  // because comparisons with it are false.
  const std::vector<Row> rows = {
      {true, Intent::SHELL, 0.0f, {kLsSrc}},
      {true, Intent::SHELL, std::numeric_limits<float>::quiet_NaN(), {kLsSrc}},
      {false, Intent::SHELL, 1.0f, {}},
      {true, Intent::SIMPLE_CODE, 0.8f, {}},
      {true, Intent::SIMPLE_CODE, 0.85f, {kLsSrc}},
      {true, Intent::SIMPLE_CODE, std::numeric_limits<float>::quiet_NaN(), {}},
      {false, Intent::SIMPLE_CODE, 0.85f, {}},
      {true, Intent::META, 1.0f, {}},
      {true, Intent::DEBUG, 1.0f, {}},
      {true, Intent::UNKNOWN, 1.0f, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(
        selector(row.enabled).select({row.intent, row.confidence, "", std::nullopt}, messages),
        row.expected)
        << display_name(row.intent) << " " << row.confidence << " enabled=" << row.enabled;
  }
}

TEST(ToolPreSelector, ExtractCommandsFromTheWording) {
  struct Row {
    const char* what;
    std::vector<ChatMessage> messages;
    std::vector<LocalCommand> expected;
  };
  // Matching ignores case and word boundaries, so "playlist" counts as list and "srcset" as src.
  // When src and tests both occur, src wins and one listing results; a listing and a count can
  // both be returned, listing first. Counting needs a mention of files as well: "count the lines"
  // gives nothing.
  const std::vector<Row> rows = {
      {"what's in src", {user("show me what's in src")}, {kLsSrc}},
      {"capitals", {user("LIST SRC")}, {kLsSrc}},
      {"test files", {user("list the test files")}, {kLsTests}},
      {"tests in src: src first", {user("list the tests in src")}, {kLsSrc}},
      {"listing without a directory word", {user("list everything")}, {}},
      {"how many files", {user("how many files are there?")}, {kFindFiles}},
      {"list and count", {user("list and count the files in src")}, {kLsSrc, kFindFiles}},
      {"count lines", {user("count the lines of main.rs")}, {}},
      {"file without count", {user("open the file")}, {}},
      {"substrings inside words", {user("my playlist uses srcset")}, {kLsSrc}},
      {"no user message", {}, {}},
      {"only the last user message",
       {user("list the files in src"), user("thanks, that is all")},
       {}},
      {"phrases in separate parts",
       {user(std::vector<ContentPart>{TextPart{"SHOW"}, TextPart{"TESTS please"}})},
       {kLsTests}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ToolPreSelector::extract_commands(row.messages), row.expected) << row.what;
  }
}

}  // namespace
}  // namespace brenvik
