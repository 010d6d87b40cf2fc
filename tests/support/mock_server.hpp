#pragma once
// Stand-ins for the local model server and the remote upstream, run in the
// test process on the loopback interface. Each records exactly what reached
// it (method, target, headers, body bytes) and answers as the test says,
// over plain HTTP or over TLS with a certificate made for this run.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brenvik::testing {

struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// The writing side of a scripted reply (MockReply::script), run on the
// connection's own thread so a script may pause between pieces.
class MockStream {
 public:
  virtual ~MockStream() = default;
  // Writes `bytes` as one HTTP chunk at once; false once the peer has gone.
  virtual bool send_chunk(std::string_view bytes) = 0;
  // Breaks the reply off: the connection is closed without the last chunk.
  virtual void cut() = 0;
  // Waits (bounded) until the peer closes the connection; true if it did.
  virtual bool wait_peer_closed(std::chrono::milliseconds bound) = 0;
};

struct MockReply {
  unsigned status = 200;
  // Sent as given; content-length is added.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Keep the connection open and never answer (until the mock stops).
  bool never_answer = false;
  // When set, the head goes out chunked (with `headers`, `body` unused) and
  // the script writes the body; the last chunk follows unless it cut().
  std::function<void(MockStream&)> script;
};

inline MockReply json_reply(unsigned status, std::string body,
                            std::vector<std::pair<std::string, std::string>> extra = {}) {
  extra.insert(extra.begin(), {"content-type", "application/json"});
  return MockReply{status, std::move(extra), std::move(body)};
}

// A certificate authority made for one test, with a server certificate for
// 127.0.0.1 signed by it. Nothing is read from or left on disk except the
// CA file the test writes for the child.
class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
  // The CA certificate in PEM form, for SSL_CERT_FILE.
  const std::string& ca_pem() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class MockServer {
 public:
  using Responder = std::function<MockReply(const Recorded&)>;

  // Listens on 127.0.0.1 with a port of the system's choosing; TLS when
  // `pki` is given (the mock keeps a pointer; it must outlive the mock).
  explicit MockServer(Responder responder, const TestPki* pki = nullptr);
  ~MockServer();
  MockServer(const MockServer&) = delete;
  MockServer& operator=(const MockServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<Recorded> requests() const;
  // Waits (bounded) until at least `n` requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Connections accepted so far (TLS handshakes that failed included).
  std::size_t connections() const;

 private:
  void accept_loop();
  void serve(int fd);

  Responder responder_;
  const TestPki* pki_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<Recorded> requests_;
  std::size_t connections_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Lets the test hold a scripted stream until the client has seen a piece.
class Gate {
 public:
  void open(int step) {
    std::lock_guard lock(mutex_);
    opened_ = std::max(opened_, step);
    changed_.notify_all();
  }
  // False when `step` was not opened within the bound.
  bool wait(int step, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return opened_ >= step; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int opened_ = 0;
};

}  // namespace brenvik::testing
