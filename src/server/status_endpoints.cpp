/*
 * Answers the status requests from the state shared by the whole server. The model list alone
 * calls the upstream, and any failure there ends in the configured list with status 200, so
 * clients see no error. The other replies are built in-process: the request counter is copied
 * under its own lock, then the statistics are read under theirs, and the text is made from both.
 */
#include "server/status_endpoints.hpp"

#include <mutex>
#include <shared_mutex>

#include "log/log.hpp"
#include "server/chat_entry.hpp"
#include "server/metrics.hpp"

namespace brenvik {

boost::asio::awaitable<net::Reply> models_handler(std::shared_ptr<const AppState> state,
                                                  net::Request& request) {
  // Without credentials the upstream would only refuse: the local list.
  const auto authorization = request.header("authorization");
  if (!authorization || !is_visible_ascii(*authorization)) co_return net::Reply::json(200, models_json(state->config));

  net::ClientRequest ask;
  ask.url = state->config.server.upstream_url + "/models";
  ask.headers = {{"authorization", std::string(*authorization)}};
  auto sent = co_await state->client->send(std::move(ask));
  // Recorded before the status is looked at: a 500 still counts as answered, only a failed send
  // does not.
  state->stats->record_peer(Side::upstream, sent.has_value());
  std::string why;
  if (!sent) {
    why = sent.error().message;
  } else if (sent->status() < 200 || sent->status() > 299) {
    why = "status " + sent->status_text();
  } else if (auto body = co_await sent->read_all(); !body) {
    why = body.error().message;
  } else if (auto merged = merged_models_json(state->config, *body)) {
    co_return net::Reply::json(200, std::move(*merged));
  } else {
    why = "not a model list";
  }
  // Each failed branch above leaves its reason in `why` and lands here; an upstream 401, for
  // example, becomes a logged warning and a 200.
  log::warn(log::target::server, "Upstream model list unavailable, answering the local list: {}", why);
  co_return net::Reply::json(200, models_json(state->config));
}

boost::asio::awaitable<net::Reply> health_handler(std::shared_ptr<const AppState> state, net::Request&) {
  const PeerCall local = state->stats->peers().local;
  co_return net::Reply::json(200, health_json(&local));
}

std::string stats_snapshot(const AppState& state) {
  // The counter first, released before the statistics are locked: no code
  // holds both locks, so the two are not one atomic snapshot.
  std::uint64_t processed = 0;
  {
    std::shared_lock lock(state.requests_processed->mutex);
    processed = state.requests_processed->value;
  }
  const PeerCalls peers = state.stats->peers();
  // The JSON is written inside the shared lock, which spares a copy of the maps but makes
  // recording verbs wait until it is done.
  return state.stats->read([&](const Stats& stats) { return stats_json(processed, state.config, stats, peers); });
}

boost::asio::awaitable<net::Reply> metrics_handler(std::shared_ptr<const AppState> state, net::Request&) {
  // The text format's media type, version 0.0.4.
  constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
  std::uint64_t processed = 0;
  {
    std::shared_lock lock(state->requests_processed->mutex);
    processed = state->requests_processed->value;
  }
  // A full copy, so the lock is already released while the text is formatted.
  const Stats stats = state->stats->snapshot();
  std::string body = metrics_text(processed, stats, *state->metrics, read_process_figures());
  co_return net::Reply{200, {{"content-type", std::string(kContentType)}}, std::move(body)};
}

boost::asio::awaitable<net::Reply> stats_handler(std::shared_ptr<const AppState> state, net::Request&) {
  co_return net::Reply::json(200, stats_snapshot(*state));
}

}  // namespace brenvik
