#include "pipeline/chat_route.hpp"

#include "intent/fast_classifier.hpp"

namespace brenvik {

std::string_view route_name(ChatRoute route) noexcept {
  switch (route) {
    case ChatRoute::bypass:
      return "bypass";
    case ChatRoute::local_model:
      return "local_model";
    case ChatRoute::fast_local:
      return "fast_local";
    case ChatRoute::local_only:
      return "local_only";
    case ChatRoute::local_first:
      return "local_first";
    case ChatRoute::remote:
      return "remote";
  }
  return "remote";
}

std::string_view reason_name(FallbackReason reason) noexcept {
  switch (reason) {
    case FallbackReason::unreachable:
      return "unreachable";
    case FallbackReason::timeout:
      return "timeout";
    case FallbackReason::status:
      return "status";
    case FallbackReason::unusable:
      return "unusable";
    case FallbackReason::no_fit:
      return "no_fit";
  }
  return "unreachable";
}

namespace {

void answer_remotely(ChatDecision& d, RequestForm form) {
  d.route = ChatRoute::remote;
  d.side = Side::upstream;
  d.form = form;
  d.on_local_failure = OnLocalFailure::error;
  d.saves_upstream = false;
}

// The local side, the request cut to its budget. When nothing fits, a route
// whose local failures go to the upstream goes there at once, in its
// fallback form and under the name `remote`; one whose failures are errors
// stays local, to be refused.
void answer_locally(ChatDecision& d, const Config& config, std::uint64_t context, const ChatCompletionRequest& request,
                    ChatRoute route, OnLocalFailure on_failure, RequestForm fallback_form, bool saves_upstream) {
  d.route = route;
  d.side = Side::local;
  d.form = RequestForm::local_budget;
  d.on_local_failure = on_failure;
  d.fallback_form = fallback_form;
  d.saves_upstream = saves_upstream;
  d.cut = local_cut(request, config.llm, context);
  d.no_fit = d.cut.kept == 0;
  if (d.no_fit && on_failure != OnLocalFailure::error) answer_remotely(d, fallback_form);
}

// A request the local model must be able to call tools for: it offers
// tools or functions, or carries tool calls or their results.
bool is_tool_turn(const ChatCompletionRequest& request) {
  if (request.tools && !request.tools->empty()) return true;
  if (extra_names(request.extra, "functions")) return true;
  for (const ChatMessage& m : request.messages) {
    if (m.role == MessageRole::Tool || m.tool_call_id) return true;
    if (m.tool_calls && !m.tool_calls->empty()) return true;
    if (extra_names(m.extra, "function_call")) return true;
  }
  return false;
}

}  // namespace

ChatDecision decide_chat_route(const Config& config, const ChatCompletionRequest& request, bool bypass,
                               const IntentClassification* classification, std::uint64_t local_context) {
  ChatDecision d;
  const std::uint64_t context = local_context != 0 ? local_context : config.llm.max_context;
  const bool stream = request.stream.value_or(false);
  const RoutingConfig& routing = config.routing;
  const OnLocalFailure may_fall_back = routing.fallback_to_remote ? OnLocalFailure::upstream : OnLocalFailure::error;
  // Whether brenvik may choose the local side to save cost: not for a turn
  // of tools the local model cannot take.
  const auto may_choose_local = [&](ChatRoute route) {
    if (config.llm.supports_tools || !is_tool_turn(request)) return true;
    d.tools_held_back = route;
    return false;
  };

  // A bypassed stream takes the streaming path's own decision.
  if (bypass && !stream) {
    d.route = ChatRoute::bypass;
    return d;
  }
  if (request.model == config.llm.model) {
    d.route = ChatRoute::local_model;
    d.side = Side::local;
    return d;
  }

  if (classification == nullptr) {
    const IntentClassification& keyword = d.keyword.emplace(FastClassifier::classify_fast(request.messages));
    // What the user keeps private stays local whatever the confidence.
    if (intent_list_matches(routing.local_only_intents, keyword.intent)) {
      answer_locally(d, config, context, request, ChatRoute::local_only, OnLocalFailure::error, RequestForm::as_sent, false);
      return d;
    }
    // Written so that a confidence that is not a number does not qualify.
    const bool fast = !routing.fast_local_intents.empty() &&
                      intent_list_matches(routing.fast_local_intents, keyword.intent) &&
                      keyword.confidence >= routing.confidence_threshold;
    if (fast && may_choose_local(ChatRoute::fast_local)) {
      answer_locally(d, config, context, request, ChatRoute::fast_local, may_fall_back, RequestForm::as_sent, true);
      if (!d.no_fit) return d;
    }
    // A conversation that does not fit the fast route goes on as if that
    // route had not been chosen, whether local failures fall back or not: to
    // the full path, or a stream to the upstream.
    answer_remotely(d, RequestForm::as_sent);
    d.classify = !stream;
    return d;
  }

  // The full path: the classification rule decides.
  const RoutingDecision& rule = d.rule.emplace(decide_route(routing, *classification));
  switch (rule.route) {
    case Route::local_only:
      // A listed intent is the user's word: it never leaves. A confident
      // SHELL/META is the proxy's own choice, made to save cost.
      if (rule.rule == RoutingRule::ExplicitLocal) {
        answer_locally(d, config, context, request, ChatRoute::local_only, OnLocalFailure::error, RequestForm::compressed,
                       false);
        return d;
      }
      if (may_choose_local(ChatRoute::local_only)) {
        answer_locally(d, config, context, request, ChatRoute::local_only, may_fall_back, RequestForm::compressed, true);
        return d;
      }
      break;
    case Route::local_then_remote:
      if (routing.local_first() && may_choose_local(ChatRoute::local_first)) {
        answer_locally(d, config, context, request, ChatRoute::local_first, OnLocalFailure::upstream_if_unusable,
                       RequestForm::compressed, true);
        return d;
      }
      break;
    case Route::remote_only:
    case Route::cached:
      break;
  }
  answer_remotely(d, RequestForm::compressed);
  return d;
}

}  // namespace brenvik
