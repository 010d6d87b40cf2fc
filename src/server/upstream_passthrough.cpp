/*
 * Posts the request to the upstream, reads the whole reply within the configured limit, counts its
 * tokens, then relays it; only a failed send or read becomes an Error, not an HTTP error status.
 */
#include "server/upstream_passthrough.hpp"

#include "log/clip.hpp"
#include "log/log.hpp"
#include "pipeline/local_route.hpp"
#include "server/outbound_call.hpp"
#include "server/usage_scan.hpp"

namespace brenvik {

boost::asio::awaitable<Result<net::Reply, Error>> upstream_passthrough(
    const AppState& state, const ChatCompletionRequest& request, std::span<const net::Header> client) {
  // Serves the log and the statistics only; the request itself goes out from `request`.
  const std::string model = modified_model_name(request.model);

  auto sent = co_await state.client->send(chat_post(upstream_chat_url(state.config), request, client, true));
  // Recorded before the check, so failed sends count too.
  state.stats->record_peer(Side::upstream, sent.has_value());
  if (!sent) co_return fail(Error::upstream("Failed to call upstream: " + sent.error().message));
  const unsigned status = sent->status();
  auto body = co_await sent->read_all(reply_limit(state.config));
  if (!body) {
    log::error(log::target::server, "Bypass read failed (model={}): {}", log::clip(model), error_chain(body.error()));
    co_return fail(Error::upstream("Failed to read upstream response: " + body.error().message));
  }

  // A bypassed reply is counted whether or not its body is JSON.
  const TokenUsage usage =
      is_content_coded(sent->headers()) ? TokenUsage{} : reply_usage(*body).value_or(TokenUsage{});
  // Reached only once the body is read whole; a content-coded one counts with zero tokens.
  state.stats->record_bypass(model, usage);
  co_return relay_reply(status, sent->headers(), std::move(*body));
}

}  // namespace brenvik
