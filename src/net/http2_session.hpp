#pragma once
// Cleartext HTTP/2 (prior knowledge) on an accepted connection. The framing,
// flow control and stream multiplexing are nghttp2's; this side feeds it the
// socket's bytes, writes what it produces, and runs each stream's request
// through the same Service as HTTP/1.1.
//
// The limits it keeps: request heads of 64 KiB (larger ones are refused with
// RST_STREAM), 100 streams open at once, and a budget of 4 MiB of request
// body per connection. Flow-control windows hand a client no more than the
// budget: each stream starts with 16 KiB, a body the route keeps whole gets
// room for all of it from the rest of the budget (waiting in line for it
// when others hold it), a streamed body gets window back as its handler
// takes the bytes. A stream whose body makes no progress for the body time
// limit is reset (RST_STREAM, CANCEL) and what it held is given back. A
// session with no stream open is not timed.
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http.hpp"
#include "net/http_server.hpp"

namespace brenvik::net {

// Serves the connection until the client leaves or the session ends.
// `received` holds the bytes already read from the socket (the connection
// preface at least); they are fed to the session first. The socket's
// executor must be a strand: every stream's handler runs on it. `timeouts`
// gives the body time limit of each stream (the head's is the caller's, up
// to the end of the connection preface). Returns with
// the socket still open; closing it is the caller's. Requests and streams are
// counted in `load`. While the session runs, `goaway` is set to a function
// that sends GOAWAY (the session then takes no new streams and ends when
// those it has are done); with `draining` it does so at once.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket& socket, std::string_view received,
                                         std::shared_ptr<Service> service, const RequestTimeouts& timeouts,
                                         FrontLoadSlot& load, std::function<void()>& goaway, bool draining);

}  // namespace brenvik::net
