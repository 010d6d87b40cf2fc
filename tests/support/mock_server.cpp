/*
 * Runs an HTTP/1.1 server on a loopback port whose answers come from a callback, over TLS when it
 * is given a test PKI. One thread accepts connections and starts a worker for each; the worker
 * parses a request, calls the responder, records the request and then writes the reply. mutex_
 * guards the request list, the connection counter and the stop flag, and changed_ wakes those
 * waiting for requests or for the stop. Polls and socket reads give up after 50 ms so that the
 * threads notice the flag and the destructor can join them.
 */
#include "support/mock_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace brenvik::testing {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With no issuer this makes a self-signed CA, otherwise a server certificate. signer must be the
// private key that belongs to issuer, or to the new certificate itself for the CA. The caller owns
// the result.
X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  // Set before the extensions, because the "hash" key identifier is computed from this key.
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  if (issuer == nullptr) {
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  } else {
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
    add_ext(x, &ctx, NID_subject_key_identifier, "hash");
    // Takes over the issuer's key identifier, so the CA certificate must be complete before the
    // leaf is made.
    add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
    // Clients that connect by address look for an IP entry here; the same text in the CN does not
    // count as one.
    add_ext(x, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  }
  check(X509_sign(x, signer, EVP_sha256()) > 0, "sign");
  return x;
}

}  // namespace

std::optional<std::string> Recorded::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t Recorded::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

struct TestPki::Impl {
  EVP_PKEY* ca_key = nullptr;
  X509* ca_cert = nullptr;
  EVP_PKEY* leaf_key = nullptr;
  X509* leaf_cert = nullptr;
  std::string ca_pem;
};

TestPki::TestPki() : impl_(std::make_unique<Impl>()) {
  impl_->ca_key = EVP_EC_gen("P-256");
  impl_->leaf_key = EVP_EC_gen("P-256");
  check(impl_->ca_key && impl_->leaf_key, "key generation");
  impl_->ca_cert = make_cert(impl_->ca_key, impl_->ca_key, nullptr, "brenvik test CA", 1);
  impl_->leaf_cert = make_cert(impl_->leaf_key, impl_->ca_key, impl_->ca_cert, "127.0.0.1", 2);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, impl_->ca_cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text is copied before the BIO is freed.
  impl_->ca_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
}

TestPki::~TestPki() {
  X509_free(impl_->leaf_cert);
  X509_free(impl_->ca_cert);
  EVP_PKEY_free(impl_->leaf_key);
  EVP_PKEY_free(impl_->ca_key);
}

const std::string& TestPki::ca_pem() const { return impl_->ca_pem; }

MockServer::MockServer(Responder responder, const TestPki* pki) : responder_(std::move(responder)), pki_(pki) {
  if (pki_ != nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx != nullptr, "SSL_CTX_new");
    check(SSL_CTX_use_certificate(ctx, pki_->impl().leaf_cert) == 1, "server certificate");
    check(SSL_CTX_use_PrivateKey(ctx, pki_->impl().leaf_key) == 1, "server key");
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "bind");
  check(::listen(listen_fd_, 64) == 0, "listen");
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, because the thread uses the members set above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Joins the workers, so a responder or script that does not return blocks the destructor.
MockServer::~MockServer() {
  {
    // Setting the flag under the lock keeps a waiting worker from testing it, missing the change
    // and then sleeping through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  acceptor_.join();
  // No new worker can start once the acceptor has ended.
  for (std::thread& t : workers_) t.join();
  ::close(listen_fd_);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::vector<Recorded> MockServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t MockServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool MockServer::wait_for_requests(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
}

void MockServer::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Counted before the TLS handshake, so a client that fails it still counts as a connection but
    // leaves no request.
    ++connections_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void MockServer::serve(int fd) {
  // Short receive time-outs let the loop notice that the mock is stopping.
  timeval tv{0, 50'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };

  SSL* ssl = nullptr;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    for (;;) {
      const int rc = SSL_accept(ssl);
      if (rc == 1) break;
      const int err = SSL_get_error(ssl, rc);
      // A receive time-out shows up here as WANT_READ, so the handshake is tried again until the
      // mock stops. Other errors end the connection with nothing recorded.
      if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && !stopping()) continue;
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  // >0 bytes, 0 closed, -1 nothing yet.
  auto read_some = [&](char* buf, int size) -> int {
    if (ssl != nullptr) {
      const int n = SSL_read(ssl, buf, size);
      if (n > 0) return n;
      const int err = SSL_get_error(ssl, n);
      return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? -1 : 0;
    }
    const ssize_t n = ::recv(fd, buf, static_cast<std::size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -1 : 0;
  };
  auto write_all = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      int n;
      if (ssl != nullptr) {
        n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      } else {
        n = static_cast<int>(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };

  namespace http = boost::beast::http;
  // Lives outside the request loop: when a client sends two requests back to back, the second
  // stays here for the next parser.
  std::string pending;
  bool open = true;
  while (open && !stopping()) {
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    bool done = false;
    while (!done) {
      if (!pending.empty()) {
        boost::system::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
        pending.erase(0, used);
        if (ec && ec != http::error::need_more) {
          open = false;
          break;
        }
        if (parser.is_done()) {
          done = true;
          break;
        }
        // The parser may stop before the end of the buffer, so it is fed again as long as it takes
        // bytes. Once it takes none, it needs more from the socket.
        if (used > 0) continue;
      }
      if (stopping()) {
        open = false;
        break;
      }
      char buf[16384];
      const int n = read_some(buf, sizeof buf);
      if (n == 0) {
        open = false;
        break;
      }
      if (n > 0) pending.append(buf, static_cast<std::size_t>(n));
    }
    if (!done) break;

    auto& msg = parser.get();
    Recorded rec;
    rec.method = std::string(msg.method_string());
    rec.target = std::string(msg.target());
    for (const auto& f : msg) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = msg.body();
    const bool keep_alive = parser.keep_alive();
    // Called without mutex_, so the responder may call requests(), though this request is not
    // listed yet. Several workers can call it at the same time, so state it shares needs its own
    // protection.
    MockReply reply = responder_(rec);
    {
      // Recorded before any byte of the reply goes out, so a client that has its answer finds the
      // request in requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(rec));
    }
    changed_.notify_all();

    if (reply.never_answer) {
      std::unique_lock lock(mutex_);
      // Keeps the connection open and silent until the mock stops. The predicate reads stopping_
      // directly because the lock is already held, while stopping() would take it again.
      changed_.wait(lock, [&] { return stopping_; });
      break;
    }
    if (reply.script) {
      // A script sends its body piece by piece with no length known beforehand, so the reply is
      // chunked and reply.body is not used.
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Mock\r\n";
      for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
      head += "transfer-encoding: chunked\r\n\r\n";
      // Gives the script the worker's own write and read functions. They refer to locals of serve,
      // so the stream must not be used after the script returns.
      struct Stream final : MockStream {
        std::function<bool(std::string_view)> write;
        std::function<int(char*, int)> read;
        std::function<bool()> stopping;
        bool gone = false;
        bool was_cut = false;
        bool send_chunk(std::string_view bytes) override {
          if (gone || was_cut) return false;
          if (bytes.empty()) return true;  // an empty chunk would end the body
          char size[32];
          // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
          std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
          gone = !(write(size) && write(bytes) && write("\r\n"));
          return !gone;
        }
        void cut() override { was_cut = true; }
        bool wait_peer_closed(std::chrono::milliseconds bound) override {
          const auto deadline = std::chrono::steady_clock::now() + bound;
          // Each read gives up after about 50 ms, so the deadline and the stop flag are checked
          // again even when the peer is silent. Bytes that arrive meanwhile are dropped.
          while (!gone && std::chrono::steady_clock::now() < deadline && !stopping()) {
            char buf[4096];
            if (read(buf, sizeof buf) == 0) gone = true;
          }
          return gone;
        }
      } stream;
      stream.write = write_all;
      stream.read = read_some;
      stream.stopping = stopping;
      if (write_all(head)) {
        reply.script(stream);
        // The zero-size chunk marks the body as complete. After cut() it is left out and the
        // connection closes, which lets the client see that the body was truncated.
        if (!stream.was_cut && !stream.gone) write_all("0\r\n\r\n");
      }
      if (stream.was_cut || stream.gone) break;
      open = keep_alive;
      continue;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Mock\r\n";
    for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    out += "content-length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    out += reply.body;
    write_all(out);
    open = keep_alive;
  }
  if (ssl != nullptr) {
    // Sends the TLS close notice. SSL_free leaves the descriptor open, since SSL_set_fd does not
    // hand over ownership, so it is closed separately afterwards.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
}

}  // namespace brenvik::testing
