// The stream tap's line reading: which lines carry usage, and how lines are
// put together across chunks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/stream_tap.hpp"

namespace brenvik {
namespace {

using Usages = std::vector<TokenUsage>;

// Every way of cutting one usage event into two chunks counts it once, and
// only when the chunk with its line feed arrives.
TEST(SseLineScanner, EventSplitAnywhereIsCountedOnceWhenItsLineFeedArrives) {
  const std::string event = "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\r\n\r\n";
  const std::size_t line_feed = event.find('\n');
  for (std::size_t cut = 0; cut <= event.size(); ++cut) {
    SseLineScanner scanner;
    const Usages first = scanner.feed(std::string_view(event).substr(0, cut));
    const Usages second = scanner.feed(std::string_view(event).substr(cut));
    if (cut > line_feed) {
      EXPECT_EQ(first, (Usages{TokenUsage{3, 4}})) << "cut at " << cut;
      EXPECT_TRUE(second.empty()) << "cut at " << cut;
    } else {
      EXPECT_TRUE(first.empty()) << "cut at " << cut;
      EXPECT_EQ(second, (Usages{TokenUsage{3, 4}})) << "cut at " << cut;
    }
    EXPECT_EQ(scanner.carried(), 0u);
  }
}

TEST(SseLineScanner, ReadsEveryUsageLineOfAChunkAndIgnoresTheRest) {
  SseLineScanner scanner;
  const std::string chunk =
      "event: message\n"
      "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n\n"
      ": keep-alive\r\n"
      "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\r\n\r\n"
      "data: [DONE]\n\n";
  EXPECT_EQ(scanner.feed(chunk), (Usages{{3, 4}, {3, 4}}));
}

TEST(SseLineScanner, LoneCarriageReturnDoesNotEndALine) {
  SseLineScanner scanner;
  // The whole thing is one line that does not start a usage line's JSON
  // cleanly, so nothing is counted.
  EXPECT_TRUE(scanner.feed("data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\r"
                           "data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":2}}\n")
                  .empty());
}

TEST(SseLineScanner, OverlongUnfinishedLineIsDroppedAndItsTailReadAlone) {
  SseLineScanner scanner;
  const std::string usage_line = "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":6}}";
  // A usage line padded past the cap across several chunks is not counted.
  std::string padded = "data: {\"pad\":\"" + std::string(kMaxSseCarry, 'x');
  EXPECT_TRUE(scanner.feed(padded.substr(0, 1000)).empty());
  EXPECT_EQ(scanner.carried(), 1000u);
  EXPECT_TRUE(scanner.feed(padded.substr(1000)).empty());
  EXPECT_EQ(scanner.carried(), 0u) << "the carried line must not grow past the cap";
  // Its tail reads as a line of its own: here a complete usage line.
  EXPECT_EQ(scanner.feed("\"}\n" + usage_line + "\n"), (Usages{TokenUsage{5, 6}}));

  // Exactly at the cap the line is still kept and counted when it ends.
  SseLineScanner at_cap;
  const std::string line = "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2},\"pad\":\"";
  const std::string body = line + std::string(kMaxSseCarry - line.size() - 2, 'y') + "\"}";
  ASSERT_EQ(body.size(), kMaxSseCarry);
  EXPECT_TRUE(at_cap.feed(body).empty());
  EXPECT_EQ(at_cap.carried(), kMaxSseCarry);
  EXPECT_EQ(at_cap.feed("\n"), (Usages{TokenUsage{1, 2}}));
  // One byte more and it is dropped; its tail (an empty line here) counts nothing.
  SseLineScanner over;
  EXPECT_TRUE(over.feed(body + " ").empty());
  EXPECT_EQ(over.carried(), 0u);
  EXPECT_TRUE(over.feed("\n").empty());
}

// What the filter gives back for each piece, then at the end.
struct Filtered {
  std::vector<std::string> pieces;
  std::string rest;
};

// As in the tap: with `scanned`, a line scanner reads each piece first and
// the filter takes the verdicts of the lines it read.
Filtered run_filter(const std::vector<std::string>& pieces, bool scanned = false) {
  UsageEventFilter filter;
  SseLineScanner scanner;
  Filtered out;
  for (std::string piece : pieces) {
    if (scanned) {
      scanner.feed(piece);
      filter.pass(piece, scanner.verdicts());
    } else {
      filter.pass(piece);
    }
    out.pieces.push_back(piece);
  }
  out.rest = filter.finish();
  return out;
}

const std::string kText = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n";
const std::string kUsage = "data: {\"id\":\"c\",\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\n";
const std::string kDone = "data: [DONE]\n\n";
const std::string kLineFeed = "\n";

std::string crlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Each piece gives back every complete event it finishes except the usage
// one; only the event still unfinished is held.
TEST(UsageEventFilter, DropsTheUsageEventAndPassesEveryOtherByteAsSoonAsItsEventIsComplete) {
  const std::string kept_usage =
      "data: {\"choices\":[{\"index\":0,\"delta\":{}}],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\n";
  const std::string no_choices = "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n\n";
  const std::string commented = ": note\ndata: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\n";
  const std::string usage_cr = crlf(kUsage);
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> out;
    std::string rest;
  };
  const Case cases[] = {
      {"whole events", {kText + kUsage + kDone}, {kText + kDone}, ""},
      {"CRLF separators", {crlf(kText) + usage_cr + crlf(kDone)}, {crlf(kText) + crlf(kDone)}, ""},
      {"usage split in its JSON", {kText + kUsage.substr(0, 30), kUsage.substr(30) + kDone}, {kText, kDone}, ""},
      {"usage split between its line feeds",
       {kText + kUsage.substr(0, kUsage.size() - 1), kLineFeed + kDone},
       {kText, kDone},
       ""},
      {"CRLF usage split inside its blank line",
       {usage_cr.substr(0, usage_cr.size() - 1), kLineFeed + crlf(kDone)},
       {"", crlf(kDone)},
       ""},
      {"CRLF text split inside its blank line",
       {crlf(kText).substr(0, crlf(kText).size() - 3), "\n\r", "\n"},
       {"", "", crlf(kText)},
       ""},
      {"text event split", {kText.substr(0, 20), kText.substr(20)}, {"", kText}, ""},
      {"usage with non-empty choices kept", {kText + kept_usage + kDone}, {kText + kept_usage + kDone}, ""},
      {"usage without choices kept", {no_choices + kDone}, {no_choices + kDone}, ""},
      {"comment with the usage goes with it", {commented + kDone}, {kDone}, ""},
      {"keep-alive comment and extra blank lines kept", {": ping\n\n\n" + kDone}, {": ping\n\n\n" + kDone}, ""},
      {"done alone", {kDone}, {kDone}, ""},
      {"usage alone in its piece", {kText, kUsage, kDone}, {kText, "", kDone}, ""},
      {"unfinished last event", {kText + "data: {\"choices\":[]"}, {kText}, "data: {\"choices\":[]"},
      {"unfinished last usage event", {kText + kUsage.substr(0, kUsage.size() - 2)}, {kText}, ""},
      {"last usage event without its blank line", {kText + kUsage.substr(0, kUsage.size() - 1)}, {kText}, ""},
  };
  for (const Case& c : cases) {
    for (const bool scanned : {false, true}) {
      const Filtered got = run_filter(c.in, scanned);
      EXPECT_EQ(got.pieces, c.out) << c.name << (scanned ? " (scanned)" : "");
      EXPECT_EQ(got.rest, c.rest) << c.name << (scanned ? " (scanned)" : "");
    }
  }
}

// Every way of cutting a stream in two gives the same bytes, the usage
// event left out.
TEST(UsageEventFilter, StreamCutAnywhereGivesTheSameBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {kText + kUsage + kDone, kText + kDone},
      {crlf(kText + kUsage + kDone), crlf(kText + kDone)},
  };
  for (const auto& [stream, expected] : cases) {
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      for (const bool scanned : {false, true}) {
        const Filtered got = run_filter({stream.substr(0, cut), stream.substr(cut)}, scanned);
        EXPECT_EQ(got.pieces[0] + got.pieces[1] + got.rest, expected) << "cut at " << cut << (scanned ? " (scanned)" : "");
      }
    }
  }
}

// Past the hold cap the filter's line may begin in an earlier piece or
// where the scanner has no verdict (a line it cut at its cap): the bytes
// are the same, piece by piece, with the scanner's verdicts as without.
TEST(UsageEventFilter, LinesPastTheCapGiveTheSameBytesWithAndWithoutVerdicts) {
  // One line over the cap, its line feed at 70006, the blank line's at 70007.
  const std::string cut_line = "data: " + std::string(70000, 'x') + "\n";
  const std::string long_line = cut_line + kLineFeed;
  // Short lines over the cap, 100 bytes each.
  std::string short_lines;
  for (int i = 0; i < 700; ++i) short_lines += ": " + std::string(97, 'y') + "\n";
  short_lines += kLineFeed;
  struct Case {
    const char* name;
    std::string event;  // the long event; the usage event and [DONE] follow
    std::vector<std::size_t> cuts;
  };
  const Case cases[] = {
      {"line cut at the cap, its line feed and the blank line in the last piece", long_line, {40000, 68000}},
      {"a piece starting at the cut line's line feed", long_line, {40000, 68000, 70006}},
      {"a piece starting at the blank line", long_line, {40000, 68000, 70007}},
      {"CRLF line cut at the cap, a piece starting at its line feed", crlf(long_line), {40000, 68000, 70007}},
      {"CRLF line cut at the cap, a piece starting between its blank line's bytes", crlf(long_line), {68000, 70009}},
      {"short lines, a piece starting inside one whose head passed", short_lines, {30050, 66037}},
      {"short lines, a piece starting inside one that began before the cap", short_lines, {60050, 66037, 69999}},
      {"CRLF short lines, a piece starting between a carriage return and its line feed", crlf(short_lines),
       {60000, 68000, 69992}},
      {"short lines, the usage event cut in its JSON", short_lines, {66037, 70030}},
  };
  for (const Case& c : cases) {
    const std::string stream = c.event + kUsage + kDone;
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (std::size_t cut : c.cuts) {
      pieces.push_back(stream.substr(at, cut - at));
      at = cut;
    }
    pieces.push_back(stream.substr(at));
    const Filtered alone = run_filter(pieces, false);
    const Filtered scanned = run_filter(pieces, true);
    std::string out;
    for (const std::string& piece : scanned.pieces) out += piece;
    EXPECT_EQ(out + scanned.rest, c.event + kDone) << c.name;
    EXPECT_EQ(scanned.pieces, alone.pieces) << c.name;
    EXPECT_EQ(scanned.rest, alone.rest) << c.name;
  }
}

// An event longer than the hold cap goes out as it comes, unexamined, and
// events after it are read again.
TEST(UsageEventFilter, OverlongEventPassesAsItComesAndTheNextOnesAreReadAgain) {
  const std::string huge = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1},\"pad\":\"" +
                           std::string(kMaxSseCarry, 'x') + "\"}\r\n\r\n";
  for (const bool scanned : {false, true}) {
    UsageEventFilter filter;
    SseLineScanner scanner;
    auto pass = [&](std::string& piece) {
      if (scanned) scanner.feed(piece);
      filter.pass(piece, scanned ? scanner.verdicts() : std::span<const LineVerdict>{});
    };
    std::string out;
    std::size_t fed = 0;
    // Its blank line is cut between "\r\n\r" and "\n", after the cap is passed.
    const std::size_t cut = huge.size() - 1;
    for (std::size_t at = 0; at < cut; at += 8000) {
      std::string piece = huge.substr(at, std::min<std::size_t>(8000, cut - at));
      fed += piece.size();
      pass(piece);
      out += piece;
      if (fed > kMaxSseCarry) {
        EXPECT_EQ(out.size(), fed) << "held past the cap at " << fed;
      }
    }
    std::string last = kLineFeed + crlf(kUsage) + crlf(kDone);
    pass(last);
    out += last;
    EXPECT_EQ(out + filter.finish(), huge + crlf(kDone)) << (scanned ? "scanned" : "alone");
  }
}

}  // namespace
}  // namespace brenvik
