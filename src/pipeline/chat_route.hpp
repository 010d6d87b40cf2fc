#pragma once
// Which way a chat request goes. One decision, asked by every chat path
// (streamed or not), from the configuration, the request and, on the full
// path only, the local model's classification: which side answers, which
// form of the request goes there, whether a local failure may send it to the
// upstream instead, and the route's name for the log and the counters. The
// paths differ only in how they relay the answer. Pure: no sockets, no log
// lines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "intent/intent_classifier.hpp"
#include "pipeline/local_route.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace brenvik {

// The route names counted per request in /stats and /metrics.
enum class ChatRoute : std::uint8_t {
  bypass,       // the bypass header: the upstream, the request as written
  local_model,  // the client named the local model
  fast_local,   // the quick classification found a fast-local intent
  local_only,   // a local-only intent, or a confident SHELL/META classification
  local_first,  // local then remote, answered locally first (routing.local-then-remote)
  remote,       // everything the upstream answers by decision
};
inline constexpr std::size_t kChatRouteCount = 6;
// "bypass", "local_model", "fast_local", "local_only", "local_first", "remote".
std::string_view route_name(ChatRoute route) noexcept;

// Why a request the local side was to answer went to the upstream.
enum class FallbackReason : std::uint8_t {
  unreachable,  // no connection, or it failed before the reply head
  timeout,      // no reply head within llm.timeout-secs
  status,       // a 5xx reply
  unusable,     // local first: not 2xx, or no choice with text or tool calls
  no_fit,       // nothing of the conversation fits the local budget
};
inline constexpr std::size_t kFallbackReasonCount = 5;
// "unreachable", "timeout", "status", "unusable", "no_fit".
std::string_view reason_name(FallbackReason reason) noexcept;

enum class Side : std::uint8_t { local, upstream };

// The form of the client's request that goes to a side.
enum class RequestForm : std::uint8_t {
  as_sent,       // as the client sent it
  local_budget,  // cut to the local budget, `model` set to llm.model
  compressed,    // the full path's processed messages
};

// What a failure of the local side leads to.
enum class OnLocalFailure : std::uint8_t {
  // The client gets the error: 502, or 400 when nothing fits.
  error,
  // Unreachable, no reply head in time, 5xx: the upstream answers.
  upstream,
  // As `upstream`, and also a reply that is not 2xx or holds no usable
  // choice.
  upstream_if_unusable,
};

struct ChatDecision {
  ChatRoute route = ChatRoute::remote;
  Side side = Side::upstream;
  RequestForm form = RequestForm::as_sent;
  OnLocalFailure on_local_failure = OnLocalFailure::error;
  // What goes to the upstream when the local side fails.
  RequestForm fallback_form = RequestForm::as_sent;
  // A request no rule before the model's classification took (not streamed):
  // the full path classifies, then asks again with the classification.
  bool classify = false;
  // The local side was chosen but nothing of the conversation fits its
  // budget: the request goes where `side` says (the upstream, the full path,
  // or nowhere: error 400).
  bool no_fit = false;
  // The local model answers what would otherwise have gone to the upstream:
  // its tokens count as kept local.
  bool saves_upstream = false;
  // The local route brenvik would have chosen and did not take: the request
  // is a turn of tools (it offers them, or carries tool calls or results)
  // and llm.supports-tools is false.
  std::optional<ChatRoute> tools_held_back;
  // The quick classification, when one was made (not on the full path's
  // second decision, not for bypass or the local model by name).
  std::optional<IntentClassification> keyword;
  // The classification rule that decided, on the full path.
  std::optional<RoutingDecision> rule;
  // For RequestForm::local_budget: the cut for the local model.
  LocalCut cut;
};

// The decision for a chat request. `classification` is the full path's
// (the model's, or its keyword fallback); null at the entry, where the
// request is classified by keywords only when the answer depends on it.
// `local_context` is the local model's context in tokens, as the server
// reported it; 0 takes llm.max-context.
ChatDecision decide_chat_route(const Config& config, const ChatCompletionRequest& request, bool bypass,
                               const IntentClassification* classification = nullptr,
                               std::uint64_t local_context = 0);

}  // namespace brenvik
