#pragma once
// Proposes local shell commands whose output would answer common listing and
// counting questions of requests that stay on the local model. Nothing here
// runs them.
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace brenvik {

class ToolPreSelector {
 public:
  // Of the section only `enabled` is read; the allowed-commands list is not
  // consulted, since the only proposals are fixed `ls` and `find` calls.
  explicit ToolPreSelector(ToolExecutionConfig config) : config_(std::move(config)) {}

  // Empty unless enabled and the intent is SHELL, or SIMPLE_CODE with a
  // confidence above 0.8; then extract_commands(messages).
  std::vector<LocalCommand> select(const IntentClassification& classification,
                                   const std::vector<ChatMessage>& messages) const;

  // The commands the wording of the last user message calls for, at most
  // two, a listing before a count.
  static std::vector<LocalCommand> extract_commands(const std::vector<ChatMessage>& messages);

 private:
  ToolExecutionConfig config_;
};

}  // namespace brenvik
