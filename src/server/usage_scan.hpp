#pragma once
// The token counts of a chat-completion reply or of one streamed event,
// read in one pass without building the document.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

namespace brenvik {

// The token counts of a reply of the rest of the API, which names them
// differently per endpoint: `input_tokens`/`output_tokens` (Responses API),
// `prompt_tokens`/`completion_tokens` (legacy completions), `prompt_tokens`
// and `total_tokens` (embeddings). Read from the top-level `usage` object or
// from the one inside a top-level `response` object (the Responses API's
// stream events). A count is present only as a non-negative integer.
struct ApiUsage {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
  std::optional<std::uint64_t> total;
  bool operator==(const ApiUsage&) const = default;
};

// Reads one JSON document handed over in pieces, holding none of its bytes.
class ApiUsageReader {
 public:
  ApiUsageReader();
  ~ApiUsageReader();
  ApiUsageReader(ApiUsageReader&&) noexcept;
  ApiUsageReader& operator=(ApiUsageReader&&) noexcept;

  void feed(std::string_view piece);
  // The usage found, if the document was JSON and held one.
  std::optional<ApiUsage> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads the `data:` lines of a server-sent event stream handed over in
// pieces; the last usage found wins. A line longer than `max_line` bytes is
// skipped.
class SseUsageReader {
 public:
  explicit SseUsageReader(std::size_t max_line) : max_line_(max_line) {}
  void feed(std::string_view piece);
  std::optional<ApiUsage> finish();

 private:
  void line(std::string_view text);

  std::size_t max_line_;
  std::string carry_;
  bool skipping_ = false;
  std::optional<ApiUsage> found_;
};

// One whole document.
std::optional<ApiUsage> scan_api_usage(std::string_view json);

}  // namespace brenvik
