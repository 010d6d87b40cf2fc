/*
 * Tests how long text is cut to a number of lines with a notice in front. compress works on one
 * string; compress_context applies the same cut to the user messages of a conversation, apart from
 * the last one, and passes other roles through. The first table fixes how lines are counted and
 * line ends treated, and the later tests use the same notice to build the expected messages.
 */
#include "pipeline/context_compressor.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brenvik {
namespace {

// Makes a compressor whose line limit is the given number, which it takes from
// max_files_in_listing.
ContextCompressor compressor(std::uint64_t limit) {
  TextCompressionConfig config;
  config.max_files_in_listing = limit;
  // Set to 1 so that using this member by mistake would show: the row with 20 lines and limit 20
  // would then be cut.
  config.max_lines_per_file = 1;  // not the limit the compressor uses
  return ContextCompressor(config);
}

// "line1<eol>line2<eol>...lineN<eol>"
std::string numbered_lines(int n, const std::string& eol) {
  // Each line gets the ending, the last one too; rows that need an unfinished last line append it
  // themselves.
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line" + std::to_string(i) + eol;
  return out;
}

struct Row {
  const char* what;
  std::uint64_t limit;
  std::string input;
  std::string expected;
};

// A final line feed ends a line and does not start another, so "\n\n" counts as 2 and empty text
// as 0, which is why limit 0 leaves empty text alone. Text within the limit returns byte for byte,
// CRLF included; cut text is rebuilt with plain line feeds. The largest 64-bit limit is there
// because adding one to it would wrap to 0.
TEST(ContextCompressor, CompressCutsToTheLineLimit) {
  const std::vector<Row> rows = {
      {"21 lines, limit 20", 20, numbered_lines(21, "\n"),
       "[Output truncated: 21 lines -> showing first 20]\n" + numbered_lines(20, "\n")},
      {"21 lines without final line feed", 20, numbered_lines(20, "\n") + "line21",
       "[Output truncated: 21 lines -> showing first 20]\n" + numbered_lines(20, "\n")},
      {"20 lines stay", 20, numbered_lines(20, "\n"), numbered_lines(20, "\n")},
      {"20 CRLF lines stay", 20, numbered_lines(20, "\r\n"), numbered_lines(20, "\r\n")},
      {"20 lines, no final line feed", 20, numbered_lines(19, "\n") + "line20",
       numbered_lines(19, "\n") + "line20"},
      {"cut CRLF text uses plain line feeds", 2, "a\r\nb\r\nc\r\n",
       "[Output truncated: 3 lines -> showing first 2]\na\nb\n"},
      {"a lone CR is kept", 1, "a\rb\nc", "[Output truncated: 2 lines -> showing first 1]\na\rb\n"},
      {"empty lines count", 1, "\n\n", "[Output truncated: 2 lines -> showing first 1]\n\n"},
      {"limit 0", 0, "x", "[Output truncated: 1 lines -> showing first 0]\n"},
      {"limit 0, empty text", 0, "", ""},
      {"empty text", 20, "", ""},
      {"huge limit", std::numeric_limits<std::uint64_t>::max(), "a\nb\n", "a\nb\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(compressor(row.limit).compress(row.input), row.expected) << row.what;
  }
}

// Builds a message from plain text or from a list of parts; the optional members stay empty.
ChatMessage message(MessageRole role, MessageContent content) {
  return ChatMessage{role, std::move(content), std::nullopt, std::nullopt, std::nullopt};
}

using Parts = std::vector<ContentPart>;

TEST(ContextCompressor, CompressContextCutsUserTextAndKeepsEveryOtherPart) {
  const std::string long_text = numbered_lines(5, "\n");
  // What long_text becomes at limit 2: the notice counts the original 5 lines and is not itself
  // counted against the limit.
  const std::string cut = "[Output truncated: 5 lines -> showing first 2]\nline1\nline2\n";
  const ContentPart image_a = ImageUrlPart{ImageUrl{"https://example.com/a.png", std::string("low")}};
  const ContentPart image_b = ImageUrlPart{ImageUrl{"data:image/png;base64,AAAA", std::nullopt}};

  ChatMessage named_user = message(MessageRole::User, long_text);
  named_user.name = "alice";
  named_user.tool_call_id = "call-1";
  named_user.tool_calls = std::vector<ToolCall>{ToolCall{"id", "function", {"f", "{}"}}};
  // Copied after the optional members are set, so input and expectation differ in content alone
  // and a lost member fails the comparison.
  ChatMessage named_cut = named_user;
  named_cut.content = cut;
  ChatMessage named_parts = message(MessageRole::User, Parts{image_a, TextPart{long_text}});
  named_parts.name = "bob";
  // The image came first in the input, but a cut puts the single text part ahead of the images.
  ChatMessage named_parts_cut = message(MessageRole::User, Parts{TextPart{cut}, image_a});
  named_parts_cut.name = "bob";
  ChatMessage tool = message(MessageRole::Tool, long_text);
  tool.tool_call_id = "call-1";

  struct Row {
    const char* what;
    ChatMessage input;
    ChatMessage expected;
  };
  // For parts, the limit applies to the texts joined by line breaks: "p1\np2" and "p3\r\np4" make
  // 4 lines, so 2 remain and both images follow in their order. When the joined text is within the
  // limit, the parts come back as they were, neither merged nor reordered; "p1\r" and "p2" make
  // exactly 2 lines and keep the CR.
  const std::vector<Row> rows = {
      {"system passes", message(MessageRole::System, long_text), message(MessageRole::System, long_text)},
      {"assistant passes", message(MessageRole::Assistant, long_text), message(MessageRole::Assistant, long_text)},
      {"assistant parts pass", message(MessageRole::Assistant, Parts{TextPart{long_text}, image_a}),
       message(MessageRole::Assistant, Parts{TextPart{long_text}, image_a})},
      {"tool passes", tool, tool},
      {"text cut, other members kept", named_user, named_cut},
      {"short text stays", message(MessageRole::User, "a\nb"), message(MessageRole::User, "a\nb")},
      {"empty text stays", message(MessageRole::User, ""), message(MessageRole::User, "")},
      {"short parts stay parts", message(MessageRole::User, Parts{TextPart{"short"}, image_a}),
       message(MessageRole::User, Parts{TextPart{"short"}, image_a})},
      {"parts at the limit stay, CR untouched",
       message(MessageRole::User, Parts{TextPart{"p1\r"}, image_a, TextPart{"p2"}}),
       message(MessageRole::User, Parts{TextPart{"p1\r"}, image_a, TextPart{"p2"}})},
      {"image only stays", message(MessageRole::User, Parts{image_a}), message(MessageRole::User, Parts{image_a})},
      {"empty parts list stays", message(MessageRole::User, Parts{}), message(MessageRole::User, Parts{})},
      {"joined text cut: one text part, then the images in order",
       message(MessageRole::User, Parts{TextPart{"p1\np2"}, image_a, TextPart{"p3\r\np4"}, image_b}),
       message(MessageRole::User, Parts{TextPart{"[Output truncated: 4 lines -> showing first 2]\np1\np2\n"},
                                        image_a, image_b})},
      {"cut text without images is a single text part", message(MessageRole::User, Parts{TextPart{long_text}}),
       message(MessageRole::User, Parts{TextPart{cut}})},
      {"parts cut, other members kept", named_parts, named_parts_cut},
  };
  // Each row is an earlier turn: the question asked now comes after it.
  const ChatMessage asked = message(MessageRole::User, long_text);
  std::vector<ChatMessage> input;
  std::vector<ChatMessage> expected;
  for (const Row& row : rows) {
    // The trailing question is needed: without it a user row would itself be the last user message
    // and stay uncut.
    EXPECT_EQ(compressor(2).compress_context({row.input, asked}), (std::vector<ChatMessage>{row.expected, asked}))
        << row.what;
    input.push_back(row.input);
    expected.push_back(row.expected);
  }
  // Together the messages keep their number and order.
  input.push_back(asked);
  expected.push_back(asked);
  // Runs the rows as one conversation, which shows that cutting one message does not disturb its
  // neighbours.
  EXPECT_EQ(compressor(2).compress_context(input), expected);
}

// The last user message is the question being asked: never cut, whatever
// follows it (an assistant's tool call and its results in an agent's loop).
TEST(ContextCompressor, TheLastUserMessageIsNeverCut) {
  const std::string long_text = numbered_lines(5, "\n");
  const std::string cut = "[Output truncated: 5 lines -> showing first 2]\nline1\nline2\n";
  // The last user message is at index 2, before a tool message, so the protection cannot depend on
  // being last in the list. Index 0 is an earlier user turn with the same text and is cut.
  const std::vector<ChatMessage> input = {
      message(MessageRole::User, long_text), message(MessageRole::Assistant, "ok"),
      message(MessageRole::User, Parts{TextPart{long_text}}), message(MessageRole::Tool, long_text)};
  const std::vector<ChatMessage> expected = {message(MessageRole::User, cut), input[1], input[2], input[3]};
  EXPECT_EQ(compressor(2).compress_context(input), expected);
  // A single user message is also the last one, so the text cut above now stays whole.
  EXPECT_EQ(compressor(2).compress_context({input[0]}), std::vector<ChatMessage>{input[0]});
}

}  // namespace
}  // namespace brenvik
