#include "pipeline/context_compressor.hpp"

#include <fmt/format.h>

namespace brenvik {
namespace {

// Lines end at "\n"; a "\r" right before it belongs to the line ending, a
// final "\n" opens no further line, and the empty text has no lines.
std::size_t count_lines(std::string_view text) noexcept {
  if (text.empty()) return 0;
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return text.back() == '\n' ? n : n + 1;
}

}  // namespace

std::string ContextCompressor::compress(std::string_view text) const {
  const std::uint64_t limit = config_.max_files_in_listing;
  const std::size_t lines = count_lines(text);
  if (lines <= limit) return std::string(text);

  std::string out = fmt::format("[Output truncated: {} lines -> showing first {}]\n", lines, limit);
  std::size_t pos = 0;
  for (std::uint64_t kept = 0; kept < limit; ++kept) {
    // There are more lines than the limit, so every kept line ends in "\n".
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append(line);
    out.push_back('\n');
    pos = end + 1;
  }
  return out;
}

std::vector<ChatMessage> ContextCompressor::compress_context(std::vector<ChatMessage> messages) const {
  // The question being asked now is never cut: the user pasted all of it
  // for a reason. Long text in earlier turns (tool output, old pastes) is.
  std::size_t asked = messages.size();
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == MessageRole::User) {
      asked = i;
      break;
    }
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    ChatMessage& message = messages[i];
    if (message.role != MessageRole::User || i == asked) continue;
    MessageContent& content = message.content;
    if (const std::string* text = content.text()) {
      // Within the limit compress() gives the text back as it is.
      if (count_lines(*text) > config_.max_files_in_listing) content = MessageContent(compress(*text));
    } else if (const std::vector<ContentPart>* parts = content.parts()) {
      const std::string joined = content.text_content();
      if (count_lines(joined) <= config_.max_files_in_listing) continue;
      // The cut text replaces every text part; images and parts of any other
      // type follow it in the order the client sent them.
      std::vector<ContentPart> kept;
      kept.reserve(parts->size() + 1);
      kept.emplace_back(TextPart{compress(joined)});
      for (const ContentPart& part : *parts) {
        if (std::get_if<TextPart>(&part) == nullptr) kept.push_back(part);
      }
      content = MessageContent(std::move(kept));
    }
  }
  return messages;
}

}  // namespace brenvik
