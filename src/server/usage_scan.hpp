#pragma once
// The token counts of a chat-completion reply or of one streamed event,
// read in one pass without building the document.
#include <cstdint>
#include <optional>
#include <string_view>

namespace brenvik {

// What the top-level object's `usage` member says. A count is present only
// when it is a non-negative integer; of repeated keys the last one counts,
// as it would in the parsed document.
struct UsageFields {
  bool usage_object = false;  // `usage` is present and an object
  std::optional<std::uint64_t> prompt;
  std::optional<std::uint64_t> completion;
  // The top-level `choices` is an empty array: with a usage object, the
  // closing event of a stream that reports usage.
  bool empty_choices = false;
};

// Null when `json` is not one JSON value (with white space around it at
// most), nested at most 512 levels.
std::optional<UsageFields> scan_usage(std::string_view json);

}  // namespace brenvik
