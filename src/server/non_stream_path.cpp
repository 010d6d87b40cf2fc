#include "server/non_stream_path.hpp"

#include <chrono>

#include <fmt/format.h>

#include "log/clip.hpp"
#include "log/compiled.hpp"
#include "log/log.hpp"
#include "pipeline/local_route.hpp"
#include "pipeline/pipeline.hpp"
#include "server/local_passthrough.hpp"
#include "server/outbound_call.hpp"
#include "server/usage_scan.hpp"

namespace brenvik {
namespace {

constexpr std::string_view kLocalBudgetExceeded =
    "the conversation does not fit the local model's context ({} tokens)";
constexpr std::string_view kCacheNotImplemented =
    R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})";

// The upstream's x-request-id, passed on as x-brenvik-request-id on the
// processed-messages call only.
enum class RequestId { Relay, Drop };

boost::asio::awaitable<Result<net::Reply, Error>> call_upstream(const AppState& state,
                                                                const ChatCompletionRequest& outgoing,
                                                                std::optional<std::string_view> authorization,
                                                                RequestId request_id) {
  const std::string model = modified_model_name(outgoing.model);
  const std::uint64_t body_bytes = text_bytes(outgoing.messages);
  const auto start = std::chrono::steady_clock::now();

  auto sent = co_await state.client->send(chat_post(upstream_chat_url(state.config), outgoing, authorization));
  if (!sent) {
    const ErrorSource& e = sent.error();
    log::error(log::target::server,
               "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}", log::clip(model),
               seconds_since(start), body_bytes, e.is_connect, e.is_timeout, error_chain(e));
    co_return fail(Error::upstream("Failed to call upstream: " + e.message));
  }
  const unsigned status = sent->status();
  std::optional<std::string> upstream_request_id;
  if (request_id == RequestId::Relay) {
    if (auto id = sent->header("x-request-id")) upstream_request_id.emplace(*id);
  }
  auto body = co_await sent->read_all(reply_limit(state.config));
  if (!body) {
    const ErrorSource& e = body.error();
    log::error(log::target::server, "Non-stream read failed (model={} elapsed={:.1f}s body_bytes=~{} timeout={}): {}",
               log::clip(model), seconds_since(start), body_bytes, e.is_timeout, error_chain(e));
    co_return fail(Error::upstream("Failed to read upstream response: " + e.message));
  }

  if (const auto usage = is_content_coded(sent->headers()) ? std::nullopt : reply_usage(*body)) {
    state.stats->record_remote(model, *usage);
  }
  net::Reply reply = relay_reply(status, sent->headers(), std::move(*body));
  if (upstream_request_id) reply.headers.emplace_back("x-brenvik-request-id", std::move(*upstream_request_id));
  co_return reply;
}

// The pipeline chose the local side: the client's request, cut to the local
// budget exactly as on the fast local route, answered by the local server
// through the local passthrough. It never goes upstream: the intent may be
// one configured as private.
boost::asio::awaitable<Result<net::Reply, Error>> answer_locally(const AppState& state,
                                                                 const ChatCompletionRequest& request,
                                                                 const PipelineResult& result) {
  // The pre-selected commands are a hint for the operator's log only: nothing
  // runs them, and the local server gets the client's own messages.
  if (!result.local_commands.empty()) {
    log::info(log::target::server, "Pre-executing {} local commands", result.local_commands.size());
  }
  const LlmConfig& llm = state.config.llm;
  std::optional<ChatCompletionRequest> local = request_for_local(request, llm);
  if (!local) {
    log::info(log::target::server, "Local-only route: intent={} — all {} messages exceed local budget",
              result.classification.intent, request.messages.size());
    co_return fail(Error::invalid_request(fmt::format(kLocalBudgetExceeded, local_token_budget(llm.max_context))));
  }
  log::info(log::target::server, FMT_COMPILE("Local-only route: intent={} → local LLM, messages {}/{}"),
            result.classification.intent, local->messages.size(), request.messages.size());
  auto reply = co_await local_llm_passthrough(state, *local);
  co_return reply;
}

}  // namespace

boost::asio::awaitable<Result<net::Reply, Error>> non_stream_chat_completions(
    const AppState& state, ChatCompletionRequest&& request, std::optional<std::string_view> authorization) {
  ProcessRequest input;
  input.messages = request.messages;
  input.tools = request.tools;
  auto processed = co_await state.pipeline->process(std::move(input));

  if (!processed) {
    log::error(log::target::server, "Pipeline error: {}", processed.error().display());
    // The client's own request, unchanged; the reply carries no request id.
    auto fallback = co_await call_upstream(state, request, authorization, RequestId::Drop);
    co_return fallback;
  }

  PipelineResult& result = *processed;
  log::info(log::target::server, FMT_COMPILE("Intent: {}, Route: {}, Local: {}"), result.classification.intent,
            result.route, result.local_only);
  switch (result.route) {
    case Route::local_only: {
      auto local = co_await answer_locally(state, request, result);
      co_return local;
    }
    case Route::cached:
      co_return net::Reply::json(200, std::string(kCacheNotImplemented));
    case Route::local_then_remote:
    case Route::remote_only:
      break;
  }
  // The client's request is not needed any more: its messages give way to
  // the processed ones, the rest goes on as it came.
  ChatCompletionRequest outgoing = std::move(request);
  outgoing.messages = std::move(result.messages);
  auto remote = co_await call_upstream(state, outgoing, authorization, RequestId::Relay);
  co_return remote;
}

}  // namespace brenvik
