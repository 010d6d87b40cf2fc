/*
 * Checks the switch, the intent and the confidence first, then searches the lowercased last user
 * message for fixed phrases. The listing and counting checks are independent, so one message can
 * trigger both.
 */
#include "pipeline/tool_pre_selector.hpp"

#include <string>
#include <string_view>

#include "types/text_case.hpp"

namespace brenvik {
namespace {

// Phrases match as plain substrings, also inside longer words ("playlist"
// reads as a listing request).
bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view phrase : phrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

LocalCommand command(std::string program, std::vector<std::string> args) {
  return LocalCommand{std::move(program), std::move(args), std::nullopt, false};
}

}  // namespace

std::vector<LocalCommand> ToolPreSelector::select(const IntentClassification& classification,
                                                  const std::vector<ChatMessage>& messages) const {
  if (!config_.enabled) return {};
  if (classification.intent == Intent::SHELL) return extract_commands(messages);
  // The comparison is strict: a confidence of exactly 0.8f proposes nothing. SHELL above has no
  // such threshold.
  if (classification.intent == Intent::SIMPLE_CODE && classification.confidence > 0.8f) {
    return extract_commands(messages);
  }
  return {};
}

std::vector<LocalCommand> ToolPreSelector::extract_commands(
    const std::vector<ChatMessage>& messages) {
  std::vector<LocalCommand> commands;
  const ChatMessage* last = last_user_message(messages);
  if (last == nullptr) return commands;

  const std::string lowered = lowercase_text_content(last->content);
  // The view borrows from lowered, which must stay a named local for as long as text is searched.
  const std::string_view text = lowered;
  if (contains_any(text, {"list", "show", "what's in"})) {
    // "src" wins over "test": "list src and tests" yields only ls -la src. A listing phrase with
    // neither word adds no command.
    if (text.find("src") != std::string_view::npos) {
      commands.push_back(command("ls", {"-la", "src"}));
    } else if (text.find("test") != std::string_view::npos) {
      commands.push_back(command("ls", {"-la", "tests"}));
    }
  }
  // "Show how many files are in src" gives the ls above and then this find, which still walks the
  // whole current directory.
  if (contains_any(text, {"count", "how many"}) && text.find("file") != std::string_view::npos) {
    commands.push_back(command("find", {".", "-type", "f"}));
  }
  return commands;
}

}  // namespace brenvik
