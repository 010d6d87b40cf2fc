#pragma once
// The asynchronous runtime: one io_context run by one worker thread per core.
// Every connection and every request runs as a coroutine on it.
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
  // One per core, at least one.
  static unsigned default_threads();

  // Starts the worker threads at once; they idle until work is posted.
  // Throws std::system_error when a thread cannot be started.
  explicit Runtime(unsigned threads = default_threads());
  // Stops the context and joins the workers; pending coroutines are destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned threads() const noexcept { return static_cast<unsigned>(workers_.size()); }
  boost::asio::io_context& context() noexcept { return *context_; }
  boost::asio::any_io_executor executor() noexcept;

 private:
  struct Work;
  std::unique_ptr<boost::asio::io_context> context_;
  std::unique_ptr<Work> work_;
  std::vector<std::thread> workers_;
};

}  // namespace brenvik::net
