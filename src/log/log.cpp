#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "log/console_writer.hpp"
#include "log/file_writer.hpp"
#include "log/filter.hpp"
#include "log/format.hpp"

namespace brenvik::log {
namespace {

struct Logger {
  Filter filter;
  bool colour;
  // Both shared with the guard handed to the caller.
  std::shared_ptr<ConsoleWriter> console;
  std::shared_ptr<FileWriter> file;  // null without a file
};

// Installed once and never freed: threads may log until the very end of the process.
std::atomic<const Logger*> installed{nullptr};
std::atomic<bool> claimed{false};

// Standard output is written by one thread of its own: a reader that stalls
// (a full pipe, a stopped terminal) then costs dropped lines, never a
// worker's time, and with one writer every line goes out whole.
class WriterGuard final : public FileGuard {
 public:
  WriterGuard(std::shared_ptr<ConsoleWriter> console, std::shared_ptr<FileWriter> file)
      : console_(std::move(console)), file_(std::move(file)) {}
  ~WriterGuard() override {
    if (file_) file_->shutdown(std::chrono::seconds(1));
    console_->shutdown(std::chrono::seconds(1));
  }

 private:
  std::shared_ptr<ConsoleWriter> console_;
  std::shared_ptr<FileWriter> file_;
};

// A line buffer per thread, reused so that console lines cost no allocation once warm.
std::string& line_buffer() {
  thread_local std::string buffer;
  if (buffer.capacity() > (1u << 20)) std::string().swap(buffer);
  buffer.clear();
  return buffer;
}

}  // namespace

Result<std::unique_ptr<FileGuard>, std::string> init(std::string_view directive,
                                                     const std::optional<std::string>& file) {
  if (claimed.exchange(true)) return fail(std::string("a global logger is already installed"));
  claim_first_thread_number();

  const bool colour = colour_wanted(std::getenv("NO_COLOR"));
  auto logger = std::make_unique<Logger>(Logger{Filter::parse(directive), colour, {}, {}});
  if (file) {
    auto writer = FileWriter::create(*file, Clock::now());
    if (!writer) {
      claimed.store(false);
      return fail(std::move(writer).error());
    }
    logger->file = std::move(writer).value();
  }
  logger->console = std::make_shared<ConsoleWriter>(STDOUT_FILENO, [colour](std::uint64_t dropped) {
    return format_line(Clock::now(), Level::Warn, thread_number(), target::main,
                       std::to_string(dropped) + " console lines dropped: standard output is not keeping up", colour);
  });
  std::unique_ptr<FileGuard> guard = std::make_unique<WriterGuard>(logger->console, logger->file);
  installed.store(logger.release(), std::memory_order_release);
  return guard;
}

void flush_before_exit() noexcept {
  const Logger* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  logger->console->flush(std::chrono::seconds(1));
  if (logger->file) logger->file->stop_and_drain(std::chrono::seconds(1));
}

bool flush_console() {
  const Logger* logger = installed.load(std::memory_order_acquire);
  return logger == nullptr || logger->console->flush(std::chrono::seconds(1));
}

bool enabled(Level level, std::string_view target) noexcept {
  const Logger* logger = installed.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const Logger* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  const auto now = Clock::now();
  std::string& line = line_buffer();
  format_line(line, now, level, thread_number(), target, message, logger->colour);
  logger->console->submit(line);
  if (logger->file) {
    std::string file_line;
    format_line(file_line, now, level, std::nullopt, target, message, logger->colour);
    logger->file->submit(std::move(file_line), utc_day(now));
  }
}

void write_formatted(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
  // A message of up to 500 bytes is formatted in the buffer's own storage: no allocation.
  fmt::memory_buffer message;
  fmt::vformat_to(fmt::appender(message), format, args);
  write(level, target, std::string_view(message.data(), message.size()));
}

void write_without_arguments(Level level, std::string_view target, fmt::string_view format) {
  if (std::memchr(format.data(), '{', format.size()) != nullptr ||
      std::memchr(format.data(), '}', format.size()) != nullptr) {
    write_formatted(level, target, format, {});
    return;
  }
  write(level, target, std::string_view(format.data(), format.size()));
}

}  // namespace brenvik::log
