#pragma once
// Keyword classification of a request, without asking any model.
#include <span>
#include <string_view>
#include <vector>

#include "types/chat.hpp"
#include "types/intent.hpp"

namespace brenvik {

// Keywords that give a request an intent; a trailing space belongs to its
// keyword.
struct KeywordGroup {
  Intent intent;
  float confidence;
  std::string_view reasoning;
  std::span<const std::string_view> keywords;
};

class FastClassifier {
 public:
  // Looks at the last user message only, lower-cased, and tests fixed
  // keyword groups in a fixed order; the first group with a hit decides.
  // Never fails and writes no log line; `sub_intent` is always absent.
  static IntentClassification classify_fast(const std::vector<ChatMessage>& messages);

  // The keyword groups in the order they are tried.
  static std::span<const KeywordGroup> keyword_groups() noexcept;
};

}  // namespace brenvik
