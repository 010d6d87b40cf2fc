#pragma once
// Process-wide structured logger: level + target + message, one line per event.
// Events raised before init() reach no output.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "error/result.hpp"

namespace brenvik::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

namespace target {
inline constexpr std::string_view main = "brenvik";
inline constexpr std::string_view config = "brenvik::config";
inline constexpr std::string_view server = "brenvik::server";
inline constexpr std::string_view pipeline = "brenvik::pipeline";
inline constexpr std::string_view intent = "brenvik::intent";
inline constexpr std::string_view llm = "brenvik::llm";
}  // namespace target

// Keeps the background writers (standard output, and the file when there is
// one) alive; flushes pending lines (waiting at most one second for each)
// when destroyed. Lines logged after that are dropped.
class FileGuard {
 public:
  virtual ~FileGuard() = default;
};

// Installs the logger once; the calling thread becomes ThreadId(01).
// `directive` is a filter directive (unparsable text means "info"); `file` the
// optional daily-file prefix. Returns the guard of the outputs.
// Fails, with the text to print, when the first log file cannot be created
// ("initializing rolling file appender failed: <OS text>") or when a logger is
// already installed.
Result<std::unique_ptr<FileGuard>, std::string> init(std::string_view directive,
                                                     const std::optional<std::string>& file);

// Writes out the lines queued for the log file (waiting at most one second)
// and stops the file output; for a process that ends without unwinding.
// Safe from any thread.
void flush_before_exit() noexcept;

// Waits (at most a second) until the console has every line logged so far;
// false when it had not got them all by then.
bool flush_console();

// Whether an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target) noexcept;
// Writes one event (the caller has checked enabled()).
void write(Level level, std::string_view target, std::string_view message);
// Formats the message and writes the event (the caller has checked enabled()).
void write_formatted(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);
// Writes the event whose message is a format string without arguments (the
// caller has checked enabled()): such a string is its own message unless it
// holds a doubled brace, which formatting turns into one.
void write_without_arguments(Level level, std::string_view target, fmt::string_view format);

template <class... Args>
void emit(Level level, std::string_view tgt, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, tgt)) return;
  if constexpr (sizeof...(Args) == 0) {
    write_without_arguments(level, tgt, f);
  } else {
    write_formatted(level, tgt, f, fmt::make_format_args(args...));
  }
}

template <class... Args>
void trace(std::string_view tgt, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Trace, tgt, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view tgt, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, tgt, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view tgt, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, tgt, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view tgt, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, tgt, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view tgt, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, tgt, f, std::forward<Args>(args)...);
}

}  // namespace brenvik::log
