#include "log/format.hpp"

#include <atomic>

namespace brenvik::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "\x1b[35m";  // purple
    case Level::Debug: return "\x1b[34m";  // blue
    case Level::Info: return "\x1b[32m";   // green
    case Level::Warn: return "\x1b[33m";   // yellow
    case Level::Error: return "\x1b[31m";  // red
  }
  return "";
}

void append_digits(std::string& out, std::uint64_t value, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 20);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day number (days since 1970-01-01), by integer arithmetic only:
// cheaper than gmtime_r and free of locale and time-zone look-ups.
CivilDate civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

void append_date(std::string& out, std::int64_t day) {
  const CivilDate d = civil_from_days(day);
  if (d.year < 0) out.push_back('-');
  append_digits(out, static_cast<std::uint64_t>(d.year < 0 ? -d.year : d.year), 4);
  out.push_back('-');
  append_digits(out, d.month, 2);
  out.push_back('-');
  append_digits(out, d.day, 2);
}

// Floor division, so that instants before the epoch land on the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

std::int64_t micros_since_epoch(Clock::time_point time) noexcept {
  return std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch()).count();
}

constexpr char kHex[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, unsigned code) {
  out += "\\u{";
  if (code >= 0x10) out.push_back(kHex[(code >> 4) & 0xf]);
  out.push_back(kHex[code & 0xf]);
  out.push_back('}');
}

bool needs_escape(unsigned char c) noexcept { return c < 0x20 || c == 0x7f || c == 0xc2; }

std::atomic<unsigned> next_thread_number{2};
thread_local unsigned this_thread_number = 0;

}  // namespace

std::string_view level_label(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "  ???";
}

std::int64_t utc_day(Clock::time_point time) noexcept {
  return floor_div(micros_since_epoch(time), kMicrosPerDay);
}

std::string utc_date(std::int64_t day) {
  std::string out;
  append_date(out, day);
  return out;
}

void append_timestamp(std::string& out, Clock::time_point time) {
  const std::int64_t micros = micros_since_epoch(time);
  const std::int64_t day = floor_div(micros, kMicrosPerDay);
  const auto of_day = static_cast<std::uint64_t>(micros - day * kMicrosPerDay);
  const std::uint64_t secs = of_day / 1'000'000;
  append_date(out, day);
  out.push_back('T');
  append_digits(out, secs / 3600, 2);
  out.push_back(':');
  append_digits(out, secs / 60 % 60, 2);
  out.push_back(':');
  append_digits(out, secs % 60, 2);
  out.push_back('.');
  append_digits(out, of_day % 1'000'000, 6);
  out.push_back('Z');
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    unsigned code = c;
    std::size_t width = 1;
    if (c == 0xc2) {
      // Two-byte UTF-8 for U+0080..U+00BF; only U+0080..U+009F are controls.
      if (i + 1 >= text.size()) continue;
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next < 0x80 || next > 0x9f) continue;
      code = next;
      width = 2;
    }
    out.append(text.data() + start, i - start);
    switch (code) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: append_unicode_escape(out, code); break;
    }
    i += width - 1;
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

void format_line(std::string& out, Clock::time_point time, Level level, std::optional<unsigned> thread,
                 std::string_view target, std::string_view message, bool colour) {
  out.reserve(out.size() + 64 + target.size() + message.size());
  if (colour) out += kDim;
  append_timestamp(out, time);
  if (colour) out += kReset;
  out.push_back(' ');
  if (colour) out += level_colour(level);
  out += level_label(level);
  if (colour) out += kReset;
  out.push_back(' ');
  if (thread) {
    out += "ThreadId(";
    append_digits(out, *thread, 2);
    out += ") ";
  }
  if (colour) out += kDim;
  append_escaped(out, target);
  out.push_back(':');
  if (colour) out += kReset;
  out.push_back(' ');
  append_escaped(out, message);
  out.push_back('\n');
}

std::string format_line(Clock::time_point time, Level level, std::optional<unsigned> thread,
                        std::string_view target, std::string_view message, bool colour) {
  std::string out;
  format_line(out, time, level, thread, target, message, colour);
  return out;
}

bool colour_wanted(const char* no_color) noexcept { return no_color == nullptr || no_color[0] == '\0'; }

unsigned thread_number() noexcept {
  if (this_thread_number == 0) {
    this_thread_number = next_thread_number.fetch_add(1, std::memory_order_relaxed);
  }
  return this_thread_number;
}

void claim_first_thread_number() noexcept { this_thread_number = 1; }

}  // namespace brenvik::log
