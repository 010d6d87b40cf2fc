#pragma once
// Strict JSON reading and compact writing of the chat-completion records.
//
// Reading refuses what does not fit the records exactly (missing or repeated
// keys, wrong types, out-of-range numbers) and reads past unknown keys.
// Writing produces the compact form that is sent to both outside servers.
#include <cstdint>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "types/chat.hpp"

namespace brenvik {

struct JsonReadError {
  enum class Kind {
    Syntax,  // not valid JSON (or nested deeper than the reader allows)
    Data,    // valid JSON that does not fit the record
  };
  Kind kind = Kind::Syntax;
  // Where the offending value sits, e.g. "messages[0].role"; empty at top level.
  std::string path;
  // Why it was refused, e.g. "missing field `model`".
  std::string reason;
  // Position in the body where reading stopped (1-based line, byte column).
  std::uint32_t line = 1;
  std::uint32_t column = 0;

  // "<path>: <reason> at line L column C", path part omitted when empty.
  std::string describe() const;
  // The plain-text body a client receives when its request body is refused.
  std::string rejection_text() const;
  // 400 for a syntax error, 422 for a body that does not fit.
  unsigned rejection_status() const noexcept { return kind == Kind::Syntax ? 400 : 422; }
};

Result<ChatCompletionRequest, JsonReadError> read_chat_request(std::string_view body);
Result<ChatCompletionResponse, JsonReadError> read_chat_response(std::string_view body);

// Appends the compact JSON form of the request to `out`, so a caller can reuse
// one buffer across requests.
void append_chat_request(std::string& out, const ChatCompletionRequest& request);
std::string write_chat_request(const ChatCompletionRequest& request);

}  // namespace brenvik
