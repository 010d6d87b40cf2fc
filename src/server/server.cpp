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
  return Server(AppState::create(std::move(config)), *addr, runtime);
}

Result<Ok, Error> Server::run() {
  auto served = std::make_shared<const AppState>(state_.copy());
  auto router = std::make_shared<Router>(std::move(served));

  log::info(log::target::server, "Starting BRENVIK proxy server on {}", addr_.to_string());
  auto listener = net::HttpServer::bind(*runtime_, addr_);
  if (!listener) return fail(std::move(listener).error());

  const ErrorSource reason = listener->serve(std::move(router));
  return fail(Error::io(ErrorSource::custom_other("Server error: " + reason.message)));
}

}  // namespace brenvik
