#pragma once
// The path of every streaming chat request: the chat routing decision, then
// the server's reply relayed as server-sent events through the stream tap.
// A local side that fails before the first byte may hand the stream to the
// upstream, where the decision allows it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/result.hpp"
#include "net/http.hpp"
#include "pipeline/chat_route.hpp"
#include "pipeline/local_route.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace brenvik {

// Where a streaming request goes and what is sent there.
struct StreamPlan {
  // The statistics name: the client's model, even when sent to the local model.
  std::string model;
  // The request as it will be sent: possibly cut and renamed to the local
  // model, and with `stream_options` asking for usage when the client gave none.
  ChatCompletionRequest outgoing;
  // The client sent no `stream_options`: the usage asked for on its behalf
  // is counted but not relayed.
  bool usage_added = false;
  bool local = false;
  std::string url;
  // Text bytes of the outgoing messages; for the failure log only.
  std::uint64_t body_estimate = 0;
  // When the local side may fail over: what `outgoing` borrowed of the
  // client's request, to make it whole again for the upstream.
  std::unique_ptr<LocalLoan> loan;
  // The local model's tokens save an upstream call.
  bool saves_upstream = false;
  // Nothing of a local-only conversation fits the local budget: refused.
  bool refused = false;
};

// The stream's plan for its decision, with the routing log lines. A cut that
// keeps no message besides the system messages counts as nothing fitting.
StreamPlan plan_stream(const Config& config, const ChatDecision& decision, ChatCompletionRequest request);

// Sends the planned request and returns a reply whose body is the server's
// stream (under event-stream headers, whatever its status), or an Upstream
// error when no reply head arrived (an InvalidRequest error when a local-only
// conversation does not fit). A failed upstream connection starts the
// reachability probe. The caller keeps `state` alive until the awaitable
// completes; the returned stream holds its own handle to the statistics.
// `request` is taken by reference, and moved from before the first wait: the
// caller keeps it alive until the awaitable starts (awaiting it at once does).
boost::asio::awaitable<Result<net::Reply, Error>> stream_chat_completions(
    const AppState& state, ChatCompletionRequest&& request, std::span<const net::Header> client);

}  // namespace brenvik
