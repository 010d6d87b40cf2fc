#pragma once
// The asynchronous runtime: one worker thread per core, each running an
// io_context of its own. A connection and everything it starts (its
// handler, its outbound calls, the pooled connections those use) stay on
// the worker that accepted it, so the hot path never hands work across
// threads and needs no locks of Asio's.
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace brenvik::net {

class Runtime {
 public:
  // One per core this process may run on, at least one.
  static unsigned default_threads();

  // Starts the worker threads at once; they idle until work is posted.
  // Throws std::system_error when a thread cannot be started.
  explicit Runtime(unsigned threads = default_threads());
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

 private:
  struct Work;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::unique_ptr<Work> work_;
  std::vector<std::thread> workers_;
};

}  // namespace brenvik::net
