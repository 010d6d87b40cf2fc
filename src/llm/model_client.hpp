#pragma once
// The one question the pipeline asks a chat model: a non-streaming chat
// completion. An interface of its own so that the classification and routing
// logic can run against a scripted model in tests; LlmClient is the real one.
// Header only: including it pulls in no more of Asio than awaitable.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "error/result.hpp"
#include "types/chat.hpp"

namespace brenvik {

class ModelClient {
 public:
  virtual ~ModelClient() = default;

  // Sends `messages`, preceded by a system message holding `system_prompt`
  // when one is given, and returns the model's parsed reply. Implementations
  // must be callable from many coroutines at once.
  virtual boost::asio::awaitable<Result<ChatCompletionResponse, Error>> chat_completion(
      std::vector<ChatMessage> messages, std::optional<std::string> system_prompt) const = 0;
};

}  // namespace brenvik
