#pragma once
// How one event becomes one line of text. Pure functions, apart from the thread numbering.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace brenvik::log {

using Clock = std::chrono::system_clock;

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR": right-aligned in five characters.
std::string_view level_label(Level level) noexcept;

// Days since 1970-01-01 (UTC) of a time point; negative before the epoch.
std::int64_t utc_day(Clock::time_point time) noexcept;
// "YYYY-MM-DD" of a day number from utc_day().
std::string utc_date(std::int64_t day);

// Appends the UTC time stamp in RFC 3339 form with six fractional digits: 2025-01-31T08:15:02.123456Z.
void append_timestamp(std::string& out, Clock::time_point time);

// Appends `text` so that it cannot end or split a line, nor drive a terminal: line feed, carriage
// return and tab become \n \r \t; every other C0 control, DEL and the C1 controls (U+0080..U+009F)
// become \u{hex}. Everything else, including other UTF-8, passes unchanged.
void append_escaped(std::string& out, std::string_view text);

// Appends one complete line, ending in a line feed:
//   <time stamp> <level> [ThreadId(NN) ]<target>: <message>
// The thread part appears only when `thread` is given. With `colour`, the time stamp and target
// are dimmed and the level is coloured with ANSI escape sequences.
void format_line(std::string& out, Clock::time_point time, Level level, std::optional<unsigned> thread,
                 std::string_view target, std::string_view message, bool colour);
std::string format_line(Clock::time_point time, Level level, std::optional<unsigned> thread,
                        std::string_view target, std::string_view message, bool colour);

// Colour is on unless NO_COLOR holds a non-empty value; `no_color` is that variable's value
// (nullptr when unset).
bool colour_wanted(const char* no_color) noexcept;

// The calling thread's process-wide number, handed out 1, 2, 3... in order of first use.
// Number 1 is kept for the thread that installs the logger (see claim_first_thread_number).
unsigned thread_number() noexcept;
// Gives the calling thread number 1.
void claim_first_thread_number() noexcept;

}  // namespace brenvik::log
