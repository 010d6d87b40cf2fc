#pragma once
// Cleartext HTTP/2 (prior knowledge) on an accepted connection. The framing,
// flow control and stream multiplexing are nghttp2's; this side feeds it the
// socket's bytes, writes what it produces, and runs each stream's request
// through the same Service as HTTP/1.1.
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
// executor must be a strand: every stream's handler runs on it. Returns with
// the socket still open; closing it is the caller's. Requests and streams are
// counted in `load`. While the session runs, `goaway` is set to a function
// that sends GOAWAY (the session then takes no new streams and ends when
// those it has are done); with `draining` it does so at once.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket& socket, std::string_view received,
                                         std::shared_ptr<Service> service, FrontLoadSlot& load,
                                         std::function<void()>& goaway, bool draining);

}  // namespace brenvik::net
