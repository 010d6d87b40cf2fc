// One exchange on a connection: the request written (its streamed body
// piece by piece), the reply head read, then the body as the caller asks
// for it; at its end the connection goes back to the pool or is closed.
#include <cstdio>

#include "net/client_errors.hpp"
#include "net/client_internal.hpp"

namespace brenvik::net::client {

asio::awaitable<ExchangeOutcome> Connection::do_exchange(const std::string& wire, const ExchangeOptions& options) {
  unlimited();  // no longer idle
  ExchangeOutcome out;
  out.exchange_id = ++exchange_id_;
  in_exchange_ = true;
  canceled_ = false;
  close_after_ = options.close_after;
  deadline_ = options.deadline;

  if (options.reused && !still_open()) {
    in_exchange_ = false;
    close();
    out.kind = ExchangeOutcome::Kind::Stale;
    co_return out;
  }
  auto failed = [&](ErrorSource error, bool unsent = false) {
    in_exchange_ = false;
    reply_.reset();
    close();
    out.kind = ExchangeOutcome::Kind::Failed;
    out.error = std::move(error);
    out.unsent = unsent;
    return std::move(out);
  };
  const std::string_view url = options.url;

  const bool head_sooner = options.head_deadline < options.deadline;
  limit_until(head_sooner ? options.head_deadline : options.deadline);
  std::size_t written = 0;
  error_code wec = write_now(wire, written);
  if (wec == asio::error::would_block) {
    std::size_t rest = 0;
    std::tie(wec, rest) = co_await write_all(std::string_view(wire).substr(written));
  }
  if (wec == beast::error::timeout) co_return failed(request_failed(url, timed_out(), false, true));
  if (wec == asio::error::operation_aborted) co_return failed(request_failed(url, canceled(), false, false));
  if (wec) {
    co_return failed(request_failed(url, send_step(caused("connection error", "Io(", io_error(wec))), false, false),
                     true);
  }
  if (options.body_stream) {
    // Each piece goes out before the next is read: the sender is held to
    // the pace of this connection.
    for (;;) {
      auto piece = co_await options.body_stream->next();
      if (!piece) {
        co_return failed(request_failed(url, send_step(caused("request body", "Body(", std::move(piece).error())),
                                        false, false));
      }
      if (!*piece) break;
      const std::string_view bytes = **piece;
      if (bytes.empty()) continue;
      if (options.chunked_body) {
        char size_line[24];
        const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
        std::tie(wec, written) = co_await write_all(std::string_view(size_line, static_cast<std::size_t>(n)));
        if (!wec) std::tie(wec, written) = co_await write_all(bytes);
        if (!wec) std::tie(wec, written) = co_await write_all("\r\n");
      } else {
        std::tie(wec, written) = co_await write_all(bytes);
      }
      if (wec) break;
    }
    if (!wec && options.chunked_body) std::tie(wec, written) = co_await write_all("0\r\n\r\n");
    if (wec == beast::error::timeout) co_return failed(request_failed(url, timed_out(), false, true));
    if (wec == asio::error::operation_aborted) co_return failed(request_failed(url, canceled(), false, false));
    if (wec) {
      co_return failed(
          request_failed(url, send_step(caused("connection error", "Io(", io_error(wec))), false, false));
    }
  }

  // Whether any byte of a reply (an interim one included) has come.
  bool heard = false;
  for (;;) {
    reply_.start(options.head_request);
    // As read_head(), its reads awaited here rather than in a coroutine of
    // its own.
    error_code ec;
    for (std::size_t room = 0;;) {
      if (auto outcome = head_from_held(room)) {
        ec = *outcome;
        break;
      }
      if (auto outcome = head_after_read(room, co_await read_op(room))) {
        ec = *outcome;
        break;
      }
    }
    heard = heard || reply_.got_some();
    if (ec == beast::error::timeout) co_return failed(request_failed(url, timed_out(), false, true));
    if (ec == asio::error::operation_aborted) co_return failed(request_failed(url, canceled(), false, false));
    // A server closes a connection it keeps idle when it likes (some after
    // every streamed reply, while announcing keep-alive); a request that
    // crossed that close on a pooled connection was never read, as no byte
    // of an answer came. Such a request may go again on a new connection,
    // as long as its body is still at hand (a streamed body is not).
    const bool crossed_close = options.reused && !heard && !options.body_stream &&
                               (is_eof(ec) || ec == asio::error::connection_reset);
    if (is_eof(ec) || ec == http::error::partial_message) {
      co_return failed(request_failed(url, send_step(incomplete_message()), false, false), crossed_close);
    }
    if (ec && is_http_error(ec)) co_return failed(request_failed(url, send_step(head_parse_error(ec)), false, false));
    if (ec) {
      co_return failed(request_failed(url, send_step(caused("connection error", "Io(", io_error(ec))), false, false),
                       crossed_close);
    }
    // Interim answers (100 Continue, 103 Early Hints) come before the real one.
    if (reply_.status >= 100 && reply_.status < 200 && reply_.status != 101) continue;
    break;
  }
  if (reply_.status == 101) close_after_ = true;  // the connection would now speak another protocol
  if (head_sooner) limit_until(options.deadline);

  out.kind = ExchangeOutcome::Kind::Ok;
  out.head.status = reply_.status;
  out.head.reason = std::move(reply_.reason);
  out.head.headers = std::move(reply_.headers);
  if (reply_.body_done()) {
    finish();
    out.body_complete = true;
  }
  co_return out;
}

asio::awaitable<BodyOutcome> Connection::do_read_body(std::uint64_t id, bool whole, std::size_t limit) {
  if (id != exchange_id_ || !in_exchange_ || canceled_ || !reply_.active()) {
    co_return BodyOutcome{{}, body_failed(canceled(), false)};
  }

  BodyPiece piece;
  auto failed = [&](ErrorSource error) {
    in_exchange_ = false;
    reply_.reset();
    close();
    return BodyOutcome{{}, std::move(error)};
  };
  auto read_error = [](ErrorSource cause) {
    return body_failed(caused("error reading a body from connection", "Body(", std::move(cause)), false);
  };

  for (;;) {
    if (buffer_.size() > 0 && !reply_.body_done()) {
      // The body bytes held are no more than the bytes buffered: room for
      // them all at once, rather than growing the piece chunk by chunk.
      piece.data.reserve(piece.data.size() + buffer_.size());
      error_code ec;
      buffer_.consume(reply_.read_body(held(), piece.data, ec));
      if (ec && ec != http::error::need_more) co_return failed(decode_failed(body_decode_error(ec)));
    }
    if (piece.data.size() > limit) {
      co_return failed(body_too_large(limit, piece.data.size()));
    }
    if (reply_.body_done()) {
      finish();
      piece.end = true;
      co_return BodyOutcome{std::move(piece), std::nullopt};
    }
    if (!whole && !piece.data.empty()) {
      co_return BodyOutcome{std::move(piece), std::nullopt};
    }

    // The caller may come back for more long after the last read; bytes
    // that arrive after the limit are not handed out.
    if (Clock::now() >= deadline_) co_return failed(body_failed(timed_out(), true));
    const std::size_t room = read_room();
    error_code ec = http::error::header_limit;
    if (room > 0) ec = read_done(room, co_await read_op(room));
    if (!ec) continue;
    if (canceled_ || ec == asio::error::operation_aborted) co_return failed(body_failed(canceled(), false));
    if (ec == beast::error::timeout) co_return failed(body_failed(timed_out(), true));
    if (ec == asio::error::eof) {
      // Plain end of stream: the end of a close-delimited body, or a body
      // cut short.
      if (reply_.body_cut_short()) co_return failed(read_error(text_error("end of file before message length reached")));
      close_after_ = true;
      continue;
    }
    if (ec == ssl::error::stream_truncated) {
      // The TLS peer vanished without close_notify: the body may be cut
      // short, and for a close-delimited body nothing would tell.
      co_return failed(read_error(text_error(reply_.need_eof() ? "connection closed without TLS close_notify"
                                                                 : "end of file before message length reached")));
    }
    co_return failed(read_error(io_error(ec)));
  }
}

void Connection::finish() {
  in_exchange_ = false;
  const bool reusable =
      !close_after_ && !canceled_ && reply_.active() && reply_.keep_alive() && buffer_.size() == 0 && tcp_.is_open();
  reply_.reset();
  auto pool = pool_.lock();
  if (!reusable || !pool) {
    close();
    return;
  }
  unlimited();
  pool->put(shared_from_this());
}

void Connection::end_exchange(std::uint64_t id, bool canceled) {
  if (id != exchange_id_ || !in_exchange_) return;
  canceled_ = canceled_ || canceled;
  in_exchange_ = false;
  close();
}

}  // namespace brenvik::net::client
