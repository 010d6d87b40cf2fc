#pragma once
// The HTTP/1.1 front: a listening socket, one coroutine per connection,
// keep-alive; a connection that opens with the HTTP/2 preface is served as
// cleartext HTTP/2 instead (net/http2_session.hpp). Requests go to a
// Service, whose RequestTimeouts close a connection whose request head or
// body stops arriving: the head limit runs from a connection's first byte
// while the protocol is told (an HTTP/2 preface included), the body limit
// resets a stalled HTTP/2 stream rather than the connection. A connection
// idle between requests, or an HTTP/2 session with no stream open, is not
// timed. An HTTP/2 connection holds at most 4 MiB of request body. A client
// that closes its connection before its reply is written cancels the
// handler (terminal cancellation of the awaited Service::handle) and gets
// no reply; one that closes during a streamed reply cancels the pending
// ChunkSource::next() and the source is dropped at once, even while it is
// silent.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>

#include "error/error.hpp"
#include "error/result.hpp"
#include "net/http.hpp"
#include "net/per_worker.hpp"
#include "net/runtime.hpp"
#include "net/socket_address.hpp"

namespace brenvik::net {

// What the front is doing right now, one slot per worker (see PerWorker).
// A request is in flight from its head being read until its reply has been
// written; a stream is a reply body still being relayed.
struct FrontLoadSlot {
  std::atomic<std::int64_t> connections{0};
  std::atomic<std::int64_t> requests{0};
  std::atomic<std::int64_t> streams{0};
};
using FrontLoad = PerWorker<FrontLoadSlot>;

struct FrontTotals {
  std::int64_t connections = 0;
  std::int64_t requests = 0;
  std::int64_t streams = 0;
};
FrontTotals totals(const FrontLoad& load);

class HttpServer {
 public:
  // Opens and binds a listening socket. An operating-system failure (address
  // in use, no permission, address not local) is an Io error.
  static Result<HttpServer, Error> bind(Runtime& runtime, const SocketAddress& addr);

  // The connections, requests and streams of this server, for gauges.
  std::shared_ptr<const FrontLoad> load() const;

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
  // The first step of a graceful end (call after stop()): idle HTTP/1.1
  // connections are closed, busy ones answer their current request with
  // `connection: close` and end; HTTP/2 sessions get GOAWAY and end once
  // their streams are done. Returns at once; load() shows the progress.
  void drain();
  // The last step: every connection still open is cancelled as if its
  // client had gone away, then closed.
  void cut();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenvik::net
