// What a client that sends its request slowly, or announces more than it
// sends, can make the HTTP/1.1 front hold: request bodies take memory as
// their bytes arrive, and heads and bodies that stop making progress are
// closed, while connections idle between requests stay open.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "harness.hpp"
#include "support/mock_server.hpp"

namespace brenvik::testing {
namespace {

// Resident set size of a process, in KiB, from /proc.
std::uint64_t rss_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// The value of an unlabelled sample in a /metrics reply, or -1.
double metric(std::uint16_t port, const std::string& name) {
  auto r = fetch(port, "GET", "/metrics");
  if (!r) return -1;
  const auto at = r->body.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(r->body.c_str() + at + name.size() + 2, nullptr);
}

class RequestLimits : public ::testing::Test {
 protected:
  void start(const std::string& server_yaml, const std::string& upstream_url = "http://127.0.0.1:9/v1") {
    port_ = free_port();
    const std::string server = "  upstream-url: \"" + upstream_url + "\"\n" + server_yaml;
    write_file(dir_.path() / "brenvik.yaml",
               config_yaml("127.0.0.1:" + std::to_string(port_),
                           "llm:\n  endpoint: http://127.0.0.1:9/v1/chat/completions\n", server));
    run_.emplace(dir_.path(), RunOptions{});
    ASSERT_TRUE(run_->wait_for_port(port_)) << "did not come up: " << run_->err();
  }

  std::optional<Connection> connect() { return Connection::open(port_); }

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<Brenvik> run_;
};

TEST_F(RequestLimits, AnnouncedBodyLengthAloneHoldsLittleMemory) {
  start({});
  ASSERT_EQ(fetch(port_, "GET", "/health")->status, 200u);
  const std::uint64_t before = rss_kib(run_->pid());
  constexpr int kConnections = 50;
  std::vector<Connection> held;
  for (int i = 0; i < kConnections; ++i) {
    auto c = connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                        "content-length: 2097152\r\n\r\n{"));
    held.push_back(std::move(*c));
  }
  // Every head has been read and its body is being waited for.
  // (The /metrics request counts itself too.)
  ASSERT_TRUE(eventually([&] { return metric(port_, "brenvik_requests_in_flight") == kConnections + 1; }))
      << metric(port_, "brenvik_requests_in_flight");
  const std::uint64_t after = rss_kib(run_->pid());
  std::printf("[ figures  ] RSS before %llu KiB, with %d bodies of 2 MiB announced and 1 byte sent %llu KiB\n",
              static_cast<unsigned long long>(before), kConnections, static_cast<unsigned long long>(after));
  // Sized from the announced length, these bodies would take 100 MiB.
  EXPECT_LT(after, before + 40 * 1024);
  // The connections are still served once their bodies arrive.
  const std::string rest(2097152 - 1, ' ');
  ASSERT_TRUE(held.front().send(rest));
  auto r = held.front().read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);  // "{" and spaces are no chat request, but the whole body was read
}

TEST_F(RequestLimits, SlowHeadIsClosed) {
  start("  request-header-timeout-secs: 1\n  request-body-timeout-secs: 10\n");
  const std::string head = "GET /health HTTP/1.1\r\nhost: x\r\nx-padding: " + std::string(40, 'p') + "\r\n\r\n";
  // The first head of a connection; a later one, whose first byte ends the
  // keep-alive wait; and one after a body that kept the connection's timer
  // waiting on the body's longer limit.
  enum class Before { Nothing, Reply, WaitedBody };
  for (const Before before : {Before::Nothing, Before::Reply, Before::WaitedBody}) {
    SCOPED_TRACE(before == Before::Nothing ? "first head" : before == Before::Reply ? "head after a reply"
                                                                                    : "head after a waited body");
    auto c = connect();
    ASSERT_TRUE(c);
    if (before == Before::Reply) {
      ASSERT_TRUE(c->send("GET /health HTTP/1.1\r\nhost: x\r\n\r\n"));
    } else if (before == Before::WaitedBody) {
      ASSERT_TRUE(c->send("POST /health HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\na"));
      EXPECT_FALSE(c->read_until_closed(1500ms).has_value()) << "closed within the body limit";
      ASSERT_TRUE(c->send("bc"));
    }
    if (before != Before::Nothing) {
      auto first = c->read_response();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->status, 200u);
    }
    // One byte every 300 ms: the whole head would take some 20 s.
    std::size_t sent = 0;
    bool closed = false;
    while (sent < head.size() && !closed) {
      if (!c->send(head.substr(sent, 1))) break;
      ++sent;
      closed = c->read_until_closed(300ms).has_value();
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(sent, 20u) << "the head was not cut off early";
    EXPECT_TRUE(c->pending().empty());
    std::printf("[ figures  ] slow head closed after %zu bytes (about %zu ms)\n", sent, sent * 300);
  }
  // The server is fine.
  EXPECT_EQ(fetch(port_, "GET", "/health")->status, 200u);
}

TEST_F(RequestLimits, StalledBodyIsClosedAndSlowBodyIsNot) {
  MockServer upstream([](const Recorded&) { return json_reply(200, "{}"); });
  start("  request-header-timeout-secs: 0\n  request-body-timeout-secs: 1\n",
        "http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1");
  struct Case {
    const char* name;
    std::string head;  // everything up to the stall
  };
  const Case stalled[] = {
      {"chat body of known length",
       "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\n{\"model\":"},
      {"chunked chat body",
       "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n5\r\n{\"mod"},
      {"body kept by no route", "POST /health HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\nabc"},
      {"passthrough body streamed to the upstream",
       "POST /v1/embeddings HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\n{\"input\":"},
  };
  for (const Case& c : stalled) {
    SCOPED_TRACE(c.name);
    auto conn = connect();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(c.head));
    const auto rest = conn->read_until_closed(10s);
    EXPECT_TRUE(rest.has_value()) << "still open";
    if (rest) EXPECT_EQ(rest->find("HTTP/1.1 200"), std::string::npos) << *rest;
  }
  // A body whose bytes keep coming, each within the limit, takes as long
  // as it takes in total.
  auto conn = connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send("POST /health HTTP/1.1\r\nhost: x\r\ncontent-length: 8\r\n\r\n"));
  for (char ch : std::string("abcdefgh")) {
    EXPECT_FALSE(conn->read_until_closed(300ms).has_value()) << "closed mid-body";
    ASSERT_TRUE(conn->send(std::string(1, ch)));
  }
  auto r = conn->read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
}

TEST_F(RequestLimits, IdleKeepAliveConnectionOutlivesBothLimits) {
  start("  request-header-timeout-secs: 1\n  request-body-timeout-secs: 1\n");
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("POST /health HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\nabc"));
  auto first = c->read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200u);
  // Idle past both limits with no byte of a next request: nothing to time.
  EXPECT_FALSE(c->read_until_closed(2500ms).has_value()) << "idle connection closed";
  ASSERT_TRUE(c->send("GET /health HTTP/1.1\r\nhost: x\r\n\r\n"));
  auto second = c->read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200u);
}

}  // namespace
}  // namespace brenvik::testing
