#pragma once
// OpenAI-compatible chat-completion records. Outbound bodies are always
// written from these records. Members a record does not name are kept in its
// `extra`: the client's own bytes of each such member (`"key":value`, joined
// by commas, whitespace between tokens dropped), written back after the named
// members in the order the client sent them. So whatever the format adds
// next reaches the outside servers exactly as the client wrote it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/core.h>

namespace brenvik {

enum class MessageRole { System, User, Assistant, Tool, Developer };

// `developer` is what newer clients send in place of `system`; both give the
// model its instructions and are treated alike wherever that matters.
constexpr bool acts_as_system(MessageRole role) noexcept {
  return role == MessageRole::System || role == MessageRole::Developer;
}

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  std::string extra;
  bool operator==(const ImageUrl&) const = default;
};

struct TextPart {
  std::string text;
  std::string extra;
  bool operator==(const TextPart&) const = default;
};
struct ImageUrlPart {
  ImageUrl image_url;
  std::string extra;
  bool operator==(const ImageUrlPart&) const = default;
};
// A part of any other type (`input_audio`, `file`, ...): kept whole, as the
// client's bytes of the object, and written back unchanged.
struct OtherPart {
  std::string type;
  std::string raw;
  bool operator==(const OtherPart&) const = default;
};
// Tagged by "type".
using ContentPart = std::variant<TextPart, ImageUrlPart, OtherPart>;

// Either the text form (a JSON string) or the parts form (an array of parts);
// written back in the form it was read in. An assistant message that carries
// tool calls or a refusal may have no content: `null`, or no key at all, kept
// apart so that each is written back as it came. Text operations read a
// missing content as empty.
class MessageContent {
 public:
  enum class Missing : std::uint8_t { Null, Absent };

  MessageContent() = default;
  MessageContent(std::string text) : v_(std::move(text)) {}
  MessageContent(const char* text) : v_(std::string(text)) {}
  MessageContent(std::vector<ContentPart> parts) : v_(std::move(parts)) {}
  MessageContent(Missing missing) : v_(missing) {}

  bool is_text() const noexcept { return v_.index() == 0; }
  bool is_null() const noexcept { return v_.index() == 2 && std::get<2>(v_) == Missing::Null; }
  bool is_absent() const noexcept { return v_.index() == 2 && std::get<2>(v_) == Missing::Absent; }
  const std::string* text() const noexcept { return std::get_if<std::string>(&v_); }
  const std::vector<ContentPart>* parts() const noexcept {
    return std::get_if<std::vector<ContentPart>>(&v_);
  }
  std::string* text() noexcept { return std::get_if<std::string>(&v_); }
  std::vector<ContentPart>* parts() noexcept { return std::get_if<std::vector<ContentPart>>(&v_); }

  // Text form: a copy; parts form: the text parts joined with "\n".
  std::string text_content() const;
  // Byte-exact substring test on text_content(); an empty needle always matches.
  bool contains(std::string_view needle) const;
  // True for a zero-length text, a parts list with no parts at all, or no
  // content.
  bool is_empty() const noexcept;

  bool operator==(const MessageContent&) const = default;

 private:
  std::variant<std::string, std::vector<ContentPart>, Missing> v_;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // JSON text, not parsed
  std::string extra;
  bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  std::string extra;
  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  MessageRole role = MessageRole::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::string extra;
  bool operator==(const ChatMessage&) const = default;
};

struct ToolFunction {
  std::string name;
  std::optional<std::string> description;
  // The JSON schema as the client wrote it (whitespace between tokens
  // dropped): kept and written back unchanged, never interpreted.
  std::optional<std::string> parameters;
  std::string extra;
  bool operator==(const ToolFunction&) const = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  std::string extra;
  bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
  std::string name;
  std::string extra;
  bool operator==(const ToolChoiceFunction&) const = default;
};
struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  std::string extra;
  bool operator==(const ToolChoiceObject&) const = default;
};
// A string (held unchanged) or an object.
using ToolChoice = std::variant<std::string, ToolChoiceObject>;

struct StreamOptions {
  bool include_usage = false;
  std::string extra;
  bool operator==(const StreamOptions&) const = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  // A single string or a list of strings, written back in the form it came in.
  std::optional<std::variant<std::string, std::vector<std::string>>> stop;
  std::string extra;
  bool operator==(const ChatCompletionRequest&) const = default;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  bool operator==(const Usage&) const = default;
};

struct ChatCompletionChoice {
  std::uint32_t index = 0;
  ChatMessage message;
  std::string finish_reason;
  bool operator==(const ChatCompletionChoice&) const = default;
};

// Read only: the local server's non-streaming reply.
struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChoice> choices;
  Usage usage;
  bool operator==(const ChatCompletionResponse&) const = default;
};

constexpr std::string_view role_name(MessageRole role) noexcept {
  switch (role) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
    case MessageRole::Developer: return "developer";
  }
  return "user";
}

// The last message whose role is user, or null.
const ChatMessage* last_user_message(const std::vector<ChatMessage>& messages) noexcept;

// The words of a user message as its user wrote them: its text as
// text_content() gives it, less the blocks that clients inject into user
// turns, an element such as <system-reminder>...</system-reminder> whose tag
// name joins words with '-' or '_' as nothing typed in prose does. A text
// part that holds nothing else is left out whole. nullopt when there is no
// such block: the text is text_content() itself.
std::optional<std::string> user_words(const MessageContent& content);

}  // namespace brenvik

// A message content in a log line or a prompt reads as its text_content().
template <>
struct fmt::formatter<brenvik::MessageContent> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const brenvik::MessageContent& content, fmt::format_context& ctx) const;
};
