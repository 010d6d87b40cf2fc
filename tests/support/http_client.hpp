#pragma once
// A minimal blocking HTTP/1.1 client for tests: plain sockets, every wait
// bounded by a deadline, replies parsed by Beast's parser so chunked and
// close-delimited bodies read correctly. It sends exactly the bytes given.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "support/eventually.hpp"

namespace brenvik::testing {

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  // Value of the first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// An HTTP/1.1 request with a Host header and, when there is a body or the
// method usually has one, a content-length.
std::string make_request(std::string_view method, std::string_view target, std::string_view body = {},
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      pending_ = std::move(other.pending_);
    }
    return *this;
  }
  ~Connection() { close(); }

  // Connects to the loopback address (127.0.0.1, or ::1 when `v6`).
  static std::optional<Connection> open(std::uint16_t port, bool v6 = false);

  bool is_open() const { return fd_ >= 0; }

  void close();

  bool send(std::string_view bytes);

  // Reads one response. `head_only` for the reply to a HEAD request.
  // Empty on time-out, on a close before the response is complete, or on
  // bytes that are no HTTP response.
  std::optional<HttpResponse> read_response(bool head_only = false, std::chrono::milliseconds timeout = 10s);

  // Everything the peer sends until it closes; empty optional on time-out.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds timeout = 10s);

  // Reads until `marker` has arrived; the bytes stay pending for the parser.
  bool wait_for_bytes(std::string_view marker, std::chrono::milliseconds timeout = 10s);

  std::string& pending() { return pending_; }

 private:
  // >0 bytes appended, 0 peer closed (or reset), -1 time-out.
  int fill(Clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

// One request on a fresh connection.
std::optional<HttpResponse> fetch(std::uint16_t port, std::string_view method, std::string_view target,
                                  std::string_view body = {},
                                  const std::vector<std::pair<std::string, std::string>>& headers = {});

// The /stats document of the brenvik on `port`; null when it cannot be read.
boost::json::value stats_of(std::uint16_t port);

// A number inside a JSON document by a dotted path, e.g. "remote.bypass_requests";
// -1 when it is missing or not an integer.
std::int64_t json_at(const boost::json::value& v, std::string_view dotted);

}  // namespace brenvik::testing
