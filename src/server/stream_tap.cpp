#include "server/stream_tap.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "log/clip.hpp"
#include "log/log.hpp"
#include "server/usage_scan.hpp"

namespace brenvik {
namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDoneMarker = "[DONE]";

// Where the next `"usage"` starts at or after `from`, or npos. Every event
// of a stream is searched, and a plain search stops at each of its many
// quotes; sixteen bytes at a time, only a quote followed by `u` is looked at.
std::size_t find_usage_key(std::string_view text, std::size_t from) {
  constexpr std::string_view kKey = "\"usage\"";
  if (text.size() < kKey.size()) return std::string_view::npos;
  const std::size_t last = text.size() - kKey.size();  // last possible start
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i u = _mm_set1_epi8('u');
  while (from + 16 <= last) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from + 1));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, quote)) &
                                          _mm_movemask_epi8(_mm_cmpeq_epi8(b, u)));
    while (mask != 0) {
      const std::size_t at = from + static_cast<std::size_t>(__builtin_ctz(mask));
      if (text.compare(at, kKey.size(), kKey) == 0) return at;
      mask &= mask - 1;
    }
    from += 16;
  }
#endif
  return text.find(kKey, from);
}

// Whether an event cannot hold a usage object: in a payload without
// backslashes every `"usage"` followed by a colon is a key (a string value
// is never followed by one), so when each of them holds null, or there is
// none, no reading is needed. Most events of a stream are like that.
bool holds_no_usage_object(std::string_view payload) {
  if (payload.find('\\') != std::string_view::npos) return false;
  constexpr std::size_t kKeySize = 7;  // "usage" with its quotes
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto find_key = [&](std::size_t from) { return find_usage_key(payload, from); };
  for (std::size_t pos = find_key(0); pos != std::string_view::npos; pos = find_key(pos)) {
    pos += kKeySize;
    while (pos < payload.size() && blank(payload[pos])) ++pos;
    if (pos == payload.size() || payload[pos] != ':') continue;
    ++pos;
    while (pos < payload.size() && blank(payload[pos])) ++pos;
    if (!payload.substr(pos).starts_with("null")) return false;
  }
  return true;
}

}  // namespace

std::optional<TokenUsage> sse_line_usage(std::string_view line) {
  if (!line.starts_with(kDataPrefix)) return std::nullopt;
  const std::string_view payload = line.substr(kDataPrefix.size());
  if (payload == kDoneMarker) return std::nullopt;

  if (holds_no_usage_object(payload)) return std::nullopt;
  const auto fields = scan_usage(payload);
  if (!fields || !fields->usage_object || !fields->prompt || !fields->completion) return std::nullopt;
  if (*fields->prompt == 0 && *fields->completion == 0) return std::nullopt;
  return TokenUsage{*fields->prompt, *fields->completion};
}

std::vector<TokenUsage> SseLineScanner::feed(std::string_view chunk) {
  std::vector<TokenUsage> found;
  auto take = [&found](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto usage = sse_line_usage(line)) found.push_back(*usage);
  };
  std::size_t pos = 0;
  for (std::size_t nl; (nl = chunk.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
    const std::string_view piece = chunk.substr(pos, nl - pos);
    if (carry_.empty()) {
      take(piece);
    } else {
      carry_.append(piece);
      take(carry_);
      carry_.clear();
    }
  }
  carry_.append(chunk.substr(pos));
  if (carry_.size() > kMaxSseCarry) {
    carry_.clear();
    carry_.shrink_to_fit();
  }
  return found;
}

bool sse_line_is_usage_event(std::string_view line) {
  // Without the space too: an event-stream reader takes either as data.
  constexpr std::string_view kData = "data:";
  if (!line.starts_with(kData)) return false;
  const std::string_view payload = line.substr(kData.size());
  if (holds_no_usage_object(payload)) return false;
  const auto fields = scan_usage(payload);
  return fields && fields->usage_object && fields->empty_choices;
}

void UsageEventFilter::pass(std::string& piece) {
  if (!held_.empty()) {
    held_.append(piece);
    piece.swap(held_);
    held_.clear();
  }
  scan(piece);
}

void UsageEventFilter::scan(std::string& buffer) {
  // Events that go out are moved to the front of the buffer, in place; in a
  // stream without usage events nothing moves.
  std::size_t kept = 0;
  std::size_t event = 0;  // where the event being read starts
  auto keep_to = [&](std::size_t end) {
    if (kept != event) std::char_traits<char>::move(buffer.data() + kept, buffer.data() + event, end - event);
    kept += end - event;
    event = end;
  };

  std::size_t pos = std::exchange(scanned_, 0);
  for (std::size_t nl; (nl = buffer.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::string_view line(buffer.data() + pos, nl - pos);
    const LineSoFar before = std::exchange(line_so_far_, LineSoFar::Nothing);
    // Blank: nothing on the line but its carriage return, wherever that came.
    const bool blank =
        before != LineSoFar::Text && (line.empty() || (before == LineSoFar::Nothing && line == "\r"));
    if (!blank) {
      if (!unexamined_ && !usage_event_) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        usage_event_ = sse_line_is_usage_event(line);
      }
      continue;
    }
    if (usage_event_) {
      event = nl + 1;  // dropped
    } else {
      keep_to(nl + 1);
    }
    usage_event_ = false;
    unexamined_ = false;
  }

  if (!unexamined_ && buffer.size() - event <= kMaxSseCarry) {
    scanned_ = pos - event;
    if (event == 0) {
      // Nothing goes out: the buffer itself is held, without a copy.
      held_.swap(buffer);
      buffer.clear();
      return;
    }
    held_.assign(buffer, event);
  } else {
    // Too long to hold: what came of the event goes out, and so does the rest
    // of it as it comes.
    if (!unexamined_) usage_event_ = false;
    unexamined_ = true;
    const std::string_view rest(buffer.data() + pos, buffer.size() - pos);
    if (!rest.empty()) {
      line_so_far_ = line_so_far_ == LineSoFar::Nothing && rest == "\r" ? LineSoFar::CarriageReturn : LineSoFar::Text;
    }
    keep_to(buffer.size());
  }
  buffer.resize(kept);
}

std::string UsageEventFilter::finish() {
  std::string rest = std::exchange(held_, std::string{});
  if (rest.empty()) return rest;
  if (!usage_event_) {
    // Its last line, which no line feed ended.
    std::string_view line = std::string_view(rest).substr(scanned_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    usage_event_ = sse_line_is_usage_event(line);
  }
  if (usage_event_) rest.clear();
  return rest;
}

SseTapStream::SseTapStream(net::ClientResponse response, std::shared_ptr<Locked<Stats>> stats, std::string model,
                           bool local, std::chrono::steady_clock::time_point start, bool drop_usage_events)
    : response_(std::move(response)),
      stats_(std::move(stats)),
      model_(std::move(model)),
      local_(local),
      start_(start),
      coded_(is_content_coded(response_.headers())) {
  // Coded bytes are relayed untouched: no event can be read or left out.
  if (drop_usage_events && !coded_) filter_.emplace();
}

void SseTapStream::add_usage(const TokenUsage& usage) {
  std::unique_lock lock(stats_->mutex);
  Stats& stats = stats_->value;
  add_count(local_ ? stats.llm_stream_input_tokens : stats.remote_stream_input_tokens, usage.prompt);
  add_count(local_ ? stats.llm_stream_output_tokens : stats.remote_stream_output_tokens, usage.completion);
  ModelStats& entry = stats.model(model_);
  add_count(entry.input_tokens, usage.prompt);
  add_count(entry.output_tokens, usage.completion);
}

boost::asio::awaitable<Result<std::optional<std::string>, Error>> SseTapStream::next() {
  while (!finished_) {
    auto piece = co_await response_.next_chunk();
    if (!piece) {
      finished_ = true;
      const ErrorSource& e = piece.error();
      // Broken off because the client went away (the front cancels its wait):
      // that is no failure of the server's stream, so it is neither logged
      // nor counted.
      const auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
      if (cancel_state.cancelled() == boost::asio::cancellation_type::none) {
        log::error(log::target::server,
                   "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
                   log::clip(model_), seconds_since(start_), bytes_, e.is_connect, e.is_timeout, error_chain(e));
        std::unique_lock lock(stats_->mutex);
        add_count(stats_->value.stream_mid_errors, 1);
      }
      co_return fail(Error::http(e));
    }
    if (!piece->has_value()) {
      finished_ = true;
      log::info(log::target::server, "Stream complete (model={} elapsed={:.1f}s bytes={})", log::clip(model_),
                seconds_since(start_), bytes_);
      if (filter_) {
        std::string rest = filter_->finish();
        if (!rest.empty()) co_return std::optional<std::string>(std::move(rest));
      }
      co_return std::optional<std::string>{};
    }

    std::string& bytes = **piece;
    bytes_ += bytes.size();
    if (!coded_) {
      for (const TokenUsage& usage : scanner_.feed(bytes)) add_usage(usage);
    }
    if (filter_) {
      filter_->pass(bytes);
      if (bytes.empty()) continue;  // held or dropped whole
    }
    co_return std::move(*piece);
  }
  co_return std::optional<std::string>{};
}

}  // namespace brenvik
