#pragma once
// The proxy server: shared state and listening address, built from the
// configuration, then served on the runtime.
#include <memory>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/result.hpp"
#include "net/runtime.hpp"
#include "net/socket_address.hpp"
#include "server/app_state.hpp"

namespace brenvik {

namespace net {
class HttpServer;
}

class Server {
 public:
  // Parses server.bind (an IP literal and port; no host names) and builds
  // the shared state.
  static Result<Server, Error> create(Config config, net::Runtime& runtime);

  // Binds and serves until serving fails, or until SIGTERM or SIGINT: then
  // it stops accepting, lets what is in flight finish within
  // server.shutdown-grace-secs, cancels the rest and returns Ok.
  Result<Ok, Error> run();

  const AppState& state() const noexcept { return *state_; }
  const net::SocketAddress& addr() const noexcept { return addr_; }

 private:
  void drain(net::HttpServer& listener);

  Server(std::shared_ptr<const AppState> state, net::SocketAddress addr, net::Runtime& runtime)
      : state_(std::move(state)), addr_(addr), runtime_(&runtime) {}
  // The one state, served as it was built.
  std::shared_ptr<const AppState> state_;
  net::SocketAddress addr_;
  net::Runtime* runtime_;
};

}  // namespace brenvik
