/*
 * Collects request timings and failures and writes them, with the request counters and the
 * process's own figures, as a page in the Prometheus text format. Requests add to atomics spread
 * over slots, and the reading methods sum the slots only when a page is wanted, so recording takes
 * no lock here. `metrics_text` then puts everything through one `Exposition`, family by family.
 * Apart from the counters, the set of model names that hold a label is kept between pages, so a
 * name's series does not come and go.
 */
#include "server/metrics.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "common/ascii.hpp"

namespace brenvik {

// The result becomes the `path` label, so renaming one starts a new series. `count` is no path but
// the bound of the loop in `metrics_text`.
std::string_view path_label(PathKind kind) noexcept {
  switch (kind) {
    case PathKind::bypass: return "bypass";
    case PathKind::local_passthrough: return "local_passthrough";
    case PathKind::fast_local: return "fast_local";
    case PathKind::full: return "full";
    case PathKind::stream: return "stream";
    case PathKind::passthrough: return "passthrough";
    case PathKind::count: break;
  }
  return "unknown";
}

// Each observation goes into exactly one bucket; the running totals the format wants are made when
// the page is written. `lower_bound` needs the bounds in ascending order and picks the first one
// not below the time, so a time equal to a bound belongs to it, as `le` demands. With bounds 0.1,
// 0.5 and 1, a time of 0.5 s goes to index 1 and one of 2 s to index 3, the extra slot behind the
// last bound.
void HistogramSlot::observe(std::chrono::nanoseconds elapsed) noexcept {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const auto bound = std::lower_bound(kDurationBuckets.begin(), kDurationBuckets.end(), seconds);
  buckets[static_cast<std::size_t>(bound - kDurationBuckets.begin())].fetch_add(1, std::memory_order_relaxed);
  // A negative time is added as 0: cast to unsigned it would wrap to a huge number and spoil the
  // sum for good.
  sum_ns.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)), std::memory_order_relaxed);
}

namespace {

// Requests may be writing while this reads. A total can therefore hold an observation's bucket but
// not yet its time; the next page makes up for it.
void add(HistogramTotals& total, const HistogramSlot& slot) {
  for (std::size_t i = 0; i < total.buckets.size(); ++i) total.buckets[i] += slot.buckets[i].load(std::memory_order_relaxed);
  total.sum_ns += slot.sum_ns.load(std::memory_order_relaxed);
}

}  // namespace

// The enum's value is the index into the slot's durations, so ask only for a real path and not for
// `PathKind::count`.
HistogramTotals Metrics::duration(PathKind path) const {
  HistogramTotals total;
  slots_.each([&](const MetricsSlot& slot) { add(total, slot.durations[static_cast<std::size_t>(path)]); });
  return total;
}

HistogramTotals Metrics::first_byte() const {
  HistogramTotals total;
  slots_.each([&](const MetricsSlot& slot) { add(total, slot.first_byte); });
  return total;
}

std::uint64_t Metrics::failures(ErrorKind kind) const {
  std::uint64_t total = 0;
  slots_.each([&](const MetricsSlot& slot) {
    total += slot.failures[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
  });
  return total;
}

// Without a front attached, its gauges read as zero.
net::FrontTotals Metrics::front() const { return front_ ? net::totals(*front_) : net::FrontTotals{}; }

// Asking has an effect: an unknown name takes a free label, first come, first served. Nothing here
// gives a label back, so a name once admitted keeps its own series, and one refused for lack of
// room stays refused. The mutex makes the look-up, the size check and the insertion one step, so
// that two pages written at once cannot pass the limit.
bool Metrics::labelled(const std::string& model) const {
  std::lock_guard lock(labels_mutex_);
  if (labels_.contains(model)) return true;
  if (labels_.size() >= kModelLabels) return false;
  labels_.insert(model);
  return true;
}

// Reads Linux's /proc. A figure whose file or line is not there keeps the default from
// `ProcessFigures`, so one missing source does not cost the others.
ProcessFigures read_process_figures() {
  ProcessFigures p;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  {
    std::ifstream in("/proc/self/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold spaces: fields are
    // counted from the last ')'.
    const auto close = all.rfind(')');
    if (close != std::string::npos && tick > 0) {
      // Two characters on lies the state, past the parenthesis and the blank behind it, which
      // makes it f[0].
      std::istringstream fields(all.substr(close + 2));
      std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
      // f[0] is field 3 (state): utime is field 14, stime 15, starttime 22,
      // vsize 23, rss 24.
      if (f.size() > 22) {
        // Field n is f[n - 3], so utime (14) is f[11] and rss (24) is f[21]. CPU times are in
        // clock ticks: 250 + 50 ticks at 100 a second are 3 s. The virtual size is already in
        // bytes, but the resident size is in pages: 2560 pages of 4096 bytes are 10485760 bytes.
        p.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
        p.virtual_bytes = std::stod(f[20]);
        p.resident_bytes = std::stod(f[21]) * page;
        std::ifstream stat("/proc/stat");
        for (std::string line; std::getline(stat, line);) {
          if (line.rfind("btime ", 0) == 0) {
            // The start time is given in ticks since boot, and `btime` is the boot in epoch
            // seconds. With a `btime` of 1000000 and 500 ticks at 100 a second, the process
            // started at 1000005.
            p.start_time_seconds = std::stod(line.substr(6)) + std::stod(f[19]) / tick;
            break;
          }
        }
      }
    }
  }
  std::error_code ec;
  // The `error_code` forms end the count on a failure where the plain ones would throw. The
  // directory is itself open during the walk, so the count includes that descriptor.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    p.open_fds += 1;
  }
  std::ifstream limits("/proc/self/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      // The label is 14 characters long and the soft limit is the first column after it. The word
      // "unlimited" does not parse as a number, and the default then stays.
      std::istringstream fields(line.substr(14));
      double soft = 0;
      if (fields >> soft) p.max_fds = soft;
      break;
    }
  }
  return p;
}

namespace {

// Builds the page in one string. Call `family` first and then all samples of that family before
// the next one, since the format wants a family's lines together under its HELP and TYPE. `take`
// moves the text out, so it comes last.
class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  // `labels` is either empty or `k="v",...` with the values already escaped.
  void sample(std::string_view name, std::string_view labels, double value) {
    out_ += name;
    // Doubled braces are fmt's way to print a literal one: the labels `path="full"` come out as
    // `{path="full"}`. An empty set prints no braces.
    if (!labels.empty()) fmt::format_to(std::back_inserter(out_), "{{{}}}", labels);
    fmt::format_to(std::back_inserter(out_), " {}\n", value);
  }
  // Counters have their own overload so that they print as exact integers. A double holds whole
  // numbers exactly only up to 2^53, so a large token count would lose its last digits.
  void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    out_ += name;
    if (!labels.empty()) fmt::format_to(std::back_inserter(out_), "{{{}}}", labels);
    fmt::format_to(std::back_inserter(out_), " {}\n", value);
  }
  // Turns the separate bucket counts into the running totals of the format: counts of 2, 3, 0 and,
  // behind the last bound, 1 are written as 2, 5, 5 and 6.
  void histogram(std::string_view name, std::string_view labels, const HistogramTotals& h) {
    // The caller's labels stand before `le` and need a comma after them; with none, the comma has
    // to go too.
    const std::string sep = labels.empty() ? "" : std::string(labels) + ",";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
      cumulative += h.buckets[i];
      fmt::format_to(std::back_inserter(out_), "{}_bucket{{{}le=\"{}\"}} {}\n", name, sep, kDurationBuckets[i],
                     cumulative);
    }
    cumulative += h.buckets.back();
    fmt::format_to(std::back_inserter(out_), "{}_bucket{{{}le=\"+Inf\"}} {}\n", name, sep, cumulative);
    const std::string braces = labels.empty() ? "" : "{" + std::string(labels) + "}";
    // `_count` reuses the running total instead of a counter of its own, so it equals the +Inf
    // bucket even when requests are recorded during the read. The sum is kept in nanoseconds and
    // shown in seconds.
    fmt::format_to(std::back_inserter(out_), "{}_sum{} {}\n{}_count{} {}\n", name, braces,
                   static_cast<double>(h.sum_ns) / 1e9, name, braces, cumulative);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// A label value as the text format wants it: backslash, double quote and
// line feed escaped.
std::string escaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Makes a label of a CamelCase name: "InvalidRequest" becomes "invalid_request". Each capital but
// one at the very start gets an underscore before it, so a run of capitals would be split letter
// by letter.
std::string lower(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += '_';
      out += ascii::lower(c);
    } else {
      out += c;
    }
  }
  return out;
}

constexpr ErrorKind kAllKinds[] = {ErrorKind::Config,   ErrorKind::Http,           ErrorKind::Json,
                                   ErrorKind::Llm,      ErrorKind::Intent,         ErrorKind::Image,
                                   ErrorKind::Io,       ErrorKind::Timeout,        ErrorKind::InvalidRequest,
                                   ErrorKind::Upstream, ErrorKind::Routing,        ErrorKind::ToolExecution};
// A new error kind that is not listed above stops the build here, where it would otherwise be
// missing from the page unnoticed. Only the number is compared, so a kind listed twice in place of
// another would pass.
static_assert(std::size(kAllKinds) == kErrorKinds);

}  // namespace

// Writes the whole page in a fixed order. Routes, fallback reasons, error kinds and paths are
// listed even at zero, so their series exist from the first scrape. Names and pointers into `s`
// are kept during the writing, so the caller must not let it change until this returns.
std::string metrics_text(std::uint64_t requests_processed, const Stats& s, const Metrics& metrics,
                         const ProcessFigures& process) {
  Exposition e;
  e.family("brenvik_chat_requests_total", "counter", "Chat completion requests accepted.");
  e.sample("brenvik_chat_requests_total", "", requests_processed);

  // Requests answered by each side: "local" is the local model server,
  // "remote" the upstream API; "stream" tells streamed replies apart.
  e.family("brenvik_side_requests_total", "counter", "Requests sent to each side, streamed or not.");
  e.sample("brenvik_side_requests_total", R"(side="local",stream="false")", s.llm_requests);
  e.sample("brenvik_side_requests_total", R"(side="local",stream="true")", s.llm_stream_requests);
  e.sample("brenvik_side_requests_total", R"(side="remote",stream="false")", s.remote_requests);
  e.sample("brenvik_side_requests_total", R"(side="remote",stream="true")", s.remote_stream_requests);

  e.family("brenvik_side_tokens_total", "counter", "Tokens reported by each side, by direction.");
  e.sample("brenvik_side_tokens_total", R"(side="local",stream="false",direction="input")", s.llm_input_tokens);
  e.sample("brenvik_side_tokens_total", R"(side="local",stream="false",direction="output")", s.llm_output_tokens);
  e.sample("brenvik_side_tokens_total", R"(side="local",stream="true",direction="input")", s.llm_stream_input_tokens);
  e.sample("brenvik_side_tokens_total", R"(side="local",stream="true",direction="output")", s.llm_stream_output_tokens);
  e.sample("brenvik_side_tokens_total", R"(side="remote",stream="false",direction="input")", s.remote_input_tokens);
  e.sample("brenvik_side_tokens_total", R"(side="remote",stream="false",direction="output")", s.remote_output_tokens);
  e.sample("brenvik_side_tokens_total", R"(side="remote",stream="true",direction="input")",
           s.remote_stream_input_tokens);
  e.sample("brenvik_side_tokens_total", R"(side="remote",stream="true",direction="output")",
           s.remote_stream_output_tokens);

  e.family("brenvik_bypass_requests_total", "counter", "Requests sent to the upstream unchanged on the client's ask.");
  e.sample("brenvik_bypass_requests_total", "", s.bypass_requests);
  e.family("brenvik_local_requests_total", "counter", "Requests the local pipeline answered.");
  e.sample("brenvik_local_requests_total", "", s.local_requests);
  e.family("brenvik_local_estimated_input_tokens_total", "counter", "Input tokens of local answers, estimated.");
  e.sample("brenvik_local_estimated_input_tokens_total", "", s.local_input_tokens_estimated);
  e.family("brenvik_stream_mid_errors_total", "counter", "Streams that broke off after their reply had started.");
  e.sample("brenvik_stream_mid_errors_total", "", s.stream_mid_errors);

  e.family("brenvik_route_requests_total", "counter", "Chat requests per route, JSON or streamed.");
  for (std::size_t r = 0; r < kChatRouteCount; ++r) {
    const std::string route(route_name(static_cast<ChatRoute>(r)));
    // The second index is the mode: 0 for a JSON reply, 1 for a streamed one, matching the flag
    // given to `record_route`.
    e.sample("brenvik_route_requests_total", "route=\"" + route + "\",mode=\"json\"", s.routes[r][0]);
    e.sample("brenvik_route_requests_total", "route=\"" + route + "\",mode=\"stream\"", s.routes[r][1]);
  }
  e.family("brenvik_fallbacks_total", "counter",
           "Requests the local side was to answer that the upstream answered, by reason.");
  for (std::size_t r = 0; r < kFallbackReasonCount; ++r) {
    e.sample("brenvik_fallbacks_total", "reason=\"" + std::string(reason_name(static_cast<FallbackReason>(r))) + "\"",
             s.fallbacks[r]);
  }
  e.family("brenvik_classification_requests_total", "counter",
           "Classification questions brenvik asked the local model.");
  e.sample("brenvik_classification_requests_total", "", s.classification_requests);
  e.family("brenvik_classification_tokens_total", "counter",
           "Tokens the local model spent on brenvik's classification questions, by direction.");
  e.sample("brenvik_classification_tokens_total", R"(direction="input")", s.classification_input_tokens);
  e.sample("brenvik_classification_tokens_total", R"(direction="output")", s.classification_output_tokens);
  e.family("brenvik_tokens_kept_local_total", "counter",
           "Tokens the local model answered that would otherwise have gone to the upstream, by direction.");
  e.sample("brenvik_tokens_kept_local_total", R"(direction="input")", s.kept_local_input_tokens);
  e.sample("brenvik_tokens_kept_local_total", R"(direction="output")", s.kept_local_output_tokens);

  // Per model, folded into "other" past the label limit; sorted for a stable page.
  // Names new to this scrape take the free labels in byte order.
  std::map<std::string_view, const ModelStats*> sorted;
  for (const auto& [name, m] : s.per_model) sorted.emplace(name, &m);
  std::map<std::string, ModelStats> models;
  for (const auto& [name, stats] : sorted) {
    const ModelStats& m = *stats;
    // Each name is asked for once per page, and the label set sees the raw name. Escaping happens
    // here, so the keys go into the labels below as they are. Names without a label add up in one
    // entry: two of them with 3 and 4 requests show as "other" with 7.
    ModelStats& into = models[metrics.labelled(std::string(name)) ? escaped(name) : std::string("other")];
    add_count(into.requests, m.requests);
    add_count(into.stream_requests, m.stream_requests);
    add_count(into.input_tokens, m.input_tokens);
    add_count(into.output_tokens, m.output_tokens);
  }
  e.family("brenvik_model_requests_total", "counter", "Requests per model name.");
  // The models are walked again for every family, since writing all figures of one model together
  // would mix the families' lines.
  for (const auto& [name, m] : models) e.sample("brenvik_model_requests_total", "model=\"" + name + "\"", m.requests);
  e.family("brenvik_model_stream_requests_total", "counter", "Streamed requests per model name.");
  for (const auto& [name, m] : models) {
    e.sample("brenvik_model_stream_requests_total", "model=\"" + name + "\"", m.stream_requests);
  }
  e.family("brenvik_model_tokens_total", "counter", "Tokens per model name, by direction.");
  for (const auto& [name, m] : models) {
    e.sample("brenvik_model_tokens_total", "model=\"" + name + "\",direction=\"input\"", m.input_tokens);
    e.sample("brenvik_model_tokens_total", "model=\"" + name + "\",direction=\"output\"", m.output_tokens);
  }

  // The rest of the API, relayed as it came, per path family (a fixed set
  // of names, so the labels stay bounded); sorted for a stable page.
  std::map<std::string_view, const PassthroughFamily*> families;
  for (const auto& [name, f] : s.passthrough.families) families.emplace(name, &f);
  e.family("brenvik_passthrough_requests_total", "counter",
           "Requests relayed to the upstream as they came, by path family.");
  for (const auto& [name, f] : families) {
    e.sample("brenvik_passthrough_requests_total", "family=\"" + escaped(name) + "\"", f->requests);
  }
  e.family("brenvik_passthrough_errors_total", "counter",
           "Relayed requests not relayed to the end: upstream unreachable, timed out or broken off, by path family.");
  for (const auto& [name, f] : families) {
    e.sample("brenvik_passthrough_errors_total", "family=\"" + escaped(name) + "\"", f->errors);
  }
  // The upstream's `total_tokens` is input plus output; it is left out so
  // that summing over `direction` counts each token once.
  e.family("brenvik_passthrough_tokens_total", "counter",
           "Tokens in the usage of relayed replies, by path family and direction.");
  for (const auto& [name, f] : families) {
    e.sample("brenvik_passthrough_tokens_total", "family=\"" + escaped(name) + "\",direction=\"input\"",
             f->input_tokens);
    e.sample("brenvik_passthrough_tokens_total", "family=\"" + escaped(name) + "\",direction=\"output\"",
             f->output_tokens);
  }

  e.family("brenvik_failures_total", "counter", "Chat requests answered with an error reply, by error kind.");
  for (ErrorKind kind : kAllKinds) {
    e.sample("brenvik_failures_total", "kind=\"" + lower(variant_name(kind)) + "\"", metrics.failures(kind));
  }

  e.family("brenvik_request_duration_seconds", "histogram",
           "Request time, from the request read to the reply's last byte handed on, by path.");
  // Every value below `count` is taken as a path, so a new one must stand before `count` in the
  // enum and needs a name in `path_label`, or it shows as "unknown".
  for (std::size_t i = 0; i < static_cast<std::size_t>(PathKind::count); ++i) {
    const auto path = static_cast<PathKind>(i);
    e.histogram("brenvik_request_duration_seconds", "path=\"" + std::string(path_label(path)) + "\"",
                metrics.duration(path));
  }
  e.family("brenvik_stream_first_byte_seconds", "histogram",
           "Streamed chat requests: time from the request read to the first piece of the reply body.");
  // A stream that ends without a single piece is timed in the duration histogram but not here, so
  // this count can be the lower of the two.
  e.histogram("brenvik_stream_first_byte_seconds", "", metrics.first_byte());

  // Read once, so that the three gauges below come from the same totals.
  const net::FrontTotals front = metrics.front();
  e.family("brenvik_requests_in_flight", "gauge", "Requests read and not yet fully answered, any route.");
  // The cast chooses the overload for doubles: a signed integer would convert equally well to
  // either and not compile.
  e.sample("brenvik_requests_in_flight", "", static_cast<double>(front.requests));
  e.family("brenvik_streams_in_flight", "gauge", "Streamed replies being relayed.");
  e.sample("brenvik_streams_in_flight", "", static_cast<double>(front.streams));
  e.family("brenvik_client_connections", "gauge", "Open client connections.");
  e.sample("brenvik_client_connections", "", static_cast<double>(front.connections));

  e.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  e.sample("process_cpu_seconds_total", "", process.cpu_seconds);
  e.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  e.sample("process_resident_memory_bytes", "", process.resident_bytes);
  e.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  e.sample("process_virtual_memory_bytes", "", process.virtual_bytes);
  e.family("process_open_fds", "gauge", "Number of open file descriptors.");
  e.sample("process_open_fds", "", process.open_fds);
  e.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  e.sample("process_max_fds", "", process.max_fds);
  e.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  e.sample("process_start_time_seconds", "", process.start_time_seconds);
  return e.take();
}

}  // namespace brenvik
