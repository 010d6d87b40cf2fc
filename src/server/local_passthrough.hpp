#pragma once
// A non-streaming request answered by the local model server: sent to
// llm.endpoint without any credentials, its reply relayed and counted; or,
// where the route allows it, handed back to the upstream when the local side
// fails.
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "error/result.hpp"
#include "net/http.hpp"
#include "pipeline/chat_route.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace brenvik {

// What the route allows when the local side fails, and whether the local
// answer saves an upstream call.
struct LocalCall {
  OnLocalFailure on_failure = OnLocalFailure::error;
  bool saves_upstream = false;
};

// The local server's reply, relayed as it came, or an Upstream error when it
// cannot be reached or read. With `call.on_failure` other than `error`, a
// failure that lets the upstream answer instead (no reply head within
// llm.timeout-secs, none at all, a 5xx; for `upstream_if_unusable` also a
// reply that is not 2xx or holds no usable choice) gives nullopt, logged and
// counted as a fallback: the caller then sends the request upstream. The
// caller keeps `state` and `request` alive until the awaitable completes.
boost::asio::awaitable<std::optional<Result<net::Reply, Error>>> local_llm_passthrough(
    const AppState& state, const ChatCompletionRequest& request, std::span<const net::Header> client,
    LocalCall call = {});

// Whether a chat completion reply holds a choice whose message has text
// content or tool calls.
bool has_usable_choice(std::string_view body);

}  // namespace brenvik
