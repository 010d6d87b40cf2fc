// GET /metrics on the real binary: a page promtool accepts, with the values a
// known sequence of requests must leave.
#include <cstdlib>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/http_client.hpp"
#include "support/metrics_page.hpp"
#include "support/mock_server.hpp"

namespace brenvik::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
// The content type that chat posts need to get past the body reader. post() copies it before
// adding a header, so the shared value stays the same for all calls.
const Headers kJson{{"content-type", "application/json"}};

// The model name goes in unescaped, so it must not contain quotes or backslashes. The exact
// spelling "stream":true, without a space, is what upstream_reply searches for to choose an event
// stream.
std::string chat(std::string_view model, bool stream) {
  return R"({"model":")" + std::string(model) + R"(","stream":)" + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":"hello there"}]})";
}

// Each test builds a MockServer first, hands its port to start(), sends traffic with post() and
// reads the counters back through scrape(). The counters belong to the process started for that
// test, so expected values can be absolute.
class Metrics : public ::testing::Test {
 protected:
  void start(std::uint16_t upstream_port) {
    // The intents list in the configuration below is empty, and the tests expect the fast_local
    // route to stay at 0, so gpt-y without the bypass header goes to the remote side.
    port_ = free_port();
    // The local model server is a port nobody listens on.
    const std::string extra = "llm:\n  endpoint: \"http://127.0.0.1:" + std::to_string(free_port()) +
                              "/v1/chat/completions\"\n  model: local-model\nrouting:\n  fast-local-intents: []\n";
    write_file(dir_.path() / "brenvik.yaml",
               config_yaml("127.0.0.1:" + std::to_string(port_), extra,
                           "  upstream-url: \"http://127.0.0.1:" + std::to_string(upstream_port) + "/v1\"\n"));
    run_.emplace(dir_.path(), RunOptions{});
    ASSERT_TRUE(run_->wait_for_port(port_)) << run_->err();
  }

  // Returns an empty page when there is no reply, which lets a polling caller try again. The
  // checks are EXPECT and not ASSERT because a function that returns a value cannot use ASSERT.
  std::string scrape() {
    auto reply = fetch(port_, "GET", "/metrics");
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    return reply->body;
  }

  // Gives 0 when no reply came; that is no HTTP status, so a comparison with 200 or 502 fails
  // plainly.
  unsigned post(std::string_view body, bool bypass = false) {
    Headers headers = kJson;
    if (bypass) headers.emplace_back("x-brenvik-bypass", "true");
    auto reply = fetch(port_, "POST", "/v1/chat/completions", body, headers);
    return reply ? reply->status : 0;
  }

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<Brenvik> run_;
};

// Chooses the reply by target first, then by the stream flag in the body. The three token pairs
// differ (7 and 9, 10 and 20, 3 and 5), so a total in the metrics shows which kind of traffic it
// came from.
MockReply upstream_reply(const Recorded& request) {
  if (request.target.starts_with("/v1/responses")) {
    return json_reply(200, R"({"id":"r","usage":{"input_tokens":7,"output_tokens":9,"total_tokens":16}})");
  }
  if (request.body.find("\"stream\":true") != std::string::npos) {
    MockReply reply;
    reply.headers = {{"content-type", "text/event-stream"}};
    // The usage event has empty choices and shares a chunk with [DONE], so the relay must read two
    // events out of one piece to count the tokens.
    reply.script = [](MockStream& out) {
      out.send_chunk("data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n");
      out.send_chunk("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":20}}\n\n"
                     "data: [DONE]\n\n");
    };
    return reply;
  }
  return json_reply(200, R"({"id":"c","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":5}})");
}

TEST_F(Metrics, PageIsValidExpositionAndCountsAKnownSequence) {
  // Made before start(), which needs its port for the configuration file.
  MockServer upstream(upstream_reply);
  start(upstream.port());

  // Two equal bypass calls, so the remote non-streamed tokens come to 2 x 3 = 6 in and 2 x 5 = 10
  // out. Together with the stream and the failed local call they make the 4 chat requests expected
  // below.
  ASSERT_EQ(post(chat("gpt-x", false), true), 200u);
  ASSERT_EQ(post(chat("gpt-x", false), true), 200u);
  ASSERT_EQ(post(chat("gpt-y", true)), 200u);
  ASSERT_EQ(post(chat("local-model", false)), 502u);  // the local server is down
  ASSERT_EQ(fetch(port_, "GET", "/health")->status, 200u);
  ASSERT_EQ(fetch(port_, "POST", "/v1/responses", R"({"model":"gpt-x","input":"hi"})", kJson)->status, 200u);

  // The server notices the earlier clients' closes, and drops the relayed
  // reply it has written, on its own time.
  std::string page;
  // operator[] gives 0 for a series that is absent, so an empty or early page just means another
  // try. The page that passes is kept and is the one all later checks read.
  ASSERT_TRUE(eventually([&] {
    page = scrape();
    auto m = samples_of(page);
    return m["brenvik_client_connections"] == 1 &&
           m[R"(brenvik_request_duration_seconds_count{path="passthrough"})"] == 1;
  })) << page;
  // The report must be empty as well as the status 0, so a page that parses but draws lint remarks
  // still fails.
  const PromtoolVerdict verdict = promtool_check(page, dir_.path());
  EXPECT_EQ(verdict.status, 0) << verdict.report << "\n" << page;
  EXPECT_EQ(verdict.report, "") << "promtool found lint problems";

  // Const, so the lookups below must use at() or contains(); an absent series then fails instead
  // of reading as 0.
  const auto m = samples_of(page);
  // The failed local-model call counts as a chat request, as route local_model and as an upstream
  // failure, but not as a fallback. The /v1/responses call shows only in the passthrough families,
  // with its 7 and 9 tokens.
  const std::vector<std::pair<std::string, double>> expected = {
      {"brenvik_chat_requests_total", 4},
      {"brenvik_bypass_requests_total", 2},
      {R"(brenvik_side_requests_total{side="remote",stream="true"})", 1},
      {R"(brenvik_side_tokens_total{side="remote",stream="false",direction="input"})", 6},
      {R"(brenvik_side_tokens_total{side="remote",stream="false",direction="output"})", 10},
      {R"(brenvik_side_tokens_total{side="remote",stream="true",direction="input"})", 10},
      {R"(brenvik_side_tokens_total{side="remote",stream="true",direction="output"})", 20},
      {R"(brenvik_model_requests_total{model="gpt-x"})", 2},
      {R"(brenvik_model_stream_requests_total{model="gpt-y"})", 1},
      {R"(brenvik_model_tokens_total{model="gpt-y",direction="output"})", 20},
      {R"(brenvik_failures_total{kind="upstream"})", 1},
      {R"(brenvik_failures_total{kind="timeout"})", 0},
      {"brenvik_stream_mid_errors_total", 0},
      {R"(brenvik_route_requests_total{route="bypass",mode="json"})", 2},
      {R"(brenvik_route_requests_total{route="local_model",mode="json"})", 1},
      {R"(brenvik_route_requests_total{route="remote",mode="stream"})", 1},
      {R"(brenvik_route_requests_total{route="fast_local",mode="json"})", 0},
      {R"(brenvik_fallbacks_total{reason="unreachable"})", 0},
      {R"(brenvik_tokens_kept_local_total{direction="input"})", 0},
      {R"(brenvik_request_duration_seconds_count{path="bypass"})", 2},
      {R"(brenvik_request_duration_seconds_bucket{path="bypass",le="+Inf"})", 2},
      {R"(brenvik_request_duration_seconds_count{path="stream"})", 1},
      {R"(brenvik_request_duration_seconds_count{path="local_passthrough"})", 1},
      {R"(brenvik_request_duration_seconds_count{path="full"})", 0},
      {R"(brenvik_request_duration_seconds_count{path="fast_local"})", 0},
      {R"(brenvik_request_duration_seconds_count{path="passthrough"})", 1},
      {R"(brenvik_request_duration_seconds_bucket{path="passthrough",le="+Inf"})", 1},
      {R"(brenvik_passthrough_requests_total{family="responses"})", 1},
      {R"(brenvik_passthrough_errors_total{family="responses"})", 0},
      {R"(brenvik_passthrough_tokens_total{family="responses",direction="input"})", 7},
      {R"(brenvik_passthrough_tokens_total{family="responses",direction="output"})", 9},
      {"brenvik_stream_first_byte_seconds_count", 1},
      // The scrape itself is the one request in flight, on one connection.
      {"brenvik_requests_in_flight", 1},
      {"brenvik_streams_in_flight", 0},
      {"brenvik_client_connections", 1},
  };
  for (const auto& [series, value] : expected) {
    // Checked first and fatally, because at() would throw on an absent series and the page would
    // not be printed.
    ASSERT_TRUE(m.contains(series)) << series << "\n" << page;
    EXPECT_EQ(m.at(series), value) << series;
  }
  // Durations: the sum is positive and buckets never decrease.
  EXPECT_GT(m.at(R"(brenvik_request_duration_seconds_sum{path="bypass"})"), 0);
  EXPECT_GT(m.at(R"(brenvik_request_duration_seconds_sum{path="passthrough"})"), 0);
  // The passthrough is counted apart from the chat requests, in no other family.
  for (const auto& [series, value] : m) {
    // rfind with position 0 matches only at the start of the name, so this is a prefix test.
    if (series.rfind("brenvik_passthrough_", 0) == 0) {
      EXPECT_NE(series.find("family=\"responses\""), std::string::npos) << series;
    }
  }
  // Histogram buckets are cumulative: a request under 0.005 s is counted in the 120 s bucket as
  // well.
  EXPECT_LE(m.at(R"(brenvik_request_duration_seconds_bucket{path="bypass",le="0.005"})"),
            m.at(R"(brenvik_request_duration_seconds_bucket{path="bypass",le="120"})"));

  EXPECT_GT(m.at("process_cpu_seconds_total"), 0);
  EXPECT_GT(m.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(m.at("process_open_fds"), 4);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(m.at("process_start_time_seconds"), now - 600);
  // time() drops the fraction of a second. With the clock at 1000.9, now is 1000, and a process
  // started at 1000.4 would look later than now without the extra second.
  EXPECT_LE(m.at("process_start_time_seconds"), now + 1);
}

TEST_F(Metrics, ModelNamesPastTheLabelLimitFoldIntoOther) {
  MockServer upstream(upstream_reply);
  start(upstream.port());
  char name[8];
  // Sends m000 to m101 one after the other. The first 100 names get their own label, and m100 and
  // m101 fold into "other", which makes its count 2.
  for (int i = 0; i < 102; ++i) {
    std::snprintf(name, sizeof name, "m%03d", i);
    ASSERT_EQ(post(chat(name, false), true), 200u);
  }
  auto m = samples_of(scrape());
  EXPECT_EQ(m[R"(brenvik_model_requests_total{model="m000"})"], 1);
  EXPECT_EQ(m[R"(brenvik_model_requests_total{model="m099"})"], 1);
  // Uses contains() because operator[] would add the absent series to the map it is asking about.
  EXPECT_FALSE(m.contains(R"(brenvik_model_requests_total{model="m100"})"));
  EXPECT_EQ(m[R"(brenvik_model_requests_total{model="other"})"], 2);

  // A name that sorts first but comes late does not take a label from one
  // already shown.
  ASSERT_EQ(post(chat("a-late", false), true), 200u);
  // A fresh map from a new page. a-late is the third request without a label of its own, so
  // "other" goes from 2 to 3 while m000 keeps its label.
  m = samples_of(scrape());
  EXPECT_EQ(m[R"(brenvik_model_requests_total{model="m000"})"], 1);
  EXPECT_FALSE(m.contains(R"(brenvik_model_requests_total{model="a-late"})"));
  EXPECT_EQ(m[R"(brenvik_model_requests_total{model="other"})"], 3);
  std::size_t labelled = 0;
  // Adds 1 for each series whose name starts with the metric and an opening brace, and 0 for the
  // others.
  for (const auto& [series, value] : m) labelled += series.rfind("brenvik_model_requests_total{", 0) == 0;
  EXPECT_EQ(labelled, 101u);  // 100 names and "other"
}

}  // namespace
}  // namespace brenvik::testing
