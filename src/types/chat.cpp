/*
 * Reads a message content's text, whichever form it is held in, and strips the tagged blocks that
 * clients inject into it. Text operations take the plain string directly where there is one and
 * otherwise join the text parts. The stripping goes from user_words through append_without_blocks,
 * which asks injected_tag whether each '<' opens a block. Nothing here changes the message it
 * reads.
 */
#include "types/chat.hpp"

#include <fmt/format.h>

namespace brenvik {

std::string MessageContent::text_content() const {
  if (const std::string* t = text()) return *t;
  std::string out;
  const std::vector<ContentPart>* list = parts();
  if (list == nullptr) return out;
  // A flag rather than a test for an empty `out`, so that an empty first part still gets its
  // separator: "" and "a" give "\na".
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
  // Searches the joined text, so a needle holding "\n" can match across two parts.
  return text_content().find(needle) != std::string::npos;
}

bool MessageContent::is_empty() const noexcept {
  if (const std::string* t = text()) return t->empty();
  if (const std::vector<ContentPart>* list = parts()) return list->empty();
  return true;
}

namespace {

bool is_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The length of an injected block's tag name at the start of `text` (just
// after its '<'): letters and digits in words joined by '-' or '_', at least
// two words; 0 when there is none.
std::size_t injected_tag(std::string_view text) noexcept {
  std::size_t i = 0;
  bool joined = false;
  for (;;) {
    const std::size_t word = i;
    while (i < text.size() && is_name_char(text[i])) ++i;
    // An empty word means no name at all, as in "</p>", or a stray joiner, as in "a-" or "a--b".
    if (i == word) return 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '_')) {
      joined = true;
      ++i;
      continue;
    }
    // "system-reminder>" gives 15, while "div>" is a single word and gives 0.
    return joined ? i : 0;
  }
}

// `text` less its injected blocks, appended to `out`; false when there was
// none (nothing is appended then).
bool append_without_blocks(std::string& out, std::string_view text) {
  bool found = false;
  std::size_t copied = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::size_t name = injected_tag(text.substr(at + 1));
    if (name == 0) continue;
    const std::string_view tag = text.substr(at + 1, name);
    const char after = at + 1 + name < text.size() ? text[at + 1 + name] : '\0';
    if (after != '>' && after != ' ' && after != '\n' && after != '\t') continue;
    const std::string close = "</" + std::string(tag) + ">";
    const std::size_t end = text.find(close, at + 1 + name);
    // A block that is never closed stays in the text as it is.
    if (end == std::string_view::npos) continue;
    if (!found) out.reserve(out.size() + text.size());
    found = true;
    out.append(text.substr(copied, at - copied));
    copied = end + close.size();
    // The loop step searches from `at + 1`, which is thus the first byte after the block. In
    // "a<x-y>b</x-y>c" the closing tag starts at 7 and is 6 long, so `copied` is 13 and "ac"
    // remains.
    at = copied - 1;
  }
  if (found) out.append(text.substr(copied));
  return found;
}

bool is_blank(std::string_view text) noexcept {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> user_words(const MessageContent& content) {
  if (const std::string* text = content.text()) {
    if (text->find('<') == std::string::npos) return std::nullopt;
    std::string out;
    if (!append_without_blocks(out, *text)) return std::nullopt;
    return out;
  }
  const std::vector<ContentPart>* list = content.parts();
  if (list == nullptr) return std::nullopt;
  bool any = false;
  for (const ContentPart& part : *list) {
    const TextPart* tp = std::get_if<TextPart>(&part);
    if (tp != nullptr && tp->text.find('<') != std::string::npos) any = true;
  }
  if (!any) return std::nullopt;
  std::string out;
  bool found = false;
  bool first = true;
  for (const ContentPart& part : *list) {
    const TextPart* tp = std::get_if<TextPart>(&part);
    if (tp == nullptr) continue;
    std::string words;
    const bool cut = append_without_blocks(words, tp->text);
    // A '<' in ordinary text passes the check above without any block being cut, so this is
    // tracked separately.
    found = found || cut;
    // A part that was nothing but injected blocks is left out whole.
    if (cut && is_blank(words)) continue;
    if (!first) out.push_back('\n');
    // `words` is empty when nothing was cut, so the part's own text is used then.
    out += cut ? words : tp->text;
    first = false;
  }
  if (!found) return std::nullopt;
  // Empty, not nullopt, when every text part was only blocks.
  return out;
}

const ChatMessage* last_user_message(const std::vector<ChatMessage>& messages) noexcept {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Points into the caller's vector, so it holds only until that vector reallocates or is
    // destroyed.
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
