#pragma once
// The routes and the cross-origin policy, served to the HTTP front.
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http.hpp"
#include "server/app_state.hpp"

namespace brenvik {

using Handler = boost::asio::awaitable<net::Reply> (*)(std::shared_ptr<const AppState>, net::Request&);

struct RouteEntry {
  std::string_view path;
  Handler handler;
  // Body bytes this route reads; the front drops the rest (see net::Service).
  std::size_t body_limit;
};

// Routes match the whole path, for every method. Every other request under
// /v1/ (and every method but POST of /v1/chat/completions, but GET of
// /v1/models) is relayed to the upstream with its body streamed. OPTIONS
// elsewhere, and CORS preflights anywhere, are answered by the cross-origin
// policy without reaching a handler; any other path is 404 with an empty
// body. Every answer carries the policy's headers.
class Router final : public net::Service {
 public:
  explicit Router(std::shared_ptr<const AppState> state);

  bool streams_body(const net::Request& head) const override;
  std::size_t body_limit(std::string_view method, std::string_view path) const override;
  net::RequestTimeouts request_timeouts() const override;
  boost::asio::awaitable<net::Reply> handle(net::Request& request) override;
  void finish(const net::Request& request, net::Reply& reply) const override;

 private:
  std::shared_ptr<const AppState> state_;
};

}  // namespace brenvik
