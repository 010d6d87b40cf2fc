#pragma once
// The domain records that the classifiers, the routing decision and the
// preprocessing pipeline hand to each other. Plain in-memory values: none of
// them is read from or written to JSON.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "types/chat.hpp"

namespace brenvik {

// The intent category of a request, in declaration order.
enum class Intent {
  SHELL,
  SIMPLE_CODE,
  DEBUG,
  ARCHITECTURE,
  EXPLORATION,
  REVIEW,
  META,
  VISION,
  UNKNOWN,
};

// "SHELL", "SIMPLE_CODE", ... as written in log lines, configuration lists and
// the classifier prompt.
std::string_view display_name(Intent intent) noexcept;

// Never fails: the text is upper-cased with full Unicode case mapping and
// compared exactly, without trimming, with the category names (plus
// "SIMPLECODE"); anything else is UNKNOWN.
Intent intent_from_str(std::string_view text);

// Whether a configured intent name stands for `intent`: same length in bytes
// as its display name, bytes equal once ASCII A-Z are folded to lower case.
// No trimming and no Unicode folding.
bool intent_name_matches(std::string_view configured, Intent intent) noexcept;
// Whether any entry of a configured intent list matches.
bool intent_list_matches(const std::vector<std::string>& configured, Intent intent) noexcept;

struct IntentClassification {
  Intent intent = Intent::UNKNOWN;
  // Not clamped: the model-based classifier passes on whatever number it got.
  float confidence = 0.0f;
  std::string reasoning;
  // Only the model-based classifier fills it.
  std::optional<std::string> sub_intent;
  bool operator==(const IntentClassification&) const = default;
};

// The routing decision for a request, in declaration order.
enum class Route {
  local_only,
  local_then_remote,
  remote_only,
  // Answered from a cache; nothing in the proxy produces it yet.
  cached,
};

// "local_only", "local_then_remote", "remote_only", "cached".
std::string_view display_name(Route route) noexcept;

// One image handed to the pipeline.
struct ImageInput {
  // A link, a file path or a data text, as the caller supplied it; the image
  // stage reads only this field.
  std::string url;
  // The caller's own words about the image; carried along, not read.
  std::optional<std::string> alt_text;
  bool operator==(const ImageInput&) const = default;
};

enum class ImageTransmission {
  Compressed,  // kept, to be sent in compressed form
  Dropped,     // decorative, not sent
};

struct ImageProcessingResult {
  std::string source_url;
  std::string reason;
  // Text read from the image and a model-written caption; the relevance
  // filter does neither, so both stay absent.
  std::optional<std::string> ocr_text;
  std::optional<std::string> caption;
  // The locator to send onward; absent when the image is dropped.
  std::optional<std::string> processed_url;
  ImageTransmission transmission = ImageTransmission::Compressed;
  bool operator==(const ImageProcessingResult&) const = default;
};

// A local shell command proposed for a request; nothing here runs it.
struct LocalCommand {
  std::string command;  // the program name, e.g. "ls"
  std::vector<std::string> args;
  // Where to run it; absent means the workspace root.
  std::optional<std::string> working_dir;
  // Whether a person has to confirm it before it runs; no proposed command
  // needs that.
  bool requires_confirmation = false;
  bool operator==(const LocalCommand&) const = default;
};

// The input of the preprocessing pipeline.
struct ProcessRequest {
  std::vector<ChatMessage> messages;
  std::vector<ImageInput> images;
  // Carried along, not read by the pipeline.
  std::optional<std::vector<Tool>> tools;
  bool operator==(const ProcessRequest&) const = default;
};

// The proxy's own classification question to the local model for one
// request: whether it was asked, and the usage its answer reported.
struct ClassificationCall {
  bool asked = false;
  std::optional<Usage> usage;
  bool operator==(const ClassificationCall&) const = default;
};

// The output of the preprocessing pipeline.
struct PipelineResult {
  IntentClassification classification;
  // The messages to send onward: compressed, or an unchanged copy.
  std::vector<ChatMessage> messages;
  // One per processed image, in input order; empty when the stage did not run.
  std::vector<ImageProcessingResult> image_results;
  // Empty unless the route is local only.
  std::vector<LocalCommand> local_commands;
  bool local_only = false;
  Route route = Route::remote_only;
  ClassificationCall classification_call;

  // Builds a result whose `local_only` agrees with its route.
  static PipelineResult make(IntentClassification classification, Route route,
                             std::vector<ChatMessage> messages,
                             std::vector<ImageProcessingResult> image_results,
                             std::vector<LocalCommand> local_commands);
  bool operator==(const PipelineResult&) const = default;
};

}  // namespace brenvik

// Intents and routes format as their display names.
template <>
struct fmt::formatter<brenvik::Intent> : fmt::formatter<fmt::string_view> {
  template <class FormatContext>
  auto format(brenvik::Intent intent, FormatContext& ctx) const {
    const std::string_view name = brenvik::display_name(intent);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(name.data(), name.size()),
                                                    ctx);
  }
};

template <>
struct fmt::formatter<brenvik::Route> : fmt::formatter<fmt::string_view> {
  template <class FormatContext>
  auto format(brenvik::Route route, FormatContext& ctx) const {
    const std::string_view name = brenvik::display_name(route);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(name.data(), name.size()),
                                                    ctx);
  }
};
