/*
 * Accepts loopback connections on a port the kernel picks, opens a matching connection to the
 * target port for them and copies bytes both ways while keeping a record. One thread accepts and
 * starts a relay thread per connection; these threads share pipes_, pieces_ and stopping_ under
 * mutex_. Relaying does not depend on parsing: exchanges() takes a snapshot of the recorded bytes,
 * parses it into messages and pairs requests with replies. Stopping is cooperative, through a flag
 * that the loops check between short polls.
 */
#include "tcp_tap.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace brenvik::testing {
namespace {

namespace http = boost::beast::http;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop drops what was sent and goes on with the
    // rest. MSG_NOSIGNAL turns a vanished peer into a failed call; without it, SIGPIPE would by
    // default end the whole test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the complete messages in `bytes`, one after the other. `closed`:
// the sender closed after them, which ends a body that runs to the close.
template <bool IsRequest>
std::vector<RecordedMessage> read_messages(std::string_view bytes, bool closed) {
  std::vector<RecordedMessage> out;
  const std::size_t size = bytes.size();
  while (!bytes.empty()) {
    // The bytes consumed so far give the place where this message begins: with 300 recorded and
    // 180 left, the offset is 120.
    const std::size_t offset = size - bytes.size();
    http::parser<IsRequest, http::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    boost::beast::error_code ec;
    while (!parser.is_done() && !bytes.empty()) {
      const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(used);
      // need_more does not end the parse: put() may have used part of the input, so the loop tries
      // again with what remains and stops once nothing is left.
      if (ec == http::error::need_more) {
        if (bytes.empty()) break;
        ec = {};
        continue;
      }
      if (ec) return out;
    }
    // A reply body with neither a length nor chunking has no end mark of its own, so the close
    // completes it here. A body cut short of its Content-Length gets an error instead, and the
    // next line then drops that message but keeps the earlier ones.
    if (!parser.is_done() && closed && parser.is_header_done()) parser.put_eof(ec);
    if (!parser.is_done() || ec) return out;

    const auto& message = parser.get();
    RecordedMessage m;
    if constexpr (IsRequest) {
      m.start_line = std::string(message.method_string()) + " " + std::string(message.target()) + " HTTP/1.1";
    } else {
      m.start_line = "HTTP/1.1 " + std::to_string(message.result_int()) + " " + std::string(message.reason());
    }
    for (const auto& field : message) m.headers.emplace_back(field.name_string(), field.value());
    m.body = message.body();
    m.offset = offset;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::optional<std::string> RecordedMessage::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Field names compare without regard to case; when a field is repeated, the first one wins.
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

TcpTap::TcpTap(std::uint16_t target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("tcp tap: cannot listen on 127.0.0.1");
  }
  // The zeroed sin_port let bind choose a free port, and getsockname has written that choice into
  // addr. The thread starts last, when the socket and port_ are ready.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpTap::~TcpTap() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex because the loops read it there. An idle loop notices it within about 50
    // ms, when its poll times out.
    stopping_ = true;
  }
  acceptor_.join();
  // No worker is added once the acceptor has ended.
  for (std::thread& worker : workers_) worker.join();
  ::close(listen_fd_);
}

void TcpTap::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    pipes_.emplace_back();
    // The worker gets an index and not a reference, because a later emplace_back can reallocate
    // pipes_. Entries are not removed, so the index stays valid.
    const std::size_t index = pipes_.size() - 1;
    workers_.emplace_back([this, fd, index] { relay(fd, index); });
  }
}

// Each side's bytes are recorded before they are passed on, so whatever the
// far end has read is in the record. A close on one side is passed on as a
// shutdown of the other's sending half; the relay ends when both sides are
// done or the tap stops.
void TcpTap::relay(int client, std::size_t index) {
  const int server = connect_loopback(target_port_);
  // With no server to reach, the client just sees a close, and its empty record yields no
  // exchanges.
  if (server < 0) {
    ::close(client);
    return;
  }
  bool client_open = true, server_open = true;
  char buffer[16384];
  while (client_open || server_open) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    // poll ignores a negative descriptor and reports no events for it. Without this, a side that
    // has reached its end would stay readable and make the loop spin.
    pollfd p[2] = {{client_open ? client : -1, POLLIN, 0}, {server_open ? server : -1, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      if (p[side].revents == 0) continue;
      const int from = side == 0 ? client : server;
      const int to = side == 0 ? server : client;
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      std::lock_guard lock(mutex_);
      Pipe& pipe = pipes_[index];
      if (n <= 0) {
        if (side == 0) {
          client_open = false;
          pipe.client_closed = true;
        } else {
          server_open = false;
          pipe.server_closed = true;
        }
        ::shutdown(to, SHUT_WR);
        continue;
      }
      // The size is taken before the append, so it is where this piece starts: after 100 recorded
      // bytes, the next piece is entered at 100.
      if (side == 0) pipe.arrivals.emplace_back(pipe.to_server.size(), ++pieces_);
      (side == 0 ? pipe.to_server : pipe.to_client).append(buffer, static_cast<std::size_t>(n));
      if (!write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) {
        (side == 0 ? server_open : client_open) = false;
      }
    }
  }
  ::close(client);
  ::close(server);
}

std::vector<TcpTap::Exchange> TcpTap::exchanges() const {
  // Copying under the lock and parsing outside it keeps the relay threads from waiting on the
  // parser.
  std::vector<Pipe> pipes;
  {
    std::lock_guard lock(mutex_);
    pipes = pipes_;
  }
  std::vector<std::pair<std::uint64_t, Exchange>> ordered;
  for (const Pipe& pipe : pipes) {
    auto requests = read_messages<true>(pipe.to_server, pipe.client_closed);
    auto replies = read_messages<false>(pipe.to_client, pipe.server_closed);
    // The piece looked up is the last one starting at or before the request: with pieces at 0 and
    // 100, a request at 40 maps to the first and one at 100 to the second. std::prev is valid
    // because a parsed request implies recorded bytes, and the first piece starts at 0.
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // The piece in which the request's first byte came.
      const auto piece = std::prev(std::upper_bound(
          pipe.arrivals.begin(), pipe.arrivals.end(), requests[i].offset,
          [](std::size_t offset, const auto& arrival) { return offset < arrival.first; }));
      Exchange e{std::move(requests[i]), std::nullopt};
      // Pairing goes by position, since HTTP/1.1 replies come in request order on a connection.
      if (i < replies.size()) e.reply = std::move(replies[i]);
      ordered.emplace_back(piece->second, std::move(e));
    }
  }
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Exchange> out;
  for (auto& [arrival, e] : ordered) out.push_back(std::move(e));
  return out;
}

}  // namespace brenvik::testing
