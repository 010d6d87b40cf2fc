#pragma once
// The body of every streaming chat reply: the outside server's bytes handed
// to the client unchanged, one piece per poll, while the token usage the
// server reports in its `data:` lines goes to the statistics.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "net/http_client.hpp"
#include "server/app_state.hpp"
#include "server/outbound_call.hpp"

namespace brenvik {

// Carried-over bytes of an unfinished line are capped here; a longer line is
// dropped (its tail, when its line feed comes, reads as a line of its own).
inline constexpr std::size_t kMaxSseCarry = 65536;

// The counts of one usage line: the `usage` object's `prompt_tokens` and
// `completion_tokens`, both present as non-negative integers and not both 0.
// Every other line, the "data: [DONE]" marker included, gives nothing.
std::optional<TokenUsage> sse_line_usage(std::string_view line);

// Splits the byte stream into lines at line feeds (one carriage return
// before the feed is dropped) and reads each completed line as it arrives.
// Holds at most kMaxSseCarry bytes between chunks.
class SseLineScanner {
 public:
  // The usage lines completed by this chunk, in order.
  std::vector<TokenUsage> feed(std::string_view chunk);
  // Bytes of the unfinished line held for the next chunk.
  std::size_t carried() const noexcept { return carry_.size(); }

 private:
  std::string carry_;
};

class SseTapStream final : public net::ChunkSource {
 public:
  SseTapStream(net::ClientResponse response, std::shared_ptr<Locked<Stats>> stats, std::string model, bool local,
               std::chrono::steady_clock::time_point start);

  // Dropping the tap drops the outbound reply, which closes its connection:
  // a stream whose client went away is not read on for nobody.
  boost::asio::awaitable<Result<std::optional<std::string>, Error>> next() override;

 private:
  void add_usage(const TokenUsage& usage);

  net::ClientResponse response_;
  std::shared_ptr<Locked<Stats>> stats_;
  std::string model_;
  bool local_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
  SseLineScanner scanner_;
};

}  // namespace brenvik
