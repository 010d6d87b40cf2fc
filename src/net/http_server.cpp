#include "net/http_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "common/ascii.hpp"
#include "log/log.hpp"
#include "net/http2_session.hpp"
#include "net/serve_accepted.hpp"

namespace brenvik::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Connection-level diagnostics; the system's own events use brenvik::server.
constexpr std::string_view kNetTarget = "brenvik::net";

// Request line plus headers. Generous for long authorization tokens, small
// enough that a client cannot make a connection hold much memory.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Body bytes read per step; allocated only while a body is being read.
constexpr std::size_t kBodyStep = 16 * 1024;
// Room given at first to a body the route keeps whole; it then doubles as
// bytes fill it, up to the announced length.
constexpr std::size_t kFirstBodyRoom = 64 * 1024;
// The connection preface of cleartext HTTP/2 with prior knowledge.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr auto kAcceptPause = std::chrono::seconds(1);
// Room for what a client sends while its request is being handled: usually
// nothing, or the start of a pipelined request.
constexpr std::size_t kWatchStep = 4096;

ErrorSource os_error(const error_code& ec) { return ErrorSource::from_os(std::error_code(ec)); }

// The time limit of the request phase under way (its head, then its body),
// on one timer per connection armed once per phase. Progress only records
// the time: when the timer fires early because bytes came meanwhile, it is
// set again for the new deadline. On expiry the socket's reads are
// cancelled, which ends the request and its connection.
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
    ++s.phase;
    s.limit = limit;
    s.waiting = true;
    s.expired = false;
    if (limit <= Clock::duration::zero()) return;
    s.last = Clock::now();
    arm(state_, s.last + limit);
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
  void stop() {
    ++state_->phase;
    state_->limit = Clock::duration::zero();
    state_->timer.cancel();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    tcp::socket* socket;
    asio::steady_timer timer;
    std::uint64_t phase = 0;
    Clock::duration limit{};
    Clock::time_point last;
    bool waiting = false;
    bool expired = false;
  };

  static void arm(const std::shared_ptr<State>& state, Clock::time_point when) {
    state->timer.expires_at(when);
    state->timer.async_wait([state, phase = state->phase](const error_code& ec) {
      State& s = *state;
      if (ec || s.socket == nullptr || s.phase != phase) return;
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

// Failures that concern the one connection being accepted, not the listener.
// Besides refused, aborted and reset, Linux reports a new connection's
// pending network errors through accept(); those are retried the same way.
bool is_per_connection(const error_code& ec) {
  switch (ec.value()) {
    case ECONNREFUSED:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

using ascii::iequals;

bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }


// Reads until the first bytes tell HTTP/1 from the HTTP/2 preface. True for
// HTTP/1, with the bytes read left in `buffer` for the request parser. The
// wait for the first byte is not timed; from it on the head time limit runs,
// up to the end of the preface for HTTP/2 and of the first request head for
// HTTP/1 (serve_one goes on with it).
asio::awaitable<bool> opens_as_http1(tcp::socket& socket, beast::flat_buffer& buffer, Connection& conn) {
  if (conn.timeouts.head.count() > 0) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) co_return false;
    conn.deadline->start(conn.timeouts.head);
    conn.head_under_way = true;
  }
  for (;;) {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
    if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) co_return true;
    if (n == kHttp2Preface.size()) {
      // Served as HTTP/2 by the caller, with the preface bytes in `buffer`.
      conn.deadline->stop();
      conn.head_under_way = false;
      log::debug(kNetTarget, "HTTP/2 connection preface received");
      co_return false;
    }
    auto [ec, got] = co_await socket.async_read_some(buffer.prepare(512), use_tuple);
    if (ec) {
      if (conn.deadline->expired()) log::debug(kNetTarget, "connection preface timed out");
      co_return false;
    }
    buffer.commit(got);
  }
}

asio::awaitable<bool> write_error_and_close(tcp::socket& socket, http::status status) {
  http::response<http::empty_body> res{status, 11};
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(socket, res, use_tuple);
  co_return false;
}

// Writes as much as the socket takes at once, then waits for the rest. Most
// replies and stream pieces fit the socket's send buffer, so they go out in
// one system call and the coroutine goes on without a round through the
// scheduler. The socket is in non-blocking mode (set on accept).
template <class Buffers>
asio::awaitable<error_code> write_soon(tcp::socket& socket, const Buffers& buffers) {
  error_code ec;
  const std::size_t sent = asio::write(socket, buffers, ec);
  if (ec != asio::error::would_block) co_return ec;
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(sent);
  std::tie(ec, std::ignore) = co_await asio::async_write(socket, rest, use_tuple);
  co_return ec;
}

// The status line and fields of a reply, as they go on the wire: the
// reply's own fields in their order, then the framing and connection fields
// (the same bytes Beast's serializer writes, without building its field
// container for every reply).
std::string reply_head(const Reply& reply, unsigned version, bool keep_alive, std::optional<std::size_t> length,
                       bool chunked) {
  std::string head;
  head.reserve(256);
  head += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(reply.status);
  head += ' ';
  const beast::string_view reason = http::obsolete_reason(http::int_to_status(reply.status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& [name, value] : reply.headers) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (length) head.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
  if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

// Writes a complete reply. Returns whether the connection stays open.
asio::awaitable<bool> write_bytes_reply(tcp::socket& socket, Reply& reply, std::string& bytes,
                                        unsigned version, bool head_only, bool keep_alive) {
  const bool has_body = !status_has_no_body(reply.status);
  // A HEAD reply carries the length the body would have had, and no body.
  const std::string head = reply_head(reply, version, keep_alive,
                                      has_body ? std::optional<std::size_t>(bytes.size()) : std::nullopt, false);
  const std::array<asio::const_buffer, 2> message{asio::buffer(head),
                                                  has_body && !head_only ? asio::buffer(bytes) : asio::const_buffer()};
  const error_code ec = co_await write_soon(socket, message);
  co_return !ec && keep_alive;
}

// Writes the pieces of a streamed body as the source yields them, then the
// last chunk. True only when the body was completed. A source failure cuts
// the reply off without its terminating chunk so the client can tell it is
// incomplete.
asio::awaitable<bool> pump_stream(tcp::socket& socket, ChunkSource& source, bool chunked) {
  error_code ec;
  for (;;) {
    auto piece = co_await source.next();
    if (!piece.has_value()) {
      log::debug(kNetTarget, "reply stream broke off: {}", piece.error().display());
      co_return false;
    }
    if (!piece->has_value()) break;
    const std::string& bytes = **piece;
    // An empty chunk would read as the end of a chunked body.
    if (bytes.empty()) continue;
    if (chunked) {
      char size_line[24];
      const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
      const std::array<asio::const_buffer, 3> chunk{asio::buffer(size_line, static_cast<std::size_t>(n)),
                                                    asio::buffer(bytes), asio::buffer("\r\n", 2)};
      ec = co_await write_soon(socket, chunk);
    } else {
      const auto plain = asio::buffer(bytes);
      ec = co_await write_soon(socket, plain);
    }
    if (ec) co_return false;  // the client went away; the source is dropped unpolled
  }
  if (chunked) {
    const auto last = asio::buffer("0\r\n\r\n", 5);
    ec = co_await write_soon(socket, last);
    if (ec) co_return false;
  }
  co_return true;
}

// Pumps a streamed body while one read waits on the client's side of the
// connection, for the whole body rather than per piece: while the source is
// silent (an upstream thinking, or stalled) only that read can tell that the
// client left. End-of-file or an error on it cancels the pump (terminal, so
// the pending next() of the source gives up and the outbound connection it
// holds is closed when the source is dropped). Bytes on it are a pipelined
// request: they are kept and the rest of the body is pumped unwatched. As in
// handle_watching_client, both sides have ended when this returns.
asio::awaitable<bool> pump_stream_watching_client(tcp::socket& socket, beast::flat_buffer& buffer,
                                                  ChunkSource& source, bool chunked,
                                                  asio::cancellation_signal& client_gone);

// Writes a streamed reply: chunked for HTTP/1.1, delimited by closing the
// connection for HTTP/1.0. Returns whether the connection stays open.
asio::awaitable<bool> write_stream_reply(tcp::socket& socket, beast::flat_buffer& buffer, Reply& reply,
                                         ChunkSource& source, unsigned version, bool head_only, bool keep_alive,
                                         asio::cancellation_signal& client_gone, FrontLoadSlot& load) {
  const Gauged streaming(load.streams);
  // A stream of known length (a relayed reply that declared it) goes out
  // as it is, delimited by that length.
  const bool has_length = std::any_of(reply.headers.begin(), reply.headers.end(),
                                      [](const auto& h) { return iequals(h.first, "content-length"); });
  const bool chunked = version >= 11 && !has_length && !status_has_no_body(reply.status);
  // Without chunks or a length (HTTP/1.0) the body ends when the connection does.
  if (!chunked && !has_length) keep_alive = false;
  const std::string head = reply_head(reply, version, keep_alive, std::nullopt, chunked);
  const auto head_bytes = asio::buffer(head);
  const error_code ec = co_await write_soon(socket, head_bytes);
  if (ec) co_return false;
  if (head_only || status_has_no_body(reply.status)) co_return keep_alive;

  bool completed = false;
  if (buffer.size() > 0) {
    // A pipelined request is already waiting: the client is still there.
    completed = co_await pump_stream(socket, source, chunked);
  } else {
    completed = co_await pump_stream_watching_client(socket, buffer, source, chunked, client_gone);
  }
  co_return completed && keep_alive;
}

struct Handled {
  Reply reply;
  std::exception_ptr failure;  // the handler threw
  bool client_gone = false;    // the handler was cancelled; nothing may be written
};

// The read that watches the client's side of the connection while a
// handler or a streamed reply runs. It is a plain callback rather than a
// coroutine racing the handler: end-of-file or an error on it emits terminal
// cancellation on the connection's signal, to which the session coroutine
// is bound, so it reaches whatever the handler or the stream source awaits
// at that moment (an outbound call in flight, above all) and makes any
// later wait throw, so a cancelled handler starts nothing new. Bytes on it
// are a pipelined request, kept for the next request's parser. Everything
// runs on the connection's worker thread.
struct ClientWatch {
  bool done = false;
  error_code ec;
};

std::shared_ptr<ClientWatch> start_watch(tcp::socket& socket, beast::flat_buffer& buffer,
                                         asio::cancellation_signal& client_gone) {
  auto watch = std::make_shared<ClientWatch>();
  socket.async_read_some(buffer.prepare(kWatchStep),
                         [watch, &buffer, &client_gone](const error_code& ec, std::size_t n) {
                           watch->done = true;
                           watch->ec = ec;
                           if (!ec) {
                             buffer.commit(n);
                           } else if (ec != asio::error::operation_aborted) {
                             client_gone.emit(asio::cancellation_type::terminal);
                           }
                         });
  return watch;
}

// Stops the watch if it is still waiting and returns once its callback has
// run, so that nothing outlives `socket` or `buffer` and the next read
// starts only after it.
asio::awaitable<void> end_watch(tcp::socket& socket, const std::shared_ptr<ClientWatch>& watch) {
  if (watch->done) co_return;
  error_code ignored;
  socket.cancel(ignored);
  // The cancelled read's callback is queued now; a turn through the same
  // (first in, first out) queue comes after it.
  while (!watch->done) co_await asio::post(socket.get_executor(), asio::use_awaitable);
}

bool gone(const ClientWatch& watch) { return watch.done && watch.ec && watch.ec != asio::error::operation_aborted; }

// Awaits the service's reply while the watch runs. Both have ended when
// this returns.
asio::awaitable<Handled> handle_watching_client(tcp::socket& socket, beast::flat_buffer& buffer, Service& service,
                                                const Request& request, asio::cancellation_signal& client_gone) {
  Handled out;
  if (buffer.size() > 0) {
    // The client has already sent more (a pipelined request): it is still
    // there, and reading on would only pile up its bytes.
    try {
      out.reply = co_await service.handle(request);
    } catch (...) {
      out.failure = std::current_exception();
    }
    co_return out;
  }

  const auto watch = start_watch(socket, buffer, client_gone);
  try {
    out.reply = co_await service.handle(request);
  } catch (...) {
    out.failure = std::current_exception();
  }
  if (gone(*watch)) {
    log::debug(kNetTarget, "client went away before its reply ({}); request cancelled", watch->ec.message());
    out.client_gone = true;
    co_return out;
  }
  co_await end_watch(socket, watch);
  co_return out;
}

asio::awaitable<bool> pump_stream_watching_client(tcp::socket& socket, beast::flat_buffer& buffer,
                                                  ChunkSource& source, bool chunked,
                                                  asio::cancellation_signal& client_gone) {
  const auto watch = start_watch(socket, buffer, client_gone);
  bool completed = false;
  std::exception_ptr failure;
  try {
    completed = co_await pump_stream(socket, source, chunked);
  } catch (...) {
    failure = std::current_exception();
  }
  if (gone(*watch)) {
    log::debug(kNetTarget, "client went away during a streamed reply ({}); stream dropped", watch->ec.message());
    co_return false;
  }
  co_await end_watch(socket, watch);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::debug(kNetTarget, "reply stream failed: {}", e.what());
    } catch (...) {
      log::debug(kNetTarget, "reply stream failed: unknown exception");
    }
    co_return false;
  }
  co_return completed;
}

// The body of a request whose route streams it (Service::streams_body),
// read from the connection only when the handler asks for the next piece.
// While it is being read, the read itself tells that the client left; once
// it has ended, the usual watch on the client's side takes over (started
// here, ended by the caller).
class StreamedBody final : public BodySource {
 public:
  StreamedBody(tcp::socket& socket, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
               asio::cancellation_signal& client_gone, PhaseDeadline& deadline)
      : socket_(socket), buffer_(buffer), parser_(parser), client_gone_(client_gone), deadline_(deadline) {}

  std::optional<std::uint64_t> length() const override {
    const auto n = parser_.content_length();
    return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
  }

  asio::awaitable<Result<std::optional<std::string_view>, ErrorSource>> next() override {
    if (broken_) co_return fail(ErrorSource::custom_other("request body broke off"));
    if (!step_) step_.reset(new char[kBodyStep]);
    auto& body = parser_.get().body();
    while (!parser_.is_done()) {
      body.data = step_.get();
      body.size = kBodyStep;
      deadline_.waiting(true);
      auto [ec, n] = co_await http::async_read_some(socket_, buffer_, parser_, use_tuple);
      deadline_.waiting(false);
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t got = kBodyStep - body.size;
      if (ec) {
        broken_ = true;
        if (deadline_.expired()) {
          log::debug(kNetTarget, "request body timed out");
        } else {
          log::debug(kNetTarget, "request body broke off: {}", ec.message());
        }
        co_return fail(ErrorSource::from_os(std::error_code(ec)));
      }
      if (got > 0) co_return std::optional<std::string_view>(std::string_view(step_.get(), got));
    }
    deadline_.stop();
    if (!watch_ && buffer_.size() == 0) watch_ = start_watch(socket_, buffer_, client_gone_);
    co_return std::optional<std::string_view>();
  }

  bool broken() const override { return broken_; }
  bool complete() const { return parser_.is_done(); }
  // The watch started at the body's end, if any.
  const std::shared_ptr<ClientWatch>& watch() const { return watch_; }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  asio::cancellation_signal& client_gone_;
  PhaseDeadline& deadline_;
  std::unique_ptr<char[]> step_;
  std::shared_ptr<ClientWatch> watch_;
  bool broken_ = false;
};

// After answering a request whose body was left unread (refused, or its
// upstream failed early), the connection is closed; reading on for a short
// while first keeps the kernel from resetting it while the client still
// sends, which would throw away the reply before the client reads it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;

asio::awaitable<void> linger_close(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(kLingerTime);
  timer.async_wait([&socket](const error_code& e) {
    if (e) return;
    error_code ignored;
    socket.cancel(ignored);
  });
  std::unique_ptr<char[]> sink(new char[kBodyStep]);
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(sink.get(), kBodyStep), use_tuple);
    if (rec) break;
    drained += n;
  }
  timer.cancel();
  // The timer's handler refers to the socket: let it run before leaving.
  co_await asio::post(socket.get_executor(), asio::use_awaitable);
}

// Awaits the reply of a handler that reads the body itself. A body that
// broke off means the client left (or sent a body that cannot be read):
// nothing is written.
asio::awaitable<Handled> handle_streamed_body(tcp::socket& socket, Service& service, const Request& request,
                                              StreamedBody& body) {
  Handled out;
  try {
    out.reply = co_await service.handle(request);
  } catch (...) {
    out.failure = std::current_exception();
  }
  if (body.broken()) {
    out.client_gone = true;
    co_return out;
  }
  if (const auto& watch = body.watch()) {
    if (gone(*watch)) {
      log::debug(kNetTarget, "client went away before its reply ({}); request cancelled", watch->ec.message());
      out.client_gone = true;
      co_return out;
    }
    co_await end_watch(socket, watch);
  }
  co_return out;
}

// A request's transfer-encoding, when it has one, must be "chunked" alone:
// with any other list (e.g. "chunked, identity") the body has no framing the
// front could trust, and its bytes would be read as the next request.
bool transfer_coding_acceptable(const http::request_parser<http::buffer_body>::value_type& msg) {
  std::size_t seen = 0;
  for (const auto& field : msg) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view value = field.value();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (++seen > 1 || !iequals(value, "chunked")) return false;
  }
  return true;
}

// Reads one request, has it answered and writes the reply. Returns whether
// the connection can carry another request.
asio::awaitable<bool> serve_one(tcp::socket& socket, beast::flat_buffer& buffer, Service& service,
                                std::vector<Header>& headers, asio::cancellation_signal& client_gone,
                                Connection& conn) {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  // No limit of the front's own: the route decides how much body it keeps.
  parser.body_limit(boost::none);

  conn.idle = buffer.size() == 0;
  if (conn.idle && conn.worker->draining) co_return false;
  error_code ec;
  std::size_t n = 0;
  if (conn.idle && conn.timeouts.head.count() > 0) {
    // The head is timed from its first byte: a connection kept alive
    // between requests may wait as long as it likes.
    std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) co_return false;
  }
  conn.idle = false;
  if (!conn.head_under_way) conn.deadline->start(conn.timeouts.head);
  conn.head_under_way = false;
  std::tie(ec, n) = co_await http::async_read_header(socket, buffer, parser, use_tuple);
  conn.deadline->stop();
  if (ec) {
    if (conn.deadline->expired()) {
      log::debug(kNetTarget, "request head timed out");
      co_return false;
    }
    if (ec == http::error::header_limit) co_return co_await write_error_and_close(socket, http::status::request_header_fields_too_large);
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      log::debug(kNetTarget, "bad request: {}", ec.message());
      co_return co_await write_error_and_close(socket, http::status::bad_request);
    }
    co_return false;  // closed or reset by the client
  }
  if (!transfer_coding_acceptable(parser.get())) {
    log::debug(kNetTarget, "bad request: transfer-encoding other than chunked");
    co_return co_await write_error_and_close(socket, http::status::bad_request);
  }

  const Gauged in_flight(conn.load->requests);
  auto& msg = parser.get();
  Request request;
  request.method = msg.method_string();
  request.target = msg.target();
  request.path = target_path(request.target);
  headers.clear();
  for (const auto& field : msg) headers.push_back({field.name_string(), field.value()});
  request.headers = std::move(headers);

  std::optional<StreamedBody> streamed;
  if (!parser.is_done() && service.streams_body(request)) {
    if (msg.version() >= 11) {
      if (auto expect = request.header("expect"); expect && iequals(*expect, "100-continue")) {
        std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(kContinue), use_tuple);
        if (ec) co_return false;
      }
    }
    conn.deadline->start(conn.timeouts.body);
    conn.deadline->waiting(false);
    streamed.emplace(socket, buffer, parser, client_gone, *conn.deadline);
    request.body_stream = &*streamed;
  } else if (!parser.is_done()) {
    const std::size_t limit = service.body_limit(request.method, request.path);
    if (msg.version() >= 11) {
      if (auto expect = request.header("expect"); expect && iequals(*expect, "100-continue")) {
        std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(kContinue), use_tuple);
        if (ec) co_return false;
      }
    }
    const auto length = parser.content_length();
    conn.deadline->start(conn.timeouts.body);
    if (length && *length <= limit) {
      // The usual case: a body of known length that the route keeps whole
      // is read straight into the request, with no copy. The room grows as
      // bytes arrive, never ahead of them by more than kFirstBodyRoom or
      // what has been read, so an announced length alone holds little.
      const auto total = static_cast<std::size_t>(*length);
      std::size_t filled = 0;
      request.body.resize(std::min(total, std::max(kFirstBodyRoom, buffer.size())));
      while (!parser.is_done()) {
        if (filled == request.body.size()) request.body.resize(std::min(total, 2 * filled));
        msg.body().data = request.body.data() + filled;
        msg.body().size = request.body.size() - filled;
        std::tie(ec, n) = co_await http::async_read_some(socket, buffer, parser, use_tuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          if (conn.deadline->expired()) log::debug(kNetTarget, "request body timed out");
          co_return false;  // cut short: the client closed or reset, or stalled
        }
        filled = request.body.size() - msg.body().size;
        conn.deadline->progress();
      }
      request.body.resize(filled);
    } else {
      // Chunked, or more than the route keeps: read in steps and keep up to
      // the limit (the rest is read and dropped). The kept body grows as it
      // arrives.
      std::unique_ptr<char[]> step(new char[kBodyStep]);
      while (!parser.is_done()) {
        msg.body().data = step.get();
        msg.body().size = kBodyStep;
        std::tie(ec, n) = co_await http::async_read_some(socket, buffer, parser, use_tuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          if (conn.deadline->expired()) {
            log::debug(kNetTarget, "request body timed out");
            co_return false;
          }
          if (ec != http::error::partial_message && ec != http::error::end_of_stream &&
              ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
            log::debug(kNetTarget, "bad request body: {}", ec.message());
            co_return co_await write_error_and_close(socket, http::status::bad_request);
          }
          co_return false;
        }
        const std::size_t got = kBodyStep - msg.body().size;
        const std::size_t room = limit - std::min(limit, request.body.size());
        const std::size_t keep = std::min(got, room);
        request.body.append(step.get(), keep);
        if (keep < got) request.body_over_limit = true;
        conn.deadline->progress();
      }
    }
    conn.deadline->stop();
  }

  const bool head_only = msg.method() == http::verb::head;
  const unsigned version = msg.version();
  bool keep_alive = parser.keep_alive();

  Handled handled;
  if (streamed) {
    handled = co_await handle_streamed_body(socket, service, request, *streamed);
    conn.deadline->stop();  // the handler may have left some of the body unread
  } else {
    handled = co_await handle_watching_client(socket, buffer, service, request, client_gone);
  }
  if (handled.client_gone) co_return false;
  Reply reply = std::move(handled.reply);
  // A body left unread cannot be skipped to find the next request.
  const bool unread_body = streamed && !streamed->complete();
  if (unread_body) keep_alive = false;
  if (handled.failure) {
    try {
      std::rethrow_exception(handled.failure);
    } catch (const std::exception& e) {
      log::error(log::target::server, "request handler failed: {}", e.what());
    } catch (...) {
      log::error(log::target::server, "request handler failed: unknown exception");
    }
    reply = Reply::empty(500);
    keep_alive = false;
  }
  headers = std::move(request.headers);  // keep the vector's capacity for the next request
  // The server is going away: this reply is the connection's last.
  if (conn.worker->draining) keep_alive = false;

  bool open = false;
  if (auto* bytes = std::get_if<std::string>(&reply.body)) {
    open = co_await write_bytes_reply(socket, reply, *bytes, version, head_only, keep_alive);
  } else if (auto& source = std::get<std::unique_ptr<ChunkSource>>(reply.body); !source) {
    std::string none;
    open = co_await write_bytes_reply(socket, reply, none, version, head_only, keep_alive);
  } else {
    open = co_await write_stream_reply(socket, buffer, reply, *source, version, head_only, keep_alive, client_gone,
                                       *conn.load);
  }
  if (unread_body) co_await linger_close(socket);
  co_return open;
}

// `client_gone` is the signal the session coroutine is bound to (see
// ClientWatch).
asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<Service> service,
                              std::shared_ptr<asio::cancellation_signal> client_gone, WorkerConnections& worker,
                              FrontLoadSlot& load) {
  PhaseDeadline deadline(socket);
  Connection conn{&socket, client_gone.get(), &worker, &load, &deadline, service->request_timeouts()};
  const Gauged open(load.connections);
  worker.open.insert(&conn);
  try {
    beast::flat_buffer buffer;
    std::vector<Header> headers;
    if (co_await opens_as_http1(socket, buffer, conn)) {
      while (co_await serve_one(socket, buffer, *service, headers, *client_gone, conn)) {
      }
    } else if (buffer.size() >= kHttp2Preface.size()) {
      const std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
      conn.idle = false;
      co_await serve_http2(socket, received, service, conn.timeouts, load, conn.goaway, worker.draining);
    }
  } catch (const std::exception& e) {
    log::debug(kNetTarget, "connection ended: {}", e.what());
  }
  worker.open.erase(&conn);
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

// One acceptor per worker, all on the same listening socket (each holds a
// duplicate of its descriptor): whichever worker is free takes the next
// connection and keeps it, with everything it starts, on its own thread.
struct HttpServer::Impl {
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  // Indexed like `acceptors`: acceptor i runs on worker i.
  std::shared_ptr<std::vector<WorkerConnections>> connections;
  std::shared_ptr<FrontLoad> load;
};

namespace {

// Starts the session of an accepted connection on the socket's executor.
// `keep` is held (and then called) by the session's completion handler, which
// also keeps the session's cancellation signal alive.
template <class Keep>
void spawn_session(tcp::socket socket, const std::shared_ptr<Service>& service, WorkerConnections& worker,
                   FrontLoadSlot& load, Keep keep) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);  // see write_soon
  auto executor = socket.get_executor();
  auto client_gone = std::make_shared<asio::cancellation_signal>();
  auto slot = client_gone->slot();
  asio::co_spawn(executor, session(std::move(socket), service, client_gone, worker, load),
                 asio::bind_cancellation_slot(slot, [client_gone, keep = std::move(keep)](const std::exception_ptr&) {
                   keep();
                 }));
}

asio::awaitable<ErrorSource> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Service> service,
                                         std::shared_ptr<std::vector<WorkerConnections>> connections,
                                         std::shared_ptr<FrontLoad> load, std::size_t worker) {
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    // The connection stays on this worker's context, which one thread runs:
    // its handler and the read that watches for the client going away take
    // turns there and cancel each other without locks.
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec) {
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return os_error(ec);
      if (is_per_connection(ec)) continue;
      // Out of descriptors or memory: the listener is fine, the system is
      // not. Wait a moment rather than spin on the same failure.
      log::error(log::target::server, "accept error: {}", os_error(ec).message);
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // The completion handler keeps the registry and the counters alive as
    // long as the session.
    spawn_session(std::move(socket), service, (*connections)[worker], load->local(),
                  [connections, load] {});
  }
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
// The listener coroutine holds the acceptor too: destroying the server
// object alone does not stop accepting (stop() does).
HttpServer::~HttpServer() = default;

Result<HttpServer, Error> HttpServer::bind(Runtime& runtime, const SocketAddress& addr) {
  tcp::endpoint endpoint;
  if (addr.is_v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(addr.bytes.begin(), addr.bytes.end(), b.begin());
    endpoint = tcp::endpoint(asio::ip::address_v6(b), addr.port);
  } else {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(addr.bytes.begin(), 4, b.begin());
    endpoint = tcp::endpoint(asio::ip::address_v4(b), addr.port);
  }

  auto impl = std::make_unique<Impl>();
  impl->connections = std::make_shared<std::vector<WorkerConnections>>(runtime.threads());
  impl->load = std::make_shared<FrontLoad>(runtime.threads());
  auto first = std::make_shared<tcp::acceptor>(runtime.context(0));
  error_code ec;
  first->open(endpoint.protocol(), ec);
  if (!ec) first->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) first->bind(endpoint, ec);
  if (!ec) first->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::io(os_error(ec)));
  impl->acceptors.push_back(std::move(first));
  for (unsigned i = 1; i < runtime.threads(); ++i) {
    const int fd = ::fcntl(impl->acceptors.front()->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(Error::io(os_error(error_code(errno, asio::error::get_system_category()))));
    auto acceptor = std::make_shared<tcp::acceptor>(runtime.context(i));
    acceptor->assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return fail(Error::io(os_error(ec)));
    }
    impl->acceptors.push_back(std::move(acceptor));
  }
  return HttpServer(std::move(impl));
}

SocketAddress HttpServer::local_address() const {
  error_code ec;
  const tcp::endpoint endpoint = impl_->acceptors.front()->local_endpoint(ec);
  SocketAddress addr;
  addr.port = endpoint.port();
  if (endpoint.address().is_v6()) {
    addr.is_v6 = true;
    const auto b = endpoint.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), addr.bytes.begin());
  } else {
    const auto b = endpoint.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), addr.bytes.begin());
  }
  return addr;
}

std::future<ErrorSource> HttpServer::start(std::shared_ptr<Service> service) {
  // The future carries the first worker's reason: all of them share one
  // listening socket, so they stop together.
  auto promise = std::make_shared<std::promise<ErrorSource>>();
  auto done = promise->get_future();
  for (std::size_t i = 0; i < impl_->acceptors.size(); ++i) {
    const auto& acceptor = impl_->acceptors[i];
    auto report = [promise, first = i == 0](std::exception_ptr failure, ErrorSource reason) {
      if (!first) return;
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          reason = ErrorSource::custom_other(e.what());
        } catch (...) {
          reason = ErrorSource::custom_other("unknown failure");
        }
      }
      promise->set_value(std::move(reason));
    };
    asio::co_spawn(acceptor->get_executor(), accept_loop(acceptor, service, impl_->connections, impl_->load, i),
                   std::move(report));
  }
  return done;
}

ErrorSource HttpServer::serve(std::shared_ptr<Service> service) {
  auto done = start(std::move(service));
  try {
    return done.get();
  } catch (const std::future_error&) {
    // The runtime was torn down with the listener still suspended.
    return ErrorSource::custom_other("the runtime stopped");
  }
}

void HttpServer::stop() {
  for (const auto& acceptor : impl_->acceptors) {
    asio::post(acceptor->get_executor(), [acceptor] {
      error_code ignored;
      acceptor->close(ignored);
    });
  }
}

std::shared_ptr<const FrontLoad> HttpServer::load() const { return impl_->load; }

void HttpServer::drain() {
  for (std::size_t i = 0; i < impl_->acceptors.size(); ++i) {
    asio::post(impl_->acceptors[i]->get_executor(), [connections = impl_->connections, i] {
      WorkerConnections& worker = (*connections)[i];
      worker.draining = true;
      const std::vector<Connection*> open(worker.open.begin(), worker.open.end());
      for (Connection* conn : open) {
        if (conn->goaway) {
          conn->goaway();
        } else if (conn->idle) {
          // Its read of the next request ends with an error and the session closes.
          error_code ignored;
          conn->socket->cancel(ignored);
        }
      }
    });
  }
}

void HttpServer::cut() {
  for (std::size_t i = 0; i < impl_->acceptors.size(); ++i) {
    asio::post(impl_->acceptors[i]->get_executor(), [connections = impl_->connections, i] {
      WorkerConnections& worker = (*connections)[i];
      const std::vector<Connection*> open(worker.open.begin(), worker.open.end());
      for (Connection* conn : open) {
        if (!worker.open.contains(conn)) continue;
        conn->client_gone->emit(asio::cancellation_type::terminal);
        error_code ignored;
        conn->socket->close(ignored);
      }
    });
  }
}

void serve_accepted(tcp::socket socket, std::shared_ptr<Service> service, FrontLoadSlot& load,
                    std::function<void()> done) {
  auto worker = std::make_shared<WorkerConnections>();
  spawn_session(std::move(socket), service, *worker, load, [worker, done = std::move(done)] {
    if (done) done();
  });
}

FrontTotals totals(const FrontLoad& load) {
  FrontTotals sum;
  load.each([&](const FrontLoadSlot& slot) {
    sum.connections += slot.connections.load(std::memory_order_relaxed);
    sum.requests += slot.requests.load(std::memory_order_relaxed);
    sum.streams += slot.streams.load(std::memory_order_relaxed);
  });
  return sum;
}

}  // namespace brenvik::net
