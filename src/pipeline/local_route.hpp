#pragma once
// Whether a chat request goes to the local model before any path-specific
// work, and the request the local model then gets: the local context budget,
// the cut of a conversation to it and the naming of the local model. Both
// chat paths (streaming and not) decide here. Pure: no sockets, no log lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace brenvik {

// Text is estimated at 4 bytes per token; every non-system message costs
// this many bytes on top of its text.
inline constexpr std::uint64_t kBytesPerToken = 4;
inline constexpr std::uint64_t kMessageOverheadBytes = 200;

// Three quarters of the local model's context, rounded down: the token
// budget the fast local paths pass to truncate_for_local. Exact for every
// value (no overflow in the multiplication).
std::uint64_t local_token_budget(std::uint64_t max_context) noexcept;

// Cuts a conversation to what the local model can take: all system messages
// (moved to the front, whatever their size), then the newest other messages
// that fit into the rest of the budget, in their order. The walk from the
// newest stops at the first message that does not fit, so nothing older is
// kept. Messages are copied whole, never shortened; the result is empty only
// when there is no system message and the newest other one does not fit.
std::vector<ChatMessage> truncate_for_local(const std::vector<ChatMessage>& messages,
                                            std::uint64_t max_tokens);

// Whether any message is not a system (or developer) one: instructions
// without any question cannot be answered.
bool holds_conversation(const std::vector<ChatMessage>& messages) noexcept;

// The request as the local model gets it when the proxy itself chose the
// local side (the fast local route, the pipeline's local-only route): the
// messages cut to local_token_budget(llm.max_context), the model set to
// llm.model, every other member as the client sent it. nullopt when the cut
// keeps no conversation (holds_conversation): that counts as nothing fitting.
std::optional<ChatCompletionRequest> request_for_local(const ChatCompletionRequest& request,
                                                       const LlmConfig& llm);

// The same request made from the client's own, which it consumes: nothing is
// copied. For a request whose cut holds a conversation (plan_route's
// LocalRoute::fast).
ChatCompletionRequest take_for_local(ChatCompletionRequest&& request, const LlmConfig& llm);

// The byte length of the messages' text (MessageContent::text_content() of
// each, summed): the body size the failure log lines estimate.
std::uint64_t text_bytes(const std::vector<ChatMessage>& messages) noexcept;

// The name under which a request's statistics are kept: the model name as
// given. Never used to rewrite an outgoing request.
std::string modified_model_name(std::string_view model);

// The routing decision shared by the chat paths, taken before any of them
// sends anything.
enum class LocalRoute {
  // No local route: the request goes its path's remote way.
  none,
  // The client named the local model: the request goes to it whole.
  by_name,
  // The fast local route: a listed keyword intent with enough confidence;
  // `local` holds the cut request.
  fast,
  // The fast local route was chosen but the cut keeps no conversation: the
  // request goes its remote way unchanged.
  fast_no_fit,
};

struct RoutePlan {
  LocalRoute route = LocalRoute::none;
  // The keyword classification of the request; absent for a request that
  // names the local model, which is not classified.
  std::optional<IntentClassification> classification;
  // For LocalRoute::fast: the number of messages the cut keeps. The request
  // itself is made by take_for_local (or request_for_local) when it is sent,
  // so that a caller who gives up the client's request copies nothing.
  std::size_t local_messages = 0;
};

RoutePlan plan_route(const Config& config, const ChatCompletionRequest& request);

}  // namespace brenvik
