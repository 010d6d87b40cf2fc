#pragma once
// GET /v1/models, /health and /stats (every method but OPTIONS lands here).
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/http.hpp"
#include "server/app_state.hpp"

namespace brenvik {

boost::asio::awaitable<net::Reply> models_handler(std::shared_ptr<const AppState> state, net::Request&);
boost::asio::awaitable<net::Reply> health_handler(std::shared_ptr<const AppState> state, net::Request&);
boost::asio::awaitable<net::Reply> stats_handler(std::shared_ptr<const AppState> state, net::Request&);
// The Prometheus text exposition of the statistics, metrics and process.
boost::asio::awaitable<net::Reply> metrics_handler(std::shared_ptr<const AppState> state, net::Request&);

// The /stats body, read under the two locks one after the other.
std::string stats_snapshot(const AppState& state);

}  // namespace brenvik
