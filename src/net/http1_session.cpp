// One HTTP/1.1 request on a connection: its head read under the head time
// limit, its body read whole, kept up to the route's limit or streamed to
// the handler, the handler awaited while the client is watched, and the
// reply written; a connection whose request body was left unread lingers
// before it closes.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "common/ascii.hpp"
#include "log/log.hpp"
#include "net/http_server_internal.hpp"
#include "net/request_parser.hpp"
#include "net/runtime.hpp"

namespace brenvik::net {

namespace {

// Body bytes read per step; allocated only while a body is being read.
constexpr std::size_t kBodyStep = 16 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

using ascii::iequals;

// One step of reading a request, as Beast's http::async_read_some takes
// it and with its errors: the parser is handed what the buffer holds, and
// the socket is read only when it needs more. Most heads and small bodies
// are held already (the read that watched for the request brought them),
// and then no operation is started: Beast's composed read would still take
// a round through the scheduler to complete.
//
// put_held is the first half alone, a plain call: what the bytes held
// settle, or nullopt when the parser needs more (read_some_parsed then goes
// on from there with `held` false).
std::optional<error_code> put_held(beast::flat_buffer& buffer, RequestParser& parser) {
  if (buffer.size() == 0) return std::nullopt;
  error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == http::error::need_more) return std::nullopt;
  return ec;
}

asio::awaitable<error_code> read_some_parsed(tcp::socket& socket, beast::flat_buffer& buffer,
                                             RequestParser& parser, bool held_first = true) {
  error_code ec;
  bool held = held_first && buffer.size() > 0;
  for (;;) {
    if (held) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec != http::error::need_more) co_return ec;
    }
    std::size_t n = 0;
    std::tie(ec, n) = co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), use_tuple);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);  // the parser's verdict on a message cut short
      co_return ec;
    }
    if (ec) co_return ec;
    held = true;
  }
}

// The body of a request whose route streams it (Service::streams_body),
// read from the connection only when the handler asks for the next piece.
// While it is being read, the read itself tells that the client left; once
// it has ended, the usual watch on the client's side takes over (started
// here, ended by the caller).
class StreamedBody final : public BodySource {
 public:
  StreamedBody(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
               ClientWatch& watch, PhaseDeadline& deadline)
      : socket_(socket), buffer_(buffer), parser_(parser), watch_(watch), deadline_(deadline) {}

  std::optional<std::uint64_t> length() const override {
    const auto n = parser_.content_length();
    return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
  }

  asio::awaitable<Result<std::optional<std::string_view>, ErrorSource>> next() override {
    if (broken_) co_return fail(ErrorSource::custom_other("request body broke off"));
    if (!step_) step_.reset(new char[kBodyStep]);
    auto& body = parser_.body;
    while (!parser_.is_done()) {
      body.data = step_.get();
      body.size = kBodyStep;
      deadline_.waiting(true);
      error_code ec = co_await read_some_parsed(socket_, buffer_, parser_);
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
  RequestParser& parser_;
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

// A request's transfer-encoding, when it has one, must be "chunked" alone:
// with any other list (e.g. "chunked, identity") the body has no framing the
// front could trust, and its bytes would be read as the next request.
bool transfer_coding_acceptable(const std::vector<Header>& headers) {
  std::size_t seen = 0;
  for (const Header& field : headers) {
    if (!iequals(field.name, "transfer-encoding")) continue;
    std::string_view value = field.value;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (++seen > 1 || !iequals(value, "chunked")) return false;
  }
  return true;
}

}  // namespace

// Serves the connection's requests one after another: reads each, has it
// answered and writes its reply, for as long as the connection can carry
// another. One coroutine for them all, not one per request.
asio::awaitable<void> serve_http1(tcp::socket& socket, beast::flat_buffer& buffer, Service& service,
                                  HeadRoom& head_room, ClientWatch& watch, Connection& conn) {
  for (;;) {
    RequestParser parser(head_room);

    conn.idle = buffer.size() == 0;
    if (conn.idle && conn.worker->draining) co_return;
    error_code ec;
    std::size_t n = 0;
    // The head is timed from its first byte: a connection kept alive between
    // requests may wait as long as it likes.
    if (conn.idle && watch.pending()) {
      // The read that watched the client during the last request waits on
      // for this one's first bytes (see ClientWatch). Its end-of-file, or
      // drain()'s cancel, ends the connection.
      co_await watch.read_end();
      if (watch.error()) co_return;
    } else if (conn.idle && watch.gone()) {
      co_return;  // the client left while its last reply was written
    } else if (conn.idle && conn.timeouts.head.count() > 0) {
      std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
      if (ec) co_return;
    }
    conn.idle = false;
    if (!conn.head_under_way) conn.deadline->start(conn.timeouts.head);
    conn.head_under_way = false;
    parser.eager(false);
    do {
      if (auto settled = put_held(buffer, parser)) {
        ec = *settled;
      } else {
        ec = co_await read_some_parsed(socket, buffer, parser, false);
      }
    } while (!ec && !parser.is_header_done());
    conn.deadline->stop();
    if (ec) {
      if (conn.deadline->expired()) {
        log::debug(kNetTarget, "request head timed out");
        co_return;
      }
      if (ec == http::error::header_limit) {
        co_await write_error_and_close(socket, http::status::request_header_fields_too_large);
        co_return;
      }
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        log::debug(kNetTarget, "bad request: {}", ec.message());
        co_await write_error_and_close(socket, http::status::bad_request);
        co_return;
      }
      co_return;  // closed or reset by the client
    }
    if (!transfer_coding_acceptable(head_room.headers)) {
      log::debug(kNetTarget, "bad request: transfer-encoding other than chunked");
      co_await write_error_and_close(socket, http::status::bad_request);
      co_return;
    }

    const Gauged in_flight(conn.load->requests);
    Request request;
    request.method = parser.method_text;
    request.target = parser.target;
    request.path = target_path(request.target);
    request.headers = std::move(head_room.headers);

    std::optional<StreamedBody> streamed;
    if (!parser.is_done() && service.streams_body(request)) {
      if (parser.version >= 11) {
        if (auto expect = request.header("expect"); expect && iequals(*expect, "100-continue")) {
          std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(kContinue), use_tuple);
          if (ec) co_return;
        }
      }
      conn.deadline->start(conn.timeouts.body);
      conn.deadline->waiting(false);
      streamed.emplace(socket, buffer, parser, watch, *conn.deadline);
      request.body_stream = &*streamed;
    } else if (!parser.is_done()) {
      const std::size_t limit = service.body_limit(request.method, request.path);
      if (parser.version >= 11) {
        if (auto expect = request.header("expect"); expect && iequals(*expect, "100-continue")) {
          std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(kContinue), use_tuple);
          if (ec) co_return;
        }
      }
      const auto length = parser.content_length();
      conn.deadline->start(conn.timeouts.body);
      if (length && *length <= limit) {
        // The usual case: a body of known length that the route keeps whole
        // is read straight into the request (see RequestParser).
        parser.body.whole = &request.body;
        while (!parser.is_done()) {
          if (auto settled = put_held(buffer, parser)) {
            ec = *settled;
          } else {
            ec = co_await read_some_parsed(socket, buffer, parser, false);
          }
          if (ec) {
            if (conn.deadline->expired()) log::debug(kNetTarget, "request body timed out");
            co_return;  // cut short: the client closed or reset, or stalled
          }
          conn.deadline->progress();
        }
      } else {
        // Chunked, or more than the route keeps: read in steps and keep up to
        // the limit (the rest is read and dropped). The kept body grows as it
        // arrives.
        std::unique_ptr<char[]> step(new char[kBodyStep]);
        while (!parser.is_done()) {
          parser.body.data = step.get();
          parser.body.size = kBodyStep;
          ec = co_await read_some_parsed(socket, buffer, parser);
          if (ec == http::error::need_buffer) ec = {};
          if (ec) {
            if (conn.deadline->expired()) {
              log::debug(kNetTarget, "request body timed out");
              co_return;
            }
            if (ec != http::error::partial_message && ec != http::error::end_of_stream &&
                ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
              log::debug(kNetTarget, "bad request body: {}", ec.message());
              co_await write_error_and_close(socket, http::status::bad_request);
              co_return;
            }
            co_return;
          }
          const std::size_t got = kBodyStep - parser.body.size;
          const std::size_t room = limit - std::min(limit, request.body.size());
          const std::size_t keep = std::min(got, room);
          request.body.append(step.get(), keep);
          if (keep < got) request.body_over_limit = true;
          conn.deadline->progress();
        }
      }
      conn.deadline->stop();
    }

    const bool head_only = parser.method == http::verb::head;
    const unsigned version = parser.version;
    bool keep_alive = parser.keep_alive();

    Handled handled;
    // The service's reply is awaited in this coroutine rather than one of
    // its own; the watch's read, if still waiting, is left to the session.
    // The watch runs unless a handler reads the body itself (that read
    // tells that the client left, then the watch started at the body's
    // end), or bytes of the client are already here (a pipelined request:
    // it is still there, and reading on would only pile up its bytes).
    const bool watched = !streamed && buffer.size() == 0;
    if (watched) watch.guard();
    try {
      handled.reply = co_await service.handle(request);
      service.finish(request, handled.reply);
    } catch (...) {
      handled.failure = std::current_exception();
    }
    watch.relax();
    // Nothing is awaited from here until the client's leaving is looked at
    // (see left_before_reply). A streamed body that broke off means the
    // client left, or sent a body that cannot be read: nothing is written.
    if (streamed) {
      conn.deadline->stop();  // the handler may have left some of the body unread
      if (streamed->broken() || (streamed->watched() && left_before_reply(watch))) handled.client_gone = true;
    } else if (watched && left_before_reply(watch)) {
      handled.client_gone = true;
    }
    if (handled.client_gone) co_return;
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
    head_room.headers = std::move(request.headers);  // keep the vector's capacity for the next request
    // The handler is done with the body: a streamed reply may go on for
    // minutes, on many connections at once, without holding it.
    std::string().swap(request.body);
    // The server is going away: this reply is the connection's last.
    if (conn.worker->draining) keep_alive = false;

    bool open = false;
    auto* const source = std::get_if<std::unique_ptr<ChunkSource>>(&reply.body);
    if (!source || !*source) {
      // Complete (or no) bytes: written in a plain call where the socket
      // takes them at once, as it nearly always does.
      const std::string none;
      const auto* bytes = std::get_if<std::string>(&reply.body);
      BytesReply out;
      prepare_bytes_reply(out, reply, bytes ? *bytes : none, version, head_only, keep_alive);
      std::size_t sent = 0;
      error_code wec = write_bytes_now(socket, out, sent);
      if (wec == asio::error::would_block) wec = co_await write_bytes_rest(socket, out, sent);
      open = !wec && keep_alive;
    } else {
      // Nor, while the stream lasts, the text of the request's head: the
      // request's views into it end here, and the next head makes room again.
      std::string().swap(head_room.text);
      std::vector<Header>().swap(head_room.headers);
      std::vector<HeadLine>().swap(head_room.plain.fields);
      open = co_await write_stream_reply(socket, buffer, reply, **source, version, head_only, keep_alive, watch,
                                         *conn.load);
    }
    if (unread_body) {
      // Lingering reads the socket itself.
      co_await watch.end();
      co_await linger_close(socket);
    }
    if (!open) co_return;
    Runtime::note_work();
  }
}

}  // namespace brenvik::net
