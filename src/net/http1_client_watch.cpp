// The client watch of the HTTP/1.1 front: the read that notices a client
// that went away before its reply, or during a streamed one, and cancels
// whatever its request awaits.
#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/cancellation_type.hpp>

#include "log/log.hpp"
#include "net/http_server_internal.hpp"

namespace brenvik::net {

namespace {

// Room for what a client sends while its request is being handled (usually
// nothing, or the start of a pipelined request) or after its reply: the
// next request. At least this much, or what the buffer already has.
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
//
// Once the request is answered the read is not cancelled: it goes on
// waiting through the reply's write and the keep-alive gap, and the next
// request's first bytes complete it. The gap then costs no wait of its own
// (the reactor would register one with the kernel every time) and the head
// is parsed from what the watch read. A client leaving then only ends the
// read; the session, awaiting it in the gap, closes.
//
// It waits for the socket to become readable before it gives the read any
// room: a connection waiting on a long stream, on its handler, or idle
// between requests, holds no read buffer (the buffer's room is given back
// while it is empty). That costs an allocation per request, about 300
// instructions, and saves 4 KiB on each such connection, above all when a
// thousand streams wait at once for their upstream's head. Arming the wait
// costs the reactor one call to the kernel, as the read's first attempt,
// which found nothing, did before.
class ClientWatch::Read {
 public:
  explicit Read(ClientWatch& watch) : watch_(&watch), waiter_(watch.waiter_) {}
  Read(Read&& other) noexcept
      : watch_(std::exchange(other.watch_, nullptr)), waiter_(std::move(other.waiter_)) {}
  Read& operator=(Read&&) = delete;
  // Destroyed without having run: its context is shutting down. A session
  // awaiting the read is owned by nothing but its waiter, which lives in the
  // session's own frame; destroying the waiter lets the session go too. The
  // watch itself may already be gone (its frame destroyed first, with
  // whatever else it awaited), so only the shared waiter is touched.
  ~Read() {
    if (watch_ != nullptr && waiter_ && waiter_->handler) {
      auto unrun = std::move(waiter_->handler);
    }
  }

  void operator()(error_code ec) {
    ClientWatch& watch = *watch_;
    if (!ec) {
      // Readable: what is there is read now (the socket is non-blocking).
      auto& buffer = watch.buffer_;
      const std::size_t room = std::max(kWatchStep, buffer.capacity() - buffer.size());
      const std::size_t n = watch.socket_.read_some(buffer.prepare(room), ec);
      if (ec == asio::error::would_block && watch.ending_) {
        ec = asio::error::operation_aborted;
      } else if (ec == asio::error::would_block) {
        // Woken with nothing to read after all: wait on.
        if (buffer.size() == 0) buffer.shrink_to_fit();
        watch.socket_.async_wait(tcp::socket::wait_read, std::move(*this));
        return;
      }
      buffer.commit(n);
    }
    watch_ = nullptr;
    watch.pending_ = false;
    watch.ec_ = ec;
    if (ec && watch.guarding_ && ec != asio::error::operation_aborted) {
      watch.client_gone_.emit(asio::cancellation_type::terminal);
    }
    // Last: the session resumes here and may end, frame and watch with it.
    if (waiter_->handler) {
      auto waiter = std::move(waiter_->handler);
      waiter();
    }
  }

 private:
  ClientWatch* watch_;
  std::shared_ptr<ClientWatch::Waiter> waiter_;
};

void ClientWatch::guard() {
  guarding_ = true;
  if (pending_) return;
  ec_ = {};
  pending_ = true;
  ending_ = false;
  if (buffer_.size() == 0) buffer_.shrink_to_fit();  // no room is held while waiting
  socket_.async_wait(tcp::socket::wait_read, Read(*this));
}

// The cancelled wait's callback may already be queued, and then reads what
// is there: either way it ends the wait.
asio::awaitable<void> ClientWatch::end() {
  if (!pending_) co_return;
  ending_ = true;  // a wait that already ended, but finds nothing, ends here
  error_code ignored;
  socket_.cancel(ignored);
  co_await read_end();
}

// Whether the client went away before its reply, as the watch saw once the
// handler returned: its request was cancelled and nothing may be written.
// A plain function rather than a coroutine: once the client has gone, the
// session's cancellation state is set and awaiting a coroutine would throw.
bool left_before_reply(const ClientWatch& watch) {
  if (!watch.gone()) return false;
  log::debug(kNetTarget, "client went away before its reply ({}); request cancelled", watch.error().message());
  return true;
}

// Pumps a streamed body while one read waits on the client's side of the
// connection, for the whole body rather than per piece: while the source is
// silent (an upstream thinking, or stalled) only that read can tell that the
// client left. End-of-file or an error on it cancels the pump (terminal, so
// the pending next() of the source gives up and the outbound connection it
// holds is closed when the source is dropped). Bytes on it are a pipelined
// request: they are kept and the rest of the body is pumped unwatched. As
// with a handler's wait (serve_http1), a read still waiting is left to the
// session.
asio::awaitable<bool> pump_stream_watching_client(tcp::socket& socket, ClientWatch& watch, ChunkSource& source,
                                                  bool chunked) {
  // The client may have left while the head was written.
  if (!watch.gone()) watch.guard();
  bool completed = false;
  std::exception_ptr failure;
  if (!watch.gone()) {
    try {
      completed = co_await pump_stream(socket, source, chunked);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  watch.relax();
  if (watch.gone()) {
    log::debug(kNetTarget, "client went away during a streamed reply ({}); stream dropped", watch.error().message());
    co_return false;
  }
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
