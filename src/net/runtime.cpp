#include "net/runtime.hpp"

#include <sched.h>

#include <exception>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log/log.hpp"

namespace brenvik::net {

// Notices a worker going quiet after work: armed by the first piece of work,
// it looks again every kQuietAfter and calls the hook once a whole period
// went by without any.
struct QuietWatch {
  QuietWatch(boost::asio::io_context& context, const std::function<void()>& hook) : timer(context), on_quiet(hook) {}

  void note() {
    ++work;
    if (!armed) arm();
  }

  void arm() {
    armed = true;
    work_at_arming = work;
    timer.expires_after(Runtime::kQuietAfter);
    timer.async_wait([this](const boost::system::error_code& ec) {
      armed = false;
      if (ec) return;
      if (work != work_at_arming) {
        arm();
      } else {
        on_quiet();
      }
    });
  }

  boost::asio::steady_timer timer;
  const std::function<void()>& on_quiet;
  std::uint64_t work = 0;
  std::uint64_t work_at_arming = 0;
  bool armed = false;
};

namespace {
thread_local unsigned this_worker = Runtime::kNotAWorker;
thread_local QuietWatch* this_quiet_watch = nullptr;
}  // namespace

unsigned Runtime::worker_index() noexcept { return this_worker; }

void Runtime::note_work() {
  if (this_quiet_watch != nullptr) this_quiet_watch->note();
}

struct Runtime::Work {
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
};

unsigned Runtime::default_threads() {
  // The cores this process may run on (taskset, cpusets), not every core of
  // the machine: extra threads on a narrowed set only take turns.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    if (allowed > 0) return static_cast<unsigned>(allowed);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

Runtime::Runtime(unsigned threads, std::function<void()> on_quiet)
    : on_quiet_(std::move(on_quiet)), work_(std::make_unique<Work>()) {
  if (threads == 0) threads = 1;
  contexts_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // One thread runs each context and does all of its I/O, so the
    // per-socket locks are left out; posting from other threads (stop,
    // cancellation from outside) stays safe.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    work_->guards.push_back(boost::asio::make_work_guard(*contexts_.back()));
    if (on_quiet_) quiet_.push_back(std::make_unique<QuietWatch>(*contexts_.back(), on_quiet_));
  }
  workers_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      workers_.emplace_back([ctx = contexts_[i].get(), i, watch = quiet_.empty() ? nullptr : quiet_[i].get()] {
        this_worker = i;
        this_quiet_watch = watch;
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
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : workers_) t.join();
    throw;
  }
}

Runtime::~Runtime() {
  work_.reset();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : workers_) t.join();
  quiet_.clear();
  // Destroying the contexts destroys the frames of suspended coroutines,
  // releasing whatever state they hold.
  contexts_.clear();
}

boost::asio::any_io_executor Runtime::executor() noexcept { return contexts_.front()->get_executor(); }

}  // namespace brenvik::net
