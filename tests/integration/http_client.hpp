#pragma once
// A minimal blocking HTTP/1.1 client for tests: plain sockets, every wait
// bounded by a deadline, replies parsed by Beast's parser so chunked and
// close-delimited bodies read correctly. It sends exactly the bytes given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace brenvik::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  // Value of the first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
  std::size_t header_count(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        ++count;
      }
    }
    return count;
  }
};

// An HTTP/1.1 request with a Host header and, when there is a body or the
// method usually has one, a content-length.
inline std::string make_request(std::string_view method, std::string_view target, std::string_view body = {},
                                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nhost: 127.0.0.1\r\n");
  for (const auto& [n, v] : headers) out.append(n).append(": ").append(v).append("\r\n");
  if (!body.empty() || method == "POST" || method == "PUT") {
    out.append("content-length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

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
  static std::optional<Connection> open(std::uint16_t port, bool v6 = false) {
    Connection c;
    c.fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd_ < 0) return std::nullopt;
    int rc;
    if (v6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      sa.sin6_addr = in6addr_loopback;
      rc = ::connect(c.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(c.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) return std::nullopt;
    int one = 1;
    ::setsockopt(c.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
  }

  bool is_open() const { return fd_ >= 0; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response. `head_only` for the reply to a HEAD request.
  // Empty on time-out, on a close before the response is complete, or on
  // bytes that are no HTTP response.
  std::optional<HttpResponse> read_response(bool head_only = false, std::chrono::milliseconds timeout = 10s) {
    namespace http = boost::beast::http;
    const auto deadline = Clock::now() + timeout;
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    if (head_only) parser.skip(true);
    for (;;) {
      boost::system::error_code ec;
      if (!pending_.empty()) {
        const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec && ec != http::error::need_more) return std::nullopt;
        if (parser.is_done()) break;
      }
      const int got = fill(deadline);
      if (got == 0) {  // peer closed: a close-delimited body ends here
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return std::nullopt;
        break;
      }
      if (got < 0) return std::nullopt;
    }
    HttpResponse out;
    auto& msg = parser.get();
    out.status = msg.result_int();
    out.chunked = msg.chunked();
    for (const auto& f : msg) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(msg.body());
    return out;
  }

  // Everything the peer sends until it closes; empty optional on time-out.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const int got = fill(deadline);
      if (got == 0) return std::exchange(pending_, {});
      if (got < 0) return std::nullopt;
    }
  }

  // Reads until `marker` has arrived; the bytes stay pending for the parser.
  bool wait_for_bytes(std::string_view marker, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (pending_.find(marker) == std::string::npos) {
      if (fill(deadline) <= 0) return false;
    }
    return true;
  }

  std::string& pending() { return pending_; }

 private:
  // >0 bytes appended, 0 peer closed (or reset), -1 time-out.
  int fill(Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return -1;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return -1;
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      pending_.append(buf, static_cast<std::size_t>(n));
      return static_cast<int>(n);
    }
  }

  int fd_ = -1;
  std::string pending_;
};

// One request on a fresh connection.
inline std::optional<HttpResponse> fetch(std::uint16_t port, std::string_view method, std::string_view target,
                                         std::string_view body = {},
                                         const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  auto c = Connection::open(port);
  if (!c || !c->send(make_request(method, target, body, headers))) return std::nullopt;
  return c->read_response(method == "HEAD");
}

// The /stats document of the brenvik on `port`; null when it cannot be read.
inline boost::json::value stats_of(std::uint16_t port) {
  auto r = fetch(port, "GET", "/stats");
  if (!r) return nullptr;
  return boost::json::parse(r->body);
}

// A number inside a JSON document by a dotted path, e.g. "remote.bypass_requests";
// -1 when it is missing or not an integer.
inline std::int64_t json_at(const boost::json::value& v, std::string_view dotted) {
  const boost::json::value* cur = &v;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    const std::string_view key = dotted.substr(0, dot);
    const auto* obj = cur->if_object();
    if (obj == nullptr || !obj->contains(key)) return -1;
    cur = &obj->at(key);
    dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
  }
  if (cur->is_int64()) return cur->get_int64();
  if (cur->is_uint64()) return static_cast<std::int64_t>(cur->get_uint64());
  return -1;
}

}  // namespace brenvik::testing
