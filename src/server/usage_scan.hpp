#pragma once
// Every reading of token usage: the counts of a chat-completion reply or of
// one streamed event, and those of the rest of the API's replies, each read
// in one pass without building the document. Pure: no I/O.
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

// Token counts read from a chat reply body's `usage` member. A count that is
// missing, negative, fractional or no number reads as 0; the two are looked
// up independently.
struct TokenUsage {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  bool operator==(const TokenUsage&) const = default;
};

// nullopt when the body is not JSON at all: such a reply is relayed but not
// counted by the paths that count only parseable replies.
std::optional<TokenUsage> reply_usage(std::string_view body);

// Where the next `"usage"` (with its quotes) starts at or after `from`, or
// npos; the quick check before an event is read.
std::size_t find_usage_key(std::string_view text, std::size_t from = 0) noexcept;

// The counts of one usage line of a chat stream: the `usage` object's
// `prompt_tokens` and `completion_tokens`, both present as non-negative
// integers and not both 0. Every other line, the "data: [DONE]" marker
// included, gives nothing.
std::optional<TokenUsage> sse_line_usage(std::string_view line);

// Whether a line is the data line of the event that closes a stream asked
// for usage: a top-level `usage` object next to an empty `choices` array
// (counts of any value). A client that asked for no usage does not expect
// an event without `choices[0]`.
bool sse_line_is_usage_event(std::string_view line);

// Both of the above from one reading of the line, for a stream that is
// counted and filtered at once.
struct SseLineFacts {
  std::optional<TokenUsage> usage;  // what sse_line_usage gives
  bool usage_event = false;         // what sse_line_is_usage_event gives
};
// The same of a line that starts with `data:`.
SseLineFacts sse_data_line_facts(std::string_view line);
// Only a `data:` line says anything; half the lines of a stream are the
// blank ones between its events, turned away here without a call.
inline SseLineFacts sse_line_facts(std::string_view line) {
  if (!line.starts_with("data:")) return {};
  return sse_data_line_facts(line);
}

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
  // Whether the stream's last event has been read: "data: [DONE]", or the
  // Responses API's response.completed, .failed or .incomplete. Its usage,
  // if any, is what finish() gives.
  bool final_seen() const noexcept { return final_; }

 private:
  void line(std::string_view text);

  std::size_t max_line_;
  std::string carry_;
  bool skipping_ = false;
  bool final_ = false;
  std::optional<ApiUsage> found_;
};

// One whole document.
std::optional<ApiUsage> scan_api_usage(std::string_view json);

namespace detail {

// The usage walk's skipping of blocks that hold no candidate, by the
// instruction set it uses, for tests that hold the two to one answer: where
// the first block of 32 bytes from `from` on starts that holds a quote
// followed by `u` (or, with `stop_at_backslash`, a backslash), or where the
// whole blocks end. `avx2` only where usage_walk_has_avx2().
bool usage_walk_has_avx2() noexcept;
std::size_t skip_quiet_blocks_with(bool avx2, bool stop_at_backslash, std::string_view text,
                                   std::size_t from) noexcept;

}  // namespace detail

}  // namespace brenvik
