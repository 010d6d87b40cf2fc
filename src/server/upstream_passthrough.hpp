#pragma once
// A bypassed, non-streaming request sent to the remote upstream as it came
// (re-serialised from the record), its reply relayed and counted.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "error/result.hpp"
#include "net/http.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace brenvik {

// Failures are Upstream errors and are not logged here: the error reply is
// their only trace. The caller keeps `state` and `request` alive until the
// awaitable completes.
boost::asio::awaitable<Result<net::Reply, Error>> upstream_passthrough(
    const AppState& state, const ChatCompletionRequest& request, std::span<const net::Header> client);

}  // namespace brenvik
