#include "log/format.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Writes `value` in decimal, led by zeros up to `width` digits, and returns the end.
char* put_digits(char* p, std::uint64_t value, int width) noexcept {
  char digits[20];
  const auto n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
  for (int i = n; i < width; ++i) *p++ = '0';
  std::memcpy(p, digits, static_cast<std::size_t>(n));
  return p + n;
}

// Writes the two digits of a value below 100 and returns the end.
char* put_two_digits(char* p, unsigned value) noexcept {
  p[0] = static_cast<char>('0' + value / 10);
  p[1] = static_cast<char>('0' + value % 10);
  return p + 2;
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

// Writes "YYYY-MM-DD" (a sign and more digits for years outside 0..9999) and returns the end.
char* put_date(char* p, std::int64_t day) noexcept {
  const CivilDate d = civil_from_days(day);
  if (d.year < 0) *p++ = '-';
  p = put_digits(p, static_cast<std::uint64_t>(d.year < 0 ? -d.year : d.year), 4);
  *p++ = '-';
  p = put_two_digits(p, d.month);
  *p++ = '-';
  return put_two_digits(p, d.day);
}

// Floor division, so that instants before the epoch land on the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kMicrosPerDay = kSecondsPerDay * kMicrosPerSecond;

std::int64_t micros_since_epoch(Clock::time_point time) noexcept {
  return std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch()).count();
}

char* put(char* p, std::string_view text) noexcept {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// A time stamp's text up to its fraction ("2025-01-31T08:15:02."), kept per thread for the second
// it was made for: a busy thread writes many lines a second, and the date arithmetic then runs
// once a second instead of once a line.
struct SecondText {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();  // no second yet
  std::size_t size = 0;
  char text[48];
};
thread_local SecondText second_text;

// Longest time stamp: a signed year of up to 20 digits, then "-MM-DDTHH:MM:SS.ffffffZ".
constexpr std::size_t kMaxTimestamp = 1 + 20 + 23;

// Writes the time stamp of `time` (at most kMaxTimestamp characters) and returns the end.
char* put_timestamp(char* p, Clock::time_point time) noexcept {
  const std::int64_t micros = micros_since_epoch(time);
  const std::int64_t second = floor_div(micros, kMicrosPerSecond);
  SecondText& cached = second_text;
  if (cached.second != second) {
    const std::int64_t day = floor_div(second, kSecondsPerDay);
    const auto of_day = static_cast<unsigned>(second - day * kSecondsPerDay);
    char* q = put_date(cached.text, day);
    *q++ = 'T';
    q = put_two_digits(q, of_day / 3600);
    *q++ = ':';
    q = put_two_digits(q, of_day / 60 % 60);
    *q++ = ':';
    q = put_two_digits(q, of_day % 60);
    *q++ = '.';
    cached.size = static_cast<std::size_t>(q - cached.text);
    cached.second = second;
  }
  p = put(p, std::string_view(cached.text, cached.size));
  const auto fraction = static_cast<unsigned>(micros - second * kMicrosPerSecond);
  p = put_two_digits(p, fraction / 10'000);
  p = put_two_digits(p, fraction / 100 % 100);
  p = put_two_digits(p, fraction % 100);
  *p++ = 'Z';
  return p;
}

// Targets up to this long go into a line with its head (see format_line).
constexpr std::size_t kShortTarget = 64;

constexpr char kHex[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, unsigned code) {
  out += "\\u{";
  if (code >= 0x10) out.push_back(kHex[(code >> 4) & 0xf]);
  out.push_back(kHex[code & 0xf]);
  out.push_back('}');
}

constexpr bool needs_escape(unsigned char c) noexcept { return c < 0x20 || c == 0x7f || c == 0xc2; }

#if defined(__SSE2__)
// One bit per byte of the sixteen at p, set where needs_escape() holds.
unsigned bytes_to_check(const char* p) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Unsigned "v <= 0x1f": the smaller of v and 0x1f is v itself.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f));
  const __m128i c2 = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xc2)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(control, del), c2)));
}
#endif

// Position of the first byte from `from` on for which needs_escape() holds, or text.size().
// Log text is almost all plain, so it is searched sixteen bytes at a time.
std::size_t next_to_check(std::string_view text, std::size_t from) noexcept {
#if defined(__SSE2__)
  while (from < text.size()) {
    const std::size_t left = text.size() - from;
    unsigned mask;
    if (left >= 16) {
      mask = bytes_to_check(text.data() + from);
    } else if (text.size() >= 16) {
      // The last sixteen bytes of the text, of which the first 16 - left
      // were looked at already.
      mask = bytes_to_check(text.data() + text.size() - 16) >> (16 - left);
    } else {
      // The last few bytes, in a copy padded with spaces (which need no escape).
      char rest[16];
      std::memset(rest, ' ', sizeof rest);
      std::memcpy(rest, text.data() + from, left);
      mask = bytes_to_check(rest);
    }
    if (mask != 0) return from + static_cast<std::size_t>(std::countr_zero(mask));
    from += std::min<std::size_t>(left, 16);
  }
  return text.size();
#else
  while (from < text.size() && !needs_escape(static_cast<unsigned char>(text[from]))) ++from;
  return from;
#endif
}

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
  char text[32];
  return std::string(text, put_date(text, day));
}

void append_timestamp(std::string& out, Clock::time_point time) {
  char text[kMaxTimestamp];
  out.append(text, put_timestamp(text, time));
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t start = 0;  // first byte not yet copied
  for (std::size_t i = next_to_check(text, 0); i < text.size(); i = next_to_check(text, i)) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned code = c;
    std::size_t width = 1;
    if (c == 0xc2) {
      // Two-byte UTF-8 for U+0080..U+00BF; only U+0080..U+009F are controls.
      const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
      if (next < 0x80 || next > 0x9f) {
        ++i;
        continue;
      }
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
    i += width;
    start = i;
  }
  out.append(text.data() + start, text.size() - start);
}

void format_line(std::string& out, Clock::time_point time, Level level, std::optional<unsigned> thread,
                 std::string_view target, std::string_view message, bool colour) {
  // Everything up to the target has a bounded length (the stamp, then under 64 bytes of colour codes,
  // level and thread number): it is put together here and appended at once, with the target and
  // what follows it when the target is short and needs no escape, as the system's own targets are.
  char head[kMaxTimestamp + 64 + kShortTarget + 8];
  char* p = head;
  if (colour) p = put(p, kDim);
  p = put_timestamp(p, time);
  if (colour) p = put(p, kReset);
  *p++ = ' ';
  if (colour) p = put(p, level_colour(level));
  p = put(p, level_label(level));
  if (colour) p = put(p, kReset);
  *p++ = ' ';
  if (thread) {
    p = put(p, "ThreadId(");
    // A process runs far fewer than a hundred threads that log.
    p = *thread < 100 ? put_two_digits(p, *thread) : put_digits(p, *thread, 2);
    p = put(p, ") ");
  }
  if (colour) p = put(p, kDim);
  if (target.size() <= kShortTarget && next_to_check(target, 0) == target.size()) {
    p = put(p, target);
    *p++ = ':';
    if (colour) p = put(p, kReset);
    *p++ = ' ';
    const auto head_size = static_cast<std::size_t>(p - head);
    out.reserve(out.size() + head_size + message.size() + 16);
    out.append(head, head_size);
  } else {
    const auto head_size = static_cast<std::size_t>(p - head);
    out.reserve(out.size() + head_size + target.size() + message.size() + 16);
    out.append(head, head_size);
    append_escaped(out, target);
    out.push_back(':');
    if (colour) out += kReset;
    out.push_back(' ');
  }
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
