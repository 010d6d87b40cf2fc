#include "server/non_stream_path.hpp"

#include <chrono>
#include <mutex>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "log/log.hpp"
#include "pipeline/pipeline.hpp"
#include "server/local_budget.hpp"
#include "server/outbound_call.hpp"

namespace brenvik {
namespace {

constexpr std::string_view kLocalReplyText = "Task handled locally by BRENVIK.";
// The fixed reply is not generated, so its completion count is fixed too.
constexpr std::uint64_t kLocalCompletionTokens = 8;
constexpr std::string_view kCacheNotImplemented =
    R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})";

// The upstream's x-request-id, passed on as x-brenvik-request-id on the
// processed-messages call only.
enum class RequestId { Relay, Drop };

std::uint64_t body_estimate(const std::vector<ChatMessage>& messages) {
  std::uint64_t bytes = 0;
  for (const ChatMessage& m : messages) bytes += m.content.text_content().size();
  return bytes;
}

boost::asio::awaitable<Result<net::Reply, Error>> call_upstream(const AppState& state,
                                                                const ChatCompletionRequest& outgoing,
                                                                const std::optional<std::string>& authorization,
                                                                RequestId request_id) {
  const std::string model = modified_model_name(outgoing.model);
  const std::uint64_t body_bytes = body_estimate(outgoing.messages);
  const auto start = std::chrono::steady_clock::now();

  auto sent = co_await state.client->send(chat_post(upstream_chat_url(state.config), outgoing, authorization));
  if (!sent) {
    const ErrorSource& e = sent.error();
    log::error(log::target::server,
               "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}", model,
               seconds_since(start), body_bytes, e.is_connect, e.is_timeout, error_chain(e));
    co_return fail(Error::upstream("Failed to call upstream: " + e.message));
  }
  const unsigned status = sent->status();
  std::optional<std::string> upstream_request_id;
  if (request_id == RequestId::Relay) {
    if (auto id = sent->header("x-request-id")) upstream_request_id.emplace(*id);
  }
  auto body = co_await sent->read_all();
  if (!body) co_return fail(Error::upstream("Failed to read upstream response: " + body.error().message));

  if (const auto usage = reply_usage(*body)) {
    std::unique_lock lock(state.stats->mutex);
    state.stats->value.record_remote(model, usage->prompt, usage->completion);
  }
  net::Reply reply = relay_reply(status, sent->headers(), std::move(*body));
  if (upstream_request_id) reply.headers.emplace_back("x-brenvik-request-id", std::move(*upstream_request_id));
  co_return reply;
}

net::Reply local_only_reply(const AppState& state, const ChatCompletionRequest& request,
                            const PipelineResult& result) {
  if (!result.local_commands.empty()) {
    log::info(log::target::server, "Pre-executing {} local commands", result.local_commands.size());
  }
  const std::uint64_t estimate = local_prompt_estimate(request.messages);
  {
    std::unique_lock lock(state.stats->mutex);
    add_count(state.stats->value.local_requests, 1);
    add_count(state.stats->value.local_input_tokens_estimated, estimate);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto created = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return net::Reply::json(200, local_reply_json(state.config.llm.model, estimate,
                                                created < 0 ? 0 : static_cast<std::uint64_t>(created)));
}

}  // namespace

std::uint64_t local_prompt_estimate(const std::vector<ChatMessage>& messages) {
  std::uint64_t estimate = 0;
  for (const ChatMessage& m : messages) estimate += m.content.text_content().size() / 4;
  return estimate;
}

std::string local_reply_json(std::string_view model, std::uint64_t prompt_estimate, std::uint64_t created) {
  boost::json::object message;
  message["content"] = kLocalReplyText;
  message["role"] = "assistant";
  boost::json::object choice;
  choice["finish_reason"] = "stop";
  choice["index"] = 0;
  choice["message"] = std::move(message);
  boost::json::object usage;
  usage["completion_tokens"] = kLocalCompletionTokens;
  usage["prompt_tokens"] = prompt_estimate;
  usage["total_tokens"] = saturating_add(prompt_estimate, kLocalCompletionTokens);
  boost::json::object root;
  root["choices"] = boost::json::array{std::move(choice)};
  root["created"] = created;
  root["id"] = "brenvik-local";
  root["model"] = model;
  root["object"] = "chat.completion";
  root["usage"] = std::move(usage);
  return boost::json::serialize(root);
}

boost::asio::awaitable<Result<net::Reply, Error>> non_stream_chat_completions(
    const AppState& state, const ChatCompletionRequest& request, const std::optional<std::string>& authorization) {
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
  log::info(log::target::server, "Intent: {}, Route: {}, Local: {}", result.classification.intent, result.route,
            result.local_only);
  switch (result.route) {
    case Route::local_only:
      co_return local_only_reply(state, request, result);
    case Route::cached:
      co_return net::Reply::json(200, std::string(kCacheNotImplemented));
    case Route::local_then_remote:
    case Route::remote_only:
      break;
  }
  ChatCompletionRequest outgoing = request;
  outgoing.messages = std::move(result.messages);
  auto remote = co_await call_upstream(state, outgoing, authorization, RequestId::Relay);
  co_return remote;
}

}  // namespace brenvik
