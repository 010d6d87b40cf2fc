#pragma once
// The asynchronous runtime: one worker thread per core, each running an
// io_context of its own. A connection and everything it starts (its
// handler, its outbound calls, the pooled connections those use) stay on
// the worker that accepted it, so the hot path never hands work across
// threads and needs no locks of Asio's.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace brenvik::net {

struct QuietWatch;

class Runtime {
 public:
  // One per core this process may run on, at least one.
  static unsigned default_threads();

  // A worker that handled work and then had none for this long calls the
  // quiet hook on its own thread.
  static constexpr std::chrono::milliseconds kQuietAfter{1000};

  // Starts the worker threads at once; they idle until work is posted.
  // `on_quiet`, when set, runs on a worker thread each time that worker
  // goes quiet after work (see note_work()). Throws std::system_error when
  // a thread cannot be started.
  explicit Runtime(unsigned threads = default_threads(), std::function<void()> on_quiet = {});
  // Stops every context and joins the workers; pending coroutines are destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned threads() const noexcept { return static_cast<unsigned>(workers_.size()); }
  // The first worker's context, for work that belongs to no connection.
  boost::asio::io_context& context() noexcept { return *contexts_.front(); }
  // Worker i's context; each is run by exactly one thread.
  boost::asio::io_context& context(unsigned i) noexcept { return *contexts_[i]; }
  boost::asio::any_io_executor executor() noexcept;

  // The index of the worker running the calling thread, or kNotAWorker on
  // any other thread. Per-worker counters use it to pick their own slot.
  static constexpr unsigned kNotAWorker = ~0u;
  static unsigned worker_index() noexcept;

  // Tells the calling worker that it just did a piece of work (a request
  // ended). Cheap: a timer is armed at most once per kQuietAfter. Does
  // nothing on other threads or without a quiet hook.
  static void note_work();

 private:
  struct Work;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  // After the contexts: their timers go first.
  std::function<void()> on_quiet_;
  std::vector<std::unique_ptr<QuietWatch>> quiet_;
  std::unique_ptr<Work> work_;
  std::vector<std::thread> workers_;
};

}  // namespace brenvik::net
