#pragma once
// A TCP relay on the loopback interface in front of a real server: every
// connection is passed on byte for byte and recorded both ways, so a test can
// read exactly what the server sent and compare it with what a client got
// through the proxy. The server's own framing (chunking, keep-alive, closes)
// reaches the proxy unchanged.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brenvik::testing {

// One HTTP/1.1 message read back from recorded bytes, its body de-chunked.
struct RecordedMessage {
  std::string start_line;  // "POST /v1/chat/completions HTTP/1.1", "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t offset = 0;  // where it begins in the bytes of its connection

  std::optional<std::string> header(std::string_view name) const;
};

class TcpTap {
 public:
  explicit TcpTap(std::uint16_t target_port);
  ~TcpTap();
  TcpTap(const TcpTap&) = delete;
  TcpTap& operator=(const TcpTap&) = delete;

  std::uint16_t port() const { return port_; }

  // A request and the reply that followed it on its connection (none when
  // the connection ended first).
  struct Exchange {
    RecordedMessage request;
    std::optional<RecordedMessage> reply;
  };
  // Every exchange so far, on all connections, in the order the requests
  // began to arrive. A message cut off by a close is left out.
  std::vector<Exchange> exchanges() const;

 private:
  struct Pipe {
    std::string to_server, to_client;
    // Where each piece from the client begins in to_server, and when it came
    // (a count across all connections).
    std::vector<std::pair<std::size_t, std::uint64_t>> arrivals;
    bool server_closed = false;
    bool client_closed = false;
  };
  void accept_loop();
  void relay(int client, std::size_t index);

  std::uint16_t target_port_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<Pipe> pipes_;
  std::uint64_t pieces_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace brenvik::testing
