/*
 * Sends hand-built HTTP/1.1 requests over a blocking loopback socket and parses the replies with
 * Beast. Received bytes pass through fill() into pending_, and read_response, read_until_closed
 * and wait_for_bytes share that buffer, so what one leaves over the next one sees. Each of these
 * three turns its timeout into one deadline for the whole call, not for each read. fetch ties
 * request, connection and reply together, and json_at picks integers out of a parsed JSON document
 * such as the one stats_of returns.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>

namespace brenvik::testing {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t HttpResponse::header_count(std::string_view name) const {
  std::size_t count = 0;
  // The bool adds 0 or 1, so repeated headers count separately, where header() shows just the
  // first.
  for (const auto& [n, v] : headers) count += same_name(n, name);
  return count;
}

std::string make_request(std::string_view method, std::string_view target, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nhost: 127.0.0.1\r\n");
  for (const auto& [n, v] : headers) out.append(n).append(": ").append(v).append("\r\n");
  // A POST or PUT with an empty body still states content-length: 0. The method is compared
  // case-sensitively.
  if (!body.empty() || method == "POST" || method == "PUT") {
    out.append("content-length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

std::optional<Connection> Connection::open(std::uint16_t port, bool v6) {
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
  // Returning here destroys c, and its destructor closes the socket.
  if (rc != 0) return std::nullopt;
  int one = 1;
  ::setsockopt(c.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 stored, a second close or the destructor does nothing; the old number could by then
  // belong to another descriptor.
  fd_ = -1;
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a write to a closed peer into an error return instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<HttpResponse> Connection::read_response(bool head_only, std::chrono::milliseconds timeout) {
  namespace http = boost::beast::http;
  const auto deadline = Clock::now() + timeout;
  http::response_parser<http::string_body> parser;
  // Eager lets one put() go on from the header into the body. Otherwise it stops after the header,
  // and the loop would wait on the socket for a body that is already in pending_.
  parser.eager(true);
  parser.body_limit(boost::none);
  // A reply to HEAD may state a content-length with no body behind it; without skip the parser
  // would wait for those bytes.
  if (head_only) parser.skip(true);
  for (;;) {
    boost::system::error_code ec;
    if (!pending_.empty()) {
      const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
      // Drops just what the parser took, so the start of a further response stays for the next
      // call.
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

std::optional<std::string> Connection::read_until_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const int got = fill(deadline);
    // Hands over bytes left from earlier calls too and empties pending_; on a time-out they stay
    // there.
    if (got == 0) return std::exchange(pending_, {});
    if (got < 0) return std::nullopt;
  }
}

bool Connection::wait_for_bytes(std::string_view marker, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The whole buffer is searched before each read, so a marker that has already arrived needs no
  // read, and one split over two reads is still found.
  while (pending_.find(marker) == std::string::npos) {
    if (fill(deadline) <= 0) return false;
  }
  return true;
}

int Connection::fill(Clock::time_point deadline) {
  for (;;) {
    // Computed anew in each round, so an interrupted poll does not restart the time-out. The cast
    // drops fractions: 0.9 ms left becomes 0 and counts as timed out.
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

std::optional<HttpResponse> fetch(std::uint16_t port, std::string_view method, std::string_view target,
                                  std::string_view body, const std::vector<std::pair<std::string, std::string>>& headers) {
  auto c = Connection::open(port);
  if (!c || !c->send(make_request(method, target, body, headers))) return std::nullopt;
  return c->read_response(method == "HEAD");
}

boost::json::value stats_of(std::uint16_t port) {
  auto r = fetch(port, "GET", "/stats");
  // JSON null is neither an object nor an integer, so json_at gives -1 for it whatever the path.
  if (!r) return nullptr;
  return boost::json::parse(r->body);
}

std::int64_t json_at(const boost::json::value& v, std::string_view dotted) {
  const boost::json::value* cur = &v;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    // For "remote.bypass_requests" the first round takes "remote" and leaves "bypass_requests";
    // the second finds no dot, takes the whole rest and leaves an empty path, which ends the loop.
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
