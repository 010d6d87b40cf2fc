#include "server/upstream_passthrough.hpp"

#include <mutex>

#include "log/clip.hpp"
#include "log/log.hpp"
#include "pipeline/local_route.hpp"
#include "server/outbound_call.hpp"

namespace brenvik {

boost::asio::awaitable<Result<net::Reply, Error>> upstream_passthrough(
    const AppState& state, const ChatCompletionRequest& request, const std::optional<std::string>& authorization) {
  const std::string model = modified_model_name(request.model);

  auto sent = co_await state.client->send(chat_post(upstream_chat_url(state.config), request, authorization));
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
  {
    std::unique_lock lock(state.stats->mutex);
    Stats& stats = state.stats->value;
    stats.record_bypass(model);
    add_count(stats.remote_input_tokens, usage.prompt);
    add_count(stats.remote_output_tokens, usage.completion);
    ModelStats& entry = stats.model(model);
    add_count(entry.input_tokens, usage.prompt);
    add_count(entry.output_tokens, usage.completion);
  }
  co_return relay_reply(status, sent->headers(), std::move(*body));
}

}  // namespace brenvik
