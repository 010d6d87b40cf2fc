// The connection itself (its socket and TLS I/O, the check that a pooled
// one is still open, its socket options and closing) and the entry points
// of client_connection.hpp.
#include "net/client_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <openssl/ssl.h>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "net/client_internal.hpp"

namespace brenvik::net::client {

// --- Connection: I/O helpers --------------------------------------------------

std::size_t Connection::read_room() const {
  // Room the buffer already has is read into as well: asking for more than
  // that would move what it holds to a new allocation.
  return std::min(std::max(read_size_, buffer_.capacity() - buffer_.size()), buffer_.max_size() - buffer_.size());
}

asio::awaitable<std::tuple<error_code, std::size_t>> Connection::read_op(std::size_t room) {
  const auto space = buffer_.prepare(room);
  if (tls_) return tls_->async_read_some(space, kTuple);
  return tcp_.async_read_some(space, kTuple);
}

error_code Connection::read_done(std::size_t room, const std::tuple<error_code, std::size_t>& result) {
  const auto& [ec, n] = result;
  buffer_.commit(n);
  if (n == room && read_size_ < kReadSize) read_size_ *= 2;
  return settle(ec);
}

asio::awaitable<std::tuple<error_code, std::size_t>> Connection::write_all(std::string_view bytes) {
  auto buf = asio::buffer(bytes.data(), bytes.size());
  std::tuple<error_code, std::size_t> result;
  if (tls_) {
    result = co_await asio::async_write(*tls_, buf, kTuple);
  } else {
    // A request usually fits the socket's send buffer: written at once, it
    // costs no round through the scheduler (the socket is non-blocking).
    error_code ec;
    const std::size_t sent = asio::write(tcp_, buf, ec);
    if (ec != asio::error::would_block) co_return std::tuple{ec, sent};
    result = co_await asio::async_write(tcp_, asio::buffer(bytes.substr(sent)), kTuple);
    std::get<1>(result) += sent;
  }
  std::get<0>(result) = settle(std::get<0>(result));
  co_return result;
}

error_code Connection::write_now(std::string_view bytes, std::size_t& sent) {
  sent = 0;
  if (tls_) return asio::error::would_block;
  error_code ec;
  sent = asio::write(tcp_, asio::buffer(bytes.data(), bytes.size()), ec);
  return ec;
}

std::optional<error_code> Connection::head_from_held(std::size_t& room) {
  if (buffer_.size() > 0) {
    error_code ec;
    buffer_.consume(reply_.read_head(held(), ec));
    if (ec != http::error::need_more) return ec;
  }
  room = read_room();
  if (room == 0) return http::error::header_limit;
  return std::nullopt;
}

std::optional<error_code> Connection::head_after_read(std::size_t room,
                                                      const std::tuple<error_code, std::size_t>& result) {
  const error_code ec = read_done(room, result);
  if (ec == asio::error::eof && reply_.got_some()) return reply_.head_cut_short(held());
  if (ec) return ec;
  return std::nullopt;
}

asio::awaitable<error_code> Connection::read_head() {
  std::size_t room = 0;
  for (;;) {
    if (auto outcome = head_from_held(room)) co_return *outcome;
    if (auto outcome = head_after_read(room, co_await read_op(room))) co_return *outcome;
  }
}

// Whether a pooled connection can still carry a request: nothing may be
// waiting to be read on it. A server that closed the connection while it
// was idle shows up as end-of-file here, before any byte is sent.
bool Connection::still_open() {
  if (!tcp_.is_open()) return false;
  if (tls_ && ::SSL_pending(tls_->native_handle()) > 0) return false;
  char byte;
  const ssize_t n = ::recv(tcp_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return false;  // closed (0) or bytes nobody asked for (TLS close_notify, garbage)
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

void Connection::set_socket_options() {
  error_code ignored;
  tcp_.set_option(tcp::no_delay(true), ignored);
  tcp_.set_option(asio::socket_base::keep_alive(true), ignored);
  tcp_.non_blocking(true, ignored);  // see write_all
  const int idle = static_cast<int>(settings_.tcp_keepalive.count());
  ::setsockopt(tcp_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

void Connection::close() {
  error_code ignored;
  unlimited();
  tcp_.shutdown(tcp::socket::shutdown_both, ignored);
  tcp_.close(ignored);
}

// --- Entry points ---------------------------------------------------------
//
// The caller runs on the connection's executor (the pool hands out only
// such connections), so these await the work directly.

asio::awaitable<std::optional<ErrorSource>> connect(Connection& conn, const Route& route, Clock::time_point deadline,
                                                    const std::string& url) {
  return conn.do_connect(route, deadline, url);
}

asio::awaitable<ExchangeOutcome> exchange(Connection& conn, const std::string& wire, const ExchangeOptions& options) {
  return conn.do_exchange(wire, options);
}

asio::awaitable<BodyOutcome> read_body(Connection& conn, std::uint64_t exchange_id, bool whole, std::size_t limit) {
  return conn.do_read_body(exchange_id, whole, limit);
}

void abandon(const std::shared_ptr<Connection>& conn, std::uint64_t exchange_id, bool canceled) {
  asio::post(conn->executor(), [conn, exchange_id, canceled] { conn->end_exchange(exchange_id, canceled); });
}

}  // namespace brenvik::net::client
