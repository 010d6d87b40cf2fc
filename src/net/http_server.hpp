#pragma once
// The HTTP/1.1 front: a listening socket, one coroutine per connection,
// keep-alive, no time limits of its own. Requests go to a Service. A client
// that closes its connection before its reply is written cancels the
// handler (terminal cancellation of the awaited Service::handle) and gets
// no reply; one that closes during a streamed reply cancels the pending
// ChunkSource::next() and the source is dropped at once, even while it is
// silent.
#include <future>
#include <memory>

#include "error/error.hpp"
#include "error/result.hpp"
#include "net/http.hpp"
#include "net/runtime.hpp"
#include "net/socket_address.hpp"

namespace brenvik::net {

class HttpServer {
 public:
  // Opens and binds a listening socket. An operating-system failure (address
  // in use, no permission, address not local) is an Io error.
  static Result<HttpServer, Error> bind(Runtime& runtime, const SocketAddress& addr);

  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;
  ~HttpServer();

  // The bound address, with the port the system chose for port 0.
  SocketAddress local_address() const;

  // Starts accepting on the runtime; each connection is served by its own
  // coroutine. The future is set only when accepting stops for good, with
  // the reason: accept errors are skipped or waited out, never fatal.
  std::future<ErrorSource> start(std::shared_ptr<Service> service);
  // start() and wait: returns only when serving has failed.
  ErrorSource serve(std::shared_ptr<Service> service);
  // Closes the listening socket; connections already accepted stay up.
  void stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenvik::net
