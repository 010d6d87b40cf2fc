/*
 * Carries the proxy from configuration to exit. The address is checked and the shared state built
 * first; then a listener is bound and serves a router over that state until it stops. A stop
 * signal reaches the serving thread through two shared objects: the listener, which it stops, and
 * an atomic flag, which tells a requested stop from a serving failure. Draining then works from
 * the listener's load counters, giving open connections the grace period before cutting what is
 * left.
 */
#include "server/server.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "log/log.hpp"
#include "net/http_server.hpp"
#include "net/stop_signals.hpp"
#include "server/metrics.hpp"
#include "server/local_context.hpp"
#include "server/router.hpp"

namespace brenvik {

Result<Server, Error> Server::create(Config config, net::Runtime& runtime) {
  // Parsed before config is moved into the state below, so a bad address fails before any state is
  // built.
  auto addr = net::SocketAddress::parse(config.server.bind);
  if (!addr) {
    return fail(Error::config(ConfigError::validation("Invalid bind address: invalid socket address syntax")));
  }
  auto state = AppState::create(std::move(config), runtime.executor());
  if (!state) return fail(std::move(state).error());
  return Server(std::make_shared<const AppState>(std::move(*state)), *addr, runtime);
}

Result<Ok, Error> Server::run() {
  auto router = std::make_shared<Router>(state_);

  log::info(log::target::server, "Starting BRENVIK proxy server on {}", addr_.to_string());
  auto bound = net::HttpServer::bind(*runtime_, addr_);
  if (!bound) return fail(std::move(bound).error());
  auto listener = std::make_shared<net::HttpServer>(std::move(*bound));
  state_->metrics->watch_front(listener->load());
  ask_local_context(*state_);

  // The first signal closes the listener, which ends serve() below; the
  // drain follows on this thread. A later one ends the process at once.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  net::on_stop_signals(
      *runtime_,
      [listener, stopping](int) {
        // Set before stop(), so that once serve() returns because of it, the check after serve()
        // already finds the flag true and does not report a failure.
        stopping->store(true);
        listener->stop();
      },
      [](int number) {
        log::warn(log::target::server, "Signal {} during shutdown: exiting now", number);
        log::flush_before_exit();
        // _Exit runs no destructors or atexit handlers, hence the explicit log flush before it.
        // SIGTERM (15) gives exit status 143.
        std::_Exit(128 + number);
      });

  const ErrorSource reason = listener->serve(std::move(router));
  if (!stopping->load()) return fail(Error::io(ErrorSource::custom_other("Server error: " + reason.message)));
  drain(*listener);
  return Ok{};
}

void Server::drain(net::HttpServer& listener) {
  using Clock = std::chrono::steady_clock;
  // Polled: a shutdown is rare and the counters are read without locks.
  constexpr auto kPoll = std::chrono::milliseconds(20);
  // After the cut, cancelled requests only need a turn of their worker.
  constexpr auto kCutWait = std::chrono::seconds(2);

  const auto load = listener.load();
  const std::uint64_t grace = state_->config.server.shutdown_grace_secs;
  const net::FrontTotals now = net::totals(*load);
  log::info(log::target::server, "Shutting down: {} requests in flight ({} streams), waiting up to {}s for them",
            now.requests, now.streams, grace);
  listener.drain();

  // Returns without sleeping when no connection is open, so a zero grace period or an idle server
  // costs no wait.
  const auto wait_until = [&](Clock::time_point deadline) {
    while (net::totals(*load).connections > 0 && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
    return net::totals(*load);
  };
  const net::FrontTotals left = wait_until(Clock::now() + std::chrono::seconds(grace));
  if (left.connections > 0) {
    log::warn(log::target::server, "Shutdown grace period over: cancelling {} requests ({} streams) still in flight",
              left.requests, left.streams);
    listener.cut();
    // The result is not used: shutdown completes even if connections outlast this second wait.
    wait_until(Clock::now() + kCutWait);
  }
  log::info(log::target::server, "Shutdown complete");
}

}  // namespace brenvik
