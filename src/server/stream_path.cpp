#include "server/stream_path.hpp"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "log/clip.hpp"
#include "log/compiled.hpp"
#include "log/log.hpp"
#include "pipeline/local_route.hpp"
#include "server/local_context.hpp"
#include "server/non_stream_path.hpp"
#include "server/outbound_call.hpp"
#include "server/probe.hpp"
#include "server/stream_tap.hpp"

namespace brenvik {
namespace {

std::vector<std::pair<std::string, std::string>> event_stream_headers() {
  return {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
}

}  // namespace

namespace {

// Usage asked for on the client's behalf when it did not ask for it, so
// that every stream is counted; true when it was (the client then does not
// get the usage event).
bool ask_for_usage(ChatCompletionRequest& request) {
  if (!request.stream_options) {
    request.stream_options = StreamOptions{.include_usage = true};
    return true;
  }
  if (request.stream_options->include_usage) return false;
  request.stream_options->include_usage = true;
  return true;
}

}  // namespace

StreamPlan plan_stream(const Config& config, const ChatDecision& decision, ChatCompletionRequest request) {
  StreamPlan plan;
  plan.model = modified_model_name(request.model);
  const IntentClassification* keyword = decision.keyword ? &*decision.keyword : nullptr;
  if (decision.tools_held_back) note_tools_held_back(*decision.tools_held_back, keyword->intent);
  switch (decision.route) {
    case ChatRoute::fast_local:
      log::info(log::target::server, FMT_COMPILE("Fast routing: intent={} conf={:.2f} → local LLM, messages {}/{}"),
                keyword->intent, keyword->confidence, decision.cut.kept, request.messages.size());
      break;
    case ChatRoute::local_only:
      if (decision.no_fit) {
        log::info(log::target::server, "Local-only route: intent={} — all {} messages exceed local budget",
                  keyword->intent, request.messages.size());
        plan.refused = true;
        return plan;
      }
      log::info(log::target::server, FMT_COMPILE("Local-only route: intent={} → local LLM, messages {}/{}"),
                keyword->intent, decision.cut.kept, request.messages.size());
      break;
    default:
      if (decision.no_fit) {
        log::info(log::target::server,
                  "Fast routing: intent={} conf={:.2f} — all {} messages exceed local budget, falling back to remote",
                  keyword->intent, keyword->confidence, request.messages.size());
      }
      break;
  }

  if (decision.side == Side::local && decision.form == RequestForm::local_budget) {
    plan.loan = std::make_unique<LocalLoan>();
    plan.outgoing = lend_to_local(std::move(request), decision.cut, config.llm, *plan.loan);
    // What the loan keeps is needed only while the upstream may still answer.
    if (decision.on_local_failure == OnLocalFailure::error) plan.loan.reset();
  } else {
    plan.outgoing = std::move(request);
  }
  plan.saves_upstream = decision.saves_upstream;
  plan.local = decision.side == Side::local;
  plan.url = plan.local ? config.llm.endpoint : upstream_chat_url(config);
  plan.usage_added = ask_for_usage(plan.outgoing);
  plan.body_estimate = text_bytes(plan.outgoing.messages);
  return plan;
}

namespace {

// What a stream's coroutine keeps of its plan while it waits for the head.
struct StreamCall {
  net::ClientRequest post;
  std::string model;
  bool local = false;
  bool usage_added = false;
  bool saves_upstream = false;
  bool refused = false;
  std::uint64_t body_estimate = 0;
  // The request lent to the local side and its loan: the client's own
  // request again, for the upstream should the local side fail.
  struct Lent {
    ChatCompletionRequest local;
    LocalLoan loan;
  };
  std::unique_ptr<Lent> fallback;
};

// The plan made and counted, and the request it sends written. Outside the
// coroutine: the plan and its copy of the request would take room in its
// frame until the head arrives, when all the requests arriving at once may
// be waiting.
StreamCall prepare_call(const AppState& state, ChatCompletionRequest request,
                        std::span<const net::Header> client) {
  // Bypass or not, a stream makes its own decision.
  const ChatDecision decision =
      decide_chat_route(state.config, request, false, nullptr, state.local_context->load(std::memory_order_relaxed));
  state.stats->record_route(decision.route, true);
  if (decision.no_fit && decision.side == Side::upstream) state.stats->record_fallback(FallbackReason::no_fit);
  StreamPlan plan = plan_stream(state.config, decision, std::move(request));
  StreamCall call;
  if (plan.refused) {
    call.refused = true;
    return call;
  }
  // Counted before anything is sent, so a stream that never connects still counts.
  if (plan.local) {
    state.stats->record_llm_stream(state.config.llm.model);
  } else {
    state.stats->record_stream(plan.model);
  }
  if (plan.local) {
    call.post = local_post(state.config, plan.outgoing, client,
                           plan.loan ? OnLocalFailure::upstream : OnLocalFailure::error);
  } else {
    call.post = chat_post(std::move(plan.url), plan.outgoing, client, true);
  }
  call.model = std::move(plan.model);
  call.local = plan.local;
  call.usage_added = plan.usage_added;
  call.saves_upstream = plan.saves_upstream;
  call.body_estimate = plan.body_estimate;
  if (plan.loan) {
    call.fallback = std::make_unique<StreamCall::Lent>();
    call.fallback->local = std::move(plan.outgoing);
    call.fallback->loan = std::move(*plan.loan);
  }
  return call;
}

// The body of a local server's refusal of a stream, read whole (it is short)
// to tell a conversation too long for its context from other refusals; an
// empty text when it cannot be read.
boost::asio::awaitable<std::string> read_refusal(net::ClientResponse& reply) {
  constexpr std::size_t kRefusalLimit = 64 * 1024;
  auto body = co_await reply.read_all(kRefusalLimit);
  co_return body ? std::move(*body) : std::string();
}

// The upstream's call in place of a local one that failed before its first
// byte: the client's own request, with its credentials.
void fall_back_to_upstream(const AppState& state, StreamCall& call, std::span<const net::Header> client) {
  // Its usage asked for as it was of the local side.
  const ChatCompletionRequest request =
      give_back_from_local(std::move(call.fallback->local), std::move(call.fallback->loan));
  call.fallback.reset();
  call.post = chat_post(upstream_chat_url(state.config), request, client, true);
  call.body_estimate = text_bytes(request.messages);
  call.local = false;
  call.saves_upstream = false;
  state.stats->record_stream(call.model);
}

}  // namespace

boost::asio::awaitable<Result<net::Reply, Error>> stream_chat_completions(
    const AppState& state, ChatCompletionRequest&& request, std::span<const net::Header> client) {
  StreamCall call = prepare_call(state, std::move(request), client);
  if (call.refused) {
    co_return fail(local_budget_exceeded(state.local_context->load(std::memory_order_relaxed)));
  }
  auto start = std::chrono::steady_clock::now();
  auto sent = co_await state.client->send(std::move(call.post));
  if (state.stats->record_peer(call.local ? Side::local : Side::upstream, sent.has_value()) && call.local) {
    ask_local_context(state);
  }
  std::optional<std::string> refusal;  // a local 400's body, read to tell why
  if (call.fallback && sent && (sent->status() == 400 || sent->status() == 413)) {
    refusal = co_await read_refusal(*sent);
  }
  const bool overflowed = refusal && says_context_exceeded(sent->status(), *refusal);
  if (call.fallback && (!sent || sent->status() >= 500 || overflowed)) {
    // Nothing has reached the client yet: the upstream answers instead.
    if (!sent) {
      note_fallback(*state.stats, failure_reason(sent.error()), error_chain(sent.error()));
    } else if (overflowed) {
      note_fallback(*state.stats, FallbackReason::no_fit, sent->status_text() + ": the context was exceeded");
    } else {
      note_fallback(*state.stats, FallbackReason::status, sent->status_text());
    }
    refusal.reset();
    fall_back_to_upstream(state, call, client);
    start = std::chrono::steady_clock::now();
    sent = co_await state.client->send(std::move(call.post));
    state.stats->record_peer(Side::upstream, sent.has_value());
  }
  if (!sent) {
    const ErrorSource& e = sent.error();
    if (call.local) {
      log::error(log::target::server, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                 log::clip(call.model), seconds_since(start), e.is_connect, e.is_timeout, error_chain(e));
    } else {
      log::error(log::target::server,
                 "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
                 "decode={}): {} | debug: {}",
                 log::clip(call.model), seconds_since(start), call.body_estimate, e.is_connect, e.is_timeout,
                 e.http_stage == ErrorSource::HttpStage::Body, e.http_stage == ErrorSource::HttpStage::Decode,
                 error_chain(e), e.debug);
      probe_upstream(state.executor, probe_target(state.config.server.upstream_url));
    }
    co_return fail(Error::upstream((call.local ? "Failed to call local LLM: " : "Failed to call upstream: ") + e.message));
  }

  const unsigned status = sent->status();
  if (status < 200 || status > 299) {
    log::error(log::target::server, "Stream upstream returned non-2xx: {} (model={} local={})", sent->status_text(),
               log::clip(call.model), call.local);
  }
  if (refusal) {
    // Read already: the local server's refusal goes on whole, as it came.
    co_return relay_reply(status, sent->headers(), std::move(*refusal));
  }
  auto headers = event_stream_headers();
  // An error answer is no event stream: it keeps the type the server gave it.
  if (status < 200 || status > 299) {
    if (auto type = sent->header("content-type")) headers.front().second.assign(*type);
  }
  append_relayed_headers(headers, sent->headers());
  // A local stream counts under the model that answers, as its start did.
  auto tap = std::make_unique<SseTapStream>(std::move(*sent), state.stats, call.model, call.local,
                                            std::chrono::steady_clock::now(), call.usage_added, call.saves_upstream,
                                            call.local ? state.config.llm.model : std::string());
  co_return net::Reply::stream(status, std::move(headers), std::move(tap));
}

}  // namespace brenvik
