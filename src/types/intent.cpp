/*
 * Turns intents and routes into fixed names by table lookup, reads intents back from text, and
 * assembles the pipeline's result record. Reading text and matching configuration entries follow
 * different rules: the first upper-cases and searches its own table of spellings, the second
 * compares with the display name only. A new intent therefore needs an entry in both tables.
 */
#include "types/intent.hpp"

#include <array>
#include <utility>

#include "common/ascii.hpp"
#include "types/text_case.hpp"

namespace brenvik {
namespace {

// Indexed by Intent.
constexpr std::array<std::string_view, 9> kIntentNames = {
    "SHELL",  "SIMPLE_CODE", "DEBUG",  "ARCHITECTURE", "EXPLORATION",
    "REVIEW", "META",        "VISION", "UNKNOWN",
};

// Indexed by Route.
constexpr std::array<std::string_view, 4> kRouteNames = {
    "local_only",
    "local_then_remote",
    "remote_only",
    "cached",
};

// Every code point upper-cases to at least one byte and takes at most four,
// so a text this long can never upper-case to a category name.
constexpr std::size_t kLongestCandidate = 4 * 12;

}  // namespace

// The enumerator is the array index and is not range-checked, so the value must be a declared one
// and the table must keep the enum's order.
std::string_view display_name(Intent intent) noexcept {
  return kIntentNames[static_cast<std::size_t>(intent)];
}

std::string_view display_name(Route route) noexcept {
  return kRouteNames[static_cast<std::size_t>(route)];
}

Intent intent_from_str(std::string_view text) {
  // Texts of up to 48 bytes go on to the upper-casing; 49 or more are answered without it.
  if (text.size() > kLongestCandidate) return Intent::UNKNOWN;
  const std::string upper = to_upper(text);
  // "UNKNOWN" needs no row, since falling through gives the same answer.
  static constexpr std::pair<std::string_view, Intent> kTable[] = {
      {"SHELL", Intent::SHELL},
      {"SIMPLE_CODE", Intent::SIMPLE_CODE},
      {"SIMPLECODE", Intent::SIMPLE_CODE},
      {"DEBUG", Intent::DEBUG},
      {"ARCHITECTURE", Intent::ARCHITECTURE},
      {"EXPLORATION", Intent::EXPLORATION},
      {"REVIEW", Intent::REVIEW},
      {"META", Intent::META},
      {"VISION", Intent::VISION},
  };
  for (const auto& [name, intent] : kTable) {
    if (upper == name) return intent;
  }
  return Intent::UNKNOWN;
}

bool intent_name_matches(std::string_view configured, Intent intent) noexcept {
  // "simple_code" matches SIMPLE_CODE here, but "SIMPLECODE", which intent_from_str accepts, does
  // not.
  return ascii::iequals(configured, display_name(intent));
}

// An empty list matches no intent.
bool intent_list_matches(const std::vector<std::string>& configured, Intent intent) noexcept {
  for (const std::string& entry : configured) {
    if (intent_name_matches(entry, intent)) return true;
  }
  return false;
}

PipelineResult PipelineResult::make(IntentClassification classification, Route route,
                                    std::vector<ChatMessage> messages,
                                    std::vector<ImageProcessingResult> image_results,
                                    std::vector<LocalCommand> local_commands) {
  // classification_call is not among the parameters and keeps its default, asked = false, until a
  // caller sets it.
  PipelineResult result;
  result.classification = std::move(classification);
  result.messages = std::move(messages);
  result.image_results = std::move(image_results);
  result.local_commands = std::move(local_commands);
  // local_then_remote gives false, as only the exact local_only route counts.
  result.local_only = route == Route::local_only;
  result.route = route;
  return result;
}

}  // namespace brenvik
