#include "types/chat.hpp"

#include <fmt/format.h>

namespace brenvik {

std::string MessageContent::text_content() const {
  if (const std::string* t = text()) return *t;
  std::string out;
  const std::vector<ContentPart>* list = parts();
  if (list == nullptr) return out;
  bool first = true;
  for (const ContentPart& part : *list) {
    if (const TextPart* tp = std::get_if<TextPart>(&part)) {
      if (!first) out.push_back('\n');
      out += tp->text;
      first = false;
    }
  }
  return out;
}

bool MessageContent::contains(std::string_view needle) const {
  if (needle.empty()) return true;
  if (const std::string* t = text()) return std::string_view(*t).find(needle) != std::string_view::npos;
  return text_content().find(needle) != std::string::npos;
}

bool MessageContent::is_empty() const noexcept {
  if (const std::string* t = text()) return t->empty();
  if (const std::vector<ContentPart>* list = parts()) return list->empty();
  return true;
}

const ChatMessage* last_user_message(const std::vector<ChatMessage>& messages) noexcept {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == MessageRole::User) return &*it;
  }
  return nullptr;
}

}  // namespace brenvik

fmt::format_context::iterator fmt::formatter<brenvik::MessageContent>::format(
    const brenvik::MessageContent& content, fmt::format_context& ctx) const {
  if (const std::string* text = content.text()) return formatter<std::string_view>::format(*text, ctx);
  return formatter<std::string_view>::format(content.text_content(), ctx);
}
