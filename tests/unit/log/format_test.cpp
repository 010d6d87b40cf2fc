/*
 * Pins down the exact bytes of a log line: timestamp, padded level, optional thread number, target
 * and message, with or without colour codes. Fixed instants are formatted and compared with
 * literal text, and dates are also checked against the C library over several centuries. The
 * escaping tests make sure that control characters in a target or message come out as visible
 * text, so a line ends at its one real newline. Stamps and thread numbers may depend on earlier
 * calls, so the order of cases and threads matters in those tests.
 */
#include "log/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <thread>

namespace brenvik::log {
namespace {

using namespace std::chrono;

// 2025-01-31T08:15:02.123456Z plus `extra` nanoseconds.
Clock::time_point example_time(nanoseconds extra = {}) {
  // The stamp is the sum of its parts, so extra can move it by less than a microsecond: 999 ns
  // still has to print as .123456.
  return sys_days{year{2025} / January / 31} + hours{8} + minutes{15} + seconds{2} + microseconds{123456} + extra;
}

TEST(LineFormat, ConsoleLineExactly) {
  // The level is right-aligned in five columns, hence two spaces before INFO and one before ERROR.
  EXPECT_EQ(format_line(example_time(), Level::Info, 1u, "brenvik", "Starting BRENVIK v0.1.0", false),
            "2025-01-31T08:15:02.123456Z  INFO ThreadId(01) brenvik: Starting BRENVIK v0.1.0\n");
}

// Thread numbers are padded to at least two digits and never cut: 7 gives 07, 123 stays 123. With
// nullopt the whole ThreadId field goes, together with its space.
TEST(LineFormat, LevelsThreadNumbersAndFileLines) {
  struct Case {
    Level level;
    std::optional<unsigned> thread;
    std::string_view expected;
  };
  const Case cases[] = {
      {Level::Trace, 7u, "2025-01-31T08:15:02.123456Z TRACE ThreadId(07) brenvik::llm: m\n"},
      {Level::Debug, 12u, "2025-01-31T08:15:02.123456Z DEBUG ThreadId(12) brenvik::llm: m\n"},
      {Level::Info, 123u, "2025-01-31T08:15:02.123456Z  INFO ThreadId(123) brenvik::llm: m\n"},
      {Level::Warn, std::nullopt, "2025-01-31T08:15:02.123456Z  WARN brenvik::llm: m\n"},
      {Level::Error, std::nullopt, "2025-01-31T08:15:02.123456Z ERROR brenvik::llm: m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(example_time(), c.level, c.thread, "brenvik::llm", "m", false), c.expected);
  }
}

TEST(LineFormat, AppendsToWhatIsAlreadyThere) {
  std::string out = "kept|";
  // This overload appends to the caller's string and must not clear it; the other one returns a
  // new string.
  format_line(out, example_time(), Level::Warn, std::nullopt, "t", "m", false);
  EXPECT_EQ(out, "kept|2025-01-31T08:15:02.123456Z  WARN t: m\n");
}

TEST(Timestamp, FixedInstants) {
  struct Case {
    Clock::time_point time;
    std::string_view expected;
  };
  // Times before 1970 must round down, not towards zero: one microsecond before the epoch is
  // second -1 plus 999999 microseconds, so it prints as 23:59:59.999999 of the day before. 2000
  // has a February 29 and 2100 has none, which covers both rules for century years.
  const Case cases[] = {
      {Clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      // Sub-microsecond parts are cut, never rounded up into the next second or day.
      {example_time(nanoseconds{999}), "2025-01-31T08:15:02.123456Z"},
      {sys_days{year{2024} / February / 29} + hours{24} - nanoseconds{1}, "2024-02-29T23:59:59.999999Z"},
      {sys_days{year{2024} / March / 1}, "2024-03-01T00:00:00.000000Z"},
      {sys_days{year{2000} / February / 29} + hours{13} + microseconds{5}, "2000-02-29T13:00:00.000005Z"},
      {sys_days{year{2100} / March / 1} - microseconds{1}, "2100-02-28T23:59:59.999999Z"},
      {Clock::time_point{} - microseconds{1}, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_timestamp(out, c.time);
    EXPECT_EQ(out, c.expected);
  }
}

// One thread's stamps in the order given: whatever the formatter keeps from one stamp to the next
// must not leak into a stamp of another second, including one on the same time of another day and
// one from a clock that was set back.
TEST(Timestamp, ConsecutiveStampsAcrossSecondsAndDays) {
  const auto day = sys_days{year{2025} / January / 31};
  struct Case {
    Clock::time_point time;
    std::string_view expected;
  };
  // The order is part of the test. The third and fourth stamps share the time 08:00:03 but lie a
  // day apart, so text kept by time of day alone would print January 31 again. The fifth goes back
  // a day, so comparing for "later than the last" would not do either.
  const Case cases[] = {
      {day + hours{8} + seconds{2} + microseconds{999'999}, "2025-01-31T08:00:02.999999Z"},
      {day + hours{8} + seconds{3}, "2025-01-31T08:00:03.000000Z"},
      {day + hours{8} + seconds{3} + microseconds{7}, "2025-01-31T08:00:03.000007Z"},
      {day + days{1} + hours{8} + seconds{3}, "2025-02-01T08:00:03.000000Z"},
      {day + hours{8} + seconds{3} + microseconds{8}, "2025-01-31T08:00:03.000008Z"},
      {day + days{1} - microseconds{1}, "2025-01-31T23:59:59.999999Z"},
      {day + days{1}, "2025-02-01T00:00:00.000000Z"},
      {day + days{1} - seconds{1}, "2025-01-31T23:59:59.000000Z"},
      {Clock::time_point{} - microseconds{1}, "1969-12-31T23:59:59.999999Z"},
      {Clock::time_point{} - seconds{1}, "1969-12-31T23:59:59.000000Z"},
      {Clock::time_point{} - seconds{1} - microseconds{1}, "1969-12-31T23:59:58.999999Z"},
      {Clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_timestamp(out, c.time);
    EXPECT_EQ(out, c.expected);
    // Same instant, same thread, straight after append_timestamp(): the full line must carry the
    // identical stamp, whichever of the two calls came before.
    EXPECT_EQ(format_line(c.time, Level::Info, std::nullopt, "t", "m", false),
              std::string(c.expected) + "  INFO t: m\n");
  }
}

// The date arithmetic against the C library, day by day over the range of the clock's
// nanosecond count (1680 to 2260: leap and non-leap century years on both sides of the epoch).
TEST(Timestamp, DatesAgreeWithGmtime) {
  // 106000 days are about 9.16e18 ns, just below the signed 64-bit limit of about 9.22e18.
  // Widening the range by some 750 days on either side would overflow a nanosecond clock.
  for (std::int64_t day = -106000; day < 106000; ++day) {
    // 43210 seconds is 12:00:10, well inside the day. For day -1 this gives t = -43190, which
    // plain integer division by 86400 would turn into day 0; utc_day() has to give -1.
    const std::time_t t = static_cast<std::time_t>(day) * 86400 + 43210;
    std::tm tm{};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    char expected[32];
    // The fraction can be literal zeros because t counts whole seconds.
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
    std::string out;
    append_timestamp(out, Clock::from_time_t(t));
    // Stops at the first wrong day, since one mistake in the date arithmetic could otherwise
    // report thousands of them.
    ASSERT_EQ(out, expected) << "day " << day;
    ASSERT_EQ(utc_day(Clock::from_time_t(t)), day);
  }
}

// A day number changes exactly at midnight UTC: one nanosecond earlier still belongs to the day
// before, and just before the epoch that day is -1, not 0.
TEST(Timestamp, DayNumbersAndDates) {
  const auto midnight = sys_days{year{2025} / February / 1};
  EXPECT_EQ(utc_day(midnight) - utc_day(midnight - nanoseconds{1}), 1);
  EXPECT_EQ(utc_date(utc_day(midnight)), "2025-02-01");
  EXPECT_EQ(utc_date(utc_day(midnight - nanoseconds{1})), "2025-01-31");
  EXPECT_EQ(utc_day(Clock::time_point{} - nanoseconds{1}), -1);
}

// Short targets that need no escape are written with the line's head, the others on their own:
// both ways give the same bytes.
TEST(LineFormat, TargetsOfAnyLengthAndContent) {
  struct Case {
    std::string target;
    std::string written;
  };
  // Lengths 63, 64 and 65 catch an off-by-one where long targets start to be handled differently.
  // The last two need an escape at the very end, one in a 41-byte target and one in a 71-byte
  // target.
  const Case cases[] = {
      {"brenvik::pipeline", "brenvik::pipeline"},
      {"", ""},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(64, 'b'), std::string(64, 'b')},
      {std::string(65, 'c'), std::string(65, 'c')},
      {std::string(300, 'd'), std::string(300, 'd')},
      {"bad\ntarget", "bad\\ntarget"},
      {std::string(40, 'e') + "\x1b", std::string(40, 'e') + "\\u{1b}"},
      {std::string(70, 'f') + "\r", std::string(70, 'f') + "\\r"},
  };
  for (const auto& c : cases) {
    // The message's own newline comes out as a backslash and an n; the real newline after it is
    // the one that ends the line.
    EXPECT_EQ(format_line(example_time(), Level::Info, 4u, c.target, "m\n", false),
              "2025-01-31T08:15:02.123456Z  INFO ThreadId(04) " + c.written + ": m\\n\n")
        << c.target.size() << " bytes";
    // The dim code covers the target and its colon. With an escape byte in the target, the raw
    // escape bytes in the line are still just the formatter's own.
    EXPECT_EQ(format_line(example_time(), Level::Warn, std::nullopt, c.target, "m", true),
              "\x1b[2m2025-01-31T08:15:02.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2m" + c.written +
                  ":\x1b[0m m\n")
        << c.target.size() << " bytes";
  }
}

TEST(Escaping, ControlCharactersCannotSplitOrForgeLines) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"col\tcol", "col\\tcol"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"nul\0end"sv, "nul\\u{0}end"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      // C1 controls in UTF-8 (NEL, CSI) are escaped; other two-byte characters are not.
      {"x\xc2\x85y\xc2\x9b", "x\\u{85}y\\u{9b}"},
      {"\xc2\xa0\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\xc2\xa0\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
      {"dangling \xc2", "dangling \xc2"},
      // A backslash is text; only real control characters are rewritten.
      {"C:\\dir \\n", "C:\\dir \\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_escaped(out, c.text);
    EXPECT_EQ(out, c.expected) << "input of " << c.text.size() << " bytes";
  }
}

// Each byte that needs a look, twice with one plain byte between, at every offset of the
// sixteen-byte blocks the text is searched in, and once more with nothing after it.
TEST(Escaping, AtEveryOffsetOfABlock) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"\n", "\\n"},
      {"\t", "\\t"},
      {"\x1b", "\\u{1b}"},
      {"\x1f", "\\u{1f}"},
      {"\x7f", "\\u{7f}"},
      {"\xc2\x80", "\\u{80}"},
      {"\xc2\x9f", "\\u{9f}"},
      // Not controls: the byte values around them, and C2 before anything but 80..9F.
      {" ", " "},
      {"\x7e", "\x7e"},
      {"\x80", "\x80"},
      {"\xc2\xa0", "\xc2\xa0"},
      {"\xc2", "\xc2"},
      {"\xc3\x85", "\xc3\x85"},
      {"\xff", "\xff"},
  };
  for (const auto& c : cases) {
    // Forty offsets pass through two full blocks and into a third. At offset 15 a C2 is the last
    // byte of the first block and its partner the first of the next, so a pair split between
    // blocks must still be found.
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string text = std::string(at, 'a') + std::string(c.text) + "b" + std::string(c.text);
      const std::string expected =
          std::string(at, 'a') + std::string(c.expected) + "b" + std::string(c.expected);
      std::string out;
      // Twenty z's put at least one full block's worth of bytes after the last special byte; the
      // second call below has none, so a final C2 must be handled without a byte to follow it.
      append_escaped(out, text + std::string(20, 'z'));
      EXPECT_EQ(out, expected + std::string(20, 'z')) << "offset " << at << ", " << c.expected;
      out.clear();
      append_escaped(out, text);
      EXPECT_EQ(out, expected) << "offset " << at << ", " << c.expected << " at the end";
    }
  }
}

TEST(Escaping, ForgedLineInMessageStaysOnOneLine) {
  const std::string forged = "hello\n2025-01-31T08:15:02.123456Z ERROR brenvik: forged\r\x1b[2K";
  const std::string line = format_line(example_time(), Level::Info, 3u, "brenvik::server", forged, false);
  // One newline in total, and it is the last byte, so nothing in the message can start a second
  // line. The forged text stays readable in place.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_EQ(line,
            "2025-01-31T08:15:02.123456Z  INFO ThreadId(03) brenvik::server: "
            "hello\\n2025-01-31T08:15:02.123456Z ERROR brenvik: forged\\r\\u{1b}[2K\n");
}

TEST(Colour, DimmedStampAndTargetColouredLevel) {
  // The colour codes enclose the padding too, so INFO is coloured with its leading space. ThreadId
  // stays plain between the dimmed parts.
  EXPECT_EQ(format_line(example_time(), Level::Info, 1u, "brenvik", "Starting", true),
            "\x1b[2m2025-01-31T08:15:02.123456Z\x1b[0m \x1b[32m INFO\x1b[0m ThreadId(01) \x1b[2mbrenvik:\x1b[0m Starting\n");
  EXPECT_EQ(format_line(example_time(), Level::Error, std::nullopt, "t", "m", true),
            "\x1b[2m2025-01-31T08:15:02.123456Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mt:\x1b[0m m\n");

  const std::pair<Level, std::string_view> colours[] = {
      {Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"}, {Level::Info, "\x1b[32m INFO"},
      {Level::Warn, "\x1b[33m WARN"}, {Level::Error, "\x1b[31mERROR"}};
  for (const auto& [level, coloured] : colours) {
    const std::string on = format_line(example_time(), level, 1u, "t", "m", true);
    // With colour off not a single escape byte may be left, resets included.
    const std::string off = format_line(example_time(), level, 1u, "t", "m", false);
    EXPECT_NE(on.find(coloured), std::string::npos) << on;
    EXPECT_EQ(off.find('\x1b'), std::string::npos) << off;
  }
}

// The argument is the variable's value, null when it is unset. Empty counts as unset, but "0" is a
// value like any other and turns colour off.
TEST(Colour, OnUnlessNoColorHasAValue) {
  EXPECT_TRUE(colour_wanted(nullptr));
  EXPECT_TRUE(colour_wanted(""));
  EXPECT_FALSE(colour_wanted("1"));
  EXPECT_FALSE(colour_wanted("0"));
}

TEST(ThreadNumbers, HandedOutInOrderOfFirstUseAndStable) {
  unsigned first = 0, first_again = 0, second = 0;
  std::thread a([&] {
    first = thread_number();
    first_again = thread_number();
  });
  // Joined before the next thread starts, so the order of first use is certain; running both at
  // once would make second == first + 1 a matter of luck.
  a.join();
  std::thread b([&] { second = thread_number(); });
  b.join();
  // At least 2 rather than exactly 2, because threads elsewhere in the same process may have taken
  // numbers earlier.
  EXPECT_GE(first, 2u);  // 1 is kept for the thread that installs the logger
  EXPECT_EQ(first_again, first);
  EXPECT_EQ(second, first + 1);

  unsigned claimed = 0;
  // Claimed on a fresh thread, so the test's main thread keeps its own state. The claim comes
  // before this thread's first thread_number() call and yields 1 although higher numbers are
  // already handed out.
  std::thread c([&] {
    claim_first_thread_number();
    claimed = thread_number();
  });
  c.join();
  EXPECT_EQ(claimed, 1u);
}

}  // namespace
}  // namespace brenvik::log
