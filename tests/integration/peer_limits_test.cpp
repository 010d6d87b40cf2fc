// What one faulty server or one hostile client can make the proxy hold:
// replies read whole are cut at their limit, client text in log lines is
// cut short, and a console nobody reads never holds up a request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "harness.hpp"
#include "support/mock_server.hpp"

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
             const std::string& extra_yaml = {}, RunOptions options = {}) {
    port_ = free_port();
    const std::string extra = "llm:\n  endpoint: \"" + llm_endpoint +
                              "\"\n  model: local-model\n  timeout-secs: 20\n" + extra_yaml;
    const std::string server = "  upstream-url: \"" + upstream_url + "\"\n  upstream-timeout-secs: 60\n" + server_yaml;
    write_file(dir_.path() / "brenvik.yaml", config_yaml("127.0.0.1:" + std::to_string(port_), extra, server));
    run_.emplace(dir_.path(), std::move(options));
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

TEST_F(PeerLimits, ClientTextInLogLinesIsCutWithItsLength) {
  MockServer upstream([](const Recorded&) { return json_reply(200, kUpstreamAnswer); });
  MockServer local([](const Recorded&) { return classified_as("REVIEW"); });
  start(url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", {}, "logging:\n  file: logs/brenvik\n");
  const std::size_t stdout_before = run_->out().size();
  struct Case {
    std::size_t length;
    std::string logged;  // the model as the request line shows it
  };
  const Case cases[] = {
      {10, std::string(10, 'm')},
      {256, std::string(256, 'm')},
      {257, std::string(256, 'm') + "… [257 bytes]"},
      {2'000'000, std::string(256, 'm') + "… [2000000 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string model(c.length, 'm');
    auto r = post(R"({"model":")" + model + R"(","messages":[{"role":"user","content":"review this"}]})",
                  {{"content-type", "application/json"}, {"x-brenvik-bypass", "true"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    const std::string line = run_->wait_for_line("model=" + c.logged + ", messages=1");
    EXPECT_NE(line, "");
  }
  // The upstream got the whole name; only the log is cut.
  ASSERT_TRUE(upstream.wait_for_requests(4));
  EXPECT_NE(upstream.requests().back().body.find(std::string(2'000'000, 'm')), std::string::npos);
  // The file carries the same cut lines.
  const std::size_t stdout_after = run_->out().size();
  std::string file;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "logs")) file += read_file(entry.path());
  EXPECT_NE(file.find("model=" + std::string(256, 'm') + "… [2000000 bytes], messages=1"), std::string::npos);
  EXPECT_LT(file.size(), 64u << 10);
  EXPECT_LT(stdout_after - stdout_before, 64u << 10);
  std::printf("[ figures  ] four requests (model names up to 2,000,000 bytes) logged %zu bytes to stdout, %zu to the file\n",
              stdout_after - stdout_before, file.size());
}

TEST_F(PeerLimits, UnreadStandardOutputNeverHoldsUpRequests) {
  MockServer upstream([](const Recorded&) { return json_reply(200, kUpstreamAnswer); });
  RunOptions options;
  options.stdout_unread_pipe = true;
  options.args = {"-l", "trace"};
  start(url_of(upstream) + "/v1", "http://127.0.0.1:9/v1/chat/completions", {}, {}, std::move(options));
  // Each request logs well over 200 bytes; the pipe holds 64 KiB, so
  // standard output stops taking lines after a few hundred requests.
  const std::string body =
      R"({"model":")" + std::string(200, 'm') + R"(","messages":[{"role":"user","content":"hi"}]})";
  constexpr int kRequests = 1500;
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto r = post(body, {{"content-type", "application/json"}, {"x-brenvik-bypass", "true"}});
    if (!r || r->status != 200) break;
    ++answered;
  }
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(fetch(port_, "GET", "/health")->status, 200u);
}

}  // namespace
}  // namespace brenvik::testing
