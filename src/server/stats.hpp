#pragma once
// What the proxy has done since it started, and the bodies of the three
// status endpoints. Pure: no I/O, no locks (the caller holds the Stats lock).
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/config.hpp"

namespace brenvik {

// Counts only grow. A count that would pass the largest u64 stays there
// instead of wrapping to a small number: token counts come from outside
// servers, and one absurd `usage` must not make the totals read as tiny.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}
inline void add_count(std::uint64_t& counter, std::uint64_t n) { counter = saturating_add(counter, n); }

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;
  bool operator==(const ModelStats&) const = default;
};

// Requests relayed to the upstream as they came, for one family of paths
// (`responses`, `embeddings`, ...); tokens as the replies' `usage` said.
struct PassthroughFamily {
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  bool operator==(const PassthroughFamily&) const = default;
};

struct PassthroughStats {
  std::uint64_t requests = 0;
  // Not relayed to the end: the upstream could not be reached, timed out,
  // or broke its reply off.
  std::uint64_t errors = 0;
  std::unordered_map<std::string, PassthroughFamily> families;
};

struct Stats {
  // Keyed by the model name as the caller passes it.
  std::unordered_map<std::string, ModelStats> per_model;
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;  // bypassed replies included
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t stream_mid_errors = 0;  // local and remote streams alike
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;
  PassthroughStats passthrough;

  // The entry for `model`, created with all counts 0 on first use.
  ModelStats& model(std::string_view name);

  // A non-streaming reply of the local model server.
  void record_llm(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
  // A non-streaming reply of the upstream.
  void record_remote(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
  // A bypassed request; its tokens are added by the caller.
  void record_bypass(std::string_view model);
  // An upstream stream started.
  void record_stream(std::string_view model);
  // A local-model stream started.
  void record_llm_stream(std::string_view model);
};

// Compact JSON, keys in ascending byte order at every level.
std::string stats_json(std::uint64_t requests_processed, const Config& config, const Stats& stats);
std::string models_json(const Config& config);
// The upstream's model list with the local model's entry (as models_json
// writes it) appended last, unless the list already holds that id. Null
// when `upstream` is no object with a `data` array.
std::optional<std::string> merged_models_json(const Config& config, std::string_view upstream);
std::string health_json();

}  // namespace brenvik
