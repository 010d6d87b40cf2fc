#pragma once
// Console lines written by one background thread, fed through a bounded
// buffer, so that a slow or stalled reader of standard output never holds up
// the thread that logs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace brenvik::log {

class ConsoleWriter {
 public:
  // Bytes waiting for the descriptor at most; a line that does not fit is
  // dropped (and counted).
  static constexpr std::size_t max_queued_bytes = 8u << 20;

  // Writes to `fd`. After lines were dropped, the writer puts out the line
  // that `dropped_note` makes from the number lost before the next ones.
  ConsoleWriter(int fd, std::function<std::string(std::uint64_t dropped)> dropped_note);
  // Flushes with the same one-second bound as shutdown().
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues one complete line (with its line feed); never waits for I/O.
  // False when dropped: the buffer is full or the writer has stopped.
  bool submit(std::string_view line);

  // Waits (at most `max_wait`) until every line queued so far has been
  // written; true when it was.
  bool flush(std::chrono::milliseconds max_wait);

  // Lines dropped so far.
  std::uint64_t dropped() const;

  // Lets the writer drain what is queued, waiting at most `max_wait`, then
  // stops it; later lines are dropped. True when everything queued went out.
  // A writer stuck on its descriptor is left to finish on its own.
  bool shutdown(std::chrono::milliseconds max_wait);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace brenvik::log
