#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "log/file_writer.hpp"
#include "log/filter.hpp"
#include "log/format.hpp"
#include "log/io.hpp"

namespace brenvik::log {
namespace {

struct Logger {
  Filter filter;
  bool colour;
  std::shared_ptr<FileWriter> file;  // shared with the FileGuard handed to the caller
};

// Installed once and never freed: threads may log until the very end of the process.
std::atomic<const Logger*> installed{nullptr};
std::atomic<bool> claimed{false};

// write(2) alone keeps short lines whole, but a long line to a pipe can go out in pieces, and
// another thread's line could land between them. Serialising the console writes keeps every
// line whole; the kernel serialises writers to one pipe or terminal anyway.
std::mutex console_mutex;

class WriterGuard final : public FileGuard {
 public:
  explicit WriterGuard(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}
  ~WriterGuard() override { writer_->shutdown(std::chrono::seconds(1)); }

 private:
  std::shared_ptr<FileWriter> writer_;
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

  auto logger = std::make_unique<Logger>(Logger{Filter::parse(directive), colour_wanted(std::getenv("NO_COLOR")), {}});
  std::unique_ptr<FileGuard> guard;
  if (file) {
    auto writer = FileWriter::create(*file, Clock::now());
    if (!writer) {
      claimed.store(false);
      return fail(std::move(writer).error());
    }
    logger->file = std::move(writer).value();
    guard = std::make_unique<WriterGuard>(logger->file);
  }
  installed.store(logger.release(), std::memory_order_release);
  return guard;
}

void flush_before_exit() noexcept {
  const Logger* logger = installed.load(std::memory_order_acquire);
  if (logger != nullptr && logger->file) logger->file->stop_and_drain(std::chrono::seconds(1));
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
  {
    std::lock_guard lock(console_mutex);
    write_all(STDOUT_FILENO, line);
  }
  if (logger->file) {
    std::string file_line;
    format_line(file_line, now, level, std::nullopt, target, message, logger->colour);
    logger->file->submit(std::move(file_line), utc_day(now));
  }
}

}  // namespace brenvik::log
