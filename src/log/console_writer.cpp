#include "log/console_writer.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "log/io.hpp"
#include "log/linger.hpp"

namespace brenvik::log {

struct ConsoleWriter::State {
  int fd;
  std::function<std::string(std::uint64_t)> dropped_note;

  std::mutex mutex;
  std::condition_variable wake;     // writer: lines queued or stop asked
  std::condition_variable drained;  // shutdown(): writer finished
  std::string queued;               // whole lines, in order
  std::uint64_t dropped = 0;
  std::uint64_t queued_bytes = 0;   // ever queued
  std::uint64_t written_bytes = 0;  // ever handed to the descriptor
  unsigned flushing = 0;            // callers of flush() waiting
  bool sleeping = false;            // writer: waits for a wake-up
  bool stopping = false;
  bool finished = false;

  void run();
};

void ConsoleWriter::State::run() {
  std::string batch;
  std::uint64_t reported = 0;
  for (;;) {
    std::uint64_t lost = 0;
    {
      std::unique_lock lock(mutex);
      wait_for_lines(lock, wake, sleeping, [&] { return !queued.empty(); },
                     [&] { return stopping || (flushing > 0 && !queued.empty()); });
      if (queued.empty()) break;  // stopping, and nothing left
      batch.swap(queued);
      lost = dropped - reported;
      reported = dropped;
    }
    if (lost > 0) write_all(fd, dropped_note(lost));
    write_all(fd, batch);  // a failed write loses these lines only
    {
      std::lock_guard lock(mutex);
      written_bytes += batch.size();
    }
    drained.notify_all();
    batch.clear();
    // A burst's buffer is not kept for ever.
    if (batch.capacity() > (1u << 20)) std::string().swap(batch);
  }
  std::lock_guard lock(mutex);
  finished = true;
  drained.notify_all();
}

ConsoleWriter::ConsoleWriter(int fd, std::function<std::string(std::uint64_t)> dropped_note)
    : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->dropped_note = std::move(dropped_note);
  // The thread holds its own reference: if shutdown() gives up waiting, the state outlives us.
  thread_ = std::thread([s = state_] { s->run(); });
}

ConsoleWriter::~ConsoleWriter() { shutdown(std::chrono::seconds(1)); }

bool ConsoleWriter::submit(std::string_view line) {
  bool wake;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping || state_->queued.size() + line.size() > max_queued_bytes) {
      ++state_->dropped;
      return false;
    }
    state_->queued.append(line);
    state_->queued_bytes += line.size();
    wake = state_->sleeping;
  }
  if (wake) state_->wake.notify_one();
  return true;
}

bool ConsoleWriter::flush(std::chrono::milliseconds max_wait) {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t target = state_->queued_bytes;
  ++state_->flushing;
  state_->wake.notify_one();
  const bool done = state_->drained.wait_for(lock, max_wait,
                                             [&] { return state_->written_bytes >= target || state_->finished; });
  --state_->flushing;
  return done;
}

std::uint64_t ConsoleWriter::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

bool ConsoleWriter::shutdown(std::chrono::milliseconds max_wait) {
  bool finished;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_one();
    finished = state_->drained.wait_for(lock, max_wait, [&] { return state_->finished; });
  }
  if (thread_.joinable()) {
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  return finished;
}

}  // namespace brenvik::log
