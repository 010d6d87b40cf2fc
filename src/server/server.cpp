#include "server/server.hpp"

#include "log/log.hpp"
#include "net/http_server.hpp"
#include "server/router.hpp"

namespace brenvik {

Result<Server, Error> Server::create(Config config, net::Runtime& runtime) {
  auto addr = net::SocketAddress::parse(config.server.bind);
  if (!addr) {
    return fail(Error::config(ConfigError::validation("Invalid bind address: invalid socket address syntax")));
  }
  auto state = AppState::create(std::move(config), runtime.executor());
  if (!state) return fail(std::move(state).error());
  return Server(std::move(*state), *addr, runtime);
}

Result<Ok, Error> Server::run() {
  auto copied = state_.copy();
  if (!copied) {
    // The same configuration built a pipeline moments ago, so this is not
    // expected; it ends start-up like any other failure rather than aborting.
    log::error(log::target::server, "Failed to clone pipeline: {}", copied.error().display());
    return fail(std::move(copied).error());
  }
  auto served = std::make_shared<const AppState>(std::move(*copied));
  auto router = std::make_shared<Router>(std::move(served));

  log::info(log::target::server, "Starting BRENVIK proxy server on {}", addr_.to_string());
  auto listener = net::HttpServer::bind(*runtime_, addr_);
  if (!listener) return fail(std::move(listener).error());

  const ErrorSource reason = listener->serve(std::move(router));
  return fail(Error::io(ErrorSource::custom_other("Server error: " + reason.message)));
}

}  // namespace brenvik
