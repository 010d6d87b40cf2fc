// A client that hangs up while its request waits on an outside server: the
// real binary must drop its outbound connection at once, not hold it open
// until the upstream time limit, and must not count the request as answered.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/mock_server.hpp"
#include "support/stats_check.hpp"

namespace brenvik::testing {
namespace {

// An outside server that takes requests and never answers them. It counts
// the connections on which a request head arrived and those its peer closed.
class SilentServer {
 public:
  SilentServer() {
    thread_ = std::thread([this] { run(); });
  }
  ~SilentServer() {
    stopping_ = true;
    thread_.join();
    for (const Peer& p : peers_) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  int requests() const { return requests_; }
  int closed_by_peer() const { return closed_; }

 private:
  struct Peer {
    int fd;
    std::string bytes;
    bool counted = false;
  };

  void run() {
    while (!stopping_) {
      std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
      for (const Peer& p : peers_) fds.push_back({p.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) peers_.push_back({fd, {}});
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Peer& peer = peers_[i - 1];
        char buf[4096];
        const ssize_t n = ::recv(peer.fd, buf, sizeof buf, 0);
        if (n > 0) {
          peer.bytes.append(buf, static_cast<std::size_t>(n));
          if (!peer.counted && peer.bytes.find("\r\n\r\n") != std::string::npos) {
            peer.counted = true;
            ++requests_;
          }
          continue;
        }
        ::close(peer.fd);
        peer.fd = -1;
        ++closed_;
      }
      std::erase_if(peers_, [](const Peer& p) { return p.fd < 0; });
    }
  }

  LoopbackListener listener_{16};
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0}, closed_{0};
  std::vector<Peer> peers_;  // the server thread's alone
  std::thread thread_;
};

TEST(ClientDisconnect, DropsTheOutboundCallOfAClientThatHungUp) {
  SilentServer silent;
  TempDir dir;
  const std::uint16_t port = free_port();
  // A long upstream limit: only the client's going away can end the calls.
  const std::string server = "  upstream-url: \"" + silent.url() + "/v1\"\n  upstream-timeout-secs: 60\n";
  // Every chat request that is not bypassed or named for the local model is
  // first classified by the local model.
  const std::string llm = "llm:\n  endpoint: \"" + silent.url() +
                          "/v1/chat/completions\"\n  model: local-model\nrouting:\n  fast-local-intents: []\n";
  write_file(dir.path() / "brenvik.yaml", config_yaml("127.0.0.1:" + std::to_string(port), llm, server));
  Brenvik run(dir.path(), {});
  ASSERT_TRUE(run.wait_for_port(port)) << "did not come up: " << run.err();

  struct Case {
    std::string name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"bypass to the upstream",
       R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})",
       {{"content-type", "application/json"}, {"x-brenvik-bypass", "true"}}},
      {"named local model to the local server",
       R"({"model":"local-model","messages":[{"role":"user","content":"hi"}]})",
       {{"content-type", "application/json"}}},
      // Leaving during the classification ends the request there: nothing
      // goes on to the upstream.
      {"classification by the local model",
       R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})",
       {{"content-type", "application/json"}}},
  };
  int sent = 0;
  for (const Case& k : cases) {
    auto c = Connection::open(port);
    ASSERT_TRUE(c) << k.name;
    ASSERT_TRUE(c->send(make_request("POST", "/v1/chat/completions", k.body, k.headers))) << k.name;
    ++sent;
    ASSERT_TRUE(eventually([&] { return silent.requests() == sent; })) << k.name << ": never reached the server";
    EXPECT_EQ(silent.closed_by_peer(), sent - 1) << k.name << ": outbound connection closed too early";
    c->close();
    EXPECT_TRUE(eventually([&] { return silent.closed_by_peer() == sent; }, 3s))
        << k.name << ": outbound connection still open after the client left";
  }

  // Still serving; every request was received once, none was answered or counted as such.
  auto stats = fetch(port, "GET", "/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(silent.requests(), sent);
  const boost::json::value s = boost::json::parse(stats->body);
  expect_stats(s, {
      {"requests_processed", 3},
      {"remote.bypass_requests", 0},
      {"remote.requests", 0},
      {"local.requests", 0},
  });
  EXPECT_EQ(run.exit_code(), std::nullopt);
}

// Clients that hang up at every moment of their requests, many at once and
// on every worker: the moment the outbound call is cancelled may come before,
// during or after its reply. The proxy must go on serving, and a request
// that stays gets the upstream's reply unchanged.
TEST(ClientDisconnect, ClientsLeavingAtAnyMomentUnderLoadLeaveTheProxyServing) {
  const std::string reply = R"({"id":"r","object":"chat.completion","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})";
  MockServer upstream([&](const Recorded& r) {
    if (r.body.find("\"stream\":true") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::microseconds(r.body.size() % 1500));
      return json_reply(200, reply);
    }
    MockReply streamed{200, {{"content-type", "text/event-stream"}}, {}};
    streamed.script = [](MockStream& out) {
      for (int i = 0; i < 5; ++i) {
        if (!out.send_chunk("data: {\"choices\":[]}\n\n")) return;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      out.send_chunk("data: [DONE]\n\n");
    };
    return streamed;
  });
  TempDir dir;
  const std::uint16_t port = free_port();
  const std::string up = "http://127.0.0.1:" + std::to_string(upstream.port());
  write_file(dir.path() / "brenvik.yaml",
             config_yaml("127.0.0.1:" + std::to_string(port),
                         "llm:\n  endpoint: \"" + up + "/v1/chat/completions\"\n  model: local-model\n",
                         "  upstream-url: \"" + up + "/v1\"\n"));
  Brenvik run(dir.path(), RunOptions{{"-l", "warn"}});
  ASSERT_TRUE(run.wait_for_port(port)) << "did not come up: " << run.err();

  std::mt19937 random(7);
  const std::vector<std::pair<std::string, std::string>> bypass{{"content-type", "application/json"},
                                                                {"x-brenvik-bypass", "true"}};
  for (int round = 0; round < 100; ++round) {
    std::vector<Connection> clients;
    for (int i = 0; i < 16; ++i) {
      auto c = Connection::open(port);
      ASSERT_TRUE(c);
      const bool stream = i % 4 == 0;
      // Bodies of different lengths make the upstream answer after different pauses.
      const std::string body = R"({"model":"gpt-x","messages":[{"role":"user","content":")" +
                               std::string(random() % 1500, 'x') + "\"}]" + (stream ? R"(,"stream":true})" : "}");
      ASSERT_TRUE(c->send(make_request("POST", "/v1/chat/completions", body, bypass)));
      clients.push_back(std::move(*c));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    for (auto& c : clients) c.close();
    ASSERT_EQ(run.exit_code(), std::nullopt) << "the proxy ended in round " << round << ": " << run.err();
  }
  // Nothing leaks: every client connection the proxy accepted is closed on
  // its side once the clients have gone. How many requests reached the
  // upstream before their clients left depends on the machine's speed, so it
  // is not asserted.
  EXPECT_TRUE(eventually([&] { return tcp_sockets_of(run.pid(), port, PortSide::local) == 0; }, 10s))
      << tcp_sockets_of(run.pid(), port, PortSide::local) << " client connections still open";

  const std::string body = R"({"model":"gpt-x","messages":[{"role":"user","content":"still there?"}]})";
  auto c = Connection::open(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(make_request("POST", "/v1/chat/completions", body, bypass)));
  auto got = c->read_response();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, reply);
  EXPECT_EQ(run.exit_code(), std::nullopt);
}

}  // namespace
}  // namespace brenvik::testing
