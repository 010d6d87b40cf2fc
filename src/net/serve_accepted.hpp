#pragma once
// One connection served by the front without its listener: for a harness
// that makes its own connected socket (a loopback pair, say) and wants it
// served exactly as an accepted one is, sniffing included.
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "net/http.hpp"
#include "net/http_server.hpp"

namespace brenvik::net {

// Serves `socket` as HttpServer serves a connection it has accepted
// (HTTP/1.1 or HTTP/2 by the first bytes), in a coroutine on the socket's
// executor, which one thread must run. The connection, its requests and
// streams are counted in `load`; `done` is called once the session has closed
// the socket and released everything it held.
void serve_accepted(boost::asio::ip::tcp::socket socket, std::shared_ptr<Service> service, FrontLoadSlot& load,
                    std::function<void()> done);

}  // namespace brenvik::net
