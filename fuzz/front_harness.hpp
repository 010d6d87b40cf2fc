#pragma once
// What the front fuzz targets share: one loopback connection per input,
// served by the real front (serve_accepted) on a single io_context that the
// fuzzer's thread runs, and a service whose routes answer, stream, wait,
// throw and read bodies whole or piece by piece, keeping a record of every
// request it was handed.
//
// The client writes the input in pieces (one to four, or byte by byte; see
// pieces_for), letting everything that can run run between them, then
// closes its sending side and reads until the front closes. The run of one input is bounded: a connection that outlives
// its client, or handler state that outlives its connection, aborts.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/http.hpp"
#include "net/http_server.hpp"
#include "net/serve_accepted.hpp"

namespace fuzz_front {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using brenvik::net::BodySource;
using brenvik::net::ChunkSource;
using brenvik::net::Reply;
using brenvik::net::Request;

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "front fuzz: %s\n", what);
  std::abort();
}

// Handler coroutines and reply sources alive right now; both must be back to
// zero once a connection has ended.
inline int live_handlers = 0;
inline int live_sources = 0;

struct Alive {
  explicit Alive(int& n) : n_(n) { ++n_; }
  ~Alive() { --n_; }
  Alive(const Alive&) = delete;
  Alive& operator=(const Alive&) = delete;
  int& n_;
};

// One request as the handler saw it and what it answered.
struct Call {
  std::string method;
  std::string target;
  bool head = false;
  // The body as the handler got it: kept whole (up to the route's limit) or
  // read from the stream (all of it when `body_ended`).
  std::string request_body;
  bool over_limit = false;
  bool body_streamed = false;
  bool body_ended = false;
  unsigned status = 200;
  std::string body;     // the reply body, whole or streamed
  bool streamed_reply = false;
  bool threw = false;
};

// A streamed reply of three pieces, each after a turn through the queue.
class Pieces final : public ChunkSource {
 public:
  Pieces() : alive_(live_sources) {}
  asio::awaitable<brenvik::Result<std::optional<std::string>, brenvik::Error>> next() override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (n_ == 3) co_return std::optional<std::string>();
    ++n_;
    co_return std::optional<std::string>(std::string(static_cast<std::size_t>(n_), static_cast<char>('a' + n_ - 1)));
  }
  static constexpr std::string_view kWhole = "abbccc";

 private:
  Alive alive_;
  int n_ = 0;
};

// The route is the first letter of the path after its slash:
//   i  streams the request body and reads all of it
//   p  streams the request body and reads one piece
//   o  streams the request body and reads none
//   l  keeps at most 16 body bytes, n none, b 256 KiB (others keep 4096)
//   r  streams its reply; w waits 10 ms first; x throws
//   e  answers 204, h answers 304 with a body the front must not send
class Service final : public brenvik::net::Service {
 public:
  static constexpr std::size_t kSmallLimit = 16;
  static constexpr std::size_t kLimit = 4096;
  // Past the room the HTTP/1.1 front first gives a body it keeps whole.
  static constexpr std::size_t kBigLimit = 256 * 1024;

  std::deque<Call> calls;  // a deque: handlers run side by side and keep references
  std::size_t input_size = 0;

  static char route(std::string_view path) { return path.size() >= 2 ? path[1] : '\0'; }

  std::size_t body_limit(std::string_view, std::string_view path) const override {
    switch (route(path)) {
      case 'l':
        return kSmallLimit;
      case 'n':
        return 0;
      case 'b':
        return kBigLimit;
      default:
        return kLimit;
    }
  }
  bool streams_body(const Request& head) const override {
    const char r = route(head.path);
    return r == 'i' || r == 'p' || r == 'o';
  }
  brenvik::net::RequestTimeouts request_timeouts() const override {
    return {std::chrono::seconds(1), std::chrono::seconds(1)};
  }

  asio::awaitable<Reply> handle(Request& request) override {
    const Alive alive(live_handlers);
    const std::size_t index = calls.size();
    calls.push_back({std::string(request.method), std::string(request.target), request.method == "HEAD"});
    const char r = route(request.path);
    std::string body = "ok " + std::string(request.method) + " ";

    if (request.body_stream) {
      BodySource& in = *request.body_stream;
      if (!streams_body(request)) fail("a body stream for a route that keeps its body");
      std::size_t total = 0;
      bool ended = false;
      std::string got;
      while (r != 'o') {
        auto piece = co_await in.next();
        if (!piece) {
          if (!in.broken()) fail("a body piece failed but the body is not broken");
          break;
        }
        if (!*piece) {
          ended = true;
          break;
        }
        if ((*piece)->empty()) fail("an empty body piece");
        total += (*piece)->size();
        got += **piece;
        if (total > input_size) fail("more body bytes than the client sent");
        if (r == 'p') break;
      }
      if (ended && in.length() && *in.length() != total) fail("a streamed body of another length than announced");
      body += std::to_string(total);
      calls[index].body_streamed = true;
      calls[index].body_ended = ended;
      calls[index].request_body = std::move(got);
    } else {
      if (streams_body(request)) {
        // Only a request with no body at all is handed over without a stream.
        if (!request.body.empty()) fail("a streamed route got a kept body");
      }
      const std::size_t limit = body_limit(request.method, request.path);
      if (request.body.size() > limit) fail("a kept body over its route's limit");
      if (request.body_over_limit && request.body.size() != limit) fail("an over-limit body not kept to the limit");
      if (request.body.size() > input_size) fail("more body bytes than the client sent");
      if (!request.body_over_limit) {
        if (auto declared = request.header("content-length")) {
          bool digits = !declared->empty() && declared->size() < 12;
          std::size_t n = 0;
          for (char c : *declared) {
            if (c < '0' || c > '9') digits = false;
            else n = n * 10 + static_cast<std::size_t>(c - '0');
          }
          if (digits && n != request.body.size()) fail("a kept body of another length than announced");
        }
      }
      body += std::to_string(request.body.size());
      calls[index].request_body = request.body;
      calls[index].over_limit = request.body_over_limit;
    }

    Call& call = calls[index];
    switch (r) {
      case 'r':
        call.streamed_reply = true;
        call.body = Pieces::kWhole;
        co_return Reply::stream(200, {{"content-type", "text/plain"}}, std::make_unique<Pieces>());
      case 'w': {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        break;
      }
      case 'x':
        call.threw = true;
        call.status = 500;
        throw std::runtime_error("handler failure");
      case 'e':
        call.status = 204;
        co_return Reply::empty(204);
      case 'h':
        call.status = 304;
        co_return Reply{304, {}, std::string("x")};
      default:
        break;
    }
    call.body = body;
    co_return Reply{200, {{"content-type", "text/plain"}}, std::move(body)};
  }
};

// Everything that outlives one input: the context and the listening socket
// the client connects to.
struct Loop {
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

  static Loop& get() {
    static Loop* loop = new Loop;
    return *loop;
  }

  // Runs whatever is ready until nothing is: the front then waits on the
  // client or on a timer.
  void settle() {
    ctx.restart();
    while (ctx.poll() > 0) {
    }
  }

  // Runs until `ready()` holds, for at most `limit`.
  template <class Pred>
  bool run_until(Pred ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ctx.restart();
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (ctx.run_one_until(deadline) == 0) {
        if (ctx.stopped()) ctx.restart();
        if (!ready() && std::chrono::steady_clock::now() < deadline) {
          // Out of work and still not ready: nothing can make it so.
          return ready();
        }
      }
    }
    return true;
  }
};

struct Exchange {
  std::string received;  // everything the front sent, up to its close
};

// How many pieces of about equal size the client cuts an input of `size`
// bytes into: one to four by the size, or one per byte for a short input
// whose size is a multiple of 13. Either way the fuzzer varies it by
// varying the size.
inline std::size_t pieces_for(std::size_t size) {
  if (size % 13 == 0 && size <= 512) return size;
  return 1 + size % 4;
}

// Serves one connection: the client sends `input` in pieces (pieces_for), closes
// its sending side and reads to the end. Aborts when the connection or the
// service's handlers do not end within a bound.
inline Exchange exchange(std::string_view input, const std::shared_ptr<Service>& service) {
  Loop& loop = Loop::get();
  brenvik::net::FrontLoadSlot load;
  Exchange out;

  // Connected and accepted on the loop: a blocking call would be cut short
  // by the fuzzer's own timer signal.
  tcp::socket client(loop.ctx);
  tcp::socket accepted(loop.ctx);
  int steps = 0;
  boost::system::error_code connect_ec, accept_ec;
  client.async_connect(loop.acceptor.local_endpoint(), [&](const boost::system::error_code& ec) {
    connect_ec = ec;
    ++steps;
  });
  loop.acceptor.async_accept(accepted, [&](const boost::system::error_code& ec) {
    accept_ec = ec;
    ++steps;
  });
  if (!loop.run_until([&] { return steps == 2; }, std::chrono::seconds(5)) || connect_ec || accept_ec)
    fail("no loopback connection");
  // Closed with a reset once done: no TIME_WAIT left behind per input.
  client.set_option(asio::socket_base::linger(true, 0));

  bool served = false;
  brenvik::net::serve_accepted(std::move(accepted), service, load, [&served] { served = true; });

  bool eof = false;
  std::vector<char> buf(16 * 1024);
  std::function<void()> read_on = [&] {
    client.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& ec, std::size_t n) {
      out.received.append(buf.data(), n);
      if (ec) {
        eof = true;
        return;
      }
      read_on();
    });
  };
  read_on();

  const std::size_t pieces = pieces_for(input.size());
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t from = input.size() * i / pieces;
    const std::size_t to = input.size() * (i + 1) / pieces;
    const std::string_view piece = input.substr(from, to - from);
    if (piece.empty()) continue;
    bool written = false;
    bool write_failed = false;
    asio::async_write(client, asio::buffer(piece), [&](const boost::system::error_code& ec, std::size_t) {
      written = true;
      write_failed = static_cast<bool>(ec);
    });
    if (!loop.run_until([&] { return written; }, std::chrono::seconds(5))) fail("a client write did not complete");
    loop.settle();
    if (write_failed) break;  // the front has closed (or reset) already
  }
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);

  if (!loop.run_until([&] { return served && eof; }, std::chrono::seconds(5)))
    fail("the connection did not end after its client closed");
  if (!loop.run_until([&] { return live_handlers == 0 && live_sources == 0; }, std::chrono::seconds(2)))
    fail("a handler or reply source outlived its connection");
  loop.settle();
  if (load.connections.load() != 0 || load.requests.load() != 0 || load.streams.load() != 0)
    fail("the front still counts a connection, request or stream after the end");
  client.close(ignored);
  return out;
}

// With FRONT_FUZZ_TRACE set (when running single inputs by hand): what the
// service was handed and what the front sent.
inline void trace(const Service& service, const Exchange& out) {
  static const bool on = std::getenv("FRONT_FUZZ_TRACE") != nullptr;
  if (!on) return;
  for (const Call& c : service.calls)
    std::fprintf(stderr, "call: %s %s status %u body \"%s\"%s; request body (%zu bytes%s): \"%s\"\n",
                 c.method.c_str(), c.target.c_str(), c.status, c.body.c_str(), c.streamed_reply ? " (streamed)" : "",
                 c.request_body.size(), c.body_streamed ? (c.body_ended ? ", streamed, ended" : ", streamed") : "",
                 c.request_body.c_str());
  std::fprintf(stderr, "sent %zu bytes:\n", out.received.size());
  std::fwrite(out.received.data(), 1, out.received.size(), stderr);
  std::fprintf(stderr, "\n");
}

}  // namespace fuzz_front
