#include "intent/fast_classifier.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "intent/keyword_matcher.hpp"
#include "types/text_case.hpp"

namespace brenvik {
namespace {

// A trailing space is part of its keyword: "ls " fires inside "tools are"
// but not on "tools." or at the very end of the text.
constexpr std::string_view kShell[] = {
    "list the",   "show files", "ls ",  "dir ",     "find ", "grep ",   "count files", "how many",
    "search for", "look for",   "run ", "execute ", "build", "compile", "test",
};
constexpr std::string_view kMeta[] = {
    "who are you", "what are you", "about you", "your name", "your capabilities", "limitations",
};
constexpr std::string_view kSimpleCode[] = {
    "fix ",      "error in", "syntax",    "regex",   "how do i ", "what is the ",
    "what does", "help me ", "one-liner", "shorten", "simplify",
};
constexpr std::string_view kDebug[] = {
    "error",     "exception",   "stack trace", "crash", "bug",
    "failed to", "not working", "why is it",   "debug",
};
constexpr std::string_view kVision[] = {
    "screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the",
};
constexpr std::string_view kReview[] = {
    "review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate",
};
constexpr std::string_view kArchitecture[] = {
    "design",  "refactor",    "architecture", "improve", "restructure",
    "pattern", "new feature", "implement",    "plan ",
};
constexpr std::string_view kExploration[] = {
    "how does", "how does this work", "where is",    "find where", "understand",
    "explain",  "document",           "show me the",
};

// Order decides ties: a message holding keywords of several groups gets the
// earliest group.
constexpr KeywordGroup kGroups[] = {
    {Intent::SHELL, 0.8f, "Matched shell-related keywords", kShell},
    {Intent::META, 0.9f, "Matched meta-question keywords", kMeta},
    {Intent::SIMPLE_CODE, 0.7f, "Matched simple code keywords", kSimpleCode},
    {Intent::DEBUG, 0.75f, "Matched debug/error keywords", kDebug},
    {Intent::VISION, 0.8f, "Matched vision-related keywords", kVision},
    {Intent::REVIEW, 0.7f, "Matched review/analysis keywords", kReview},
    {Intent::ARCHITECTURE, 0.7f, "Matched architecture/design keywords", kArchitecture},
    {Intent::EXPLORATION, 0.7f, "Matched exploration/understanding keywords", kExploration},
};

IntentClassification unknown(std::string_view reasoning) {
  return {Intent::UNKNOWN, 0.3f, std::string(reasoning), std::nullopt};
}

const KeywordMatcher& matcher() {
  static const KeywordMatcher instance = [] {
    std::array<std::span<const std::string_view>, std::size(kGroups)> ranked;
    for (std::size_t g = 0; g < std::size(kGroups); ++g) ranked[g] = kGroups[g].keywords;
    return KeywordMatcher(ranked);
  }();
  return instance;
}

}  // namespace

IntentClassification FastClassifier::classify_fast(const std::vector<ChatMessage>& messages) {
  const ChatMessage* last = last_user_message(messages);
  if (last == nullptr || last->content.is_empty()) return unknown("No user message found");

  // One lower-cased buffer with the text parts joined by "\n" as
  // text_content() joins them, searched once for all keywords at the same
  // time; the earliest group with a hit wins, as if the groups were tried
  // one after the other.
  // What the user wrote, not what the client injected into the turn.
  const std::optional<std::string> words = user_words(last->content);
  const std::string lowered = words ? to_lower(*words) : lowercase_text_content(last->content);
  const std::size_t g = matcher().best_rank(lowered);
  if (g == std::size(kGroups)) return unknown("No patterns matched, using default");
  const KeywordGroup& group = kGroups[g];
  return {group.intent, group.confidence, std::string(group.reasoning), std::nullopt};
}

std::span<const KeywordGroup> FastClassifier::keyword_groups() noexcept { return kGroups; }

}  // namespace brenvik
