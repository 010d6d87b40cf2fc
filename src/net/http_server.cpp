// The HTTP/1.1 front's listener: one acceptor per worker on the one
// listening socket, the graceful end (stop, drain, cut), and each accepted
// connection's coroutine, which tells HTTP/1.1 from the HTTP/2 preface and
// serves it as one or the other.
#include "net/http_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "log/log.hpp"
#include "net/http2_session.hpp"
#include "net/http_server_internal.hpp"
#include "net/runtime.hpp"
#include "net/serve_accepted.hpp"

namespace brenvik::net {

namespace {

// The connection preface of cleartext HTTP/2 with prior knowledge.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto kAcceptPause = std::chrono::seconds(1);

ErrorSource os_error(const error_code& ec) { return ErrorSource::from_os(std::error_code(ec)); }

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

// Reads until the first bytes tell HTTP/1 from the HTTP/2 preface. True for
// HTTP/1, with the bytes read left in `buffer` for the request parser. The
// wait for the first byte is not timed; from it on the head time limit runs,
// up to the end of the preface for HTTP/2 and of the first request head for
// HTTP/1 (serve_http1 goes on with it).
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

// `client_gone` is the signal the session coroutine is bound to (see
// ClientWatch).
asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<Service> service,
                              std::shared_ptr<asio::cancellation_signal> client_gone, WorkerConnections& worker,
                              FrontLoadSlot& load) {
  PhaseDeadline deadline(socket);
  Connection conn{&socket, client_gone.get(), &worker, &load, &deadline, service->request_timeouts()};
  const Gauged open(load.connections);
  worker.open.insert(&conn);
  beast::flat_buffer buffer;
  ClientWatch watch(socket, buffer, *client_gone);
  try {
    HeadRoom head_room;
    if (co_await opens_as_http1(socket, buffer, conn)) {
      co_await serve_http1(socket, buffer, *service, head_room, watch, conn);
    } else if (buffer.size() >= kHttp2Preface.size()) {
      const std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
      conn.idle = false;
      co_await serve_http2(socket, received, service, conn.timeouts, load, conn.goaway, worker.draining);
    }
  } catch (const std::exception& e) {
    log::debug(kNetTarget, "connection ended: {}", e.what());
  }
  if (watch.pending()) {
    // Its read refers to the socket, the buffer and the signal. The wait
    // for it must not throw if the connection was cancelled.
    co_await asio::this_coro::reset_cancellation_state();
    co_await watch.end();
  }
  worker.open.erase(&conn);
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  Runtime::note_work();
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
  socket.non_blocking(true, ignored);  // see write_now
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
