#include "server/stream_tap.hpp"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "log/clip.hpp"
#include "log/compiled.hpp"
#include "log/log.hpp"
#include "server/usage_scan.hpp"

namespace brenvik {

std::vector<TokenUsage> SseLineScanner::feed(std::string_view chunk) {
  std::vector<TokenUsage> found;
  verdicts_.clear();
  // Room for the first chunk's verdicts at once, judged from its size (an
  // event is two lines of a few hundred bytes), rather than grown from
  // nothing: a stream whose events arrive together has dozens in its first
  // chunk, while one that trickles in holds room for a few only.
  if (verdicts_.capacity() == 0) verdicts_.reserve(chunk.size() / 128 + 4);
  auto read = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == "data: [DONE]") done_ = true;
    const SseLineFacts facts = sse_line_facts(line);
    if (facts.usage) found.push_back(*facts.usage);
    return facts.usage_event;
  };
  std::size_t pos = 0;
  std::size_t nl = chunk.find('\n');
  if (nl != std::string_view::npos && (cut_ || !carry_.empty())) {
    // The first line began in an earlier chunk: it is read joined, or as a
    // line of its own, without a verdict, when its head was dropped.
    carry_.append(chunk.substr(0, nl));
    const bool usage_event = read(carry_);
    if (!std::exchange(cut_, false)) verdicts_.push_back({fed_ + nl - carry_.size(), fed_ + nl, usage_event});
    carry_.clear();
    pos = nl + 1;
    nl = chunk.find('\n', pos);
  }
  // Every event ends with a blank line, seen without a search.
  auto next_line_feed = [&](std::size_t from) {
    return from < chunk.size() && chunk[from] == '\n' ? from : chunk.find('\n', from);
  };
  for (; nl != std::string_view::npos; pos = nl + 1, nl = next_line_feed(pos)) {
    verdicts_.push_back({fed_ + pos, fed_ + nl, read(chunk.substr(pos, nl - pos))});
  }
  carry_.append(chunk.substr(pos));
  if (carry_.size() > kMaxSseCarry) {
    carry_.clear();
    carry_.shrink_to_fit();
    cut_ = true;
  }
  fed_ += chunk.size();
  return found;
}

void UsageEventFilter::pass(std::string& piece, std::span<const LineVerdict> known) {
  passed_ += piece.size();
  if (!held_.empty()) {
    held_.append(piece);
    piece.swap(held_);
    held_.clear();
  }
  scan(piece, known);
}

void UsageEventFilter::scan(std::string& buffer, std::span<const LineVerdict> known) {
  // Events that go out are moved to the front of the buffer, in place; in a
  // stream without usage events nothing moves.
  std::size_t kept = 0;
  std::size_t event = 0;  // where the event being read starts
  auto keep_to = [&](std::size_t end) {
    if (kept != event) std::char_traits<char>::move(buffer.data() + kept, buffer.data() + event, end - event);
    kept += end - event;
    event = end;
  };

  // The next line feed at or after `pos`: the end of the scanner's line
  // when that line holds `pos` (no line feed lies between), else searched.
  // `verdict` is then the scanner's reading of the line, or null.
  const std::uint64_t start = passed_ - buffer.size();  // the buffer's offset in the stream
  const LineVerdict* verdict = nullptr;
  auto next_line_feed = [&](std::size_t pos) {
    const std::uint64_t at = start + pos;
    while (!known.empty() && known.front().end < at) known = known.subspan(1);
    if (!known.empty() && known.front().begin <= at && known.front().end - start < buffer.size()) {
      verdict = &known.front();
      return static_cast<std::size_t>(verdict->end - start);
    }
    verdict = nullptr;
    return buffer.find('\n', pos);
  };

  std::size_t pos = std::exchange(scanned_, 0);
  for (std::size_t nl; (nl = next_line_feed(pos)) != std::string::npos; pos = nl + 1) {
    std::string_view line(buffer.data() + pos, nl - pos);
    const LineSoFar before = std::exchange(line_so_far_, LineSoFar::Nothing);
    // Blank: nothing on the line but its carriage return, wherever that came.
    const bool blank =
        before != LineSoFar::Text && (line.empty() || (before == LineSoFar::Nothing && line == "\r"));
    if (!blank) {
      if (!unexamined_ && !usage_event_) {
        if (verdict != nullptr) {
          usage_event_ = verdict->usage_event;
        } else {
          if (line.ends_with('\r')) line.remove_suffix(1);
          usage_event_ = sse_line_is_usage_event(line);
        }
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

SseTapStream::SseTapStream(net::ClientResponse response, std::shared_ptr<SharedStats> stats, std::string model,
                           bool local, std::chrono::steady_clock::time_point start, bool drop_usage_events,
                           bool kept_local, std::string counted_as)
    : response_(std::move(response)),
      stats_(std::move(stats)),
      model_(std::move(model)),
      counted_as_(std::move(counted_as)),
      local_(local),
      kept_local_(kept_local),
      start_(start),
      coded_(is_content_coded(response_.headers())) {
  // Coded bytes are relayed untouched: no event can be read or left out.
  if (drop_usage_events && !coded_) filter_.emplace();
  // The client's head has its copy of the fields it needs.
  response_.drop_headers();
}

SseTapStream::~SseTapStream() {
  if (!finished_ && scanner_.done()) log_complete();
}

void SseTapStream::log_complete() const {
  log::info(log::target::server, FMT_COMPILE("Stream complete (model={} elapsed={:.1f}s bytes={})"), log::clip(model_),
            seconds_since(start_), bytes_);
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
        stats_->record_stream_mid_error();
      } else if (scanner_.done()) {
        log_complete();
      }
      co_return fail(Error::http(e));
    }
    if (!piece->has_value()) {
      finished_ = true;
      log_complete();
      if (filter_) {
        std::string rest = filter_->finish();
        if (!rest.empty()) co_return std::optional<std::string>(std::move(rest));
      }
      co_return std::optional<std::string>{};
    }

    std::string& bytes = **piece;
    bytes_ += bytes.size();
    if (!coded_) {
      for (const TokenUsage& usage : scanner_.feed(bytes)) stats_->record_stream_usage(counted_as_.empty() ? model_ : counted_as_, local_, usage, kept_local_);
    }
    if (filter_) {
      filter_->pass(bytes, scanner_.verdicts());
      if (bytes.empty()) continue;  // held or dropped whole
    }
    co_return std::move(*piece);
  }
  co_return std::optional<std::string>{};
}

}  // namespace brenvik
