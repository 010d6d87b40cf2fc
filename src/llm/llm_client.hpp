#pragma once
// The pipeline's own client of the local LLM server: one non-streaming
// chat-completion request per call, no retries. The passthrough paths of the
// server do not use it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/result.hpp"
#include "llm/model_client.hpp"
#include "types/chat.hpp"

namespace brenvik {

namespace net {
class HttpClient;
}

class LlmClient final : public ModelClient {
 public:
  // Builds the client with its own connection pool and a whole-request limit
  // of llm.timeout-secs. Fails with Config(Validation(<client error text>))
  // when the HTTP client cannot be built.
  static Result<std::shared_ptr<const LlmClient>, Error> create(LlmConfig config);

  // POSTs {model, messages, temperature, top_p, stream:false} to llm.endpoint.
  // Errors: Timeout when no reply head came within llm.timeout-secs, Http
  // when the HTTP client failed, Llm for a non-2xx status or a reply that is
  // not a complete ChatCompletionResponse.
  boost::asio::awaitable<Result<ChatCompletionResponse, Error>> chat_completion(
      std::vector<ChatMessage> messages, std::optional<std::string> system_prompt) const override;

  // The same exchange; the body is written from the fixed texts' JSON forms
  // (see write_fixed_request).
  boost::asio::awaitable<Result<ChatCompletionResponse, Error>> chat_completion_fixed(
      const FixedText& system, const FixedText& head, std::string_view tail) const override;

  // The request record that chat_completion() writes as its body.
  static ChatCompletionRequest build_request(const LlmConfig& config,
                                             std::vector<ChatMessage> messages,
                                             std::optional<std::string> system_prompt);

  // The body that chat_completion_fixed() sends: byte for byte the one that
  // chat_completion() writes for the user message head + tail under
  // `system`.
  static std::string write_fixed_request(const LlmConfig& config, const FixedText& system,
                                         const FixedText& head, std::string_view tail);

 private:
  LlmClient(LlmConfig config, std::shared_ptr<net::HttpClient> client);

  // Posts one request body and reads the reply.
  boost::asio::awaitable<Result<ChatCompletionResponse, Error>> exchange(std::string request_body) const;

  LlmConfig config_;
  std::shared_ptr<net::HttpClient> client_;
  // Every body's text before its first message and after its last one, which
  // only the configuration decides.
  std::string body_open_;
  std::string body_close_;
};

// A reply body as text: decoded from the charset named in `content_type`
// (UTF-8 when none is named or the name is unknown), ill-formed sequences
// replaced by U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace brenvik
