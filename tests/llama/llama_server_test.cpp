// brenvik in front of a real llama.cpp llama-server running a tiny model with
// random weights (scripts/setup_llama.sh makes both), the remote side a mock.
// A TCP tap between brenvik and the server records what each sent, so the
// tests compare the client's bytes with the server's own.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "harness.hpp"
#include "support/metrics_page.hpp"
#include "support/mock_server.hpp"
#include "support/stats_check.hpp"
#include "tcp_tap.hpp"

namespace brenvik::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kJson{{"content-type", "application/json"}};

// The name llama-server answers to (--alias) and brenvik's llm.model.
constexpr std::string_view kLocalModel = "brenvik-tiny";
constexpr std::string_view kRemoteModel = "gpt-4o-mini";
// What brenvik puts first in its own classification question.
constexpr std::string_view kClassifierSystemPrompt =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";
const std::string kUpstreamAnswer =
    R"({"id":"chatcmpl-up","object":"chat.completion","created":1700000000,"model":"gpt-4o-mini",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"from the remote side"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":21,"completion_tokens":4,"total_tokens":25}})";
const std::string kUpstreamModels =
    R"({"object":"list","data":[{"id":"gpt-4o-mini","object":"model","created":1686935002,"owned_by":"system"}]})";

std::string chat(std::string_view model, std::string_view question, std::string_view extra = {}) {
  return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" + std::string(question) +
         "\"}]" + std::string(extra) + "}";
}

// The data of each event of a server-sent-event stream, in order.
std::vector<std::string> event_data(std::string_view stream) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(std::string(stream))) {
    if (line.starts_with("data: ")) out.push_back(line.substr(6));
  }
  return out;
}

// The events other than the closing "[DONE]", parsed.
std::vector<boost::json::value> events(std::string_view stream) {
  std::vector<boost::json::value> out;
  for (const std::string& data : event_data(stream)) {
    if (data != "[DONE]") out.push_back(boost::json::parse(data));
  }
  return out;
}

struct Usage {
  std::int64_t prompt = -1, completion = -1;
  bool operator==(const Usage&) const = default;
};

Usage usage_in(const boost::json::value& v) {
  return {json_at(v, "usage.prompt_tokens"), json_at(v, "usage.completion_tokens")};
}

// The usage a reply reports: a JSON reply's own, or a stream's usage event.
std::optional<Usage> reply_usage(std::string_view body, bool stream) {
  if (!stream) return usage_in(boost::json::parse(body));
  std::optional<Usage> found;
  for (const auto& e : events(body)) {
    if (e.as_object().contains("usage")) found = usage_in(e);
  }
  return found;
}

// The timings llama.cpp adds to a reply (to a stream's last event).
std::optional<boost::json::value> reply_timings(std::string_view body, bool stream) {
  if (!stream) {
    const auto v = boost::json::parse(body);
    if (const auto* t = v.as_object().if_contains("timings")) return *t;
    return std::nullopt;
  }
  for (const auto& e : events(body)) {
    if (const auto* t = e.as_object().if_contains("timings")) return *t;
  }
  return std::nullopt;
}

// The text a reply carries, and how it ended.
std::pair<std::string, std::string> reply_text(std::string_view body, bool stream) {
  if (!stream) {
    const auto v = boost::json::parse(body);
    const auto& choice = v.at("choices").at(0);
    return {std::string(choice.at("message").at("content").as_string()),
            std::string(choice.at("finish_reason").as_string())};
  }
  std::string text, finish;
  for (const auto& e : events(body)) {
    const auto& choices = e.at("choices").as_array();
    if (choices.empty()) continue;
    if (const auto* content = choices[0].at("delta").as_object().if_contains("content"); content && content->is_string()) {
      text += content->as_string();
    }
    if (const auto& f = choices[0].at("finish_reason"); f.is_string()) finish = f.as_string();
  }
  return {text, finish};
}

// llama.cpp's llama-server with the tiny model, on a loopback port; ready
// once the model is loaded.
class LlamaServer : public ChildProcess {
 public:
  LlamaServer(const fs::path& workdir, std::uint16_t port)
      : ChildProcess(LLAMA_SERVER_BINARY, workdir, options(port)), port_(port) {}

  // Waits (bounded) until /health answers 200: before the model is loaded
  // the server listens and answers 503.
  bool wait_ready() {
    if (!wait_for_port(port_, 30s)) return false;
    return eventually([&] {
      auto r = fetch(port_, "GET", "/health");
      return r && r->status == 200;
    }, 30s);
  }

  std::uint16_t port() const { return port_; }

 private:
  static RunOptions options(std::uint16_t port) {
    RunOptions o;
    // One slot holds the whole context; a fixed seed makes every reply the
    // same for the same request.
    o.args = {"-m", LLAMA_MODEL, "--alias", std::string(kLocalModel), "--host", "127.0.0.1",
              "--port", std::to_string(port), "-c", "2048", "-t", "2", "-np", "1", "--seed", "42"};
    return o;
  }

  std::uint16_t port_;
};

MockReply upstream_reply(const Recorded& r) {
  if (r.method == "GET" && r.target == "/v1/models") return json_reply(200, kUpstreamModels);
  return json_reply(200, kUpstreamAnswer);
}

class LlamaBehindBrenvik : public ::testing::Test {
 protected:
  // Whether brenvik reaches the server through the tap or straight.
  enum class Path { tapped, direct };

  // `llm_yaml`: further indented `llm` keys of brenvik's configuration.
  void start(Path path = Path::tapped, const std::string& llm_yaml = {}) {
    ASSERT_TRUE(fs::exists(LLAMA_SERVER_BINARY) && fs::exists(LLAMA_MODEL))
        << LLAMA_SERVER_BINARY << " or " << LLAMA_MODEL << " is missing: run scripts/setup_llama.sh";
    llama_.emplace(llama_dir_.path(), free_port());
    ASSERT_TRUE(llama_->wait_ready()) << "llama-server did not get ready:\n" << llama_->err();
    tap_.emplace(llama_->port());
    const std::uint16_t llm_port = path == Path::tapped ? tap_->port() : llama_->port();

    port_ = free_port();
    const std::string extra = "llm:\n  endpoint: \"http://127.0.0.1:" + std::to_string(llm_port) +
                              "/v1/chat/completions\"\n  model: " + std::string(kLocalModel) + "\n" + llm_yaml;
    const std::string server = "  upstream-url: \"http://127.0.0.1:" + std::to_string(upstream_.port()) + "/v1\"\n";
    write_file(dir_.path() / "brenvik.yaml", config_yaml("127.0.0.1:" + std::to_string(port_), extra, server));
    brenvik_.emplace(dir_.path(), RunOptions{});
    ASSERT_TRUE(brenvik_->wait_for_port(port_)) << "brenvik did not come up: " << brenvik_->err();
  }

  std::optional<HttpResponse> post(std::string_view body) {
    return fetch(port_, "POST", "/v1/chat/completions", body, kJson);
  }

  // The exchanges between brenvik and the server that carried chat
  // requests of the client's (not brenvik's own classification questions).
  std::vector<TcpTap::Exchange> client_exchanges() const {
    std::vector<TcpTap::Exchange> out;
    for (auto& e : tap_->exchanges()) {
      if (e.request.body.find(kClassifierSystemPrompt) == std::string::npos) out.push_back(std::move(e));
    }
    return out;
  }

  std::string log_line(std::string_view text) { return brenvik_->wait_for_line(text); }

  TempDir dir_;
  TempDir llama_dir_{"brenvik-llama-"};
  MockServer upstream_{upstream_reply};
  std::optional<LlamaServer> llama_;
  std::optional<TcpTap> tap_;
  std::uint16_t port_ = 0;
  std::optional<Brenvik> brenvik_;
};

// A reply of the model is short, whole words and ended by the model itself:
// what the tests below take for granted of the tiny model.
void expect_model_reply(std::string_view body, bool stream, std::string_view what) {
  const auto [text, finish] = reply_text(body, stream);
  EXPECT_FALSE(text.empty()) << what << ": " << body;
  EXPECT_EQ(finish, "stop") << what << ": " << body;
}

TEST_F(LlamaBehindBrenvik, LocalModelByNameGetsTheServersBytesUsageAndTimings) {
  start();
  struct Case {
    const char* name;
    std::string body;
    bool stream;
    std::string counters;  // where /stats counts its tokens
  };
  const Case cases[] = {
      {"json", chat(kLocalModel, "Say hello"), false, "llm."},
      {"stream asking for usage",
       chat(kLocalModel, "Say hello", R"(,"stream":true,"stream_options":{"include_usage":true})"), true,
       "llm.stream_"},
  };
  Usage total{0, 0};
  for (const Case& k : cases) {
    const std::size_t before = client_exchanges().size();
    auto r = post(k.body);
    ASSERT_TRUE(r) << k.name;
    ASSERT_EQ(r->status, 200u) << k.name << ": " << r->body;
    // The server's own content type, charset and all, for its JSON.
    EXPECT_EQ(r->header("content-type"), k.stream ? "text/event-stream" : "application/json; charset=utf-8")
        << k.name;

    const auto exchanges = client_exchanges();
    ASSERT_EQ(exchanges.size(), before + 1) << k.name;
    const TcpTap::Exchange& e = exchanges.back();
    EXPECT_EQ(e.request.body, k.body) << k.name << ": the request goes to the server as the client wrote it";
    ASSERT_TRUE(e.reply) << k.name;
    EXPECT_EQ(e.reply->start_line, "HTTP/1.1 200 OK") << k.name;
    EXPECT_EQ(r->body, e.reply->body) << k.name << ": the client gets the server's bytes";

    expect_model_reply(r->body, k.stream, k.name);
    const auto usage = reply_usage(e.reply->body, k.stream);
    ASSERT_TRUE(usage) << k.name;
    EXPECT_GT(usage->prompt, 0) << k.name;
    EXPECT_GT(usage->completion, 0) << k.name;
    total.prompt += usage->prompt;
    total.completion += usage->completion;
    const auto stats = stats_of(port_);
    EXPECT_EQ(json_at(stats, k.counters + "input_tokens"), usage->prompt) << k.name;
    EXPECT_EQ(json_at(stats, k.counters + "output_tokens"), usage->completion) << k.name;
    const auto timings = reply_timings(r->body, k.stream);
    ASSERT_TRUE(timings) << k.name << ": " << r->body;
    EXPECT_EQ(json_at(*timings, "predicted_n"), usage->completion) << k.name;
  }
  EXPECT_NE(log_line("Local LLM complete (model=brenvik-tiny"), "");
  EXPECT_NE(log_line("Stream complete (model=brenvik-tiny"), "");
  expect_stats(stats_of(port_), {
      {"requests_processed", 2},
      {"llm.requests", 1},
      {"llm.stream_requests", 1},
      {"per_model.brenvik-tiny.input_tokens", total.prompt},
      {"per_model.brenvik-tiny.output_tokens", total.completion},
      {"remote.requests", 0},
  });
  EXPECT_EQ(upstream_.requests().size(), 0u);
}

// A stream the client asked for without stream_options: brenvik asks the
// server for usage itself and leaves that event out whole, the timings
// llama.cpp puts on it with it (a client that reads choices[0] of every
// event must not see it, and rewriting an event already relayed is not
// possible); every other event reaches the client as the server sent it. A
// client that asks for usage gets the event, timings and all.
TEST_F(LlamaBehindBrenvik, LocalModelStreamLeavesOutTheUsageEventItAskedForItself) {
  start();
  const std::string body = chat(kLocalModel, "Say hello", R"(,"stream":true)");
  auto r = post(body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200u) << r->body;
  const auto exchanges = client_exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].request.body,
            chat(kLocalModel, "Say hello", R"(,"stream":true,"stream_options":{"include_usage":true})"));
  ASSERT_TRUE(exchanges[0].reply);
  const std::string& sent = exchanges[0].reply->body;
  expect_model_reply(r->body, true, "stream");

  const auto usage = reply_usage(sent, true);
  ASSERT_TRUE(usage) << sent;
  expect_stats(stats_of(port_), {
      {"llm.stream_input_tokens", usage->prompt},
      {"llm.stream_output_tokens", usage->completion},
  });
  EXPECT_FALSE(reply_usage(r->body, true)) << "the usage event the client did not ask for is left out";
  ASSERT_TRUE(reply_timings(sent, true)) << sent;
  EXPECT_FALSE(reply_timings(r->body, true)) << r->body;

  auto asked = post(chat(kLocalModel, "Say hello", R"(,"stream":true,"stream_options":{"include_usage":true})"));
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->status, 200u) << asked->body;
  EXPECT_TRUE(reply_usage(asked->body, true)) << asked->body;
  EXPECT_TRUE(reply_timings(asked->body, true)) << asked->body;
}

// A shell-like question asked of the remote model: the quick check of the
// default configuration keeps it on the machine, under the local model's
// name, streamed or not.
TEST_F(LlamaBehindBrenvik, FastLocalRouteIsAnsweredByTheServer) {
  start();
  const std::string question = "run ls -la in the shell";
  struct Case {
    const char* name;
    bool stream;
    std::string client_extra;  // further members of the client's request
    std::string local_extra;   // ... and of the request the server gets
    std::string log;
  };
  const Case cases[] = {
      {"json", false, "", "", "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 1/1"},
      {"stream", true, R"(,"stream":true)", R"(,"stream":true,"stream_options":{"include_usage":true})",
       "Fast routing: intent=SHELL conf=0.80 → local LLM, messages 1/1"},
  };
  Usage json_usage, stream_usage;
  for (const Case& k : cases) {
    const std::size_t before = client_exchanges().size();
    auto r = post(chat(kRemoteModel, question, k.client_extra));
    ASSERT_TRUE(r) << k.name;
    ASSERT_EQ(r->status, 200u) << k.name << ": " << r->body;
    const auto exchanges = client_exchanges();
    ASSERT_EQ(exchanges.size(), before + 1) << k.name;
    const TcpTap::Exchange& e = exchanges.back();
    EXPECT_EQ(e.request.body, chat(kLocalModel, question, k.local_extra)) << k.name;
    ASSERT_TRUE(e.reply) << k.name;
    expect_model_reply(r->body, k.stream, k.name);
    if (k.stream) {
      // Every event but the usage event brenvik asked for, as sent.
      std::vector<std::string> expected;
      for (const std::string& data : event_data(e.reply->body)) {
        if (data.find(R"("choices":[])") == std::string::npos) expected.push_back(data);
      }
      EXPECT_EQ(event_data(r->body), expected) << k.name;
    } else {
      EXPECT_EQ(r->body, e.reply->body) << k.name;
    }
    EXPECT_NE(log_line(k.log), "") << k.name;
    const auto usage = reply_usage(e.reply->body, k.stream);
    ASSERT_TRUE(usage) << k.name;
    (k.stream ? stream_usage : json_usage) = *usage;
  }
  EXPECT_EQ(upstream_.requests().size(), 0u);
  expect_stats(stats_of(port_), {
      {"requests_processed", 2},
      {"llm.requests", 1},
      {"llm.input_tokens", json_usage.prompt},
      {"llm.output_tokens", json_usage.completion},
      {"llm.stream_requests", 1},
      {"llm.stream_input_tokens", stream_usage.prompt},
      {"llm.stream_output_tokens", stream_usage.completion},
      {"remote.requests", 0},
      {"remote.stream_requests", 0},
  });
}

// The model that answers is the one counted, for its requests and its
// tokens alike: on the fast local route the local model, streamed as when
// not streamed.
TEST_F(LlamaBehindBrenvik, FastLocalStreamCountsItsTokensUnderTheLocalModel) {
  start();
  auto r = post(chat(kRemoteModel, "run ls -la in the shell", R"(,"stream":true)"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200u) << r->body;
  const auto exchanges = client_exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  ASSERT_TRUE(exchanges[0].reply);
  const auto usage = reply_usage(exchanges[0].reply->body, true);
  ASSERT_TRUE(usage);
  const auto stats = stats_of(port_);
  SCOPED_TRACE("/stats per_model: " + boost::json::serialize(stats.at("per_model")));
  expect_stats(stats, {
      {"per_model.brenvik-tiny.stream_requests", 1},
      {"per_model.brenvik-tiny.input_tokens", usage->prompt},
      {"per_model.brenvik-tiny.output_tokens", usage->completion},
      {"per_model.gpt-4o-mini.input_tokens", kAbsent},
  });
}

// A request that is not for the quick check, not streamed: the real server
// classifies it, and the tiny model's answer is no classification. brenvik
// says so, falls back to its keywords and sends the request on.
TEST_F(LlamaBehindBrenvik, FullPathFallsBackToTheKeywordsWhenTheServersAnswerIsNoClassification) {
  start();
  const std::string body = chat(kRemoteModel, "please design a new feature");
  auto r = fetch(port_, "POST", "/v1/chat/completions", body,
                 {{"content-type", "application/json"}, {"authorization", "Bearer sk-test"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, kUpstreamAnswer);

  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(upstream_.requests()[0].target, "/v1/chat/completions");
  EXPECT_EQ(upstream_.requests()[0].body, body);
  EXPECT_EQ(upstream_.requests()[0].header("authorization"), "Bearer sk-test");

  // The one exchange with the server is brenvik's question, answered in full.
  const auto exchanges = tap_->exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  const TcpTap::Exchange& e = exchanges[0];
  EXPECT_NE(e.request.body.find(kClassifierSystemPrompt), std::string::npos) << e.request.body;
  EXPECT_FALSE(e.request.header("authorization"));
  ASSERT_TRUE(e.reply);
  EXPECT_EQ(e.reply->start_line, "HTTP/1.1 200 OK");
  expect_model_reply(e.reply->body, false, "classification");

  // Failed for what the answer said, not for how it came.
  const std::string warning = log_line("LLM classification failed: ");
  EXPECT_NE(warning.find(" WARN "), std::string::npos) << warning;
  EXPECT_NE(warning.find("Failed to parse intent classification"), std::string::npos) << warning;
  EXPECT_NE(warning.find("falling back to fast classifier"), std::string::npos) << warning;
  EXPECT_NE(log_line("Intent: ARCHITECTURE, Route: remote_only, Local: false"), "");
  expect_stats(stats_of(port_), {
      {"requests_processed", 1},
      {"remote.requests", 1},
      {"remote.input_tokens", 21},
      {"remote.output_tokens", 4},
  });
}

// The model list brenvik answers names the model the server answers to, last;
// /stats and /metrics count what the server reported.
TEST_F(LlamaBehindBrenvik, ModelListAndMetricsAfterTrafficToTheServer) {
  start();
  auto own = fetch(llama_->port(), "GET", "/v1/models");
  ASSERT_TRUE(own);
  ASSERT_EQ(own->status, 200u);
  EXPECT_EQ(boost::json::parse(own->body).at("data").at(0).at("id"), std::string(kLocalModel).c_str()) << own->body;

  auto list = fetch(port_, "GET", "/v1/models", {}, {{"authorization", "Bearer sk-test"}});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200u);
  std::vector<std::string> ids;
  const boost::json::value listed = boost::json::parse(list->body);
  for (const auto& entry : listed.at("data").as_array()) {
    ids.emplace_back(entry.at("id").as_string());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{std::string(kRemoteModel), std::string(kLocalModel)})) << list->body;

  Usage json_usage, stream_usage;
  for (const bool stream : {false, true}) {
    auto r = post(chat(kLocalModel, "Say hello", stream ? R"(,"stream":true,"stream_options":{"include_usage":true})" : ""));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200u) << r->body;
    const auto usage = reply_usage(r->body, stream);
    ASSERT_TRUE(usage) << r->body;
    (stream ? stream_usage : json_usage) = *usage;
  }

  // The client's closes reach the server on its own time.
  std::string page;
  ASSERT_TRUE(eventually([&] {
    auto r = fetch(port_, "GET", "/metrics");
    page = r ? r->body : "";
    return samples_of(page)["brenvik_client_connections"] == 1;
  })) << page;
  const PromtoolVerdict verdict = promtool_check(page, dir_.path());
  EXPECT_EQ(verdict.status, 0) << verdict.report << "\n" << page;
  EXPECT_EQ(verdict.report, "") << "promtool found lint problems";

  const auto m = samples_of(page);
  const std::vector<std::pair<std::string, double>> expected = {
      {"brenvik_chat_requests_total", 2},
      {R"(brenvik_side_requests_total{side="local",stream="false"})", 1},
      {R"(brenvik_side_requests_total{side="local",stream="true"})", 1},
      {R"(brenvik_side_tokens_total{side="local",stream="false",direction="input"})", double(json_usage.prompt)},
      {R"(brenvik_side_tokens_total{side="local",stream="false",direction="output"})", double(json_usage.completion)},
      {R"(brenvik_side_tokens_total{side="local",stream="true",direction="input"})", double(stream_usage.prompt)},
      {R"(brenvik_side_tokens_total{side="local",stream="true",direction="output"})", double(stream_usage.completion)},
      {R"(brenvik_model_requests_total{model="brenvik-tiny"})", 1},
      {R"(brenvik_model_stream_requests_total{model="brenvik-tiny"})", 1},
      {R"(brenvik_model_tokens_total{model="brenvik-tiny",direction="input"})",
       double(json_usage.prompt + stream_usage.prompt)},
      {R"(brenvik_model_tokens_total{model="brenvik-tiny",direction="output"})",
       double(json_usage.completion + stream_usage.completion)},
      {R"(brenvik_request_duration_seconds_count{path="local_passthrough"})", 1},
      {R"(brenvik_request_duration_seconds_count{path="stream"})", 1},
      {"brenvik_stream_first_byte_seconds_count", 1},
      {"brenvik_stream_mid_errors_total", 0},
      {"brenvik_streams_in_flight", 0},
  };
  for (const auto& [series, value] : expected) {
    ASSERT_TRUE(m.contains(series)) << series << "\n" << page;
    EXPECT_EQ(m.at(series), value) << series;
  }
}

// A plain request right after a stream, to the local model by name:
// llama-server closes the connection a stream came on, though it said
// keep-alive, and brenvik must not fail the next request on that
// connection. The client sends on one connection, so that the next request
// reaches brenvik as soon as the stream has ended.
TEST_F(LlamaBehindBrenvik, PlainRequestRightAfterAStreamIsAnswered) {
  start(Path::direct);
  constexpr int kRounds = 100;
  const std::string stream = make_request("POST", "/v1/chat/completions",
                                          chat(kLocalModel, "Say hello", R"(,"stream":true)"), kJson);
  const std::string plain = make_request("POST", "/v1/chat/completions", chat(kLocalModel, "Say hello"), kJson);
  std::vector<std::string> failures;
  std::optional<Connection> client;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& [what, request] : {std::pair{"stream", &stream}, std::pair{"plain", &plain}}) {
      if (!client || !client->is_open()) client = Connection::open(port_);
      ASSERT_TRUE(client && client->send(*request)) << "round " << round;
      auto r = client->read_response(false, 30s);
      if (!r || r->status != 200) {
        failures.push_back("round " + std::to_string(round) + " " + what + ": " +
                           (r ? std::to_string(r->status) + " " + r->body : std::string("no reply")));
        client.reset();
      }
    }
  }
  EXPECT_EQ(failures.size(), 0u) << "of " << kRounds << " rounds; the first:\n"
                                 << (failures.empty() ? "" : failures.front());
  expect_stats(stats_of(port_), {
      {"llm.requests", kRounds},
      {"llm.stream_requests", kRounds},
  });
}

// A code-heavy conversation of about 3,000 of the server's tokens, asked on
// the fast local route. Told the server's context (2,048), or asking the
// server for it, brenvik cuts it to what the server holds and the server
// answers. Told a larger one than the
// server has, the server refuses it as too long, and the upstream answers
// instead. With the server stopped, the upstream answers too.
TEST_F(LlamaBehindBrenvik, ConversationsLongerThanTheContextAndAStoppedServer) {
  // Earlier turns of source code (this test's own), then the question.
  const std::string source = read_file(fs::path(BRENVIK_SOURCE_DIR) / "tests/llama/llama_server_test.cpp");
  std::string messages;
  for (std::size_t at = 0, turn = 0; turn < 8; ++turn, at += 1200) {
    const std::string piece = boost::json::serialize(boost::json::value(source.substr(at, 1200)));
    messages += std::string(R"({"role":")") + (turn % 2 == 0 ? "user" : "assistant") + R"(","content":)" + piece + "},";
  }
  const std::string body = R"({"model":")" + std::string(kRemoteModel) + R"(","messages":[)" + messages +
                           R"({"role":"user","content":"run ls -la in the shell"}]})";

  struct Case {
    const char* what;
    std::string llm_yaml;
    bool local;  // answered by the server
  };
  const Case cases[] = {
      {"the server's own context", "  max-context: 2048\n", true},
      {"the context the server reports", "  max-context: auto\n", true},
      {"a context larger than the server's", "  max-context: 8192\n", false},
  };
  for (const Case& k : cases) {
    start(Path::direct, k.llm_yaml);
    if (k.llm_yaml.find("auto") != std::string::npos) {
      ASSERT_NE(log_line("Local model context: 2048 tokens, as the server reports it"), "") << brenvik_->out();
    }
    const std::size_t up = upstream_.requests().size();
    auto r = post(body);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, 200u) << k.what << ": " << r->body;
    EXPECT_EQ(upstream_.requests().size() - up, k.local ? 0u : 1u) << k.what;
    if (k.local) {
      expect_model_reply(r->body, false, k.what);
    } else {
      EXPECT_EQ(r->body, kUpstreamAnswer) << k.what;
      EXPECT_NE(log_line("Local LLM unavailable (no_fit: 400 Bad Request: the context was exceeded), "
                         "falling back to remote"),
                "")
          << k.what;
    }
  }

  // The server stopped: the fast route's request goes to the upstream.
  llama_.reset();
  const std::size_t up = upstream_.requests().size();
  for (const std::string_view extra : {"", R"(,"stream":true)"}) {
    auto r = post(chat(kRemoteModel, "run ls -la in the shell", extra));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u) << r->body;
  }
  EXPECT_EQ(upstream_.requests().size() - up, 2u);
  EXPECT_NE(log_line("Local LLM unavailable (unreachable: "), "");
  // This brenvik also had the conversation too long for the server.
  expect_stats(stats_of(port_), {{"fallbacks.unreachable", 2}, {"fallbacks.no_fit", 1},
                                 {"routes.fast_local.json", 2}, {"routes.fast_local.stream", 1}});
}

}  // namespace
}  // namespace brenvik::testing
