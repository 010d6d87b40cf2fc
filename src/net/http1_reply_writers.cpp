// The reply writers of the HTTP/1.1 front: the status line and fields as
// they go on the wire, complete replies, streamed replies (chunked, of
// declared length, or ended by the close) and the error replies that close
// the connection.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/ascii.hpp"
#include "log/log.hpp"
#include "net/http_server_internal.hpp"

namespace brenvik::net {

namespace {

using ascii::iequals;

bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// Writes as much as the socket takes at once. Most replies and stream
// pieces fit the socket's send buffer, so they go out in one system call,
// with no coroutine and no round through the scheduler; would_block, with
// `sent` set to what went, when the rest must wait (write_rest). The socket
// is in non-blocking mode (set on accept).
template <class Buffers>
error_code write_now(tcp::socket& socket, const Buffers& buffers, std::size_t& sent) {
  error_code ec;
  sent = asio::write(socket, buffers, ec);
  return ec;
}

// The rest of what write_now could not write at once.
template <class Buffers>
asio::awaitable<error_code> write_rest(tcp::socket& socket, const Buffers& buffers, std::size_t sent) {
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(sent);
  auto [ec, n] = co_await asio::async_write(socket, rest, use_tuple);
  co_return ec;
}

// The status line and fields of a reply, as they go on the wire: the
// reply's own fields in their order, then the framing and connection fields
// (the same bytes Beast's serializer writes, without building its field
// container for every reply).
std::string reply_head(const Reply& reply, unsigned version, bool keep_alive, std::optional<std::size_t> length,
                       bool chunked) {
  using namespace std::string_view_literals;
  const beast::string_view reason = http::obsolete_reason(http::int_to_status(reply.status));
  std::size_t size = 128 + reason.size();  // the status line and the framing fields
  for (const auto& [name, value] : reply.headers) size += name.size() + value.size() + 4;
  // Sized once and filled through a cursor: a few dozen appends, each
  // checking its room, cost more than the bytes they copy.
  std::string head(size, '\0');
  char* out = head.data();
  const auto put = [&out](std::string_view piece) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  };
  put(version >= 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
  out = std::to_chars(out, out + 10, reply.status).ptr;
  *out++ = ' ';
  put(std::string_view(reason.data(), reason.size()));
  put("\r\n"sv);
  for (const auto& [name, value] : reply.headers) {
    put(name);
    put(": "sv);
    put(value);
    put("\r\n"sv);
  }
  if (length) {
    put("Content-Length: "sv);
    out = std::to_chars(out, out + 20, *length).ptr;
    put("\r\n"sv);
  }
  if (chunked) put("Transfer-Encoding: chunked\r\n"sv);
  if (version >= 11 && !keep_alive) put("Connection: close\r\n"sv);
  if (version < 11 && keep_alive) put("Connection: keep-alive\r\n"sv);
  put("\r\n"sv);
  head.resize(static_cast<std::size_t>(out - head.data()));
  return head;
}

}  // namespace

asio::awaitable<bool> write_error_and_close(tcp::socket& socket, http::status status) {
  http::response<http::empty_body> res{status, 11};
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(socket, res, use_tuple);
  co_return false;
}

void prepare_bytes_reply(BytesReply& out, const Reply& reply, const std::string& bytes, unsigned version,
                         bool head_only, bool keep_alive) {
  const bool has_body = !status_has_no_body(reply.status);
  // A HEAD reply carries the length the body would have had, and no body.
  out.head = reply_head(reply, version, keep_alive, has_body ? std::optional<std::size_t>(bytes.size()) : std::nullopt,
                        false);
  out.message = {asio::buffer(out.head), has_body && !head_only ? asio::buffer(bytes) : asio::const_buffer()};
}

error_code write_bytes_now(tcp::socket& socket, const BytesReply& out, std::size_t& sent) {
  return write_now(socket, out.message, sent);
}

asio::awaitable<error_code> write_bytes_rest(tcp::socket& socket, const BytesReply& out, std::size_t sent) {
  return write_rest(socket, out.message, sent);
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
    // Chunked: the size line, the bytes and their CRLF; else the bytes alone.
    char size_line[24];
    std::array<asio::const_buffer, 3> piece_out{asio::const_buffer(), asio::buffer(bytes), asio::const_buffer()};
    if (chunked) {
      const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
      piece_out[0] = asio::buffer(size_line, static_cast<std::size_t>(n));
      piece_out[2] = asio::buffer("\r\n", 2);
    }
    std::size_t sent = 0;
    ec = write_now(socket, piece_out, sent);
    if (ec == asio::error::would_block) ec = co_await write_rest(socket, piece_out, sent);
    if (ec) co_return false;  // the client went away; the source is dropped unpolled
  }
  if (chunked) {
    const auto last = asio::buffer("0\r\n\r\n", 5);
    std::size_t sent = 0;
    ec = write_now(socket, last, sent);
    if (ec == asio::error::would_block) ec = co_await write_rest(socket, last, sent);
    if (ec) co_return false;
  }
  co_return true;
}

// Writes a streamed reply: chunked for HTTP/1.1, delimited by closing the
// connection for HTTP/1.0. Returns whether the connection stays open.
asio::awaitable<bool> write_stream_reply(tcp::socket& socket, beast::flat_buffer& buffer, Reply& reply,
                                         ChunkSource& source, unsigned version, bool head_only, bool keep_alive,
                                         ClientWatch& watch, FrontLoadSlot& load) {
  const Gauged streaming(load.streams);
  // A stream of known length (a relayed reply that declared it) goes out
  // as it is, delimited by that length.
  const bool has_length = std::any_of(reply.headers.begin(), reply.headers.end(),
                                      [](const auto& h) { return iequals(h.first, "content-length"); });
  const bool chunked = version >= 11 && !has_length && !status_has_no_body(reply.status);
  // Without chunks or a length (HTTP/1.0) the body ends when the connection does.
  if (!chunked && !has_length) keep_alive = false;
  {
    const std::string head = reply_head(reply, version, keep_alive, std::nullopt, chunked);
    const auto head_bytes = asio::buffer(head);
    std::size_t sent = 0;
    error_code ec = write_now(socket, head_bytes, sent);
    if (ec == asio::error::would_block) ec = co_await write_rest(socket, head_bytes, sent);
    if (ec) co_return false;
  }
  if (head_only || status_has_no_body(reply.status)) co_return keep_alive;
  // The stream may go on for minutes, on many connections at once: its
  // head's text and fields are not held meanwhile.
  decltype(reply.headers)().swap(reply.headers);

  bool completed = false;
  if (buffer.size() > 0) {
    // A pipelined request is already waiting: the client is still there.
    completed = co_await pump_stream(socket, source, chunked);
  } else {
    completed = co_await pump_stream_watching_client(socket, watch, source, chunked);
  }
  co_return completed && keep_alive;
}

}  // namespace brenvik::net
