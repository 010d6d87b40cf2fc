#pragma once
// What the proxy has done since it started, and the bodies of the three
// status endpoints. Stats is the plain counts with one verb per event a
// request path records; SharedStats is the process's one copy, each verb
// taken under its lock. No I/O.
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "config/config.hpp"
#include "pipeline/chat_route.hpp"
#include "server/usage_scan.hpp"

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
  // Kept in /stats for the readers that know them; no route advances them.
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  // Chat requests per route, [json, stream].
  std::array<std::array<std::uint64_t, 2>, kChatRouteCount> routes{};
  // Requests the local side was to answer that the upstream answered.
  std::array<std::uint64_t, kFallbackReasonCount> fallbacks{};
  // Tokens of the local model's replies on routes where the upstream would
  // otherwise have answered.
  std::uint64_t kept_local_input_tokens = 0;
  std::uint64_t kept_local_output_tokens = 0;
  // The proxy's own classification questions to the local model.
  std::uint64_t classification_requests = 0;
  std::uint64_t classification_input_tokens = 0;
  std::uint64_t classification_output_tokens = 0;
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

  // A non-streaming reply of the local model server; with `kept_local` its
  // tokens also count as kept from the upstream.
  void record_llm(std::string_view model, const TokenUsage& usage, bool kept_local = false);
  // A non-streaming reply of the upstream.
  void record_remote(std::string_view model, const TokenUsage& usage);
  // A bypassed request with the usage of its reply (zero when none was read);
  // its tokens count as the upstream's.
  void record_bypass(std::string_view model, const TokenUsage& usage);
  // An upstream stream started.
  void record_stream(std::string_view model);
  // A local-model stream started.
  void record_llm_stream(std::string_view model);
  // One usage report read from a stream of the local model (`local`) or of
  // the upstream; `kept_local` as for record_llm.
  void record_stream_usage(std::string_view model, bool local, const TokenUsage& usage, bool kept_local = false);
  // A stream that broke off after its reply had started.
  void record_stream_mid_error();
  // A request of the rest of the API relayed, counted under its family.
  void record_passthrough(std::string_view family);
  // A relayed request that was not relayed to its end.
  void record_passthrough_error(std::string_view family);
  // The route a chat request took.
  void record_route(ChatRoute route, bool stream);
  // A request the upstream answered instead of the local side.
  void record_fallback(FallbackReason reason);
  // The usage of a local reply that the upstream would otherwise have given.
  void record_kept_local(const TokenUsage& usage);
  // A classification question asked of the local model, with the usage its
  // answer reported (none when it did not answer).
  void record_classification(const std::optional<TokenUsage>& usage);
  // The usage of a relayed reply, the total as the reply gave it or else
  // the sum of the two.
  void record_passthrough_usage(std::string_view family, const ApiUsage& usage);
};

// Whether a side answered the last call made of it (a reply head came,
// whatever its status), and when, in milliseconds since the Unix epoch; 0
// before the first call.
struct PeerCall {
  bool answered = false;
  std::int64_t at_ms = 0;
};
struct PeerCalls {
  PeerCall local;
  PeerCall upstream;
};

// The statistics every request shares. Each verb is one update under the
// lock, never held across a co_await.
class SharedStats {
 public:
  // Kept apart from the counts, without the lock: one store per call. True
  // when the side answered after its last call had gone unanswered.
  bool record_peer(Side side, bool answered) noexcept;
  PeerCalls peers() const noexcept;

  void record_llm(std::string_view model, const TokenUsage& usage, bool kept_local = false);
  void record_remote(std::string_view model, const TokenUsage& usage);
  void record_bypass(std::string_view model, const TokenUsage& usage);
  void record_stream(std::string_view model);
  void record_llm_stream(std::string_view model);
  void record_stream_usage(std::string_view model, bool local, const TokenUsage& usage, bool kept_local = false);
  void record_stream_mid_error();
  void record_passthrough(std::string_view family);
  void record_passthrough_error(std::string_view family);
  void record_passthrough_usage(std::string_view family, const ApiUsage& usage);
  void record_route(ChatRoute route, bool stream);
  void record_fallback(FallbackReason reason);
  void record_kept_local(const TokenUsage& usage);
  void record_classification(const std::optional<TokenUsage>& usage);

  // Calls `f` with the counts under a shared lock and returns its result.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const Stats&>(stats_));
  }
  Stats snapshot() const {
    return read([](const Stats& s) { return s; });
  }

  // Calls `f` with the counts under the exclusive lock: the verbs' one way
  // in. Paths use the verbs.
  template <class F>
  void update(F&& f) {
    std::unique_lock lock(mutex_);
    std::forward<F>(f)(stats_);
  }

 private:
  mutable std::shared_mutex mutex_;
  Stats stats_;
  // Per side: the time of the last call, negative when it went unanswered.
  std::array<std::atomic<std::int64_t>, 2> peers_{};
};

// Compact JSON, keys in ascending byte order at every level.
std::string stats_json(std::uint64_t requests_processed, const Config& config, const Stats& stats,
                       const PeerCalls& peers = {});
std::string models_json(const Config& config);
// The upstream's model list with the local model's entry (as models_json
// writes it) appended last, unless the list already holds that id. Null
// when `upstream` is no object with a `data` array.
std::optional<std::string> merged_models_json(const Config& config, std::string_view upstream);
// With `local`, the member that tells whether the local model server
// answered its last call.
std::string health_json(const PeerCall* local = nullptr);

}  // namespace brenvik
