#pragma once
// The non-streaming chat routes after the entry's decision: the local model
// answering with the request cut to its budget (falling back to the upstream
// where the route allows it), and the full path: the preprocessing pipeline,
// the decision made again with the model's classification, then the local
// server or the remote call with the processed messages; when the pipeline
// fails, the client's own request sent to the upstream.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "error/result.hpp"
#include "net/http.hpp"
#include "pipeline/chat_route.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace brenvik {

// The refusal of a conversation of which nothing fits the local budget, on a
// route that may not send it elsewhere.
Error local_budget_exceeded(std::uint64_t max_context);

// The upstream's x-request-id, passed on as x-brenvik-request-id or not.
enum class RequestId { Relay, Drop };

// The request sent to "{upstream-url}/chat/completions" with the client's
// client, its whole reply read, counted and relayed. The caller keeps
// `state` and `outgoing` alive until the awaitable completes.
boost::asio::awaitable<Result<net::Reply, Error>> remote_chat_completion(const AppState& state,
                                                                         const ChatCompletionRequest& outgoing,
                                                                         std::span<const net::Header> client,
                                                                         RequestId request_id);

// A decision whose side is local (not the local model by name): the request
// cut to the local budget goes to the local server. Nothing fitting is an
// InvalidRequest error where the route may not fall back; a failure that
// lets the upstream answer sends `request` there, in the decision's
// fallback form. `request` is the client's, left unspecified.
boost::asio::awaitable<Result<net::Reply, Error>> answer_locally(const AppState& state,
                                                                 ChatCompletionRequest&& request,
                                                                 ChatDecision decision,
                                                                 std::span<const net::Header> client);

// What the entry already said of a request it sends on to the full path.
struct EntryNotes {
  bool no_fit_counted = false;  // the fallback of a conversation too long for the fast route
  bool tools_noted = false;     // a fast route not taken for a turn of tools
};

// The full path. Returns an Upstream error
// when a server cannot be reached or read, and an InvalidRequest error when
// a local-only conversation does not fit the local model's context. A
// pipeline failure is logged and never reaches the client. The caller keeps
// `state` and `request` alive until the awaitable completes; the request
// sent upstream is made from `request`, which is left unspecified.
boost::asio::awaitable<Result<net::Reply, Error>> non_stream_chat_completions(
    const AppState& state, ChatCompletionRequest&& request, std::span<const net::Header> client,
    EntryNotes notes = {});

}  // namespace brenvik
