// What one faulty server or one hostile client can make the proxy hold:
// replies read whole are cut at their limit, client text in log lines is
// cut short, and a console nobody reads never holds up a request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "harness.hpp"
#include "mock_server.hpp"

namespace brenvik::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kJson{{"content-type", "application/json"}};

// Resident set size of a process, in KiB, from /proc.
std::uint64_t rss_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// A reply that never ends: JSON-looking bytes in chunks until the reader
// goes away or `bound` bytes were sent. Counts what it wrote.
MockReply endless_reply(std::atomic<std::uint64_t>& sent, std::uint64_t bound = 512ull << 20) {
  MockReply reply;
  reply.headers = kJson;
  reply.script = [&sent, bound](MockStream& s) {
    const std::string block = "{\"pad\":\"" + std::string(65536 - 10, 'x') + "\",";
    if (!s.send_chunk("[")) return;
    while (sent.load() < bound && s.send_chunk(block)) sent += block.size();
    s.cut();
  };
  return reply;
}

MockReply classified_as(std::string_view intent) {
  return json_reply(200, R"({"id":"c","object":"chat.completion","created":1,"model":"local-model","choices":[)"
                         R"({"index":0,"message":{"role":"assistant","content":"{\"intent\":\")" +
                             std::string(intent) + R"(\",\"confidence\":0.9}"},"finish_reason":"stop"}]})");
}

const std::string kUpstreamAnswer =
    R"({"id":"u","object":"chat.completion","created":1,"model":"gpt","choices":[{"index":0,"message":)"
    R"({"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})";

class PeerLimits : public ::testing::Test {
 protected:
  void start(const std::string& upstream_url, const std::string& llm_endpoint, const std::string& server_yaml = {},
             const std::string& extra_yaml = {}) {
    port_ = free_port();
    const std::string extra = "llm:\n  endpoint: \"" + llm_endpoint +
                              "\"\n  model: local-model\n  timeout-secs: 20\n" + extra_yaml;
    const std::string server = "  upstream-url: \"" + upstream_url + "\"\n  upstream-timeout-secs: 60\n" + server_yaml;
    write_file(dir_.path() / "brenvik.yaml", config_yaml("127.0.0.1:" + std::to_string(port_), extra, server));
    run_.emplace(dir_.path(), RunOptions{});
    ASSERT_TRUE(run_->wait_for_port(port_)) << "did not come up: " << run_->err();
  }

  static std::string url_of(const MockServer& m) { return "http://127.0.0.1:" + std::to_string(m.port()); }

  std::optional<HttpResponse> post(std::string_view body, Headers headers = kJson) {
    return fetch(port_, "POST", "/v1/chat/completions", body, headers);
  }

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<Brenvik> run_;
};

TEST_F(PeerLimits, EndlessReplyIsCutAtTheLimitWithUpstreamError) {
  constexpr std::uint64_t kLimit = 4 << 20;
  std::atomic<std::uint64_t> upstream_sent{0}, local_sent{0};
  MockServer upstream([&](const Recorded&) { return endless_reply(upstream_sent); });
  MockServer local([&](const Recorded& r) {
    // The classification question is answered; the client's own request is not.
    if (r.body.find("User request:") != std::string::npos) return classified_as("REVIEW");
    return endless_reply(local_sent);
  });
  start(url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions",
        "  max-reply-bytes: " + std::to_string(kLimit) + "\n");
  const std::uint64_t rss_before = rss_kib(run_->pid());

  struct Case {
    const char* name;
    std::string body;
    Headers extra;
    std::atomic<std::uint64_t>& sent;
    std::string message;
    std::string log;
  };
  const std::string limit = "response body larger than " + std::to_string(kLimit) + " bytes";
  const Case cases[] = {
      {"bypass", R"({"model":"gpt","messages":[{"role":"user","content":"review this"}]})",
       {{"x-brenvik-bypass", "true"}}, upstream_sent, "Upstream error: Failed to read upstream response: " + limit,
       "Bypass read failed (model=gpt): " + limit},
      {"pipeline to the upstream", R"({"model":"gpt","messages":[{"role":"user","content":"review this"}]})", {},
       upstream_sent, "Upstream error: Failed to read upstream response: " + limit,
       "Non-stream read failed (model=gpt"},
      {"local model by name", R"({"model":"local-model","messages":[{"role":"user","content":"hi"}]})", {},
       local_sent, "Upstream error: Failed to read local LLM response: " + limit,
       "Local LLM read failed (model=local-model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.sent = 0;
    Headers headers = kJson;
    headers.insert(headers.end(), c.extra.begin(), c.extra.end());
    auto r = post(c.body, headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502u);
    EXPECT_EQ(r->body, R"({"error":{"code":"UPSTREAM_ERROR","message":")" + c.message + "\"}}");
    const std::string line = run_->wait_for_line(c.log);
    EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
    EXPECT_NE(line.find(limit), std::string::npos) << line;
    // The exchange was cut: the server could write the limit and what the
    // socket buffers hold, not the hundreds of MiB it was ready to send.
    EXPECT_LT(c.sent.load(), kLimit + (32u << 20));
  }
  // Still serving.
  EXPECT_EQ(fetch(port_, "GET", "/health")->status, 200u);
  std::printf("[ figures  ] RSS before %llu KiB, after three cut replies %llu KiB\n",
              static_cast<unsigned long long>(rss_before), static_cast<unsigned long long>(rss_kib(run_->pid())));
}

TEST_F(PeerLimits, EndlessClassifierReplyFallsBackToTheUpstream) {
  std::atomic<std::uint64_t> local_sent{0};
  MockServer upstream([](const Recorded&) { return json_reply(200, kUpstreamAnswer); });
  MockServer local([&](const Recorded&) { return endless_reply(local_sent); });
  start(url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions");
  auto r = post(R"({"model":"gpt","messages":[{"role":"user","content":"review this"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, kUpstreamAnswer);
  // The classifier's own limit (1 MiB), far below the reply limit.
  EXPECT_NE(run_->wait_for_line("response body larger than 1048576 bytes"), "");
  EXPECT_LT(local_sent.load(), (1u << 20) + (32u << 20));
}

}  // namespace
}  // namespace brenvik::testing
