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

// Text is estimated at 3 bytes per token: what llama.cpp's tokenizers count
// for source code, configuration and prose alike (2.97 to 3.24 bytes a token
// measured on this tree's files), so that a conversation cut to the budget
// does not overflow a real server's context. Every non-system message costs
// kMessageOverheadBytes on top of its text.
inline constexpr std::uint64_t kBytesPerToken = 3;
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
// messages cut to local_message_budget(request, llm), the model set to
// llm.model, every other member as the client sent it. nullopt when the cut
// keeps no conversation (holds_conversation): that counts as nothing fitting.
std::optional<ChatCompletionRequest> request_for_local(const ChatCompletionRequest& request,
                                                       const LlmConfig& llm);

// The answer room a request asks of the local model, in tokens: its
// max_tokens, else its max_completion_tokens, else llm.default_answer_tokens.
std::uint64_t answer_room(const ChatCompletionRequest& request, const LlmConfig& llm);

// Whether members a record keeps as the client wrote them (`extra`) hold
// `key` with a value other than null.
bool extra_names(std::string_view extra, std::string_view key);

// The bytes the request's members other than its model and messages add
// to it as it goes out (tool schemas, sampling settings, members the record
// keeps as written).
std::uint64_t members_bytes(const ChatCompletionRequest& request);

// The tokens left for the messages of a request cut for the local model:
// local_token_budget(llm.max_context), less the members the local server
// reads besides them (members_bytes at kBytesPerToken, rounded up) and the
// answer room; 0 when those take it all.
std::uint64_t local_message_budget(const ChatCompletionRequest& request, const LlmConfig& llm);
// The same for a local model whose context is `max_context` tokens.
std::uint64_t local_message_budget(const ChatCompletionRequest& request, const LlmConfig& llm,
                                   std::uint64_t max_context);

// The cut for the local model: every system (or developer) message, and the
// others from `first_kept` on; `kept` messages in all, 0 when it holds no
// conversation, which counts as nothing fitting.
struct LocalCut {
  std::size_t first_kept = 0;
  std::size_t kept = 0;
};
LocalCut local_cut(const ChatCompletionRequest& request, const LlmConfig& llm);
LocalCut local_cut(const ChatCompletionRequest& request, const LlmConfig& llm, std::uint64_t max_context);

// The same request made from the client's own, which it consumes: nothing is
// copied. For a request whose cut holds a conversation.
ChatCompletionRequest take_for_local(ChatCompletionRequest&& request, const LlmConfig& llm);

// What a request made for the local model borrowed of the client's own, to
// be given back should the upstream answer after all.
struct LocalLoan {
  std::vector<ChatMessage> messages;  // the client's, less the ones lent
  std::string model;                  // the client's
  std::size_t first_kept = 0;         // where the cut began
};

// The request for the local model made from the client's without copying
// anything: the messages of `cut` (local_cut's of this request) and every
// other member move into it, `model` becomes llm.model, and `loan` keeps the
// rest. For a cut that holds a conversation.
ChatCompletionRequest lend_to_local(ChatCompletionRequest&& request, LocalCut cut, const LlmConfig& llm,
                                   LocalLoan& loan);

// The client's request as it came, from the request lent to the local model
// and its loan (both consumed).
ChatCompletionRequest give_back_from_local(ChatCompletionRequest&& local, LocalLoan&& loan);

// The byte length of the messages' text (MessageContent::text_content() of
// each, summed): the body size the failure log lines estimate.
std::uint64_t text_bytes(const std::vector<ChatMessage>& messages) noexcept;

// The name under which a request's statistics are kept: the model name as
// given. Never used to rewrite an outgoing request.
std::string modified_model_name(std::string_view model);

}  // namespace brenvik
