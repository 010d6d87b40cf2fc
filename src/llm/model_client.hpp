#pragma once
// The one question the pipeline asks a chat model: a non-streaming chat
// completion. An interface of its own so that the classification and routing
// logic can run against a scripted model in tests; LlmClient is the real one.
// Header only: including it pulls in no more of Asio than awaitable.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "error/result.hpp"
#include "types/chat.hpp"
#include "types/json_write.hpp"

namespace brenvik {

// A text that the program sends to the model on many calls (an instruction,
// the fixed head of a prompt), with its JSON string form written once.
class FixedText {
 public:
  explicit FixedText(std::string_view text) : text_(text) { append_json_string(json_, text_); }

  std::string_view text() const noexcept { return text_; }
  // The text as a JSON string literal, quotes included.
  std::string_view json() const noexcept { return json_; }

 private:
  std::string text_;
  std::string json_;
};

class ModelClient {
 public:
  virtual ~ModelClient() = default;

  // Sends `messages`, preceded by a system message holding `system_prompt`
  // when one is given, and returns the model's parsed reply. Implementations
  // must be callable from many coroutines at once.
  virtual boost::asio::awaitable<Result<ChatCompletionResponse, Error>> chat_completion(
      std::vector<ChatMessage> messages, std::optional<std::string> system_prompt) const = 0;

  // The same call with one user message, `head` followed by `tail`, and the
  // system prompt `system`. A client may write the fixed texts from their
  // JSON forms; this one passes them on to chat_completion(). The texts are
  // read before this returns.
  virtual boost::asio::awaitable<Result<ChatCompletionResponse, Error>> chat_completion_fixed(
      const FixedText& system, const FixedText& head, std::string_view tail) const {
    std::string text;
    text.reserve(head.text().size() + tail.size());
    text.append(head.text());
    text.append(tail);
    std::vector<ChatMessage> messages;
    messages.push_back(ChatMessage{.role = MessageRole::User, .content = std::move(text)});
    return chat_completion(std::move(messages), std::string(system.text()));
  }
};

}  // namespace brenvik
