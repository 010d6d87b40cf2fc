#include "net/client_connection.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "common/ascii.hpp"
#include "net/client_errors.hpp"

namespace brenvik::net::client {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A reply head may take this much; more is refused as a too-large head.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// One socket read. The read buffer holds at most a head plus one read.
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kBufferLimit = kHeaderLimit + kReadSize;

// Reads a response head into plain members and hands body bytes, decoded
// from any framing, to whatever string `sink` points at, as soon as they
// are parsed; nothing is held back to fill a buffer.
class ResponseParser final : public http::basic_parser<false> {
 public:
  ResponseParser() {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
  }

  unsigned status = 0;
  std::string reason;
  ClientHeaders headers;
  std::string* sink = nullptr;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view phrase, int, error_code&) override {
    status = static_cast<unsigned>(code);
    reason.assign(phrase.data(), phrase.size());
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    if (is_header_done()) return;  // trailer fields are not part of the head
    if (headers.empty()) headers.reserve(16);
    headers.emplace_back(ascii::to_lower(std::string_view(name.data(), name.size())),
                         std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return take(body); }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body) {
    if (sink) sink->append(body.data(), body.size());
    return body.size();
  }
};

bool is_http_error(const error_code& ec) {
  return ec.category() == make_error_code(http::error::end_of_stream).category();
}

bool is_eof(const error_code& ec) { return ec == asio::error::eof || ec == ssl::error::stream_truncated; }

// Texts of the head parse errors, in the words of common HTTP clients.
ErrorSource head_parse_error(const error_code& ec) {
  if (ec == http::error::bad_version) return text_error("invalid HTTP version parsed");
  if (ec == http::error::bad_status) return text_error("invalid HTTP status-code parsed");
  if (ec == http::error::header_limit) return text_error("message head is too large");
  if (ec == http::error::bad_content_length) return text_error("invalid content-length parsed");
  if (ec == http::error::bad_transfer_encoding) return text_error("invalid transfer-encoding parsed");
  return text_error("invalid HTTP header parsed (" + ec.message() + ")");
}

ErrorSource body_decode_error(const error_code& ec) {
  if (ec == http::error::bad_chunk) return text_error("invalid chunk size line");
  if (ec == http::error::bad_chunk_extension) return text_error("invalid chunk extension");
  return text_error(ec.message());
}

ErrorSource incomplete_message() {
  ErrorSource e = text_error("connection closed before message completed");
  e.debug = "IncompleteMessage";
  return e;
}

// "localhost" and names below it, in any letter case.
bool is_localhost_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  if (ascii::iequals(host, kLocalhost)) return true;
  return host.size() > kLocalhost.size() + 1 && host[host.size() - kLocalhost.size() - 1] == '.' &&
         ascii::iequals(host.substr(host.size() - kLocalhost.size()), kLocalhost);
}

// The resolver's reason in getaddrinfo's own words.
std::string lookup_text(const error_code& ec) {
  static const std::pair<asio::error::netdb_errors, int> kCodes[] = {
      {asio::error::host_not_found, EAI_NONAME},
      {asio::error::host_not_found_try_again, EAI_AGAIN},
      {asio::error::no_recovery, EAI_FAIL},
      {asio::error::no_data, EAI_NODATA},
  };
  std::string reason = ec == asio::error::service_not_found ? ::gai_strerror(EAI_SERVICE) : io_error(ec).message;
  for (const auto& [error, code] : kCodes) {
    if (ec == error) reason = ::gai_strerror(code);
  }
  return "failed to lookup address information: " + reason;
}

// OpenSSL's reason for a failed handshake; for a certificate that did not
// verify, the verifier's reason too ("self-signed certificate", "hostname
// mismatch", ...).
std::string handshake_text(const error_code& ec, SSL* ssl) {
  std::string text;
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    text = reason ? reason : ec.message();
  } else if (ec == ssl::error::stream_truncated) {
    text = "connection closed during the TLS handshake";
  } else {
    text = io_error(ec).message;
  }
  const long verify = ::SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += " (";
    text += ::X509_verify_cert_error_string(verify);
    text += ")";
  }
  return text;
}

}  // namespace

// The time limits of the exchanges running on one executor, and the idle
// limits of its pooled connections, kept by one timer set to the earliest
// of them. A new exchange touches the timer only
// when it must end before every other one, which with one configured limit
// is never while others run: most requests cost the kernel's timer nothing.
// All of it runs on that executor.
class DeadlineWatch : public std::enable_shared_from_this<DeadlineWatch> {
 public:
  struct Entry {
    std::weak_ptr<Connection> conn;
    Clock::time_point deadline;
    // An idle pooled connection (closed when its time is up) rather than
    // an exchange (timed out).
    bool idle = false;
    std::uint64_t generation = 0;
  };
  using Handle = std::list<Entry>::iterator;

  explicit DeadlineWatch(const asio::any_io_executor& executor) : timer_(executor) {}

  Handle add(Entry entry) {
    const auto deadline = entry.deadline;
    active_.push_back(std::move(entry));
    if (!armed_for_ || deadline < *armed_for_) arm(deadline);
    return std::prev(active_.end());
  }
  void remove(Handle handle) { active_.erase(handle); }

 private:
  void arm(Clock::time_point when);
  void fire();

  std::list<Entry> active_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> armed_for_;
};

struct Pool::Impl {
  HttpClientSettings settings;
  std::shared_ptr<ssl::context> tls = std::make_shared<ssl::context>(ssl::context::tls_client);

  struct Idle {
    std::shared_ptr<Connection> conn;
    Clock::time_point since;
    std::uint64_t generation;
  };
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<Idle>> idle;
  std::uint64_t generation = 0;
  // One per executor that has opened a connection.
  std::vector<std::pair<asio::any_io_executor, std::shared_ptr<DeadlineWatch>>> watches;

  std::shared_ptr<DeadlineWatch> watch_for(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex);
    for (const auto& [ex, watch] : watches) {
      if (ex == executor) return watch;
    }
    watches.emplace_back(executor, std::make_shared<DeadlineWatch>(executor));
    return watches.back().second;
  }

  explicit Impl(const HttpClientSettings& s) : settings(s) {}

  // Runs on the connection's executor once its reply has been read to the end.
  void put(const std::shared_ptr<Connection>& conn);
  // Drops the connection from the idle list if it is still there under this
  // generation; true when it was.
  bool remove(const Connection* conn, std::uint64_t generation);
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const std::shared_ptr<Pool::Impl>& pool, std::string key, asio::any_io_executor executor)
      : executor_(std::move(executor)),
        tcp_(executor_),
        watch_(pool->watch_for(executor_)),
        pool_(pool),
        tls_context_(pool->tls),
        key_(std::move(key)),
        settings_(pool->settings) {}

  const std::string& key() const { return key_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // Arguments are borrowed from the entry points below, whose frames
  // outlive these coroutines.
  asio::awaitable<std::optional<ErrorSource>> do_connect(const Route& route, Clock::time_point deadline,
                                                         const std::string& url);
  asio::awaitable<ExchangeOutcome> do_exchange(const std::string& wire, const ExchangeOptions& options);
  asio::awaitable<BodyOutcome> do_read_body(std::uint64_t id, bool whole, std::size_t limit);
  void end_exchange(std::uint64_t id, bool canceled);
  void arm_idle_timer(std::uint64_t generation);
  // Taken from the pool: the wait for the server to close it ends.
  void stop_idle_watch();
  // The watch found the limit passed: whatever is pending on the socket
  // ends, and reads as a time-out; an idle connection still in the pool
  // under that generation leaves it and is closed.
  void deadline_passed(const DeadlineWatch::Entry& entry);

 private:
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some();
  asio::awaitable<std::tuple<error_code, std::size_t>> write_all(std::string_view bytes);
  // Reads until the parser holds a complete head.
  asio::awaitable<error_code> read_head(ResponseParser& parser);
  // A transport error (time-out, cancellation) or the tunnel's own failure.
  asio::awaitable<std::pair<error_code, std::optional<ErrorSource>>> open_tunnel(const Route& route);
  bool still_open();
  void set_socket_options();
  // Socket operations from now on end at `deadline` (time-out).
  void limit_until(Clock::time_point deadline);
  void unlimited();
  // A cancellation that the time limit caused reads as a time-out.
  error_code settle(const error_code& ec) const {
    return ec == asio::error::operation_aborted && timed_out_ ? error_code(beast::error::timeout) : ec;
  }
  void finish();
  void close();

  asio::any_io_executor executor_;
  beast::tcp_stream tcp_;
  std::optional<ssl::stream<beast::tcp_stream&>> tls_;
  beast::flat_buffer buffer_{kBufferLimit};
  std::optional<ResponseParser> parser_;
  std::shared_ptr<DeadlineWatch> watch_;
  std::optional<DeadlineWatch::Handle> watched_;
  bool timed_out_ = false;
  std::weak_ptr<Pool::Impl> pool_;
  std::shared_ptr<ssl::context> tls_context_;
  std::string key_;
  HttpClientSettings settings_;

  // State of the current exchange, touched only on the connection's executor.
  std::uint64_t exchange_id_ = 0;
  bool in_exchange_ = false;
  bool canceled_ = false;
  bool close_after_ = false;
  Clock::time_point deadline_;
};

// --- Pool -------------------------------------------------------------------

Result<std::shared_ptr<Pool>, ErrorSource> Pool::create(const HttpClientSettings& settings) {
  std::shared_ptr<Impl> impl;
  try {
    impl = std::make_shared<Impl>(settings);
  } catch (const boost::system::system_error& e) {
    return fail(builder_failed(std::nullopt, caused("failed to create the TLS context", "Tls(", io_error(e.code()))));
  }
  SSL_CTX* ctx = impl->tls->native_handle();
  error_code ec;
  // Honours SSL_CERT_FILE and SSL_CERT_DIR, read at this point.
  impl->tls->set_default_verify_paths(ec);
  if (!ec) impl->tls->set_verify_mode(ssl::verify_peer, ec);
  if (!ec && ::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
  // Only HTTP/1.1 is spoken; saying so lets servers that prefer h2 answer in 1.1.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (!ec && ::SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0) {
    ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
  if (ec) {
    return fail(builder_failed(std::nullopt, caused("failed to set up the TLS context", "Tls(", io_error(ec))));
  }
  auto pool = std::make_shared<Pool>();
  pool->impl = std::move(impl);
  return pool;
}

Pool::~Pool() {
  std::unordered_map<std::string, std::vector<Impl::Idle>> idle;
  {
    std::lock_guard lock(impl->mutex);
    idle.swap(impl->idle);
  }
  // The connections close as they are released here.
}

std::shared_ptr<Connection> Pool::checkout(const std::string& key, const asio::any_io_executor& executor) {
  std::vector<std::shared_ptr<Connection>> expired;  // released outside the lock
  std::lock_guard lock(impl->mutex);
  auto it = impl->idle.find(key);
  if (it == impl->idle.end()) return nullptr;
  const auto now = Clock::now();
  std::shared_ptr<Connection> found;
  auto& list = it->second;
  // Newest first, and only connections that live on the caller's executor.
  for (std::size_t i = list.size(); i-- > 0;) {
    if (list[i].conn->executor() != executor) continue;
    const bool fresh = now - list[i].since < impl->settings.pool_idle_timeout;
    std::shared_ptr<Connection> conn = std::move(list[i].conn);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    if (fresh) {
      found = std::move(conn);
      break;
    }
    expired.push_back(std::move(conn));
  }
  if (list.empty()) impl->idle.erase(it);
  if (found) found->stop_idle_watch();
  return found;
}

std::shared_ptr<Connection> Pool::fresh(const std::string& key, const asio::any_io_executor& executor) {
  return std::make_shared<Connection>(impl, key, executor);
}

void Pool::Impl::put(const std::shared_ptr<Connection>& conn) {
  std::uint64_t gen;
  {
    std::lock_guard lock(mutex);
    gen = ++generation;
    idle[conn->key()].push_back({conn, Clock::now(), gen});
  }
  conn->arm_idle_timer(gen);
}

bool Pool::Impl::remove(const Connection* conn, std::uint64_t gen) {
  std::lock_guard lock(mutex);
  auto it = idle.find(conn->key());
  if (it == idle.end()) return false;
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end(); ++e) {
    if (e->conn.get() == conn && e->generation == gen) {
      list.erase(e);
      if (list.empty()) idle.erase(it);
      return true;
    }
  }
  return false;
}

void Connection::arm_idle_timer(std::uint64_t generation) {
  unlimited();
  watched_ = watch_->add({weak_from_this(), Clock::now() + settings_.pool_idle_timeout, true, generation});
  // Nothing is due on an idle connection, so the socket turning readable
  // means the server closed it (its own idle limit, a restart) or sent bytes
  // nobody asked for: either way it is of no more use, and it is closed now
  // instead of lingering half-closed until the idle limit.
  tcp_.socket().async_wait(tcp::socket::wait_read, [weak = weak_from_this(), generation](const error_code& ec) {
    if (ec) return;  // taken from the pool, or closed
    auto self = weak.lock();
    if (!self) return;
    auto pool = self->pool_.lock();
    if (pool && pool->remove(self.get(), generation)) self->close();
  });
}

void Connection::stop_idle_watch() {
  error_code ignored;
  tcp_.socket().cancel(ignored);
}

void DeadlineWatch::arm(Clock::time_point when) {
  armed_for_ = when;
  timer_.expires_at(when);
  timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;  // re-armed earlier, or shut down
    if (auto self = weak.lock()) self->fire();
  });
}

void DeadlineWatch::fire() {
  armed_for_.reset();
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  std::vector<std::pair<std::shared_ptr<Connection>, Entry>> passed;
  for (auto it = active_.begin(); it != active_.end();) {
    auto conn = it->conn.lock();
    if (!conn) {
      it = active_.erase(it);  // dropped in the middle of an exchange
      continue;
    }
    if (it->deadline <= now) {
      passed.emplace_back(std::move(conn), *it);
    } else if (!next || it->deadline < *next) {
      next = it->deadline;
    }
    ++it;
  }
  // Each drops its own entry.
  for (const auto& [conn, entry] : passed) conn->deadline_passed(entry);
  if (next) arm(*next);
}

void Connection::limit_until(Clock::time_point deadline) {
  timed_out_ = false;
  if (watched_) watch_->remove(*watched_);
  watched_ = watch_->add({weak_from_this(), deadline});
}

void Connection::unlimited() {
  if (watched_) watch_->remove(*watched_);
  watched_.reset();
}

void Connection::deadline_passed(const DeadlineWatch::Entry& entry) {
  unlimited();
  if (entry.idle) {
    // Still idle under the same generation: nobody took it meanwhile.
    auto pool = pool_.lock();
    if (pool && pool->remove(this, entry.generation)) close();
    return;
  }
  timed_out_ = true;
  error_code ignored;
  tcp_.socket().cancel(ignored);
}

Route make_route(const Url& url, const ProxyServer* proxy) {
  Route route;
  route.origin = url;
  route.origin.username.clear();
  route.origin.password.reset();
  route.origin.path = "/";
  route.origin.query.reset();
  route.origin.fragment.reset();
  if (proxy) route.proxy = *proxy;
  if (!proxy) {
    route.key = url.scheme + "://" + url.host_port();
  } else if (url.is_https()) {
    route.key = url.scheme + "://" + url.host_port() + " via " + proxy->host_text() + ":" +
                std::to_string(proxy->port) + " " + proxy->authorization.value_or("");
  } else {
    // Plain requests through a proxy share its connections, whatever the target.
    route.key =
        "proxy " + proxy->host_text() + ":" + std::to_string(proxy->port) + " " + proxy->authorization.value_or("");
  }
  return route;
}

// --- Connection: I/O helpers --------------------------------------------------

asio::awaitable<std::tuple<error_code, std::size_t>> Connection::read_some() {
  const std::size_t room = std::min(kReadSize, buffer_.max_size() - buffer_.size());
  if (room == 0) co_return std::tuple{error_code(http::error::header_limit), std::size_t{0}};
  auto space = buffer_.prepare(room);
  // Plain if/else: GCC 12 miscompiles co_await inside a conditional expression.
  std::tuple<error_code, std::size_t> result;
  if (tls_) {
    result = co_await tls_->async_read_some(space, kTuple);
  } else {
    result = co_await tcp_.async_read_some(space, kTuple);
  }
  buffer_.commit(std::get<1>(result));
  std::get<0>(result) = settle(std::get<0>(result));
  co_return result;
}

asio::awaitable<std::tuple<error_code, std::size_t>> Connection::write_all(std::string_view bytes) {
  auto buf = asio::buffer(bytes.data(), bytes.size());
  std::tuple<error_code, std::size_t> result;
  if (tls_) {
    result = co_await asio::async_write(*tls_, buf, kTuple);
  } else {
    // A request usually fits the socket's send buffer: written at once, it
    // costs no round through the scheduler (the socket is non-blocking).
    error_code ec;
    const std::size_t sent = asio::write(tcp_.socket(), buf, ec);
    if (ec != asio::error::would_block) co_return std::tuple{ec, sent};
    result = co_await asio::async_write(tcp_, asio::buffer(bytes.substr(sent)), kTuple);
    std::get<1>(result) += sent;
  }
  std::get<0>(result) = settle(std::get<0>(result));
  co_return result;
}

asio::awaitable<error_code> Connection::read_head(ResponseParser& parser) {
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (parser.is_header_done()) co_return error_code{};
      if (ec && ec != http::error::need_more) co_return ec;
    }
    auto [ec, n] = co_await read_some();
    if (ec == asio::error::eof && parser.got_some()) co_return error_code(http::error::partial_message);
    if (ec) co_return ec;
  }
}

// Whether a pooled connection can still carry a request: nothing may be
// waiting to be read on it. A server that closed the connection while it
// was idle shows up as end-of-file here, before any byte is sent.
bool Connection::still_open() {
  auto& socket = tcp_.socket();
  if (!socket.is_open()) return false;
  if (tls_ && ::SSL_pending(tls_->native_handle()) > 0) return false;
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return false;  // closed (0) or bytes nobody asked for (TLS close_notify, garbage)
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

void Connection::set_socket_options() {
  auto& socket = tcp_.socket();
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.non_blocking(true, ignored);  // see write_all
  const int idle = static_cast<int>(settings_.tcp_keepalive.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

void Connection::close() {
  error_code ignored;
  unlimited();
  tcp_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  tcp_.close();
}

// --- Connection: connecting -------------------------------------------------

asio::awaitable<std::optional<ErrorSource>> Connection::do_connect(const Route& route,
                                                                   Clock::time_point request_deadline,
                                                                   const std::string& url) {
  const auto connect_deadline = Clock::now() + settings_.connect_timeout;
  // Whichever limit comes first decides how a time-out reads: the connect
  // limit's is a connect failure, the whole request's is not.
  const bool connect_limit_first = connect_deadline <= request_deadline;
  const auto deadline = std::min(connect_deadline, request_deadline);
  auto timeout = [&] {
    return connect_limit_first ? request_failed(url, connect_step(timed_out()), true, true)
                               : request_failed(url, timed_out(), false, true);
  };
  auto failed = [&](ErrorSource cause) { return request_failed(url, connect_step(std::move(cause)), true, false); };
  auto canceled_error = [&] { return request_failed(url, canceled(), false, false); };

  if (route.proxy && !route.proxy->unusable.empty()) co_return failed(text_error(route.proxy->unusable));

  const std::string& host = route.proxy ? route.proxy->host : route.origin.host;
  const std::uint16_t port = route.proxy ? route.proxy->port : route.origin.port;

  std::vector<tcp::endpoint> endpoints;
  error_code not_literal;
  const auto literal = asio::ip::make_address(host, not_literal);
  if (!not_literal) {
    endpoints.emplace_back(literal, port);
  } else if (is_localhost_name(host)) {
    // Localhost names are the loopback interface, whatever the resolver's
    // files say (RFC 6761), so they never leave the machine.
    endpoints.emplace_back(asio::ip::address_v4::loopback(), port);
    endpoints.emplace_back(asio::ip::address_v6::loopback(), port);
  } else {
    // Name resolution runs on a helper thread and cannot be interrupted, so
    // it is raced against the deadline instead of waited for; a late answer
    // lands in the shared state and is dropped.
    struct Lookup {
      explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
      tcp::resolver resolver;
      asio::steady_timer timer;
      bool done = false;
      error_code ec;
      tcp::resolver::results_type results;
    };
    auto lookup = std::make_shared<Lookup>(executor_);
    lookup->resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                   [lookup](const error_code& ec, tcp::resolver::results_type results) {
                                     lookup->done = true;
                                     lookup->ec = ec;
                                     lookup->results = std::move(results);
                                     lookup->timer.cancel();
                                   });
    lookup->timer.expires_at(deadline);
    auto [wait_ec] = co_await lookup->timer.async_wait(kTuple);
    if (!lookup->done) {
      lookup->resolver.cancel();
      co_return wait_ec ? canceled_error() : timeout();
    }
    if (lookup->ec) co_return failed(connect_detail("dns error", text_error(lookup_text(lookup->ec))));
    for (const auto& entry : lookup->results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) {
      co_return failed(connect_detail("dns error", text_error(lookup_text(asio::error::host_not_found))));
    }
  }

  // Each address in turn until one accepts, all within the same limit.
  limit_until(deadline);
  {
    auto [raw_ec, endpoint] = co_await tcp_.async_connect(endpoints, kTuple);
    const error_code ec = settle(raw_ec);
    if (ec == beast::error::timeout) co_return timeout();
    if (ec == asio::error::operation_aborted) co_return canceled_error();
    if (ec) co_return failed(connect_detail("tcp connect error", io_error(ec)));
  }
  set_socket_options();

  if (route.tunnel()) {
    auto [ec, err] = co_await open_tunnel(route);
    if (ec == beast::error::timeout) co_return timeout();
    if (ec == asio::error::operation_aborted) co_return canceled_error();
    if (err) co_return failed(std::move(*err));
  }

  if (route.origin.is_https()) {
    tls_.emplace(tcp_, *tls_context_);
    SSL* ssl = tls_->native_handle();
    const std::string& name = route.origin.host;
    if (route.origin.host_is_ip) {
      // Certificates name IP addresses in a field of their own, and SNI
      // carries no addresses.
      ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), name.c_str());
    } else {
      ::SSL_set_tlsext_host_name(ssl, name.c_str());
      ::SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ::SSL_set1_host(ssl, name.c_str());
    }
    auto [raw_ec] = co_await tls_->async_handshake(ssl::stream_base::client, kTuple);
    const error_code ec = settle(raw_ec);
    if (ec == beast::error::timeout) co_return timeout();
    if (ec == asio::error::operation_aborted) co_return canceled_error();
    if (ec) co_return failed(connect_detail("tls handshake error", text_error(handshake_text(ec, ssl))));
  }
  unlimited();
  co_return std::nullopt;
}

// CONNECT host:port through the proxy; only a 2xx answer opens the tunnel.
asio::awaitable<std::pair<error_code, std::optional<ErrorSource>>> Connection::open_tunnel(const Route& route) {
  using Out = std::pair<error_code, std::optional<ErrorSource>>;
  const std::string target = route.origin.host_port();
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nhost: " + target + "\r\n";
  if (route.proxy->authorization) request += "proxy-authorization: " + *route.proxy->authorization + "\r\n";
  request += "\r\n";
  auto tunnel_error = [](ErrorSource cause) {
    return Out{error_code{}, connect_detail("proxy tunnel error", std::move(cause))};
  };
  auto transport = [&](const error_code& ec) -> std::optional<Out> {
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return Out{ec, std::nullopt};
    return std::nullopt;
  };

  auto [wec, written] = co_await write_all(request);
  if (auto t = transport(wec)) co_return *t;
  if (wec) co_return tunnel_error(io_error(wec));

  ResponseParser parser;
  parser.skip(true);  // whatever body a refusal carries is not read
  const error_code ec = co_await read_head(parser);
  if (auto t = transport(ec)) co_return *t;
  if (is_eof(ec) || ec == http::error::partial_message) co_return tunnel_error(incomplete_message());
  if (ec) co_return tunnel_error(is_http_error(ec) ? head_parse_error(ec) : io_error(ec));
  if (parser.status < 200 || parser.status > 299) {
    co_return tunnel_error(text_error("unsuccessful tunnel (" + status_text(parser.status) + ")"));
  }
  if (buffer_.size() > 0) co_return tunnel_error(text_error("unexpected bytes after the tunnel answer"));
  co_return Out{};
}

// --- Connection: one exchange -----------------------------------------------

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
    parser_.reset();
    close();
    out.kind = ExchangeOutcome::Kind::Failed;
    out.error = std::move(error);
    out.unsent = unsent;
    return std::move(out);
  };
  const std::string& url = options.url;

  limit_until(options.deadline);
  auto [wec, written] = co_await write_all(wire);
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

  for (;;) {
    parser_.emplace();
    parser_->skip(options.head_request);
    const error_code ec = co_await read_head(*parser_);
    if (ec == beast::error::timeout) co_return failed(request_failed(url, timed_out(), false, true));
    if (ec == asio::error::operation_aborted) co_return failed(request_failed(url, canceled(), false, false));
    if (is_eof(ec) || ec == http::error::partial_message) {
      co_return failed(request_failed(url, send_step(incomplete_message()), false, false));
    }
    if (ec && is_http_error(ec)) co_return failed(request_failed(url, send_step(head_parse_error(ec)), false, false));
    if (ec) {
      co_return failed(request_failed(url, send_step(caused("connection error", "Io(", io_error(ec))), false, false));
    }
    // Interim answers (100 Continue, 103 Early Hints) come before the real one.
    if (parser_->status >= 100 && parser_->status < 200 && parser_->status != 101) continue;
    break;
  }
  if (parser_->status == 101) close_after_ = true;  // the connection would now speak another protocol

  out.kind = ExchangeOutcome::Kind::Ok;
  out.head.status = parser_->status;
  out.head.reason = std::move(parser_->reason);
  out.head.headers = std::move(parser_->headers);
  if (parser_->is_done()) {
    finish();
    out.body_complete = true;
  }
  co_return out;
}

asio::awaitable<BodyOutcome> Connection::do_read_body(std::uint64_t id, bool whole, std::size_t limit) {
  if (id != exchange_id_ || !in_exchange_ || canceled_ || !parser_) {
    co_return BodyOutcome{{}, body_failed(canceled(), false)};
  }

  BodyPiece piece;
  auto failed = [&](ErrorSource error) {
    in_exchange_ = false;
    parser_.reset();
    close();
    return BodyOutcome{{}, std::move(error)};
  };
  auto read_error = [](ErrorSource cause) {
    return body_failed(caused("error reading a body from connection", "Body(", std::move(cause)), false);
  };

  parser_->sink = &piece.data;
  parser_->eager(true);
  for (;;) {
    if (buffer_.size() > 0 && !parser_->is_done()) {
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec != http::error::need_more) co_return failed(decode_failed(body_decode_error(ec)));
    }
    if (piece.data.size() > limit) {
      co_return failed(body_too_large(limit, piece.data.size()));
    }
    if (parser_->is_done()) {
      finish();
      piece.end = true;
      co_return BodyOutcome{std::move(piece), std::nullopt};
    }
    if (!whole && !piece.data.empty()) {
      parser_->sink = nullptr;
      co_return BodyOutcome{std::move(piece), std::nullopt};
    }

    // The caller may come back for more long after the last read; bytes
    // that arrive after the limit are not handed out.
    if (Clock::now() >= deadline_) co_return failed(body_failed(timed_out(), true));
    auto [ec, n] = co_await read_some();
    if (!ec) continue;
    if (canceled_ || ec == asio::error::operation_aborted) co_return failed(body_failed(canceled(), false));
    if (ec == beast::error::timeout) co_return failed(body_failed(timed_out(), true));
    if (ec == asio::error::eof) {
      // Plain end of stream: the end of a close-delimited body, or a body
      // cut short.
      error_code eof_ec;
      parser_->put_eof(eof_ec);
      if (eof_ec) co_return failed(read_error(text_error("end of file before message length reached")));
      close_after_ = true;
      continue;
    }
    if (ec == ssl::error::stream_truncated) {
      // The TLS peer vanished without close_notify: the body may be cut
      // short, and for a close-delimited body nothing would tell.
      co_return failed(read_error(text_error(parser_->need_eof() ? "connection closed without TLS close_notify"
                                                                 : "end of file before message length reached")));
    }
    co_return failed(read_error(io_error(ec)));
  }
}

void Connection::finish() {
  in_exchange_ = false;
  const bool reusable =
      !close_after_ && !canceled_ && parser_ && parser_->keep_alive() && buffer_.size() == 0 && tcp_.socket().is_open();
  parser_.reset();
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

// --- Entry points ---------------------------------------------------------
//
// The caller runs on the connection's executor (the pool hands out only
// such connections), so these await the work directly.

asio::awaitable<std::optional<ErrorSource>> connect(std::shared_ptr<Connection> conn, Route route,
                                                    Clock::time_point deadline, std::string url) {
  co_return co_await conn->do_connect(route, deadline, url);
}

asio::awaitable<ExchangeOutcome> exchange(std::shared_ptr<Connection> conn, std::shared_ptr<const std::string> wire,
                                          ExchangeOptions options) {
  co_return co_await conn->do_exchange(*wire, options);
}

asio::awaitable<BodyOutcome> read_body(Connection& conn, std::uint64_t exchange_id, bool whole, std::size_t limit) {
  return conn.do_read_body(exchange_id, whole, limit);
}

void abandon(const std::shared_ptr<Connection>& conn, std::uint64_t exchange_id, bool canceled) {
  asio::post(conn->executor(), [conn, exchange_id, canceled] { conn->end_exchange(exchange_id, canceled); });
}

}  // namespace brenvik::net::client
