// The client watch of the HTTP/1.1 front: the read that notices a client
// that went away before its reply, or during a streamed one, and cancels
// whatever its request awaits.
#include <exception>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>

#include "log/log.hpp"
#include "net/http_server_internal.hpp"

namespace brenvik::net {

namespace {

// Room for what a client sends while its request is being handled: usually
// nothing, or the start of a pipelined request.
constexpr std::size_t kWatchStep = 4096;

}  // namespace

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

namespace {

bool gone(const ClientWatch& watch) { return watch.done && watch.ec && watch.ec != asio::error::operation_aborted; }

}  // namespace

// Whether the client went away before its reply, as the watch saw once the
// handler returned: its request was cancelled and nothing may be written.
// A plain function rather than a coroutine: once the client has gone, the
// session's cancellation state is set and awaiting a coroutine would throw.
bool left_before_reply(const ClientWatch& watch) {
  if (!gone(watch)) return false;
  log::debug(kNetTarget, "client went away before its reply ({}); request cancelled", watch.ec.message());
  return true;
}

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
  if (left_before_reply(*watch)) {
    out.client_gone = true;
    co_return out;
  }
  co_await end_watch(socket, watch);
  co_return out;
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

}  // namespace brenvik::net
