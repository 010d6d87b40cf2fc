#pragma once
// Daily log files written by one background thread, fed through a bounded queue.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "error/result.hpp"
#include "log/format.hpp"

namespace brenvik::log {

// Writes lines to `<prefix>.<YYYY-MM-DD>` (UTC date), relative to the working directory at
// creation time, appending. The day of each line decides its file, so the first line after UTC
// midnight starts the next file; a line stamped before the current file's day (threads racing
// across midnight) goes to the current file rather than reopening yesterday's.
//
// submit() never waits for I/O: it takes a short lock to enqueue and drops the line when the
// queue is full or the writer has stopped. I/O failures after creation lose the affected lines;
// the writer carries on and retries the file with the next lines.
class FileWriter {
 public:
  static constexpr std::size_t max_queued_lines = 128'000;

  // Creates the parent directories of the prefix if needed and opens the file for `now`, so
  // that a file that cannot be created is reported at start-up. The error text is
  // "initializing rolling file appender failed: " and the operating system's text.
  static Result<std::unique_ptr<FileWriter>, std::string> create(std::string_view prefix, Clock::time_point now);

  // Flushes with the same one-second bound as shutdown().
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Hands one complete line (with its line feed) to the writer thread. False when dropped.
  bool submit(std::string line, std::int64_t day);

  // Lets the writer drain what is queued, waiting at most `max_wait`, then stops it; later lines
  // are dropped. True when the writer got through everything queued. If the writer is still busy
  // (a stuck disk), it is left to finish on its own rather than holding up the caller.
  bool shutdown(std::chrono::milliseconds max_wait);
  // shutdown() without joining the writer thread, for a process about to
  // end at once from any thread.
  bool stop_and_drain(std::chrono::milliseconds max_wait);

  // "<prefix>.<YYYY-MM-DD>"
  static std::string file_name(std::string_view prefix, std::int64_t day);

  struct State;

 private:
  explicit FileWriter(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace brenvik::log
