/*
 * Learns the local model's context size from its server and publishes it for the routing code.
 * `ask_local_context` derives the /props address from the configured endpoint and spawns a
 * detached task that sends the request, parses the reply and stores a positive figure in the
 * shared atomic. On every failure the number already there stays in use and a warning names the
 * cause.
 */
#include "server/local_context.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "log/log.hpp"

namespace brenvik {

std::optional<std::uint64_t> context_in_props(std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value props = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
  if (ec || !props.is_object()) return std::nullopt;
  // Boost.JSON reads an integer as int64 when it fits and as uint64 only above that, so both kinds
  // are tried. A number written as 4096.0 is a double and is refused, as are zero and negatives.
  const auto positive = [](const boost::json::value* v) -> std::optional<std::uint64_t> {
    if (v == nullptr) return std::nullopt;
    if (v->is_uint64() && v->as_uint64() > 0) return v->as_uint64();
    if (v->is_int64() && v->as_int64() > 0) return static_cast<std::uint64_t>(v->as_int64());
    return std::nullopt;
  };
  const boost::json::object& top = props.as_object();
  if (const auto* settings = top.if_contains("default_generation_settings"); settings && settings->is_object()) {
    // A nested `n_ctx` that is zero or not an integer does not end the search: the top-level one
    // is still tried.
    if (auto n = positive(settings->as_object().if_contains("n_ctx"))) return n;
  }
  return positive(top.if_contains("n_ctx"));
}

std::string props_url(std::string_view endpoint) {
  const std::size_t scheme = endpoint.find("://");
  const std::size_t path = endpoint.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return std::string(endpoint.substr(0, path)) + "/props";
}

void ask_local_context(const AppState& state) {
  if (!state.config.llm.max_context_auto) return;
  // What the task needs, held by the task itself.
  auto client = state.client;
  auto context = state.local_context;
  std::string url = props_url(state.config.llm.endpoint);
  // The lambda is passed uncalled, so that `co_spawn` keeps it, and the captures the coroutine
  // refers to, alive until the task ends.
  boost::asio::co_spawn(
      state.executor,
      [client, context, url = std::move(url)]() -> boost::asio::awaitable<void> {
        constexpr std::size_t kPropsLimit = 1 << 20;
        std::string why;
        net::ClientRequest ask;
        ask.url = url;
        auto sent = co_await client->send(std::move(ask));
        if (!sent) {
          why = sent.error().message;
        } else if (sent->status() != 200) {
          why = "status " + sent->status_text();
        } else if (auto body = co_await sent->read_all(kPropsLimit); !body) {
          why = body.error().message;
        } else if (auto n = context_in_props(*body)) {
          // Relaxed order is enough: the number stands alone and no other data is published
          // through it.
          context->store(*n, std::memory_order_relaxed);
          log::info(log::target::server, "Local model context: {} tokens, as the server reports it", *n);
          co_return;
        } else {
          why = "no n_ctx in its /props";
        }
        log::warn(log::target::server, "Local model context not reported ({}): using {} tokens", why,
                  context->load(std::memory_order_relaxed));
      },
      boost::asio::detached);
}

}  // namespace brenvik
