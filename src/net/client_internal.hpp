#pragma once
// The outbound client's own declarations, shared by its .cpp files and seen
// by nothing else: the Connection (socket, optional TLS stream, read buffer,
// reply parser and the state of its current exchange), the read limits and
// the helpers its files share. The connection's member functions live by
// concern: its I/O and the entry points in client_connection.cpp,
// connecting in client_connect.cpp, the exchange in client_exchange.cpp,
// the idle wait in client_pool.cpp and the time limits in
// client_deadline_watch.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "net/client_connection.hpp"
#include "net/client_deadline_watch.hpp"
#include "net/client_pool.hpp"
#include "net/client_reply_parser.hpp"

namespace brenvik::net::client {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One socket read. The read buffer holds at most a head plus one read.
constexpr std::size_t kReadSize = 16 * 1024;
// A connection's first reads take this much; each read that fills its room
// doubles the next, up to kReadSize. A streamed reply arrives in small
// pieces, often for a long time, on many connections at once: their buffers
// stay this small, while a large reply soon reads kReadSize at a time.
constexpr std::size_t kFirstRead = 2 * 1024;
constexpr std::size_t kBufferLimit = kHeaderLimit + kReadSize;
// How often an idle pooled connection is looked at for a server that closed it.
constexpr std::chrono::seconds kIdleCheck{1};

inline bool is_eof(const error_code& ec) { return ec == asio::error::eof || ec == ssl::error::stream_truncated; }

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const std::shared_ptr<Pool::Impl>& pool, std::string key, asio::any_io_executor executor)
      : executor_(std::move(executor)),
        tcp_(executor_),
        watch_(pool->watch_for(executor_)),
        pool_(pool),
        tls_context_(pool->tls),
        key_(std::move(key)),
        settings_(pool->settings) {}

  const std::string& key() const { return key_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // Arguments are borrowed from the entry points (client_connection.cpp), whose frames
  // outlive these coroutines.
  asio::awaitable<std::optional<ErrorSource>> do_connect(const Route& route, Clock::time_point deadline,
                                                         const std::string& url);
  asio::awaitable<ExchangeOutcome> do_exchange(const std::string& wire, const ExchangeOptions& options);
  asio::awaitable<BodyOutcome> do_read_body(std::uint64_t id, bool whole, std::size_t limit);
  void end_exchange(std::uint64_t id, bool canceled);
  // Pooled: the deadline watch looks at the connection every
  // kIdleCheck until the pool's idle limit.
  void arm_idle_timer(std::uint64_t generation);
  // The watch found the limit passed: whatever is pending on the socket
  // ends, and reads as a time-out. An idle connection still in the pool
  // under that generation is looked at: kept while open and within the
  // idle limit, else it leaves the pool and is closed.
  void deadline_passed(const DeadlineWatch::Entry& entry);

 private:
  // One read into the buffer, in plain calls rather than a coroutine of
  // its own (a stream reads once per piece): `read_room` is how much to ask
  // for (0 when the buffer is at its limit), the caller awaits `read_op` and
  // hands its result to `read_done`, which takes the bytes in and tells the
  // error, if any.
  std::size_t read_room() const;
  asio::awaitable<std::tuple<error_code, std::size_t>> read_op(std::size_t room);
  error_code read_done(std::size_t room, const std::tuple<error_code, std::size_t>& result);
  asio::awaitable<std::tuple<error_code, std::size_t>> write_all(std::string_view bytes);
  // Writes what a plain socket takes at once, with no coroutine around it
  // (a request usually fits the socket's send buffer). would_block, with
  // `sent` set to what went, when the rest must be awaited with write_all;
  // always so on TLS.
  error_code write_now(std::string_view bytes, std::size_t& sent);
  // Reads until reply_ holds a complete head.
  asio::awaitable<error_code> read_head();
  // The steps of read_head, for a caller that awaits the reads in its own
  // frame: head_from_held parses what is held and gives the outcome once
  // the head is whole or refused, else nullopt with `room` set to the read
  // to await; head_after_read takes that read's result in, and gives the
  // outcome if it ended the head's reading.
  std::optional<error_code> head_from_held(std::size_t& room);
  std::optional<error_code> head_after_read(std::size_t room, const std::tuple<error_code, std::size_t>& result);
  // A transport error (time-out, cancellation) or the tunnel's own failure.
  asio::awaitable<std::pair<error_code, std::optional<ErrorSource>>> open_tunnel(const Route& route);
  bool still_open();
  void set_socket_options();
  // Socket operations from now on end at `deadline` (time-out).
  void limit_until(Clock::time_point deadline);
  void unlimited();
  // A cancellation that the time limit caused reads as a time-out.
  error_code settle(const error_code& ec) const {
    return ec == asio::error::operation_aborted && timed_out_ ? error_code(beast::error::timeout) : ec;
  }
  void finish();
  void close();
  // The bytes read and not yet used.
  std::string_view held() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  asio::any_io_executor executor_;
  tcp::socket tcp_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
  beast::flat_buffer buffer_{kBufferLimit};
  std::size_t read_size_ = kFirstRead;  // see kFirstRead
  ReplyReader reply_;
  std::shared_ptr<DeadlineWatch> watch_;
  std::optional<DeadlineWatch::Handle> watched_;
  bool timed_out_ = false;
  std::weak_ptr<Pool::Impl> pool_;
  std::shared_ptr<ssl::context> tls_context_;
  std::string key_;
  HttpClientSettings settings_;

  // State of the current exchange, touched only on the connection's executor.
  std::uint64_t exchange_id_ = 0;
  bool in_exchange_ = false;
  bool canceled_ = false;
  bool close_after_ = false;
  Clock::time_point deadline_;
};

}  // namespace brenvik::net::client
