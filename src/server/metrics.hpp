#pragma once
// What /metrics shows beyond the /stats counters: request durations per
// path, stream time to first byte and failures by kind. Recorded per worker
// (net::PerWorker): a request touches only its own worker's slot, with no
// lock; a scrape sums the slots.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "error/error.hpp"
#include "net/http_server.hpp"
#include "net/per_worker.hpp"
#include "server/stats.hpp"

namespace brenvik {

// The way a request went: the chat paths, and `passthrough` for the rest of
// the API relayed as it came. A new path adds its kind before `count` and
// its label in path_label().
enum class PathKind : std::uint8_t {
  bypass,
  local_passthrough,
  fast_local,
  full,
  stream,
  passthrough,
  count
};
std::string_view path_label(PathKind kind) noexcept;

// Upper bounds in seconds; the last bucket (+Inf) is implicit. From a
// status reply served in microseconds to a long streamed answer.
inline constexpr std::array<double, 14> kDurationBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                         1.0,   2.5,  5.0,   10.0, 30.0, 60.0, 120.0};
inline constexpr std::size_t kErrorKinds = static_cast<std::size_t>(ErrorKind::ToolExecution) + 1;

struct HistogramSlot {
  std::array<std::atomic<std::uint64_t>, kDurationBuckets.size() + 1> buckets{};  // not cumulative
  std::atomic<std::uint64_t> sum_ns{0};
  void observe(std::chrono::nanoseconds elapsed) noexcept;
};

struct MetricsSlot {
  std::array<HistogramSlot, static_cast<std::size_t>(PathKind::count)> durations;
  HistogramSlot first_byte;
  std::array<std::atomic<std::uint64_t>, kErrorKinds> failures{};
};

// A histogram summed over the workers.
struct HistogramTotals {
  std::array<std::uint64_t, kDurationBuckets.size() + 1> buckets{};
  std::uint64_t sum_ns = 0;
};

class Metrics {
 public:
  // Model names that get a label of their own; later ones are counted as "other".
  static constexpr std::size_t kModelLabels = 100;

  explicit Metrics(unsigned workers) : slots_(workers) {}

  void observe_request(PathKind path, std::chrono::nanoseconds elapsed) noexcept {
    slots_.local().durations[static_cast<std::size_t>(path)].observe(elapsed);
  }
  void observe_first_byte(std::chrono::nanoseconds elapsed) noexcept { slots_.local().first_byte.observe(elapsed); }
  void count_failure(ErrorKind kind) noexcept {
    slots_.local().failures[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  }

  // The HTTP front whose connections and requests are shown as gauges; set
  // once before serving starts.
  void watch_front(std::shared_ptr<const net::FrontLoad> front) { front_ = std::move(front); }

  HistogramTotals duration(PathKind path) const;
  HistogramTotals first_byte() const;
  std::uint64_t failures(ErrorKind kind) const;
  net::FrontTotals front() const;

  // Whether `model` has a label of its own: the first kModelLabels names
  // asked about keep theirs for good, so a series never changes its name.
  bool labelled(const std::string& model) const;

 private:
  net::PerWorker<MetricsSlot> slots_;
  std::shared_ptr<const net::FrontLoad> front_;
  mutable std::mutex labels_mutex_;  // scrapes only
  mutable std::unordered_set<std::string> labels_;
};

// The process as the kernel reports it (Linux /proc); zero where unreadable.
struct ProcessFigures {
  double cpu_seconds = 0;
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double open_fds = 0;
  double max_fds = 0;
  double start_time_seconds = 0;  // since the Unix epoch
};
ProcessFigures read_process_figures();

// The Prometheus text exposition (version 0.0.4) of everything above.
std::string metrics_text(std::uint64_t requests_processed, const Stats& stats, const Metrics& metrics,
                         const ProcessFigures& process);

}  // namespace brenvik
