#include "server/router.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "server/api_passthrough.hpp"
#include "server/chat_entry.hpp"
#include "server/dashboard.hpp"
#include "server/status_endpoints.hpp"

namespace brenvik {
namespace {

// Searched in order: the chat route first, so that the requests that matter
// compare one path; the dashboard's files last.
const std::array<RouteEntry, 10> kRoutes{{
    {"/v1/chat/completions", chat_completions_handler, kChatBodyLimit},
    {"/v1/models", models_handler, 0},
    {"/health", health_handler, 0},
    {"/stats", stats_handler, 0},
    {"/metrics", metrics_handler, 0},
    {"/", dashboard_page_handler, 0},
    {"/dashboard", dashboard_page_handler, 0},
    {"/dashboard.js", dashboard_script_handler, 0},
    {"/dashboard.css", dashboard_style_handler, 0},
    {"/favicon.svg", dashboard_icon_handler, 0},
}};

// A permissive policy: any origin, no credentials, no max-age, nothing
// exposed. Caches must keep answers apart by the request's CORS headers.
constexpr std::string_view kAllowOrigin = "*";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kAllowMethods = "GET,POST,OPTIONS";
constexpr std::string_view kAllowHeaders = "*";

const RouteEntry* find_route(std::string_view path) {
  for (const RouteEntry& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

boost::asio::awaitable<net::Reply> ready(net::Reply reply) { co_return reply; }

void add_cors_headers(net::Reply& reply) {
  reply.headers.emplace_back("access-control-allow-origin", kAllowOrigin);
  reply.headers.emplace_back("vary", kVary);
}

}  // namespace

Router::Router(std::shared_ptr<const AppState> state) : state_(std::move(state)) {}

bool Router::streams_body(const net::Request& head) const { return is_passthrough(head); }

std::size_t Router::body_limit(std::string_view method, std::string_view path) const {
  if (method == "OPTIONS") return 0;
  const RouteEntry* route = find_route(path);
  return route ? route->body_limit : 0;
}

net::RequestTimeouts Router::request_timeouts() const {
  // Past a year is as good as no limit, and keeps deadlines from overflowing.
  constexpr std::uint64_t kLongest = 365ULL * 24 * 3600;
  const ServerConfig& server = state_->config.server;
  return {std::chrono::seconds(std::min(server.request_header_timeout_secs, kLongest)),
          std::chrono::seconds(std::min(server.request_body_timeout_secs, kLongest))};
}

boost::asio::awaitable<net::Reply> Router::handle(net::Request& request) {
  if (is_passthrough(request)) return api_passthrough_handler(state_, request);
  if (request.method == "OPTIONS") {
    net::Reply reply = net::Reply::empty(200);
    reply.headers.emplace_back("access-control-allow-origin", kAllowOrigin);
    reply.headers.emplace_back("access-control-allow-methods", kAllowMethods);
    reply.headers.emplace_back("access-control-allow-headers", kAllowHeaders);
    reply.headers.emplace_back("vary", kVary);
    return ready(std::move(reply));
  }
  if (const RouteEntry* route = find_route(request.path)) return route->handler(state_, request);
  return ready(net::Reply::empty(404));
}

void Router::finish(const net::Request& request, net::Reply& reply) const {
  // A preflight's answer carries the policy's fields already.
  if (request.method == "OPTIONS" && !is_passthrough(request)) return;
  add_cors_headers(reply);
}

}  // namespace brenvik
