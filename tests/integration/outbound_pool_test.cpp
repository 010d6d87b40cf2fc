// Kept-alive outbound connections that their server closes: while they wait
// in the pool, the real binary must close its side at once, not hold the
// half-closed sockets until the pool's idle limit (30 s); and a request that
// crosses the close must still be answered, on a new connection.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace brenvik::testing {
namespace {

// An upstream that answers every request with a small chat completion,
// keeps the connection alive as HTTP/1.1 allows, and closes it a moment
// later as a server with a short idle limit does.
class ClosingServer {
 public:
  // When a server closes a kept-alive connection.
  enum class Close {
    // A moment after each reply (a short idle limit, or a server that ends
    // every stream so while announcing keep-alive).
    after_reply,
    // When the next request arrives, unanswered: the close crossed it.
    on_next_request,
  };
  explicit ClosingServer(Close close = Close::after_reply) : close_(close) {
    thread_ = std::thread([this] { run(); });
  }
  ClosingServer(const ClosingServer&) = delete;
  ClosingServer& operator=(const ClosingServer&) = delete;
  ~ClosingServer() {
    stopping_ = true;
    thread_.join();
    for (const Peer& p : peers_) ::close(p.fd);
  }

  std::uint16_t port() const { return listener_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  int accepted() const { return accepted_; }
  int closed() const { return closed_; }

  int answered() const { return answered_; }

  static constexpr std::string_view kReply =
      R"({"id":"c1","object":"chat.completion","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})";
  // The events of a streamed reply, sent as one chunk.
  static constexpr std::string_view kEvents =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n";

 private:
  struct Peer {
    int fd;
    std::string bytes;
    std::optional<Clock::time_point> close_at;
    int answered = 0;
  };

  static std::string reply_to(const std::string& request) {
    if (request.find(R"("stream":true)") == std::string::npos) {
      return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(kReply.size()) +
             "\r\n\r\n" + std::string(kReply);
    }
    char size[16];
    std::snprintf(size, sizeof size, "%zx", kEvents.size());
    return "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nkeep-alive: timeout=5, max=100\r\n"
           "transfer-encoding: chunked\r\n\r\n" +
           std::string(size) + "\r\n" + std::string(kEvents) + "\r\n0\r\n\r\n";
  }

  // Whether `bytes` hold a whole request (head and content-length body).
  static bool whole_request(const std::string& bytes) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    const auto at = bytes.find("content-length: ");
    if (at != std::string::npos && at < end) length = std::stoul(bytes.substr(at + 16));
    return bytes.size() >= end + 4 + length;
  }

  void run() {
    while (!stopping_) {
      std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
      for (const Peer& p : peers_) fds.push_back({p.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 1);
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          peers_.push_back({fd, {}, {}});
          ++accepted_;
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        Peer& peer = peers_[i - 1];
        if (fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(peer.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          peer.close_at = Clock::now();
          continue;
        }
        peer.bytes.append(buf, static_cast<std::size_t>(n));
        if (!whole_request(peer.bytes)) continue;
        if (close_ == Close::on_next_request && peer.answered > 0) {
          peer.close_at = Clock::now();
          continue;
        }
        const std::string reply = reply_to(peer.bytes);
        // Counted before it goes: the client may read it before this thread
        // runs again.
        ++peer.answered;
        ++answered_;
        (void)::send(peer.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        peer.bytes.clear();
        if (close_ == Close::after_reply) peer.close_at = Clock::now() + 2ms;
      }
      for (Peer& p : peers_) {
        if (p.close_at && Clock::now() >= *p.close_at) {
          ::close(p.fd);
          p.fd = -1;
          ++closed_;
        }
      }
      std::erase_if(peers_, [](const Peer& p) { return p.fd < 0; });
    }
  }

  const Close close_;
  LoopbackListener listener_{64};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0}, closed_{0}, answered_{0};
  std::vector<Peer> peers_;  // the server thread's alone
  std::thread thread_;
};

// brenvik in front of `server`, as both the upstream and the local model
// server (`local-model`).
std::string config_for(const ClosingServer& server, std::uint16_t port) {
  const std::string upstream = "  upstream-url: \"" + server.url() + "/v1\"\n";
  const std::string llm = "llm:\n  endpoint: \"" + server.url() + "/v1/chat/completions\"\n  model: local-model\n";
  return config_yaml("127.0.0.1:" + std::to_string(port), llm, upstream);
}

TEST(OutboundPool, ConnectionsTheServerClosesWhileIdleAreClosedAtOnce) {
  ClosingServer upstream;
  TempDir dir;
  const std::uint16_t port = free_port();
  write_file(dir.path() / "brenvik.yaml", config_for(upstream, port));
  Brenvik run(dir.path(), {});
  ASSERT_TRUE(run.wait_for_port(port)) << "did not come up: " << run.err();

  // Both paths that pool connections to the servers: bypass to the upstream,
  // the named local model to the local server. Several at once, so that
  // several connections (on every worker) go back to the pool together.
  const std::pair<const char*, std::vector<std::pair<std::string, std::string>>> paths[] = {
      {R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})",
       {{"content-type", "application/json"}, {"x-brenvik-bypass", "true"}}},
      {R"({"model":"local-model","messages":[{"role":"user","content":"hi"}]})",
       {{"content-type", "application/json"}}},
  };
  constexpr int kAtOnce = 6;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [body, headers] : paths) {
      std::vector<std::thread> clients;
      std::atomic<int> relayed{0};
      for (int i = 0; i < kAtOnce; ++i) {
        clients.emplace_back([&, body = body, &headers = headers] {
          auto r = fetch(port, "POST", "/v1/chat/completions", body, headers);
          if (r && r->status == 200 && r->body == ClosingServer::kReply) ++relayed;
        });
      }
      for (auto& t : clients) t.join();
      // A request that found its pooled connection closed went out on a new one.
      EXPECT_EQ(relayed, kAtOnce) << "round " << round << " " << body;
      ASSERT_TRUE(eventually([&] { return upstream.closed() == upstream.accepted(); }, 5s));
      // Well inside the pool's 30 s idle limit.
      EXPECT_TRUE(eventually([&] { return tcp_sockets_of(run.pid(), upstream.port(), PortSide::remote) == 0; }, 3s))
          << "round " << round << ": " << tcp_sockets_of(run.pid(), upstream.port(), PortSide::remote)
          << " sockets to the server left open after it closed them";
    }
  }
  EXPECT_EQ(run.exit_code(), std::nullopt);
}

// A stream, then at once a plain request, on each side: the stream's
// connection is closed by its server as the plain request goes out on it
// (a moment after the stream ended, or unanswered when the request comes).
// Every request is answered: one that crossed the close went again on a new
// connection, and no request reached the server twice unless it went
// unanswered the first time.
TEST(OutboundPool, ARequestThatCrossesTheServersCloseIsSentAgain) {
  const std::vector<std::pair<std::string, std::string>> json = {{"content-type", "application/json"}};
  const std::vector<std::pair<std::string, std::string>> bypass = {{"content-type", "application/json"},
                                                                    {"x-brenvik-bypass", "true"}};
  struct Side {
    const char* name;
    std::string stream;
    std::string plain;
    const std::vector<std::pair<std::string, std::string>>& plain_headers;
  };
  const Side sides[] = {
      {"local", R"({"model":"local-model","stream":true,"messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"local-model","messages":[{"role":"user","content":"hi"}]})", json},
      {"upstream", R"({"model":"gpt-x","stream":true,"messages":[{"role":"user","content":"design a cache"}]})",
       R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})", bypass},
  };
  for (const auto close : {ClosingServer::Close::after_reply, ClosingServer::Close::on_next_request}) {
    ClosingServer server(close);
    TempDir dir;
    const std::uint16_t port = free_port();
    write_file(dir.path() / "brenvik.yaml", config_for(server, port));
    Brenvik run(dir.path(), {});
    ASSERT_TRUE(run.wait_for_port(port)) << "did not come up: " << run.err();
    // One keep-alive connection from the test, so the requests share a
    // worker and so the pooled connection the stream left.
    auto conn = Connection::open(port);
    ASSERT_TRUE(conn);
    int failures = 0;
    constexpr int kRounds = 40;
    for (const Side& side : sides) {
      for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(conn->send(make_request("POST", "/v1/chat/completions", side.stream, json)));
        auto streamed = conn->read_response(false, 10s);
        ASSERT_TRUE(streamed) << side.name;
        EXPECT_EQ(streamed->body, ClosingServer::kEvents) << side.name;
        ASSERT_TRUE(conn->send(make_request("POST", "/v1/chat/completions", side.plain, side.plain_headers)));
        auto plain = conn->read_response(false, 10s);
        ASSERT_TRUE(plain) << side.name;
        if (plain->status != 200 || plain->body != ClosingServer::kReply) {
          ++failures;
          ADD_FAILURE() << side.name << " round " << round << ": " << plain->status << " " << plain->body;
        }
      }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(server.answered(), 2 * 2 * kRounds);
    EXPECT_EQ(run.exit_code(), std::nullopt);
  }
}

}  // namespace
}  // namespace brenvik::testing
