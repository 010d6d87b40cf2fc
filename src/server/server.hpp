#pragma once
// The proxy server: shared state and listening address, built from the
// configuration, then served on the runtime.
#include "config/config.hpp"
#include "error/error.hpp"
#include "error/result.hpp"
#include "net/runtime.hpp"
#include "net/socket_address.hpp"
#include "server/app_state.hpp"

namespace brenvik {

class Server {
 public:
  // Parses server.bind (an IP literal and port; no host names) and builds
  // the shared state.
  static Result<Server, Error> create(Config config, net::Runtime& runtime);

  // Binds and serves until serving fails; never returns otherwise.
  Result<Ok, Error> run();

  const AppState& state() const noexcept { return state_; }
  const net::SocketAddress& addr() const noexcept { return addr_; }

 private:
  Server(AppState state, net::SocketAddress addr, net::Runtime& runtime)
      : state_(std::move(state)), addr_(addr), runtime_(&runtime) {}
  AppState state_;
  net::SocketAddress addr_;
  net::Runtime* runtime_;
};

}  // namespace brenvik
