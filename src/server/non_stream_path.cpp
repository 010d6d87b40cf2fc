/*
 * Answers a chat request whose reply goes back whole, from the local server or from the upstream.
 * The full route copies the conversation into the pipeline, picks a side from the resulting
 * classification, and then either lends the request to the local side or moves it into an outgoing
 * one. A local attempt that yields no answer takes the request back and goes on to the upstream
 * through the same remote call. The request travels by rvalue reference, so what is needed after a
 * handover has to be saved first or given back.
 */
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


// The intent a local route names in its log lines: the model's on the full
// path, the keyword one at the entry.
Intent logged_intent(const ChatDecision& decision, const IntentClassification* classification) {
  // A classification by the model wins over the keyword one; with neither, the log shows UNKNOWN.
  if (classification != nullptr) return classification->intent;
  return decision.keyword ? decision.keyword->intent : Intent::UNKNOWN;
}

// The client's messages as the full path prepares them for the upstream.
// A compression that fails leaves them as they are.
std::vector<ChatMessage> compressed(const AppState& state, std::vector<ChatMessage>&& messages) {
  // The messages are passed without being moved, because the failure branch below still returns
  // them.
  auto done = state.pipeline->compress_context(messages);
  if (done) return std::move(done).value();
  log::error(log::target::server, "Pipeline error: {}", done.error().display());
  return std::move(messages);
}

// Both pointers may be null: `classification` affects the log lines alone, and `processed` offers
// messages the pipeline has already compressed. Those are moved out on a fallback, so the caller
// must keep the vector alive until completion and not read it afterwards.
boost::asio::awaitable<Result<net::Reply, Error>> answer_locally_as(const AppState& state,
                                                                    ChatCompletionRequest&& request,
                                                                    ChatDecision decision,
                                                                    std::span<const net::Header> client,
                                                                    const IntentClassification* classification,
                                                                    std::vector<ChatMessage>* processed) {
  const LlmConfig& llm = state.config.llm;
  const Intent intent = logged_intent(decision, classification);
  const std::string_view route = decision.route == ChatRoute::local_first ? "Local-first" : "Local-only";
  // Leaves before anything is lent, so the refusal costs no cut and no call to the local server.
  if (decision.no_fit) {
    log::info(log::target::server, "{} route: intent={} — all {} messages exceed local budget", route, intent,
              request.messages.size());
    co_return fail(local_budget_exceeded(state.local_context->load(std::memory_order_relaxed)));
  }
  // Counted before the loan, since lending moves the request away. With 3 of 10 messages kept, the
  // log line reads "messages 3/10".
  const std::size_t sent_messages = request.messages.size();
  // The client's request lends the local one what it holds, and gets it
  // back should the upstream answer after all.
  LocalLoan loan;
  ChatCompletionRequest local = lend_to_local(std::move(request), decision.cut, llm, loan);
  // The fast route's own line was written at the entry.
  if (decision.route != ChatRoute::fast_local) {
    log::info(log::target::server, FMT_COMPILE("{} route: intent={} → local LLM, messages {}/{}"), route, intent,
              local.messages.size(), sent_messages);
  }
  // A filled answer is final for this request; an empty one means that the upstream is to answer.
  // What counts as a local failure is settled by the two decision fields passed in here.
  auto answer =
      co_await local_llm_passthrough(state, local, client, {decision.on_local_failure, decision.saves_upstream});
  if (answer) co_return std::move(*answer);

  // The local side failed: the upstream answers the client's own request, in
  // the form the route sends there.
  request = give_back_from_local(std::move(local), std::move(loan));
  // The request must be whole again by now, since both forms start from it. Messages the pipeline
  // has prepared are reused; if there are none, the client's own are compressed at this point, so
  // that work is done just for a fallback that needs it.
  if (decision.fallback_form == RequestForm::compressed) {
    request.messages = processed != nullptr && !processed->empty() ? std::move(*processed)
                                                                    : compressed(state, std::move(request.messages));
  }
  auto remote = co_await remote_chat_completion(state, request, client, RequestId::Relay);
  co_return remote;
}

}  // namespace

// The number shown to the client is the token budget derived from `max_context`, not the context
// size itself.
Error local_budget_exceeded(std::uint64_t max_context) {
  return Error::invalid_request(fmt::format("the conversation does not fit the local model's context ({} tokens)",
                                            local_token_budget(max_context)));
}

boost::asio::awaitable<Result<net::Reply, Error>> remote_chat_completion(const AppState& state,
                                                                         const ChatCompletionRequest& outgoing,
                                                                         std::span<const net::Header> client,
                                                                         RequestId request_id) {
  // This name serves the log lines and the usage record below. The byte count covers the text of
  // the messages and not the JSON around it, hence the "~" in the logs.
  const std::string model = modified_model_name(outgoing.model);
  const std::uint64_t body_bytes = text_bytes(outgoing.messages);
  const auto start = std::chrono::steady_clock::now();

  auto sent = co_await state.client->send(chat_post(upstream_chat_url(state.config), outgoing, client, true));
  // Recorded from the outcome of sending alone: neither the HTTP status nor a body that later
  // fails to read changes it.
  state.stats->record_peer(Side::upstream, sent.has_value());
  if (!sent) {
    const ErrorSource& e = sent.error();
    log::error(log::target::server,
               "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}", log::clip(model),
               seconds_since(start), body_bytes, e.is_connect, e.is_timeout, error_chain(e));
    co_return fail(Error::upstream("Failed to call upstream: " + e.message));
  }
  const unsigned status = sent->status();
  std::optional<std::string> upstream_request_id;
  // Drop leaves out just the x-brenvik-request-id copy. The upstream's x-request-id is among the
  // headers relay_reply() passes on in both cases.
  if (request_id == RequestId::Relay) {
    if (auto id = sent->header("x-request-id")) upstream_request_id.emplace(*id);
  }
  // A failure here discards the status already received, and the client gets an Upstream error
  // instead.
  auto body = co_await sent->read_all(reply_limit(state.config));
  if (!body) {
    const ErrorSource& e = body.error();
    log::error(log::target::server, "Non-stream read failed (model={} elapsed={:.1f}s body_bytes=~{} timeout={}): {}",
               log::clip(model), seconds_since(start), body_bytes, e.is_timeout, error_chain(e));
    co_return fail(Error::upstream("Failed to read upstream response: " + e.message));
  }

  // A compressed body cannot be scanned for token counts, so such a reply is relayed without being
  // recorded. The scan has to come before the body is moved into the reply.
  if (const auto usage = is_content_coded(sent->headers()) ? std::nullopt : reply_usage(*body)) {
    state.stats->record_remote(model, *usage);
  }
  // The status goes through as it came: a 429 from the upstream becomes a reply with 429, not an
  // Error.
  net::Reply reply = relay_reply(status, sent->headers(), std::move(*body));
  if (upstream_request_id) reply.headers.emplace_back("x-brenvik-request-id", std::move(*upstream_request_id));
  co_return reply;
}

// Not a coroutine itself: it hands back the inner awaitable. The decision is moved into that
// coroutine's own parameter, while `request` stays a reference to the caller's object, which must
// outlive the awaitable. With no pipeline run, both pointers are null.
boost::asio::awaitable<Result<net::Reply, Error>> answer_locally(const AppState& state,
                                                                 ChatCompletionRequest&& request,
                                                                 ChatDecision decision,
                                                                 std::span<const net::Header> client) {
  return answer_locally_as(state, std::move(request), std::move(decision), client, nullptr, nullptr);
}

boost::asio::awaitable<Result<net::Reply, Error>> non_stream_chat_completions(
    const AppState& state, ChatCompletionRequest&& request, std::span<const net::Header> client,
    EntryNotes notes) {
  // Messages and tools are copied, not moved, because the request is still needed whole for the
  // pipeline-failure fallback and for the route decision.
  ProcessRequest input;
  input.messages = request.messages;
  input.tools = request.tools;
  auto processed = co_await state.pipeline->process(std::move(input));

  if (!processed) {
    log::error(log::target::server, "Pipeline error: {}", processed.error().display());
    // This branch returns before the record_route() further down, so the request is recorded here.
    state.stats->record_route(ChatRoute::remote, false);
    // The client's own request, unchanged; the reply carries no request id.
    auto fallback = co_await remote_chat_completion(state, request, client, RequestId::Drop);
    co_return fallback;
  }

  // A reference into `processed`, which has to live until the last co_await, as pointers into it
  // are handed on.
  PipelineResult& result = *processed;
  // A call that was made is recorded even when it reported no usage; the counts are then passed as
  // absent rather than as zero.
  if (const ClassificationCall& call = result.classification_call; call.asked) {
    std::optional<TokenUsage> usage;
    if (call.usage) usage = TokenUsage{call.usage->prompt_tokens, call.usage->completion_tokens};
    state.stats->record_classification(usage);
  }
  log::info(log::target::server, FMT_COMPILE("Intent: {}, Route: {}, Local: {}"), result.classification.intent,
            result.route, result.local_only);
  ChatDecision decision = decide_chat_route(state.config, request, false, &result.classification,
                                            state.local_context->load(std::memory_order_relaxed));
  state.stats->record_route(decision.route, false);
  // The entry may have logged the same refusal already; the flag prevents a second line for one
  // request.
  if (decision.tools_held_back && !notes.tools_noted) {
    note_tools_held_back(*decision.tools_held_back, result.classification.intent);
  }
  // The pre-selected commands are a hint for the operator's log only:
  // nothing runs them, and the local server gets the client's own messages.
  if (!result.local_commands.empty()) {
    log::info(log::target::server, "Pre-executing {} local commands", result.local_commands.size());
  }
  // The pipeline compressed the messages only for the routes that send
  // them upstream by classification.
  const bool pipeline_compressed = result.route == Route::local_then_remote || result.route == Route::remote_only;
  // Null tells the code below that the messages still have to be compressed. That happens when the
  // pipeline's route was neither of these two but the decision sends the request upstream.
  std::vector<ChatMessage>* processed_messages = pipeline_compressed ? &result.messages : nullptr;

  if (decision.side == Side::local) {
    auto local = co_await answer_locally_as(state, std::move(request), std::move(decision), client,
                                            &result.classification, processed_messages);
    co_return local;
  }
  // Counted here unless the entry did so, which keeps one conversation from adding two no_fit
  // fallbacks. The message count is read before the request is moved away.
  if (decision.no_fit && !notes.no_fit_counted) {
    note_fallback(*state.stats, FallbackReason::no_fit,
                  fmt::format("all {} messages exceed local budget", request.messages.size()));
  }
  // The client's request is not needed any more: its messages give way to
  // the processed ones, the rest goes on as it came.
  ChatCompletionRequest outgoing = std::move(request);
  outgoing.messages =
      processed_messages != nullptr ? std::move(result.messages) : compressed(state, std::move(outgoing.messages));
  // `outgoing` lives in this coroutine's frame, which satisfies the callee's demand that it
  // outlast the call.
  auto remote = co_await remote_chat_completion(state, outgoing, client, RequestId::Relay);
  co_return remote;
}

}  // namespace brenvik
