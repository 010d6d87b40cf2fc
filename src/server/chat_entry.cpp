#include "server/chat_entry.hpp"

namespace brenvik {

// The request paths behind this entry (bypass, streaming, local and full
// pipeline) are not part of this build yet. Until they are, the route says
// so plainly with a routing error instead of answering as if it had routed.
boost::asio::awaitable<net::Reply> chat_completions_handler(std::shared_ptr<const AppState>,
                                                            const net::Request&) {
  ErrorReply reply = Error::routing("chat completions are not available in this build").into_response();
  co_return net::Reply::json(reply.status, std::move(reply.body));
}

}  // namespace brenvik
