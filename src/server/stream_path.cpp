#include "server/stream_path.hpp"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "log/clip.hpp"
#include "log/compiled.hpp"
#include "log/log.hpp"
#include "pipeline/local_route.hpp"
#include "server/outbound_call.hpp"
#include "server/probe.hpp"
#include "server/stream_tap.hpp"

namespace brenvik {
namespace {

std::vector<std::pair<std::string, std::string>> event_stream_headers() {
  return {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
}

}  // namespace

StreamPlan plan_stream(const Config& config, ChatCompletionRequest request) {
  StreamPlan plan;
  plan.model = modified_model_name(request.model);
  RoutePlan route = plan_route(config, request);
  if (route.route == LocalRoute::fast) {
    log::info(log::target::server, FMT_COMPILE("Fast routing: intent={} conf={:.2f} → local LLM, messages {}/{}"),
              route.classification->intent, route.classification->confidence, route.local_messages,
              request.messages.size());
    plan.outgoing = take_for_local(std::move(request), config.llm);
  } else {
    if (route.route == LocalRoute::fast_no_fit) {
      log::info(log::target::server,
                "Fast routing: intent={} conf={:.2f} — all {} messages exceed local budget, falling back to remote",
                route.classification->intent, route.classification->confidence, request.messages.size());
    }
    plan.outgoing = std::move(request);
  }

  plan.local = plan.outgoing.model == config.llm.model;
  plan.url = plan.local ? config.llm.endpoint : upstream_chat_url(config);
  if (!plan.outgoing.stream_options) {
    plan.outgoing.stream_options = StreamOptions{.include_usage = true};
    plan.usage_added = true;
  }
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
  std::uint64_t body_estimate = 0;
};

// The plan made and counted, and the request it sends written. Outside the
// coroutine: the plan and its copy of the request would take room in its
// frame until the head arrives, when all the requests arriving at once may
// be waiting.
StreamCall prepare_call(const AppState& state, ChatCompletionRequest request,
                        std::optional<std::string_view> authorization) {
  StreamPlan plan = plan_stream(state.config, std::move(request));
  // Counted before anything is sent, so a stream that never connects still counts.
  if (plan.local) {
    state.stats->record_llm_stream(state.config.llm.model);
  } else {
    state.stats->record_stream(plan.model);
  }
  const std::optional<std::string_view> credentials = plan.local ? std::nullopt : authorization;
  StreamCall call;
  call.post = chat_post(std::move(plan.url), plan.outgoing, credentials);
  call.model = std::move(plan.model);
  call.local = plan.local;
  call.usage_added = plan.usage_added;
  call.body_estimate = plan.body_estimate;
  return call;
}

}  // namespace

boost::asio::awaitable<Result<net::Reply, Error>> stream_chat_completions(
    const AppState& state, ChatCompletionRequest&& request, std::optional<std::string_view> authorization) {
  StreamCall call = prepare_call(state, std::move(request), authorization);
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await state.client->send(std::move(call.post));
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
    co_return fail(Error::upstream("Failed to call upstream: " + e.message));
  }

  const unsigned status = sent->status();
  if (status < 200 || status > 299) {
    log::error(log::target::server, "Stream upstream returned non-2xx: {} (model={} local={})", sent->status_text(),
               log::clip(call.model), call.local);
  }
  auto headers = event_stream_headers();
  append_relayed_headers(headers, sent->headers());
  auto tap = std::make_unique<SseTapStream>(std::move(*sent), state.stats, call.model, call.local,
                                            std::chrono::steady_clock::now(), call.usage_added);
  co_return net::Reply::stream(status, std::move(headers), std::move(tap));
}

}  // namespace brenvik
