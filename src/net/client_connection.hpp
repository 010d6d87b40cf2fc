#pragma once
// The socket side of the outbound client: connections (TCP, optional proxy
// tunnel, optional TLS) and the pool that keeps idle ones per route and per
// executor. A connection lives on the executor of the coroutine that opened
// it (a worker's single-threaded context) and is only handed to coroutines
// on that same executor, so it is never touched by two threads at once and
// no operation has to hop between threads. Beast and OpenSSL stay inside
// the .cpp files (client_internal.hpp holds what they share).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "error/result.hpp"
#include "net/client_proxy.hpp"
#include "net/http_client.hpp"

namespace brenvik::net::client {

using Clock = std::chrono::steady_clock;

class Connection;

// Where a connection goes. Connections with the same key are interchangeable.
struct Route {
  std::string key;
  Url origin;                        // scheme, host and port of the target
  std::optional<ProxyServer> proxy;  // the proxy in between, if any
  bool tunnel() const { return proxy && origin.is_https(); }
};
Route make_route(const Url& url, const ProxyServer* proxy);

class Pool {
 public:
  // Builds the TLS client context (system trust store, TLS 1.2 or later,
  // peer verification); fails when OpenSSL cannot set it up.
  static Result<std::shared_ptr<Pool>, ErrorSource> create(const HttpClientSettings& settings);
  ~Pool();

  // The most recently used idle connection of this route on `executor`
  // that has not outlived the idle limit, or null.
  std::shared_ptr<Connection> checkout(const std::string& key, const boost::asio::any_io_executor& executor);
  // A new, unconnected connection for this route, living on `executor`.
  std::shared_ptr<Connection> fresh(const std::string& key, const boost::asio::any_io_executor& executor);

  struct Impl;
  std::shared_ptr<Impl> impl;
};

struct ExchangeOptions {
  std::string_view url;  // for error texts; the caller's, who awaits the exchange
  Clock::time_point deadline;
  // The reply head must have come by then (no later than `deadline`).
  Clock::time_point head_deadline = Clock::time_point::max();
  bool head_request = false;
  bool close_after = false;  // the request asked the server to close
  bool reused = false;       // the connection came from the pool
  // The body, sent after `wire` (the head) as it is read; chunked unless
  // the head declares its length.
  BodySource* body_stream = nullptr;
  bool chunked_body = false;
};

struct ResponseHead {
  unsigned status = 0;
  std::string reason;
  ReplyFields headers;
};

struct ExchangeOutcome {
  enum class Kind {
    Ok,
    Stale,  // the pooled connection was found closed before anything was sent
    Failed,
  };
  Kind kind = Kind::Failed;
  ResponseHead head;
  std::uint64_t exchange_id = 0;
  bool body_complete = false;  // no body follows (HEAD, 204, 304): the connection is already released
  std::optional<ErrorSource> error;
  // The server cannot have acted on the request: it was not wholly written,
  // or a pooled connection was closed under it before any byte of an answer
  // came. On a reused connection the caller may send it again on a new one.
  bool unsent = false;
};

// A piece of body; `end` once the body is complete (the connection has then
// been released to the pool or closed).
struct BodyPiece {
  std::string data;
  bool end = false;
};

// Resolves, connects, tunnels through the proxy and shakes hands (TLS),
// bounded by the connect limit and the request deadline. Like the exchange
// below, its arguments must be kept alive by the caller until it completes.
boost::asio::awaitable<std::optional<ErrorSource>> connect(Connection& conn, const Route& route,
                                                           Clock::time_point deadline, const std::string& url);
// Writes the request and reads the reply head. `wire` is the whole request
// as it goes out. `conn`, `wire` and `options` must be kept alive by the
// caller until it completes (no coroutine of its own wraps the exchange:
// its frame would be held while the reply head is waited for).
boost::asio::awaitable<ExchangeOutcome> exchange(Connection& conn, const std::string& wire,
                                                 const ExchangeOptions& options);
// The piece read, or the error that ended the body.
struct BodyOutcome {
  BodyPiece piece;
  std::optional<ErrorSource> error;
};
// The body as it arrives (`whole` false), or all of it (`whole` true; more
// than `limit` bytes is an error). `conn` must be kept alive by the caller
// until the read completes (it is read once per streamed piece, so no
// coroutine of its own wraps it).
boost::asio::awaitable<BodyOutcome> read_body(Connection& conn, std::uint64_t exchange_id, bool whole,
                                              std::size_t limit = SIZE_MAX);
// The functions below must be awaited on the connection's executor.
//
// Ends the exchange from any thread and closes the connection. With
// `canceled`, a pending or later read reports the cancellation.
void abandon(const std::shared_ptr<Connection>& conn, std::uint64_t exchange_id, bool canceled);

}  // namespace brenvik::net::client
