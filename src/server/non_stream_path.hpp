#pragma once
// The full path of a non-streaming request: the preprocessing pipeline, then
// the fixed local reply, the remote call with the processed messages, or,
// when the pipeline fails, the client's own request sent to the upstream.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "error/result.hpp"
#include "net/http.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace brenvik {

// Every Error it returns is an Upstream error; a pipeline failure is logged
// and never reaches the client. The caller keeps `state` and `request` alive
// until the awaitable completes.
boost::asio::awaitable<Result<net::Reply, Error>> non_stream_chat_completions(
    const AppState& state, const ChatCompletionRequest& request, const std::optional<std::string>& authorization);

// The body of the fixed local reply, members in alphabetical order at every
// level; `created` in seconds since the Unix epoch.
std::string local_reply_json(std::string_view model, std::uint64_t prompt_estimate, std::uint64_t created);

// Prompt tokens of a request answered locally: each message's text bytes
// divided by 4, rounded down per message, summed.
std::uint64_t local_prompt_estimate(const std::vector<ChatMessage>& messages);

}  // namespace brenvik
