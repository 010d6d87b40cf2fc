#pragma once
// Test fixtures for the outbound client: a runtime (io_context on two
// threads, every task on one strand), small blocking mock servers on loopback that
// record the exact bytes that reached them, and certificates made at test
// time. The mocks use plain sockets and OpenSSL so that each scripted
// connection can misbehave on purpose (stall, close, reset); Beast parses
// what they receive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "error/error.hpp"

namespace brenvik::net::test {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The mocks write to sockets the client may already have closed.
inline const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Display texts of an error and its causes, outermost first.
inline std::vector<std::string> chain(const ErrorSource& e) {
  std::vector<std::string> out{e.message};
  for (auto c = e.cause; c; c = c->cause) out.push_back(c->message);
  return out;
}

// --- The client's runtime -------------------------------------------------------

class ClientRuntime {
 public:
  explicit ClientRuntime(unsigned threads = 2) : work_(asio::make_work_guard(ioc_)), strand_(asio::make_strand(ioc_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~ClientRuntime() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  // The strand every task runs on. The client needs the coroutines that
  // share its connections (and its per-executor time limits) serialised, as
  // the proxy's single-threaded workers are; the bare context's executor,
  // run by two threads, would let two of them touch that state at once.
  asio::any_io_executor executor() { return strand_; }

  // Runs `task` to its end on the runtime and returns its value. A task that
  // does not finish within `limit` fails the test instead of hanging it.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 10s, asio::cancellation_slot slot = {}) {
    auto wrapped = [t = std::move(task)]() mutable -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    auto future = asio::co_spawn(strand_, std::move(wrapped), asio::bind_cancellation_slot(slot, asio::use_future));
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return std::move(*future.get());
  }
  void run(asio::awaitable<void> task, std::chrono::milliseconds limit = 10s) {
    auto future = asio::co_spawn(strand_, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    future.get();
  }
  // Emits a cancellation on the strand the tasks run on.
  void cancel(asio::cancellation_signal& signal) {
    asio::post(strand_, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::vector<std::thread> threads_;
};

// A one-shot signal between a test and a mock server's thread.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Sets (or unsets) environment variables for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// No proxy variable of the test's environment may leak into a test.
inline EnvGuard no_proxy_env() {
  return EnvGuard{{"http_proxy", nullptr},  {"HTTP_PROXY", nullptr}, {"https_proxy", nullptr},
                  {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},  {"ALL_PROXY", nullptr},
                  {"no_proxy", nullptr},    {"NO_PROXY", nullptr},   {"REQUEST_METHOD", nullptr}};
}

// --- Certificates -----------------------------------------------------------------

struct KeyAndCert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

inline std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA when `issuer` is null; otherwise a server certificate for `san`
// (e.g. "DNS:localhost,IP:127.0.0.1") signed by `issuer`.
inline KeyAndCert make_cert(const std::string& common_name, const KeyAndCert* issuer, const char* san = nullptr) {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  static std::atomic<long> serial{1};
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509* signer = issuer ? issuer->cert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (san) add_extension(cert.get(), signer, NID_subject_alt_name, san);
  }
  X509_sign(cert.get(), issuer ? issuer->key.get() : key.get(), EVP_sha256());
  return {key, cert};
}

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brenvik-client-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    const auto p = path_ / name;
    std::ofstream(p) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline std::shared_ptr<SSL_CTX> server_context(const KeyAndCert& leaf) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_use_certificate(ctx.get(), leaf.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), leaf.key.get());
  return ctx;
}

// --- Mock servers ---------------------------------------------------------------------

struct RecordedRequest {
  int connection = -1;
  std::string head;  // request line and header lines, as received
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string server_name;  // TLS SNI, when any

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += h.first == name;
    return n;
  }
};

class MockServer;

class MockConnection {
 public:
  MockConnection(MockServer& server, int fd, int index, SSL* ssl)
      : server_(server), fd_(fd), index_(index), ssl_(ssl) {}
  ~MockConnection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }

  int index() const { return index_; }
  std::string server_name() const {
    const char* name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name ? name : "";
  }

  // The next request, recorded on the server; nullopt when the client
  // closed the connection (also recorded) or nothing came in time.
  std::optional<RecordedRequest> read_request(std::chrono::milliseconds limit = 5s);
  // Reads up to the end of a request head only, recording nothing.
  bool read_head_only(std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(until)) return false;
    }
    return true;
  }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                             : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Orderly close (FIN).
  void close() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
  }
  // Abortive close (RST), discarding whatever the client sent.
  void reset();
  // Waits until the client closes the connection; true when it did.
  bool wait_closed(std::chrono::milliseconds limit = 5s);
  // Acts as a tunnel: copies bytes both ways between this (plain)
  // connection and 127.0.0.1:port until either side closes.
  void relay_to(std::uint16_t port);

 private:
  friend class MockServer;
  // Reads more into pending_; false on end of stream, error or time-out.
  bool fill(std::chrono::steady_clock::time_point until);

  MockServer& server_;
  int fd_;
  int index_;
  SSL* ssl_;
  std::string pending_;
  bool eof_ = false;
};

struct MockServerOptions {
  std::string address = "127.0.0.1";
  std::shared_ptr<SSL_CTX> tls;  // serve TLS with this context
};

class MockServer {
 public:
  using Handler = std::function<void(MockConnection&)>;
  using Options = MockServerOptions;

  explicit MockServer(Handler handler) : MockServer(std::move(handler), Options{}) {}
  MockServer(Handler handler, Options options) : handler_(std::move(handler)), options_(std::move(options)) {
    const bool v6 = options_.address.find(':') != std::string::npos;
    listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage addr{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, options_.address.c_str(), &a->sin6_addr);
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, options_.address.c_str(), &a->sin_addr);
      len = sizeof(sockaddr_in);
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 64) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("cannot listen on " + options_.address);
    }
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ =
        ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~MockServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string host_port() const {
    const bool v6 = options_.address.find(':') != std::string::npos;
    return (v6 ? "[" + options_.address + "]" : options_.address) + ":" + std::to_string(port_);
  }
  std::string url(std::string_view path) const {
    return (options_.tls ? "https://" : "http://") + host_port() + std::string(path);
  }

  int connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  int closed_by_client() const {
    std::lock_guard lock(mutex_);
    return closed_by_client_;
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Polls `condition` until it holds or `limit` passes.
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 10ms);
    }
    return true;
  }
  bool stopping() const { return stopping_; }

 private:
  friend class MockConnection;

  void record(RecordedRequest r) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
    changed_.notify_all();
  }
  void record_client_close() {
    std::lock_guard lock(mutex_);
    ++closed_by_client_;
    changed_.notify_all();
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      // Short read time-outs let every blocking read notice a stopping server.
      timeval tv{0, 100 * 1000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      int index;
      {
        std::lock_guard lock(mutex_);
        index = accepted_++;
        open_fds_.push_back(fd);
        changed_.notify_all();
      }
      workers_.emplace_back([this, fd, index] { serve(fd, index); });
    }
  }

  void serve(int fd, int index) {
    SSL* ssl = nullptr;
    if (options_.tls) {
      ssl = SSL_new(options_.tls.get());
      SSL_set_fd(ssl, fd);
      int rc;
      const auto until = std::chrono::steady_clock::now() + 5s;
      while ((rc = SSL_accept(ssl)) <= 0 && SSL_get_error(ssl, rc) == SSL_ERROR_WANT_READ &&
             std::chrono::steady_clock::now() < until && !stopping_) {
      }
      if (rc <= 0) {  // e.g. the client refused the certificate
        SSL_free(ssl);
        forget(fd);
        ::close(fd);
        return;
      }
    }
    {
      MockConnection conn(*this, fd, index, ssl);
      handler_(conn);
      if (conn.fd_ >= 0) forget(fd);
    }
  }

  void forget(int fd) {
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
  }

  Handler handler_;
  Options options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor thread only, until joined

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int accepted_ = 0;
  int closed_by_client_ = 0;
  std::vector<int> open_fds_;
  std::vector<RecordedRequest> requests_;
};

inline bool MockConnection::fill(std::chrono::steady_clock::time_point until) {
  char buf[64 * 1024];
  while (!server_.stopping() && std::chrono::steady_clock::now() < until) {
    ssize_t n;
    if (ssl_) {
      n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        const int err = SSL_get_error(ssl_, static_cast<int>(n));
        if (err == SSL_ERROR_WANT_READ) continue;
        eof_ = true;
        return false;
      }
    } else {
      n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        eof_ = true;
        return false;
      }
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

inline std::optional<RecordedRequest> MockConnection::read_request(std::chrono::milliseconds limit) {
  namespace http = boost::beast::http;
  const auto until = std::chrono::steady_clock::now() + limit;
  http::request_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.eager(true);
  std::size_t used_total = 0;
  std::string head;
  for (;;) {
    if (!pending_.empty()) {
      boost::system::error_code ec;
      const std::size_t used =
          parser.put(boost::asio::buffer(pending_.data() + used_total, pending_.size() - used_total), ec);
      used_total += used;
      if (parser.is_header_done() && head.empty()) head = pending_.substr(0, pending_.find("\r\n\r\n") + 4);
      if (parser.is_done()) break;
      if (ec && ec != http::error::need_more) return std::nullopt;
    }
    if (!fill(until)) {
      if (eof_ && pending_.size() == used_total) server_.record_client_close();
      return std::nullopt;
    }
  }
  pending_.erase(0, used_total);
  RecordedRequest r;
  r.connection = index_;
  r.head = std::move(head);
  const auto& msg = parser.get();
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  for (const auto& field : msg) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  r.body = msg.body();
  r.server_name = server_name();
  server_.record(r);
  return r;
}

inline void MockConnection::reset() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  server_.forget(fd_);
  ::close(fd_);
  fd_ = -1;
}

inline bool MockConnection::wait_closed(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (fill(until)) {
  }
  if (eof_) server_.record_client_close();
  return eof_;
}

inline void MockConnection::relay_to(std::uint16_t port) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(upstream);
    return;
  }
  if (!pending_.empty()) ::send(upstream, pending_.data(), pending_.size(), MSG_NOSIGNAL);
  pending_.clear();
  char buf[16 * 1024];
  while (!server_.stopping()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0) break;
    bool done = false;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    if (done) break;
  }
  ::close(upstream);
}

// Handler: answers every request on the connection with `reply(request)`,
// until the client closes it.
inline MockServer::Handler answer_each(std::function<std::string(const RecordedRequest&)> reply) {
  return [reply = std::move(reply)](MockConnection& conn) {
    while (auto request = conn.read_request()) {
      if (!conn.write(reply(*request))) return;
    }
  };
}

inline std::string ok_response(std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" + std::string(extra_headers) +
         "\r\n" + std::string(body);
}

}  // namespace brenvik::net::test
