#pragma once
// The body of every streaming chat reply: the outside server's bytes handed
// to the client unchanged, one piece per poll, while the token usage the
// server reports in its `data:` lines goes to the statistics.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "net/http_client.hpp"
#include "server/app_state.hpp"
#include "server/outbound_call.hpp"
#include "server/usage_scan.hpp"

namespace brenvik {

// Carried-over bytes of an unfinished line are capped here; a longer line is
// dropped (its tail, when its line feed comes, reads as a line of its own).
inline constexpr std::size_t kMaxSseCarry = 65536;

// What a line of the stream was read as: where it begins and ends (the
// offsets of its first byte and of its line feed in the stream) and whether
// it is the data line of a usage event. No line feed lies in [begin, end).
struct LineVerdict {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool usage_event = false;
};

// Splits the byte stream into lines at line feeds (one carriage return
// before the feed is dropped) and reads each completed line as it arrives.
// Holds at most kMaxSseCarry bytes between chunks.
class SseLineScanner {
 public:
  // The usage lines completed by this chunk, in order.
  std::vector<TokenUsage> feed(std::string_view chunk);
  // Bytes of the unfinished line held for the next chunk.
  std::size_t carried() const noexcept { return carry_.size(); }
  // Whether the stream's closing line ("data: [DONE]") has been read.
  bool done() const noexcept { return done_; }
  // The lines the last chunk completed and that were read whole (not those
  // whose head was dropped at the cap), in stream order.
  std::span<const LineVerdict> verdicts() const noexcept { return verdicts_; }

 private:
  std::string carry_;
  std::uint64_t fed_ = 0;  // bytes of the stream before the last chunk
  bool cut_ = false;       // the carried line lost its head at the cap
  bool done_ = false;
  std::vector<LineVerdict> verdicts_;
};

// Takes the usage events out of a stream whose client did not ask for them,
// passing every other byte unchanged. An event is the lines up to a blank
// line (`\n\n` or `\r\n\r\n`); only the bytes of the one event not yet
// complete are held back, and those of an event past kMaxSseCarry are let
// through unexamined instead.
class UsageEventFilter {
 public:
  // Rewrites `piece` in place into the bytes that may go to the client now;
  // it may come out empty. `known` holds lines of this piece already read
  // (by the tap's scanner), which are then neither searched for their line
  // feed nor read again.
  void pass(std::string& piece, std::span<const LineVerdict> known = {});
  // At the stream's end: the held bytes of an unfinished last event, unless
  // what arrived of it is a usage event.
  std::string finish();

 private:
  // Reads the lines of `buffer` from `scanned_` on, drops the usage events
  // it completes, and keeps the unfinished event's bytes in `held_`.
  void scan(std::string& buffer, std::span<const LineVerdict> known);

  std::string held_;
  std::uint64_t passed_ = 0;  // bytes of the stream handed in so far
  std::size_t scanned_ = 0;  // bytes of `held_` in complete lines, already read
  bool usage_event_ = false;  // a complete line of the held event is its usage line
  bool unexamined_ = false;   // the current event passes as it comes, to its end
  // What came of the current line before this piece, for finding the end of
  // an unexamined event (its bytes are not held).
  enum class LineSoFar { Nothing, CarriageReturn, Text } line_so_far_ = LineSoFar::Nothing;
};

class SseTapStream final : public net::ChunkSource {
 public:
  // With `drop_usage_events`, the client gets the stream without its usage
  // events (they are still counted): the client asked for none, it was
  // added on its behalf.
  // `model` names the stream in the log, and in the statistics unless
  // `counted_as` names the model that answers (the local model's, for a
  // request brenvik sent it). With `kept_local`, the usage of a local stream
  // also counts as kept from the upstream.
  SseTapStream(net::ClientResponse response, std::shared_ptr<SharedStats> stats, std::string model, bool local,
               std::chrono::steady_clock::time_point start, bool drop_usage_events = false, bool kept_local = false,
               std::string counted_as = {});

  // Dropping the tap drops the outbound reply, which closes its connection:
  // a stream whose client went away is not read on for nobody. A client that
  // hangs up once the closing event has reached it (before the server's end
  // of body) had all of it: the stream is logged as complete.
  ~SseTapStream() override;

  boost::asio::awaitable<Result<std::optional<std::string>, Error>> next() override;

 private:
  void log_complete() const;

  net::ClientResponse response_;
  std::shared_ptr<SharedStats> stats_;
  std::string model_;
  std::string counted_as_;
  bool local_;
  bool kept_local_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
  bool coded_;  // the body is in a content coding: relayed, not scanned
  SseLineScanner scanner_;
  std::optional<UsageEventFilter> filter_;
};

}  // namespace brenvik
