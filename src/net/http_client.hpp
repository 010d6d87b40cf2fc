#pragma once
// The outbound HTTP/1.1 client (plain TCP and TLS) with its connection pool,
// shared by every request path for the local model server and the remote
// upstream. One client is built at start-up and shared by every worker;
// any number of coroutines may use it at once, provided each runs on an
// executor that never runs two handlers at the same time (a worker's
// single-threaded io_context, or a long-lived strand: every executor seen
// keeps a timer of its own for the client's life). Connections and their
// time limits are kept per executor and touched without locks, so
// coroutines spawned straight onto an io_context run by several threads
// would race on them.
//
//   auto client = HttpClient::create({.timeout = 120s});
//   auto reply = co_await (*client)->send(ClientRequest::post(url, body, headers));
//   if (!reply) ... reply.error().is_connect, is_timeout, http_stage, cause ...
//   reply->status(); co_await reply->read_all();   // or next_chunk() until nullopt
//
// Errors are values (ErrorSource, with their causes); nothing here throws.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "error/result.hpp"
#include "net/http.hpp"

namespace brenvik::net {

namespace client {
class Pool;
class ProxySettings;
}  // namespace client

struct HttpClientSettings {
  // Whole request: connecting, sending, and reading the reply body to its
  // end, streamed bodies included, redirects included.
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  // Name resolution, TCP connection, proxy tunnel and TLS handshake.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Idle pooled connections are closed after this long.
  std::chrono::milliseconds pool_idle_timeout{std::chrono::seconds(30)};
  // TCP keep-alive probes start after this long without traffic.
  std::chrono::seconds tcp_keepalive{15};
  // Redirects followed per request; one more is an error.
  unsigned max_redirects = 10;
  // Take proxies from http_proxy / https_proxy / all_proxy / no_proxy (either
  // case), read once by create().
  bool proxy_from_environment = true;
};

// Header name and value, as a request's fields are given.
using ClientHeaders = std::vector<std::pair<std::string, std::string>>;

// A reply's header fields as read: names in lower case, values as sent (their
// outer blanks left out), in the order received. Views into one block of
// memory owned here, fields and text together: a head of any number of
// fields costs one allocation, not one per long name or value.
class ReplyFields {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  ReplyFields() = default;
  // From fields already held apart (names lowered here).
  ReplyFields(const ClientHeaders& headers);  // NOLINT(google-explicit-constructor): a list of fields is one
  ReplyFields(const ReplyFields& other);
  ReplyFields& operator=(const ReplyFields& other);
  ReplyFields(ReplyFields&& other) noexcept;
  ReplyFields& operator=(ReplyFields&& other) noexcept;
  ~ReplyFields() = default;

  // Drops what is held and makes room for `count` fields whose names and
  // values take `bytes` bytes in all.
  void reset(std::size_t count, std::size_t bytes);
  // Adds a field whose name is a token, lowering the name; within the room
  // reset() made.
  void add(std::string_view name, std::string_view value);
  // Gives the memory back; empty from then on.
  void clear() noexcept;

  const Field* begin() const noexcept { return fields(); }
  const Field* end() const noexcept { return fields() + size_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Field& operator[](std::size_t i) const noexcept { return fields()[i]; }

 private:
  Field* fields() const noexcept { return reinterpret_cast<Field*>(block_.get()); }
  // Copies a field in as it is; returns where its name went.
  char* put(std::string_view name, std::string_view value);
  // Adds the field whose name of `name_size` bytes is in place at `text_`.
  void place(std::size_t name_size, std::string_view value);

  std::unique_ptr<std::byte[]> block_;  // `room_` fields, then their text
  std::size_t size_ = 0;
  std::size_t room_ = 0;
  char* text_ = nullptr;  // where the next field's text goes
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  // Sent in this order. The client writes host and content-length itself
  // (values given for them, or for transfer-encoding, are ignored) and adds
  // "accept: */*" and "accept-encoding: identity" unless headers of those
  // names are given.
  ClientHeaders headers;
  std::string body;
  // When set, the body is sent from here as it is read instead of `body`:
  // with content-length when the source declares a length, else chunked.
  // It is read to its end before the reply head is awaited, so it must
  // outlive send() only. Such a request is never sent twice.
  BodySource* body_stream = nullptr;
  // A redirect is followed; false hands it to the caller as any other reply.
  bool follow_redirects = true;
  // When set, the reply head must come within this time of sending (the
  // client's own limit still bounds the whole exchange); a head later than
  // that fails as a time-out.
  std::optional<std::chrono::milliseconds> head_timeout;

  static ClientRequest post(std::string url, std::string body, ClientHeaders headers = {}) {
    return {"POST", std::move(url), std::move(headers), std::move(body)};
  }
};

// The reply head and, through read_all() or next_chunk(), its body. Its
// connection goes back to the pool only once the body has been read to the
// end; dropping the reply earlier, cancelling it, or any failure closes it.
class ClientResponse {
 public:
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();

  unsigned status() const noexcept;
  // The reason phrase as the server sent it.
  const std::string& reason() const noexcept;
  // The status code and its standard reason phrase, e.g. "503 Service Unavailable".
  std::string status_text() const;
  // In the order received; names in lower case.
  const ReplyFields& headers() const noexcept;
  // The first header of that name (any case).
  std::optional<std::string_view> header(std::string_view name) const;
  // Gives back the memory of the head's fields, for a reply whose body is
  // relayed for long after they were read: headers() is empty from then on.
  void drop_headers() noexcept;
  // The URL that gave this reply (after redirects), without credentials.
  const std::string& url() const noexcept;

  // The rest of the body, whole. A body longer than `limit` bytes is not
  // kept: the exchange is cut, its connection closed, and the error says
  // "response body larger than {limit} bytes".
  boost::asio::awaitable<Result<std::string, ErrorSource>> read_all(std::size_t limit = SIZE_MAX);
  // The next piece of the body as soon as any of it has arrived; nullopt at
  // its end. Bytes already received are never held back to fill a buffer.
  boost::asio::awaitable<Result<std::optional<std::string>, ErrorSource>> next_chunk();
  // Breaks off the exchange from any thread: a pending or later read fails
  // with "operation was canceled" and the connection is closed.
  void cancel();

  struct State;  // opaque

 private:
  friend class HttpClient;
  explicit ClientResponse(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class HttpClient {
 public:
  // Fails when the TLS context cannot be set up.
  // Connections live on the executor of whichever coroutine sends.
  static Result<std::shared_ptr<HttpClient>, ErrorSource> create(HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the reply head, following redirects.
  // Cancellation through the awaiting coroutine's cancellation slot breaks
  // off the attempt and closes its connection.
  boost::asio::awaitable<Result<ClientResponse, ErrorSource>> send(ClientRequest request);

 private:
  HttpClient(HttpClientSettings settings, std::shared_ptr<client::Pool> pool,
             std::unique_ptr<client::ProxySettings> proxies);

  HttpClientSettings settings_;
  std::shared_ptr<client::Pool> pool_;
  std::unique_ptr<client::ProxySettings> proxies_;
  // Tells this client's entries in the per-thread destination cache from
  // those of another client, even one made later at the same address.
  std::uint64_t id_;
};

// "404 Not Found"; "599 <unknown status code>" for codes without a standard phrase.
std::string status_text(unsigned status);

}  // namespace brenvik::net
