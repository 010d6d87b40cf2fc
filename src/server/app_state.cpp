#include "server/app_state.hpp"

#include "net/runtime.hpp"
#include "server/metrics.hpp"

#include <algorithm>
#include <chrono>

#include "llm/llm_client.hpp"
#include "pipeline/pipeline.hpp"

namespace brenvik {
namespace {

// A deadline is "now" on the steady clock (64-bit nanoseconds, about 292
// years of range) plus the limit. A configured limit beyond a century is
// held there, so an absurd value means "no practical limit" instead of
// wrapping round to a deadline in the past.
constexpr std::uint64_t kMaxTimeoutSecs = 100ULL * 365 * 24 * 3600;

}  // namespace

net::HttpClientSettings outbound_client_settings(const Config& config) {
  net::HttpClientSettings settings;
  const std::uint64_t secs = std::min(config.server.upstream_timeout_secs, kMaxTimeoutSecs);
  settings.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs)));
  settings.connect_timeout = std::chrono::seconds(10);
  settings.pool_idle_timeout = std::chrono::seconds(30);
  settings.tcp_keepalive = std::chrono::seconds(15);
  return settings;
}

Result<AppState, Error> AppState::create(Config config, boost::asio::any_io_executor executor) {
  auto model = LlmClient::create(config.llm);
  if (!model) return fail(std::move(model).error());
  auto client = net::HttpClient::create(outbound_client_settings(config));
  if (!client) return fail(Error::config(ConfigError::validation(client.error().message)));

  AppState state;
  state.pipeline = Pipeline::with_model(config, std::move(model).value());
  state.config = std::move(config);
  state.client = std::move(*client);
  state.requests_processed = std::make_shared<Locked<std::uint64_t>>();
  state.stats = std::make_shared<SharedStats>();
  state.local_context = std::make_shared<std::atomic<std::uint64_t>>(state.config.llm.max_context);
  state.metrics = std::make_shared<Metrics>(net::Runtime::default_threads());
  state.executor = std::move(executor);
  return state;
}

}  // namespace brenvik
