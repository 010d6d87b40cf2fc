#include "net/runtime.hpp"

#include <exception>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "log/log.hpp"

namespace brenvik::net {

struct Runtime::Work {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

unsigned Runtime::default_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

Runtime::Runtime(unsigned threads)
    : context_(std::make_unique<boost::asio::io_context>(static_cast<int>(threads == 0 ? 1 : threads))),
      work_(std::make_unique<Work>(Work{boost::asio::make_work_guard(*context_)})) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      workers_.emplace_back([ctx = context_.get()] {
        // A handler that throws must not take the whole worker down: the
        // coroutines catch their own errors, so this is a last resort.
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            log::error(log::target::server, "runtime worker caught: {}", e.what());
          } catch (...) {
            log::error(log::target::server, "runtime worker caught an unknown exception");
          }
        }
      });
    }
  } catch (...) {
    context_->stop();
    for (auto& t : workers_) t.join();
    throw;
  }
}

Runtime::~Runtime() {
  work_.reset();
  context_->stop();
  for (auto& t : workers_) t.join();
  // Destroying the context destroys the frames of suspended coroutines,
  // releasing whatever state they hold.
  context_.reset();
}

boost::asio::any_io_executor Runtime::executor() noexcept { return context_->get_executor(); }

}  // namespace brenvik::net
