/*
 * Turns SIGTERM and SIGINT into callbacks from a coroutine that loops on the runtime's context,
 * while the installing call blocks on a promise until the signal set exists.
 */
#include "net/stop_signals.hpp"

#include <csignal>
#include <future>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brenvik::net {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> wait_for_signals(std::shared_ptr<std::promise<void>> installed, std::function<void(int)> first,
                                       std::function<void(int)> again) {
  // The signal set belongs to the worker's context, so it is built, waited
  // on and destroyed on its thread only.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
  // Both signals are registered by now, so the caller may go on; one that arrives before the first
  // wait is queued by the set.
  installed->set_value();
  bool seen = false;
  for (;;) {
    auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    // A failed or cancelled wait ends the handling without a callback.
    if (ec) co_return;
    (seen ? again : first)(number);
    seen = true;
  }
}

}  // namespace

void on_stop_signals(Runtime& runtime, std::function<void(int)> first, std::function<void(int)> again) {
  auto installed = std::make_shared<std::promise<void>>();
  auto ready = installed->get_future();
  asio::co_spawn(runtime.context(), wait_for_signals(installed, std::move(first), std::move(again)), asio::detached);
  // Another thread must be running the context, or this never returns.
  ready.wait();
}

}  // namespace brenvik::net
