#include "server/local_passthrough.hpp"

#include <chrono>

#include "log/clip.hpp"
#include "log/compiled.hpp"
#include "log/log.hpp"
#include "pipeline/local_route.hpp"
#include "server/outbound_call.hpp"
#include "server/usage_scan.hpp"

namespace brenvik {

boost::asio::awaitable<Result<net::Reply, Error>> local_llm_passthrough(const AppState& state,
                                                                        const ChatCompletionRequest& request) {
  const std::string model = modified_model_name(request.model);
  const auto start = std::chrono::steady_clock::now();

  // The endpoint is the complete URL; the client's credentials are never
  // handed to this path, so none can reach the local server.
  auto sent = co_await state.client->send(chat_post(state.config.llm.endpoint, request, std::nullopt));
  if (!sent) {
    const ErrorSource& e = sent.error();
    log::error(log::target::server, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", log::clip(model),
               seconds_since(start), e.is_connect, e.is_timeout, error_chain(e));
    co_return fail(Error::upstream("Failed to call local LLM: " + e.message));
  }
  const unsigned status = sent->status();
  auto body = co_await sent->read_all(reply_limit(state.config));
  if (!body) {
    const ErrorSource& e = body.error();
    log::error(log::target::server, "Local LLM read failed (model={} elapsed={:.1f}s timeout={}): {}", log::clip(model),
               seconds_since(start), e.is_timeout, error_chain(e));
    co_return fail(Error::upstream("Failed to read local LLM response: " + e.message));
  }

  if (const auto usage = is_content_coded(sent->headers()) ? std::nullopt : reply_usage(*body)) {
    state.stats->record_llm(model, *usage);
  }
  log::info(log::target::server, FMT_COMPILE("Local LLM complete (model={} elapsed={:.1f}s)"), log::clip(model),
            seconds_since(start));
  co_return relay_reply(status, sent->headers(), std::move(*body));
}

}  // namespace brenvik
