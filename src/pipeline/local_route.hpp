#pragma once
// The request the local model gets when the proxy chose the local side: the
// local context budget, the cut of a conversation to it and the naming of
// the local model. Pure: no sockets, no log lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"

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

// How many messages the cut for the local model keeps (system messages
// included); 0 when it holds no conversation, which counts as nothing fitting.
std::size_t local_cut_size(const std::vector<ChatMessage>& messages, const LlmConfig& llm);

// The same request made from the client's own, which it consumes: nothing is
// copied. For a request whose cut holds a conversation.
ChatCompletionRequest take_for_local(ChatCompletionRequest&& request, const LlmConfig& llm);

// The byte length of the messages' text (MessageContent::text_content() of
// each, summed): the body size the failure log lines estimate.
std::uint64_t text_bytes(const std::vector<ChatMessage>& messages) noexcept;

// The name under which a request's statistics are kept: the model name as
// given. Never used to rewrite an outgoing request.
std::string modified_model_name(std::string_view model);

}  // namespace brenvik
