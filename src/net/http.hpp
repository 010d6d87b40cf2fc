#pragma once
// The request/reply interface between the HTTP front (src/net) and the
// request paths (src/server). Nothing here knows about sockets or Beast:
// a path receives a Request and returns a Reply, awaitably.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "error/result.hpp"

namespace brenvik::net {

// A request body read as it arrives, for routes that relay it unread
// (Service::streams_body). Each piece is handed out once; the bytes stay
// valid until the next call.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The declared length (content-length), or nullopt for a chunked body.
  virtual std::optional<std::uint64_t> length() const = 0;
  // The next piece of the body; nullopt at its end. An error means the
  // client's side broke off (closed, reset or malformed framing).
  virtual boost::asio::awaitable<Result<std::optional<std::string_view>, ErrorSource>> next() = 0;
  // Whether next() has failed: the client broke off while sending.
  virtual bool broken() const = 0;
};

struct Header {
  std::string_view name;   // as the client spelled it
  std::string_view value;  // raw bytes, not checked for visible ASCII
};

// One request as the front read it. Every view points into the connection's
// buffers and stays valid until the reply has been written.
struct Request {
  std::string_view method;  // the method token as sent, e.g. "GET"
  std::string_view path;    // the target's path, without query or authority
  std::string_view target;  // the request target as sent
  std::vector<Header> headers;
  // The body bytes kept for this route, at most its body limit (see Service).
  std::string body;
  // True when the client sent more than the route's body limit; `body` then
  // holds only the first bytes and the rest was read and dropped.
  bool body_over_limit = false;
  // Set instead of `body` for a route that streams its request body: the
  // handler reads it (or leaves it), and `body` stays empty.
  BodySource* body_stream = nullptr;

  // Value of the first header with this name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

// A reply body that arrives in pieces, such as relayed server-sent events.
// The front asks for the next piece only after the previous one has been
// written to the client, and stops asking (and destroys the source) as soon
// as the client goes away.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The next piece of the body; nullopt at its end. An error means the
  // source broke off: the client's reply is then cut off, not completed.
  virtual boost::asio::awaitable<Result<std::optional<std::string>, Error>> next() = 0;
};

struct Reply {
  unsigned status = 200;
  // Header names in lower case, written in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Complete bytes (sent with content-length) or a stream (sent chunked).
  std::variant<std::string, std::unique_ptr<ChunkSource>> body;

  static Reply empty(unsigned status) { return Reply{status, {}, std::string{}}; }
  static Reply json(unsigned status, std::string body) {
    // Room for the headers most JSON replies end up with: the content type,
    // the cross-origin pair the router adds to every reply and one more (an
    // upstream's request id), so the list is not grown on the way out.
    constexpr std::size_t kHeaderRoom = 4;
    Reply reply{status, {}, std::move(body)};
    reply.headers.reserve(kHeaderRoom);
    reply.headers.emplace_back("content-type", "application/json");
    return reply;
  }
  static Reply stream(unsigned status, std::vector<std::pair<std::string, std::string>> headers,
                      std::unique_ptr<ChunkSource> source) {
    return Reply{status, std::move(headers), std::move(source)};
  }
};

// How long a request may take to arrive; zero means no limit. `head` runs
// from the request's first byte to the end of its head, `body` is the
// longest wait for the next body byte. A connection idle between requests is
// not timed.
struct RequestTimeouts {
  std::chrono::seconds head{0};
  std::chrono::seconds body{0};
};

// What the front serves: it reads a request, asks the service how much of
// the body to keep, then awaits the reply.
class Service {
 public:
  virtual ~Service() = default;
  // Body bytes to buffer for a request with this method and path; a larger
  // body is still read to its end (so the connection stays usable) but its
  // excess is dropped and the request flagged. 0 keeps no body at all.
  virtual std::size_t body_limit(std::string_view method, std::string_view path) const = 0;
  // Whether this request's body is handed to the handler as it arrives
  // (Request::body_stream) instead of being read first; asked once the head
  // is read. The front then reads no body of its own accord.
  virtual bool streams_body(const Request& head) const {
    (void)head;
    return false;
  }
  // Limits on a client still sending its request, asked once per connection.
  virtual RequestTimeouts request_timeouts() const { return {}; }
  // Must not throw; the front answers 500 and closes the connection if it does.
  virtual boost::asio::awaitable<Reply> handle(Request& request) = 0;
  // Called with the reply handle() gave, before it is written (not with one
  // the front makes itself, as for a handler that threw): the place for
  // fields that the service's replies carry whatever handler made them, so
  // that handle() can hand out a handler's coroutine with none around it.
  virtual void finish(const Request& request, Reply& reply) const {
    (void)request;
    (void)reply;
  }
};

}  // namespace brenvik::net

namespace brenvik::net {
// The path part of a request target: origin form `/a?b` gives `/a`, absolute
// form `http://h:1/a?b` gives `/a` (`/` when it has no path), anything else
// (the asterisk form, an authority) is returned up to its query.
std::string_view target_path(std::string_view target);
}  // namespace brenvik::net
