#pragma once
// The HTTP/1.1 front's own declarations, shared by its .cpp files and seen
// by nothing else: the request phase timer, a connection as a graceful end
// sees it, and the functions one file of the front calls in another.
//   http_server.cpp          the listener, the graceful end, and each
//                            connection's coroutine, which tells HTTP/1.1
//                            from the HTTP/2 preface
//   http1_session.cpp        one HTTP/1.1 request: head, body, handler
//   http1_client_watch.cpp   the read that notices a client gone before its
//                            reply, or during a streamed one, and then
//                            waits for the next request
//   http1_reply_writers.cpp  replies on the wire: complete, streamed, errors
//   request_parser.cpp       a request's head and body from the bytes held;
//                            the usual head without Beast (request_head.cpp)
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>

#include "net/http.hpp"
#include "net/http_server.hpp"
#include "net/request_parser.hpp"

namespace brenvik::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Connection-level diagnostics; the system's own events use brenvik::server.
constexpr std::string_view kNetTarget = "brenvik::net";

// The time limit of the request phase under way (its head, then its body),
// on one timer per connection. Neither progress nor the end of a phase
// touches the timer: when it fires, it looks at the phase under way then (if
// any) and is set again for that phase's deadline when it has not passed.
// On expiry the socket's reads are cancelled, which ends the request and its
// connection.
class PhaseDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PhaseDeadline(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
  ~PhaseDeadline() {
    // A wait that has completed but whose handler is still queued must find
    // no socket.
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  PhaseDeadline(const PhaseDeadline&) = delete;
  PhaseDeadline& operator=(const PhaseDeadline&) = delete;

  // Starts a phase that must progress within `limit` (none when zero).
  void start(Clock::duration limit) {
    State& s = *state_;
    s.limit = limit;
    s.waiting = true;
    s.expired = false;
    if (limit <= Clock::duration::zero()) return;
    s.last = Clock::now();
    // A wait left from an earlier phase serves when it ends no later than
    // this one's limit: it then looks at this phase. Most requests so start
    // their head and body phases without touching the timer at all.
    const auto due = s.last + limit;
    if (!s.armed || s.timer.expiry() > due) arm(state_, due);
  }
  // Bytes arrived: the wait starts over.
  void progress() {
    if (state_->limit > Clock::duration::zero()) state_->last = Clock::now();
  }
  // Whether a read is waiting on the client: a body read at the handler's
  // pace is not timed while the handler is busy elsewhere.
  void waiting(bool on) {
    if (on && !state_->waiting) progress();
    state_->waiting = on;
  }
  // Ends the phase. A pending wait stays: when it ends, it finds no phase
  // (or the next one) and looks no further.
  void stop() { state_->limit = Clock::duration::zero(); }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    tcp::socket* socket;
    asio::steady_timer timer;
    std::uint64_t wait = 0;  // the pending wait's number; an earlier one's end is stale
    bool armed = false;
    Clock::duration limit{};  // the current phase's, zero between phases
    Clock::time_point last;
    bool waiting = false;
    bool expired = false;
  };

  static void arm(const std::shared_ptr<State>& state, Clock::time_point when) {
    state->armed = true;
    state->timer.expires_at(when);
    state->timer.async_wait([state, wait = ++state->wait](const error_code& ec) {
      State& s = *state;
      if (ec || s.wait != wait) return;
      s.armed = false;
      if (s.socket == nullptr || s.limit <= Clock::duration::zero()) return;
      const auto now = Clock::now();
      if (!s.waiting) s.last = now;
      const auto due = s.last + s.limit;
      if (due > now) {
        arm(state, due);
        return;
      }
      s.expired = true;
      error_code ignored;
      s.socket->cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

struct WorkerConnections;

// One accepted connection as a graceful end sees it. It lives in its
// session's frame and, like everything in WorkerConnections, is touched only
// on the thread of the worker that accepted it.
struct Connection {
  tcp::socket* socket = nullptr;
  asio::cancellation_signal* client_gone = nullptr;
  WorkerConnections* worker = nullptr;
  FrontLoadSlot* load = nullptr;
  PhaseDeadline* deadline = nullptr;
  RequestTimeouts timeouts;
  // The head time limit already runs: it started with the first byte, while
  // the protocol was being told.
  bool head_under_way = false;
  // Waiting for a request with no byte of it read: closing now loses nothing.
  bool idle = true;
  // Set while the connection speaks HTTP/2: sends GOAWAY.
  std::function<void()> goaway;
};

struct WorkerConnections {
  std::unordered_set<Connection*> open;
  bool draining = false;
};

// Counts one unit of `gauge` up for as long as it lives.
class Gauged {
 public:
  explicit Gauged(std::atomic<std::int64_t>& gauge) : gauge_(gauge) { gauge_.fetch_add(1, std::memory_order_relaxed); }
  ~Gauged() { gauge_.fetch_sub(1, std::memory_order_relaxed); }
  Gauged(const Gauged&) = delete;
  Gauged& operator=(const Gauged&) = delete;

 private:
  std::atomic<std::int64_t>& gauge_;
};

struct Handled {
  Reply reply;
  std::exception_ptr failure;  // the handler threw
  bool client_gone = false;    // the handler was cancelled; nothing may be written
};

// The read that watches the client's side of an HTTP/1.1 connection; see
// http1_client_watch.cpp. One per connection, in its session's frame, which
// ends any read of it before the socket, buffer and signal go.
class ClientWatch {
 public:
  ClientWatch(tcp::socket& socket, beast::flat_buffer& buffer, asio::cancellation_signal& client_gone)
      : socket_(socket), buffer_(buffer), client_gone_(client_gone) {}
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // From now on the client leaving cancels the request under way. Starts
  // the read unless it is already waiting; `buffer` must hold no unread
  // bytes then.
  void guard();
  // The request needs no cancelling any more: a read still waiting goes on
  // waiting, for a pipelined or the next request, and the client leaving
  // only ends it.
  void relax() { guarding_ = false; }
  bool pending() const { return pending_; }
  // How the last read ended: bytes (none), end-of-file or an error.
  const error_code& error() const { return ec_; }
  // The last read found the client gone (end-of-file or an error).
  bool gone() const { return ec_ && ec_ != asio::error::operation_aborted; }

  // Completes when the pending read does (its bytes in `buffer`, or
  // error() set). Only while pending().
  auto read_end() {
    return asio::async_initiate<const asio::deferred_t&, void()>(
        [this](auto handler) {
          // Swapped in: Boost 1.81's move assignment of the handler recurses.
          asio::any_completion_handler<void()>(
              asio::bind_allocator(asio::recycling_allocator<void>(), std::move(handler)))
              .swap(waiter_->handler);
        },
        asio::deferred);
  }
  // Cancels the pending read, if any, and returns once it has ended.
  asio::awaitable<void> end();

 private:
  class Read;

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  asio::cancellation_signal& client_gone_;
  // The session's wait for the read (read_end()). Shared with the read's
  // handler: when the runtime is torn down, that handler may be destroyed
  // unrun after the session's frame, watch and all, is gone.
  struct Waiter {
    asio::any_completion_handler<void()> handler;
  };
  std::shared_ptr<Waiter> waiter_ = std::make_shared<Waiter>();
  error_code ec_;
  bool pending_ = false;
  bool guarding_ = false;
  bool ending_ = false;  // end() cancelled the pending wait
};

// http1_session.cpp
asio::awaitable<void> serve_http1(tcp::socket& socket, beast::flat_buffer& buffer, Service& service,
                                  HeadRoom& head_room, ClientWatch& watch, Connection& conn);

// http1_client_watch.cpp
bool left_before_reply(const ClientWatch& watch);
asio::awaitable<bool> pump_stream_watching_client(tcp::socket& socket, ClientWatch& watch, ChunkSource& source,
                                                  bool chunked);

// http1_reply_writers.cpp
asio::awaitable<bool> write_error_and_close(tcp::socket& socket, http::status status);
// A complete reply as it goes on the wire: written by the session in a
// plain call where the socket takes it all at once (write_bytes_now), the
// rest, if any, awaited (write_bytes_rest). The buffers point into `head`
// and the reply's body, which the caller keeps until the reply is written.
struct BytesReply {
  std::string head;
  std::array<asio::const_buffer, 2> message;
};
void prepare_bytes_reply(BytesReply& out, const Reply& reply, const std::string& bytes, unsigned version,
                         bool head_only, bool keep_alive);
error_code write_bytes_now(tcp::socket& socket, const BytesReply& out, std::size_t& sent);
asio::awaitable<error_code> write_bytes_rest(tcp::socket& socket, const BytesReply& out, std::size_t sent);
asio::awaitable<bool> pump_stream(tcp::socket& socket, ChunkSource& source, bool chunked);
asio::awaitable<bool> write_stream_reply(tcp::socket& socket, beast::flat_buffer& buffer, Reply& reply,
                                         ChunkSource& source, unsigned version, bool head_only, bool keep_alive,
                                         ClientWatch& watch, FrontLoadSlot& load);

}  // namespace brenvik::net
