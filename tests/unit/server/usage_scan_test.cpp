// Every reading of token usage: chat replies, chat stream lines and the
// rest of the API's replies and streams.
#include "server/usage_scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenvik {
namespace {

// A body that is not valid JSON gives no value at all, while valid JSON without a usable count
// gives an empty TokenUsage; the two must stay apart. Each count is read on its own: one that is
// missing, negative, fractional or a string becomes 0 and leaves the other intact, as
// {"prompt_tokens":12} gives 12 and 0.
TEST(ReplyUsage, CountsOnlyNonNegativeIntegersAndOnlyForJsonBodies) {
  struct Case {
    std::string body;
    std::optional<TokenUsage> usage;
  };
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // A repeated usage replaces the earlier one whole: prompt_tokens 7 in the first and
  // completion_tokens 2 in the second give 0 and 2. 18446744073709551615 is 2^64 - 1, the largest
  // count that fits in 64 bits; the 22-digit number does not fit and reads as 0. A leading zero as
  // in 007, text after the closing brace and the byte 0xff, which is never valid UTF-8, each make
  // the body invalid, whatever was read before.
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":5}})", TokenUsage{12, 5}},
      {R"({"usage":{"prompt_tokens":12}})", TokenUsage{12, 0}},
      {R"({"usage":{"completion_tokens":5}})", TokenUsage{0, 5}},
      {R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})", TokenUsage{0, 0}},
      {R"({"usage":{"prompt_tokens":3.0,"completion_tokens":"4"}})", TokenUsage{0, 0}},
      {R"({"usage":{"prompt_tokens":18446744073709551615}})", TokenUsage{18446744073709551615ULL, 0}},
      {R"({"usage":null})", TokenUsage{}},
      {R"({"usage":[1,2]})", TokenUsage{}},
      {R"({"error":"x"})", TokenUsage{}},
      {R"([1,2,3])", TokenUsage{}},
      {R"("text")", TokenUsage{}},
      {" {} ", TokenUsage{}},
      {deep, TokenUsage{}},
      {"", std::nullopt},
      {"plain words", std::nullopt},
      {R"({"usage":{"prompt_tokens":1,"prompt_tokens":7},"usage":{"completion_tokens":2}})", TokenUsage{0, 2}},
      {R"({"usage":{"prompt_tokens":4},"usage":[]})", TokenUsage{}},
      {R"({"usage":{"prompt_tokens":4,"x":{"completion_tokens":9}},"choices":[{"usage":{"prompt_tokens":8}}]})",
       TokenUsage{4, 0}},
      {R"({"usage":{"prompt_tokens":{"completion_tokens":9},"completion_tokens":[1]}})", TokenUsage{0, 0}},
      // A count of another type leaves no slot open for the members after it.
      {R"({"usage":{"prompt_tokens":true,"a":5,"completion_tokens":"x","b":6}})", TokenUsage{0, 0}},
      {R"({"usage":{"prompt_tokens":null,"a":5,"completion_tokens":[],"b":6}})", TokenUsage{0, 0}},
      {R"({"usage":{"prompt_tokens":{},"a":5,"completion_tokens":-1,"b":6}})", TokenUsage{0, 0}},
      {R"({"usage":{"prompt_tokens":1.5,"a":5,"completion_tokens":false,"b":{"c":6}}})", TokenUsage{0, 0}},
      {R"({"usage":true,"x":{"prompt_tokens":1,"completion_tokens":2}})", TokenUsage{}},
      {R"({"usage":"u","x":{"prompt_tokens":1,"completion_tokens":2}})", TokenUsage{}},
      // Keys that only look like the ones read, and the ones read elsewhere.
      {R"({"usag":{"prompt_tokens":1},"usages":{"prompt_tokens":2},"Usage":{"prompt_tokens":3}})", TokenUsage{}},
      {R"({"usage":{"prompt_token":1,"prompt_tokens_":2,"completion_tokenz":3,"completion_token":4}})",
       TokenUsage{}},
      {R"({"x":{"usage":{"prompt_tokens":1,"completion_tokens":2}}})", TokenUsage{}},
      {R"({"usage":{"x":{"y":{"prompt_tokens":1}},"completion_tokens":2}})", TokenUsage{0, 2}},
      {R"({"prompt_tokens":1,"completion_tokens":2})", TokenUsage{}},
      {R"({"usage":{"prompt_tokens":1},"choices":[{"prompt_tokens":9,"completion_tokens":9}]})", TokenUsage{1, 0}},
      // Numbers of every form in and around the counts, white space around them.
      {R"({"created":1765800000,"t":-0.5e-3,"usage":{"prompt_tokens":0,"completion_tokens":123456789012345678}})",
       TokenUsage{0, 123456789012345678}},
      {"\t{ \"usage\" :\n{\r\"prompt_tokens\"\t: 7 ,\n\"completion_tokens\":\t8\r}\n}\n", TokenUsage{7, 8}},
      {R"({"usage":{"prompt_tokens":1e2,"completion_tokens":1234567890123456789012}})", TokenUsage{0, 0}},
      {R"({"usage":{"prompt_tokens":007}})", std::nullopt},
      {R"([{"usage":{"prompt_tokens":3}}])", TokenUsage{}},
      {R"({"usage":{"prompt_tokens":1}} trailing)", std::nullopt},
      {"{\"usage\":{\"prompt_tokens\":1,\"x\":\"\xff\"}}", std::nullopt},
      {R"({"usage":)", std::nullopt},
  };
  for (const Case& k : cases) {
    const auto got = reply_usage(k.body);
    // This has to be an ASSERT: the lines below dereference k.usage after testing just got, which
    // holds up only if both have a value or neither does.
    ASSERT_EQ(got.has_value(), k.usage.has_value()) << k.body.substr(0, 80);
    if (got) {
      EXPECT_EQ(got->prompt, k.usage->prompt) << k.body.substr(0, 80);
      EXPECT_EQ(got->completion, k.usage->completion) << k.body.substr(0, 80);
    }
  }
}

// Stricter than reply_usage: both counts must be present and usable, or the line gives nothing. A
// lone prompt_tokens of 7 is refused here, where a reply body would give 7 and 0. Two zeros also
// give nothing, while a single zero is accepted.
TEST(SseLineUsage, CountsOnlyDataLinesWithTwoNonNegativeIntegerCountsNotBothZero) {
  struct Case {
    const char* line;
    std::optional<TokenUsage> expected;
  };
  const Case cases[] = {
      {R"(data: {"usage":{"prompt_tokens":3,"completion_tokens":4}})", TokenUsage{3, 4}},
      {R"(data: {"id":"x","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":0}})", TokenUsage{12, 0}},
      {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":5}})", TokenUsage{0, 5}},
      {R"(data: {"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1}})",
       TokenUsage{18446744073709551615ull, 1}},
      {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":7}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":-1,"completion_tokens":4}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":1.5,"completion_tokens":4}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":"3","completion_tokens":4}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":null,"completion_tokens":4}})", std::nullopt},
      {R"(data: {"usage":null})", std::nullopt},
      {R"(data: {"choices":[{"delta":{"content":"hi"}}]})", std::nullopt},
      {R"(data:{"usage":{"prompt_tokens":3,"completion_tokens":4}})", std::nullopt},  // no space
      {R"(data:  {"usage":{"prompt_tokens":3,"completion_tokens":4}})", TokenUsage{3, 4}},  // JSON skips blanks
      {R"(event: {"usage":{"prompt_tokens":3,"completion_tokens":4}})", std::nullopt},
      {R"(: {"usage":{"prompt_tokens":3,"completion_tokens":4}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":3,"completion_tokens":4})", std::nullopt},  // cut short
      {R"(data: {"\u0075sage":{"prompt_tokens":3,"completion_tokens":4}})", TokenUsage{3, 4}},  // escaped key
      {R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":null})", std::nullopt},  // last wins
      {R"(data: {"usage":{"prompt_tokens":1,"prompt_tokens":"x","completion_tokens":2}})", std::nullopt},
      {R"(data: {"choices":[{"usage":{"prompt_tokens":3,"completion_tokens":4}}]})", std::nullopt},  // not top level
      {R"(data: [{"usage":{"prompt_tokens":3,"completion_tokens":4}}])", std::nullopt},
      {R"(data: {"usage":{"x":{"prompt_tokens":3},"prompt_tokens":5,"completion_tokens":6}})", TokenUsage{5, 6}},
      {R"(data: {"usage":null,"x":{"usage" : {"a":1}},"usage" :{"prompt_tokens":2,"completion_tokens":1}})",
       TokenUsage{2, 1}},
      {R"(data: {"content":"usage","usage":null})", std::nullopt},
      {R"(data: {"content":"\"usage\":null","usage":{"prompt_tokens":2,"completion_tokens":3}})", TokenUsage{2, 3}},
      {"data: [DONE]", std::nullopt},
      {"data:[DONE]", std::nullopt},
      {"data: ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sse_line_usage(c.line), c.expected) << c.line;
  }
}

// The usage key is found wherever it falls against the blocks the search
// reads at a time, and a null usage is never taken for a count.
TEST(SseLineUsage, FindsTheUsageKeyAtEveryOffset) {
  // Each round moves the key one byte on; 40 rounds are more than the 32 bytes of a block, so the
  // key starts at every place within one.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    // From pad 1 on, this value starts with a quote followed by u, the same two bytes that begin
    // the key, so the search must tell them apart and go on.
    const std::string filler = R"("id":")" + std::string(pad, 'u') + R"(",)";
    const std::string counted = "data: {" + filler + R"("usage":{"prompt_tokens":1,"completion_tokens":2}})";
    const std::string nulled = "data: {" + filler + R"("usage":null,"x":""usage""})";
    EXPECT_EQ(sse_line_usage(counted), (TokenUsage{1, 2})) << pad;
    EXPECT_EQ(sse_line_usage(nulled), std::nullopt) << pad;
    // A backslash anywhere sends the line to the full read, which finds the
    // one real key behind a quoted look-alike.
    const std::string escaped = "data: {" + filler + R"("c":"\"usage\":null","usage":{"prompt_tokens":3,"completion_tokens":4}})";
    EXPECT_EQ(sse_line_usage(escaped), (TokenUsage{3, 4})) << pad;
  }
}

// The shape of the event decides, not its numbers: usage must be an object, be it {} or two zeros,
// and choices an empty array. sse_line_usage gives nothing for two zeros, so neither function can
// stand in for the other. A "data:" without a space is accepted here, unlike there.
TEST(SseLineIsUsageEvent, OnlyADataLineWithAUsageObjectAndEmptyTopLevelChoices) {
  struct Case {
    const char* line;
    bool expected;
  };
  // For repeated keys the last one decides in both directions: choices [] and later [{}] gives
  // false, [{}] and later [] gives true. An array that holds an empty array is not itself empty,
  // so [[]] gives false.
  const Case cases[] = {
      {R"(data: {"id":"c","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})", true},
      {R"(data:{"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})", true},
      {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0},"choices":[ ]})", true},
      {R"(data: {"choices":[],"usage":{}})", true},
      {R"(data: {"choices":[{"index":0,"delta":{}}],"usage":{"prompt_tokens":5,"completion_tokens":2}})", false},
      {R"(data: {"usage":{"prompt_tokens":3,"completion_tokens":4}})", false},
      {R"(data: {"choices":[],"usage":null})", false},
      {R"(data: {"choices":[]})", false},
      {R"(data: {"choices":{},"usage":{"prompt_tokens":1,"completion_tokens":1}})", false},
      {R"(data: {"choices":[],"usage":{"prompt_tokens":1},"choices":[{}]})", false},  // the last key counts
      {R"(data: {"choices":[{}],"usage":{"prompt_tokens":1},"choices":[]})", true},
      // A `choices` of another type leaves no slot open for the next array.
      {R"(data: {"choices":0,"x":[],"usage":{}})", false},
      {R"(data: {"choices":"","x":[],"usage":{}})", false},
      {R"(data: {"choices":null,"x":[],"usage":{}})", false},
      {R"(data: {"choices":{},"x":[],"usage":{}})", false},
      {R"(data: {"choice":[],"choicess":[],"usage":{}})", false},
      {R"(data: {"choices":[[]],"usage":{}})", false},
      {R"(data: {"choices":[],"usage":[]})", false},
      {R"(data: {"usage":{},"choices":[],"usage":5})", false},
      {R"(data: {"x":{"choices":[]},"usage":{"prompt_tokens":1,"completion_tokens":1}})", false},
      {R"(data: {"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1})", false},  // cut short
      {R"(: {"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})", false},
      {R"(event: {"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})", false},
      {"data: [DONE]", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sse_line_is_usage_event(c.line), c.expected) << c.line;
}

// The key, or the backslash of an escaped one, among the last bytes of the
// line, wherever the blocks the search reads at a time end.
TEST(SseLineIsUsageEvent, FindsAKeyOrBackslashAmongTheLastBytesAtEveryOffset) {
  for (std::size_t pad = 0; pad < 40; ++pad) {
    const std::string head = R"(data: {"id":")" + std::string(pad, 'u') + R"(","choices":[],)";
    EXPECT_TRUE(sse_line_is_usage_event(head + R"("usage":{}})")) << pad;
    // The plain usage is null and would give false by itself; the answer is true only if the
    // escaped key is decoded and, being last, replaces it. On the next line the escaped key holds
    // a number, not an object, so the answer is false.
    EXPECT_TRUE(sse_line_is_usage_event(head + R"("usage":null,"\u0075sage":{}})")) << pad;
    EXPECT_FALSE(sse_line_is_usage_event(head + R"("usage":null,"\u0075sage":0})")) << pad;
  }
}

// The usage walk skips blocks of 32 bytes that hold nothing, with SSE2 or,
// where the processor has it, AVX2. Both must stop at the block a plain
// reading stops at: the first from `from` on that holds a quote followed by
// `u` (or, when asked, a backslash), or where the whole blocks end.
TEST(UsageWalk, BothBlockSkippersStopWhereAPlainReadingDoes) {
  // The answer is the start of a block, not the place of the mark in it. Blocks are counted from
  // `from`, not from the start of the text: from 7 they begin at 7, 39 and 71.
  const auto expected = [](std::string_view text, std::size_t from, bool stop_at_backslash) {
    for (std::size_t b = from;; b += 32) {
      // A block of 32 needs 33 bytes, because a quote at its last byte is judged by the byte after
      // it. So 32 bytes read from 0 hold no readable block and give 0, while 33 quiet bytes hold
      // one and give 32.
      if (b + 33 > text.size()) return b;
      for (std::size_t i = b; i < b + 32; ++i) {
        if ((text[i] == '"' && text[i + 1] == 'u') || (stop_at_backslash && text[i] == '\\')) return b;
      }
    }
  };
  // On a processor without AVX2 the wide skipper's instructions would fault, so there the SSE2 one
  // alone is compared.
  const bool avx2 = detail::usage_walk_has_avx2();
  // Quiet text with one mark (or a near miss) at every place, read from
  // several starts: the blocks' edges fall everywhere.
  for (const std::string_view mark : {std::string_view("\"u"), std::string_view("\\"), std::string_view("\"v"),
                                      std::string_view("u\""), std::string_view("\"u\"u")}) {
    // Read from 0, the lengths 33, 65 and 97 are the shortest that hold one, two and three
    // readable blocks; 32 and 64 are one byte short.
    for (std::size_t n : {0u, 1u, 32u, 33u, 64u, 65u, 66u, 97u, 130u, 200u}) {
      for (std::size_t at = 0; at + mark.size() <= n; ++at) {
        std::string text(n, 'x');
        text.replace(at, mark.size(), mark);
        for (std::size_t from : {0u, 1u, 7u, 31u, 32u, 40u}) {
          // A start right at the end is kept and must come back unchanged, as no block follows it.
          if (from > n) continue;
          for (const bool backslash : {false, true}) {
            const std::size_t want = expected(text, from, backslash);
            EXPECT_EQ(detail::skip_quiet_blocks_with(false, backslash, text, from), want)
                << "sse2 n=" << n << " at=" << at << " from=" << from << " mark=" << mark;
            if (avx2) {
              EXPECT_EQ(detail::skip_quiet_blocks_with(true, backslash, text, from), want)
                  << "avx2 n=" << n << " at=" << at << " from=" << from << " mark=" << mark;
            }
          }
        }
      }
    }
  }
}

// Two sets of names fill the same fields: input_tokens or prompt_tokens, output_tokens or
// completion_tokens. A usage inside a data array is ignored. Unlike in reply_usage, a missing or
// unusable count stays unset instead of 0; a usage object without a good count gives an empty
// ApiUsage, but a null usage gives nothing.
TEST(ApiUsage, ReadsEachEndpointsNamesAtTheTopOrInsideResponse) {
  using U = std::optional<ApiUsage>;
  // The total is taken from the reply and not added up: 2 and 5 without total_tokens leave it
  // unset. A second usage replaces the first whole, so its input_tokens 1 is gone. A 21-digit
  // count is too large for 64 bits and stays unset, while the 6 beside it is kept.
  const std::vector<std::pair<std::string, U>> cases{
      {R"({"usage":{"input_tokens":3,"output_tokens":4,"total_tokens":7}})", ApiUsage{3, 4, 7}},
      {R"({"usage":{"prompt_tokens":8,"total_tokens":8},"data":[]})", ApiUsage{8, std::nullopt, 8}},
      {R"({"usage":{"prompt_tokens":2,"completion_tokens":5}})", ApiUsage{2, 5, std::nullopt}},
      {R"({"type":"response.completed","response":{"usage":{"input_tokens":1,"output_tokens":2}}})",
       ApiUsage{1, 2, std::nullopt}},
      {R"({"response":{"usage":null}})", std::nullopt},
      {R"({"data":[{"usage":{"input_tokens":9}}]})", std::nullopt},
      {R"({"usage":{"input_tokens":-1,"output_tokens":1.5}})", ApiUsage{}},
      {R"({"usage":{"input_tokens":3}} trailing)", std::nullopt},
      {R"({"usage":{"input_tokens":1},"usage":{"output_tokens":2}})", ApiUsage{std::nullopt, 2, std::nullopt}},
      {R"({"\u0075sage":{"input_tokens":4,"output_tokens":5}})", ApiUsage{4, 5, std::nullopt}},
      {R"({"usage":{"input_tokens":123456789012345678901,"output_tokens":6}})", ApiUsage{std::nullopt, 6, std::nullopt}},
      {R"({"usage":{"input_tokens":7,"output_tokens":8}})" "\n ", ApiUsage{7, 8, std::nullopt}},
      {"not json", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(scan_api_usage(json), expected) << json;
    // The same whatever the pieces it arrives in.
    for (std::size_t cut = 1; cut < json.size(); ++cut) {
      // A cut can fall inside a key, an escape or a number, so the reader must carry its half-read
      // state from one feed to the next. The answer waits for finish, since trailing text makes
      // the reply give nothing even after its counts were read.
      ApiUsageReader reader;
      reader.feed(std::string_view(json).substr(0, cut));
      reader.feed(std::string_view(json).substr(cut));
      EXPECT_EQ(reader.finish(), expected) << json << " cut at " << cut;
    }
  }
}

TEST(ApiUsage, EventStreamKeepsTheLastUsageWhateverThePieces) {
  // Only the last event has counts: the first has a null usage, the second the word usage between
  // escaped quotes inside a string. The first event ends its lines with \r\n, so some cuts fall
  // between those two bytes.
  const std::string stream =
      "event: response.created\r\ndata: {\"type\":\"response.created\",\"response\":{\"usage\":null}}\r\n\r\n"
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"the \\\"usage\\\" word\"}\n\n"
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":"
      "{\"input_tokens\":21,\"output_tokens\":5,\"total_tokens\":26}}}\n\n";
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // 4096 is more than the length of any line here, so the cap plays no part in this loop.
    SseUsageReader reader(4096);
    reader.feed(std::string_view(stream).substr(0, cut));
    reader.feed(std::string_view(stream).substr(cut));
    EXPECT_EQ(reader.finish(), (ApiUsage{21, 5, 26})) << "cut at " << cut;
  }
  // A line past the cap is skipped, not half read.
  SseUsageReader small(40);
  // Each data line is longer than 40 bytes, so none is read and no usage is found, even though the
  // whole stream arrives in one piece.
  small.feed(stream);
  EXPECT_EQ(small.finish(), std::nullopt);
}

}  // namespace
}  // namespace brenvik
