/*
 * Checks the keyword classifier that guesses an intent from the last user message without asking a
 * model. Table tests fix the intent, confidence and reasoning for whole conversations and for
 * single keywords, and another table fixes which injected blocks user_words() drops before the
 * keywords are searched. A last test builds random texts from keywords and fragments and compares
 * the classifier with a plain search through keyword_groups(). The order of the groups matters
 * throughout: when several keywords match, the earliest group wins, wherever the words stand in
 * the text.
 */
#include "intent/fast_classifier.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/text_case.hpp"

namespace brenvik {
namespace {

// The initialisation is positional: role and content come first, and the three remaining optional
// fields stay empty. A field added or moved in ChatMessage has to be followed here.
ChatMessage msg(MessageRole role, MessageContent content) {
  return ChatMessage{role, std::move(content), std::nullopt, std::nullopt, std::nullopt};
}
ChatMessage user(std::string text) { return msg(MessageRole::User, std::move(text)); }
ChatMessage system(std::string text) { return msg(MessageRole::System, std::move(text)); }
ChatMessage assistant(std::string text) { return msg(MessageRole::Assistant, std::move(text)); }
ContentPart text_part(std::string text) { return TextPart{std::move(text)}; }
ContentPart image_part() {
  return ImageUrlPart{ImageUrl{"https://example.com/a.png", std::nullopt}};
}

// Two reasons for the same result, UNKNOWN at 0.3. This one also covers a user message with empty
// text or an empty parts list, while kNoMatch means there was a message but no keyword in it, as
// with a lone image part.
constexpr const char* kNoUser = "No user message found";
constexpr const char* kNoMatch = "No patterns matched, using default";

struct Row {
  const char* what;
  std::vector<ChatMessage> messages;
  Intent intent;
  // Compared with EXPECT_EQ and no tolerance, so the classifier must return exactly these float
  // constants.
  float confidence;
  std::string reasoning;
};

TEST(FastClassifier, ClassifiesTheLastUserMessage) {
  // Rows named "x before y" hold keywords of two groups and fix which one wins. For example "which
  // tools are available" contains "ls " at the end of "tools ", which is enough for SHELL, and
  // "fix the bug please" matches "fix " of SIMPLE_CODE before "bug" of DEBUG. In the last row "who
  // are" and "you" sit in separate parts, and the phrase must not match across the boundary.
  const std::vector<Row> rows = {
      {"no messages", {}, Intent::UNKNOWN, 0.3f, kNoUser},
      {"no user message",
       {system("list the files"), assistant("run tests")},
       Intent::UNKNOWN,
       0.3f,
       kNoUser},
      {"empty text", {user("")}, Intent::UNKNOWN, 0.3f, kNoUser},
      {"empty parts list",
       {msg(MessageRole::User, std::vector<ContentPart>{})},
       Intent::UNKNOWN,
       0.3f,
       kNoUser},
      {"only an image part",
       {msg(MessageRole::User, std::vector<ContentPart>{image_part()})},
       Intent::UNKNOWN,
       0.3f,
       kNoMatch},
      {"capitals", {user("LIST THE FILES")}, Intent::SHELL, 0.8f, "Matched shell-related keywords"},
      {"ls inside tools",
       {user("which tools are available")},
       Intent::SHELL,
       0.8f,
       "Matched shell-related keywords"},
      {"find before find where",
       {user("find where parse_args is defined")},
       Intent::SHELL,
       0.8f,
       "Matched shell-related keywords"},
      {"test before how do i",
       {user("how do i write a unit test for this")},
       Intent::SHELL,
       0.8f,
       "Matched shell-related keywords"},
      {"fix before bug",
       {user("fix the bug please")},
       Intent::SIMPLE_CODE,
       0.7f,
       "Matched simple code keywords"},
      {"stack trace before explain",
       {user("explain this stack trace")},
       Intent::DEBUG,
       0.75f,
       "Matched debug/error keywords"},
      {"review before design",
       {user("review the design")},
       Intent::REVIEW,
       0.7f,
       "Matched review/analysis keywords"},
      {"who are you", {user("Who are you?")}, Intent::META, 0.9f, "Matched meta-question keywords"},
      {"greeting", {user("hello there")}, Intent::UNKNOWN, 0.3f, kNoMatch},
      {"earlier messages are ignored",
       {system("list the files"), user("run the build"), assistant("crash"), user("hello there")},
       Intent::UNKNOWN,
       0.3f,
       kNoMatch},
      {"messages after the last user one are ignored",
       {user("hello"), assistant("list the files")},
       Intent::UNKNOWN,
       0.3f,
       kNoMatch},
      {"vision",
       {user("what is in this screenshot")},
       Intent::VISION,
       0.8f,
       "Matched vision-related keywords"},
      {"architecture",
       {user("we should refactor the parser")},
       Intent::ARCHITECTURE,
       0.7f,
       "Matched architecture/design keywords"},
      {"exploration",
       {user("where is the config loaded")},
       Intent::EXPLORATION,
       0.7f,
       "Matched exploration/understanding keywords"},
      // Full Unicode lower-casing turns İ into i plus a combining dot, so the
      // word no longer reads "image".
      {"dotted capital I", {user("İMAGE")}, Intent::UNKNOWN, 0.3f, kNoMatch},
      {"keyword inside one part",
       {msg(MessageRole::User, std::vector<ContentPart>{text_part("Look at"), image_part(),
                                                        text_part("WHO ARE YOU")})},
       Intent::META,
       0.9f,
       "Matched meta-question keywords"},
      {"keyword across two parts",
       {msg(MessageRole::User, std::vector<ContentPart>{text_part("who are"), text_part("you")})},
       Intent::UNKNOWN,
       0.3f,
       kNoMatch},
  };
  for (const Row& row : rows) {
    const IntentClassification c = FastClassifier::classify_fast(row.messages);
    EXPECT_EQ(c.intent, row.intent) << row.what;
    EXPECT_EQ(c.confidence, row.confidence) << row.what;
    EXPECT_EQ(c.reasoning, row.reasoning) << row.what;
    EXPECT_FALSE(c.sub_intent.has_value()) << row.what;
  }
}

// Each keyword on its own, in the group it must land in (an earlier group's
// keyword inside it wins, as for "find where").
// What a client injects into the user's turn is not what the user asked:
// an element whose tag name joins words with '-' or '_' is left out, and a
// text part that held nothing else with it.
TEST(UserWords, LeaveOutTheBlocksClientsInject) {
  // The block is full of shell keywords ("run ", "build", "test"), so a classifier that read it
  // would answer SHELL. That makes the checks at the end of this test able to notice a block that
  // was not removed.
  const std::string reminder =
      "<system-reminder>\nCommands: run the build, test locally, ls\n</system-reminder>";
  struct Case {
    const char* what;
    MessageContent content;
    std::optional<std::string> words;  // nullopt: the text as it is
  };
  // A tag counts as injected only if its name contains '-' or '_' and the block is closed:
  // system-reminder and env_details go, div stays. Removal takes the block alone, so the line feed
  // after it remains in "\nRead README.md". When something was dropped, the remaining text parts
  // are joined with a line feed, and the image part adds nothing.
  const Case cases[] = {
      {"no block", std::string("Read README.md and summarise it"), std::nullopt},
      {"prose with a less-than sign", std::string("is a < b when <b> is bold?"), std::nullopt},
      {"an HTML element is what a user pastes", std::string("<div>run ls</div>"), std::nullopt},
      {"a block before the question", reminder + "\nRead README.md", std::string("\nRead README.md")},
      {"a block with attributes", std::string("<env_details os=\"linux\">ls</env_details>why?"),
       std::string("why?")},
      {"a block never closed stays", std::string("<system-reminder> run ls"), std::nullopt},
      {"a part of nothing but a block is skipped",
       std::vector<ContentPart>{text_part(reminder), text_part("Read README.md"), image_part(),
                                text_part("and summarise it")},
       std::string("Read README.md\nand summarise it")},
      {"parts without blocks", std::vector<ContentPart>{text_part("a<b"), text_part("c")}, std::nullopt},
  };
  // The comparison is between optionals, so nullopt (nothing was left out) and an empty string
  // count as different answers.
  for (const Case& c : cases) EXPECT_EQ(user_words(c.content), c.words) << c.what;

  // The keyword classification reads the user's words only.
  const auto parts = std::vector<ContentPart>{text_part(reminder), text_part("Read README.md and summarise it")};
  // Without the reminder no keyword is left in these parts, hence UNKNOWN.
  EXPECT_EQ(FastClassifier::classify_fast({msg(MessageRole::User, parts)}).intent, Intent::UNKNOWN);
  // A turn made of nothing but a block still counts as a user message, so the reason is kNoMatch;
  // a turn whose text was empty from the start gets kNoUser instead.
  EXPECT_EQ(FastClassifier::classify_fast({user(reminder)}).reasoning, kNoMatch);
  // Removal ends at the closing tag: "list the" behind it is still searched and gives SHELL.
  EXPECT_EQ(FastClassifier::classify_fast({user(reminder + " list the files")}).intent, Intent::SHELL);
}

TEST(FastClassifier, EveryKeywordOnItsOwn) {
  // The rows follow the groups in order, and each text is a complete message. A text can contain a
  // keyword of another group: "error in" also holds "error" but lands in the earlier SIMPLE_CODE,
  // and "find where" holds "find " and so lands in SHELL. A new keyword that is part of an
  // existing one in a later group would change that row's answer.
  const std::vector<std::pair<std::string, Intent>> rows = {
      {"list the", Intent::SHELL},
      {"show files", Intent::SHELL},
      {"ls ", Intent::SHELL},
      {"dir ", Intent::SHELL},
      {"find ", Intent::SHELL},
      {"grep ", Intent::SHELL},
      {"count files", Intent::SHELL},
      {"how many", Intent::SHELL},
      {"search for", Intent::SHELL},
      {"look for", Intent::SHELL},
      {"run ", Intent::SHELL},
      {"execute ", Intent::SHELL},
      {"build", Intent::SHELL},
      {"compile", Intent::SHELL},
      {"test", Intent::SHELL},
      {"who are you", Intent::META},
      {"what are you", Intent::META},
      {"about you", Intent::META},
      {"your name", Intent::META},
      {"your capabilities", Intent::META},
      {"limitations", Intent::META},
      {"fix ", Intent::SIMPLE_CODE},
      {"error in", Intent::SIMPLE_CODE},
      {"syntax", Intent::SIMPLE_CODE},
      {"regex", Intent::SIMPLE_CODE},
      {"how do i ", Intent::SIMPLE_CODE},
      {"what is the ", Intent::SIMPLE_CODE},
      {"what does", Intent::SIMPLE_CODE},
      {"help me ", Intent::SIMPLE_CODE},
      {"one-liner", Intent::SIMPLE_CODE},
      {"shorten", Intent::SIMPLE_CODE},
      {"simplify", Intent::SIMPLE_CODE},
      {"error", Intent::DEBUG},
      {"exception", Intent::DEBUG},
      {"stack trace", Intent::DEBUG},
      {"crash", Intent::DEBUG},
      {"bug", Intent::DEBUG},
      {"failed to", Intent::DEBUG},
      {"not working", Intent::DEBUG},
      {"why is it", Intent::DEBUG},
      {"debug", Intent::DEBUG},
      {"screenshot", Intent::VISION},
      {"image", Intent::VISION},
      {"picture", Intent::VISION},
      {"photo", Intent::VISION},
      {"diagram", Intent::VISION},
      {"look at this", Intent::VISION},
      {"see attached", Intent::VISION},
      {"see the", Intent::VISION},
      {"review", Intent::REVIEW},
      {"audit", Intent::REVIEW},
      {"security", Intent::REVIEW},
      {"performance", Intent::REVIEW},
      {"analyze", Intent::REVIEW},
      {"check ", Intent::REVIEW},
      {"assess", Intent::REVIEW},
      {"evaluate", Intent::REVIEW},
      {"design", Intent::ARCHITECTURE},
      {"refactor", Intent::ARCHITECTURE},
      {"architecture", Intent::ARCHITECTURE},
      {"improve", Intent::ARCHITECTURE},
      {"restructure", Intent::ARCHITECTURE},
      {"pattern", Intent::ARCHITECTURE},
      {"new feature", Intent::ARCHITECTURE},
      {"implement", Intent::ARCHITECTURE},
      {"plan ", Intent::ARCHITECTURE},
      {"how does", Intent::EXPLORATION},
      {"how does this work", Intent::EXPLORATION},
      {"where is", Intent::EXPLORATION},
      {"find where", Intent::SHELL},
      {"understand", Intent::EXPLORATION},
      {"explain", Intent::EXPLORATION},
      {"document", Intent::EXPLORATION},
      {"show me the", Intent::EXPLORATION},
      // The trailing space belongs to the keyword.
      {"ls", Intent::UNKNOWN},
      {"dir", Intent::UNKNOWN},
      {"find", Intent::UNKNOWN},
      {"grep", Intent::UNKNOWN},
      {"run", Intent::UNKNOWN},
      {"execute", Intent::UNKNOWN},
      {"fix", Intent::UNKNOWN},
      {"how do i", Intent::UNKNOWN},
      {"what is the", Intent::UNKNOWN},
      {"help me", Intent::UNKNOWN},
      {"check", Intent::UNKNOWN},
      {"plan", Intent::UNKNOWN},
  };
  for (const auto& [text, intent] : rows) {
    // The quotes in the failure text make a trailing space visible, which is the only difference
    // between rows such as "ls " and "ls".
    EXPECT_EQ(FastClassifier::classify_fast({user(text)}).intent, intent) << '"' << text << '"';
  }
}

// The classifier searches all keywords in one pass; the answer must be the
// one that trying the groups in table order gives.
TEST(FastClassifier, AgreesWithTryingGroupsInOrder) {
  const std::span<const KeywordGroup> groups = FastClassifier::keyword_groups();
  // Fixes the number of groups, so adding or removing one has to be matched here.
  ASSERT_EQ(groups.size(), 8u);
  // The fixed pieces supply separators, letters that can extend a word, and text whose
  // lower-casing is not byte for byte: capital sigma has a separate form at the end of a word, and
  // İ becomes two code points. "LS " matches only after lower-casing. The views added below point
  // into the keyword tables.
  std::vector<std::string_view> pieces = {" ", "\n", "x", "s", "the ", "e", "ΣΑΣ", "İ", "LS "};
  for (const KeywordGroup& group : groups) {
    for (std::string_view keyword : group.keywords) {
      pieces.push_back(keyword);
      // Halves give near misses, and the right two drawn in a row rebuild the keyword: "grep "
      // splits into "gr" and "ep ", since 5 / 2 is 2.
      pieces.push_back(keyword.substr(0, keyword.size() / 2));
      pieces.push_back(keyword.substr(keyword.size() / 2));
    }
  }
  // The fixed seed makes a failure repeatable. The generator's sequence is set by the standard but
  // the distributions' mapping is not, so another standard library may produce other texts.
  std::mt19937 rng(99);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // Zero pieces is allowed and gives an empty message, for which both sides must say UNKNOWN.
  std::uniform_int_distribution<int> length(0, 6);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (int k = length(rng); k > 0; --k) text += pieces[pick(rng)];
    // Lower-cased after joining, not piece by piece, because the form of a letter such as sigma
    // can depend on its neighbours.
    const std::string lowered = to_lower(text);
    Intent expected = Intent::UNKNOWN;
    // This loop is the reference: the first group with any keyword in the text decides, however
    // late that keyword stands. The text "bugls " holds "bug" of DEBUG before "ls " of SHELL, yet
    // SHELL is the answer because its group comes first. The loop does not drop injected blocks,
    // so it is valid only while the pieces cannot form one.
    for (const KeywordGroup& group : groups) {
      const bool hit = std::any_of(group.keywords.begin(), group.keywords.end(), [&](auto keyword) {
        return lowered.find(keyword) != std::string::npos;
      });
      if (hit) {
        expected = group.intent;
        break;
      }
    }
    // ASSERT stops at the first disagreement and prints the text that caused it.
    ASSERT_EQ(FastClassifier::classify_fast({user(text)}).intent, expected) << text;
  }
}

}  // namespace
}  // namespace brenvik
