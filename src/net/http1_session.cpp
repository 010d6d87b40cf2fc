// One HTTP/1.1 request on a connection: its head read under the head time
// limit, its body read whole, kept up to the route's limit or streamed to
// the handler, the handler awaited while the client is watched, and the
// reply written; a connection whose request body was left unread lingers
// before it closes.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "common/ascii.hpp"
#include "log/log.hpp"
#include "net/http_server_internal.hpp"

namespace brenvik::net {

namespace {

// Request line plus headers. Generous for long authorization tokens, small
// enough that a client cannot make a connection hold much memory.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Body bytes read per step; allocated only while a body is being read.
constexpr std::size_t kBodyStep = 16 * 1024;
// Room given at first to a body the route keeps whole; it then doubles as
// bytes fill it, up to the announced length.
constexpr std::size_t kFirstBodyRoom = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

using ascii::iequals;

// A request body as the front reads it: into the buffer at `data`, `size`
// bytes of room, piece by piece as Beast's buffer_body does; or, for a body
// of known length that the route keeps whole, appended to `whole`, the
// string the request hands on, so no room is filled ahead of the bytes.
// That room grows as they arrive, never ahead of them by more than
// kFirstBodyRoom or what has been read, so an announced length alone holds
// little.
struct RequestBody {
  struct value_type {
    char* data = nullptr;
    std::size_t size = 0;
    std::string* whole = nullptr;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      total_ = length ? static_cast<std::size_t>(*length) : 0;
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      if (body_.whole) {
        std::string& kept = *body_.whole;
        std::size_t n = 0;
        for (const auto piece : beast::buffers_range_ref(buffers)) {
          const std::size_t need = kept.size() + piece.size();
          if (need > kept.capacity()) kept.reserve(std::min(total_, std::max({kFirstBodyRoom, need, 2 * kept.size()})));
          kept.append(static_cast<const char*>(piece.data()), piece.size());
          n += piece.size();
        }
        return n;
      }
      if (!body_.data) {
        ec = http::error::need_buffer;
        return 0;
      }
      const std::size_t n = asio::buffer_copy(asio::buffer(body_.data, body_.size), buffers);
      body_.data += n;
      body_.size -= n;
      if (n < beast::buffer_bytes(buffers)) ec = http::error::need_buffer;
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::size_t total_ = 0;
  };
};

// The body of a request whose route streams it (Service::streams_body),
// read from the connection only when the handler asks for the next piece.
// While it is being read, the read itself tells that the client left; once
// it has ended, the usual watch on the client's side takes over (started
// here, ended by the caller).
class StreamedBody final : public BodySource {
 public:
  StreamedBody(tcp::socket& socket, beast::flat_buffer& buffer, http::request_parser<RequestBody>& parser,
               ClientWatch& watch, PhaseDeadline& deadline)
      : socket_(socket), buffer_(buffer), parser_(parser), watch_(watch), deadline_(deadline) {}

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
    if (!watched_ && buffer_.size() == 0) {
      watch_.guard();
      watched_ = true;
    }
    co_return std::optional<std::string_view>();
  }

  bool broken() const override { return broken_; }
  bool complete() const { return parser_.is_done(); }
  // Whether the watch started at the body's end.
  bool watched() const { return watched_; }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  http::request_parser<RequestBody>& parser_;
  ClientWatch& watch_;
  PhaseDeadline& deadline_;
  std::unique_ptr<char[]> step_;
  bool watched_ = false;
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
// nothing is written. As in handle_watching_client, the watch's read, if
// still waiting, is left to the session.
asio::awaitable<Handled> handle_streamed_body(ClientWatch& watch, Service& service, const Request& request,
                                              StreamedBody& body) {
  Handled out;
  try {
    out.reply = co_await service.handle(request);
  } catch (...) {
    out.failure = std::current_exception();
  }
  watch.relax();
  if (body.broken() || (body.watched() && left_before_reply(watch))) out.client_gone = true;
  co_return out;
}

// A request's transfer-encoding, when it has one, must be "chunked" alone:
// with any other list (e.g. "chunked, identity") the body has no framing the
// front could trust, and its bytes would be read as the next request.
bool transfer_coding_acceptable(const http::request_parser<RequestBody>::value_type& msg) {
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

}  // namespace

// Reads one request, has it answered and writes the reply. Returns whether
// the connection can carry another request.
asio::awaitable<bool> serve_one(tcp::socket& socket, beast::flat_buffer& buffer, Service& service,
                                std::vector<Header>& headers, ClientWatch& watch, Connection& conn) {
  http::request_parser<RequestBody> parser;
  parser.header_limit(kHeaderLimit);
  // No limit of the front's own: the route decides how much body it keeps.
  parser.body_limit(boost::none);

  conn.idle = buffer.size() == 0;
  if (conn.idle && conn.worker->draining) co_return false;
  error_code ec;
  std::size_t n = 0;
  // The head is timed from its first byte: a connection kept alive between
  // requests may wait as long as it likes.
  if (conn.idle && watch.pending()) {
    // The read that watched the client during the last request waits on
    // for this one's first bytes (see ClientWatch). Its end-of-file, or
    // drain()'s cancel, ends the connection.
    co_await watch.read_end();
    if (watch.error()) co_return false;
  } else if (conn.idle && watch.gone()) {
    co_return false;  // the client left while its last reply was written
  } else if (conn.idle && conn.timeouts.head.count() > 0) {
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
    streamed.emplace(socket, buffer, parser, watch, *conn.deadline);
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
      // is read straight into the request (see RequestBody).
      msg.body().whole = &request.body;
      while (!parser.is_done()) {
        std::tie(ec, n) = co_await http::async_read_some(socket, buffer, parser, use_tuple);
        if (ec) {
          if (conn.deadline->expired()) log::debug(kNetTarget, "request body timed out");
          co_return false;  // cut short: the client closed or reset, or stalled
        }
        conn.deadline->progress();
      }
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
    handled = co_await handle_streamed_body(watch, service, request, *streamed);
    conn.deadline->stop();  // the handler may have left some of the body unread
  } else {
    handled = co_await handle_watching_client(watch, buffer, service, request);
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
    open = co_await write_stream_reply(socket, buffer, reply, *source, version, head_only, keep_alive, watch,
                                       *conn.load);
  }
  if (unread_body) {
    // Lingering reads the socket itself.
    co_await watch.end();
    co_await linger_close(socket);
  }
  co_return open;
}

}  // namespace brenvik::net
