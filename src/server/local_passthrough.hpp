#pragma once
// A non-streaming request answered by the local model server: sent to
// llm.endpoint without any credentials, its reply relayed and counted.
#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "error/result.hpp"
#include "net/http.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace brenvik {

// Never falls back to the upstream: a failure is an Upstream error. The
// caller keeps `state` and `request` alive until the awaitable completes.
boost::asio::awaitable<Result<net::Reply, Error>> local_llm_passthrough(const AppState& state,
                                                                        const ChatCompletionRequest& request);

}  // namespace brenvik
