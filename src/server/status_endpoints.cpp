#include "server/status_endpoints.hpp"

#include <mutex>
#include <shared_mutex>

#include "server/metrics.hpp"

namespace brenvik {

boost::asio::awaitable<net::Reply> models_handler(std::shared_ptr<const AppState> state, const net::Request&) {
  co_return net::Reply::json(200, models_json(state->config));
}

boost::asio::awaitable<net::Reply> health_handler(std::shared_ptr<const AppState>, const net::Request&) {
  co_return net::Reply::json(200, health_json());
}

std::string stats_snapshot(const AppState& state) {
  // The counter first, released before the statistics are locked: no code
  // holds both locks, so the two are not one atomic snapshot.
  std::uint64_t processed = 0;
  {
    std::shared_lock lock(state.requests_processed->mutex);
    processed = state.requests_processed->value;
  }
  std::shared_lock lock(state.stats->mutex);
  return stats_json(processed, state.config, state.stats->value);
}

boost::asio::awaitable<net::Reply> metrics_handler(std::shared_ptr<const AppState> state, const net::Request&) {
  // The text format's media type, version 0.0.4.
  constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
  std::uint64_t processed = 0;
  {
    std::shared_lock lock(state->requests_processed->mutex);
    processed = state->requests_processed->value;
  }
  Stats stats;
  {
    std::shared_lock lock(state->stats->mutex);
    stats = state->stats->value;
  }
  std::string body = metrics_text(processed, stats, *state->metrics, read_process_figures());
  co_return net::Reply{200, {{"content-type", std::string(kContentType)}}, std::move(body)};
}

boost::asio::awaitable<net::Reply> stats_handler(std::shared_ptr<const AppState> state, const net::Request&) {
  co_return net::Reply::json(200, stats_snapshot(*state));
}

}  // namespace brenvik
