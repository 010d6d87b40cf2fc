#pragma once
// The full path of a non-streaming request: the preprocessing pipeline, then
// the local server (local-only route, the request cut to the local budget),
// the remote call with the processed messages, or, when the pipeline fails,
// the client's own request sent to the upstream.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "error/result.hpp"
#include "net/http.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace brenvik {

// Returns an Upstream error when a server cannot be reached or read, and an
// InvalidRequest error when a local-only conversation does not fit the local
// model's context. A pipeline failure is logged and never reaches the
// client. The caller keeps `state` and `request` alive until the awaitable
// completes; the request sent upstream is made from `request`, which is
// left unspecified.
boost::asio::awaitable<Result<net::Reply, Error>> non_stream_chat_completions(
    const AppState& state, ChatCompletionRequest&& request, std::optional<std::string_view> authorization);

}  // namespace brenvik
