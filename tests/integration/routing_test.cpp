// Routing a user can trust, through the real binary: what the configuration
// keeps private never reaches the upstream on any path, a local side that
// fails does not fail the client where brenvik itself chose it, and every
// decision is counted.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "proxy_fixture.hpp"
#include "support/h2_curl.hpp"

namespace brenvik::testing {
namespace {

const Headers kWithKey{{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}};

const std::string kEvents =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\ndata: [DONE]\n\n";
const std::string kLocalAnswer =
    R"({"id":"loc","choices":[{"index":0,"message":{"role":"assistant","content":"local"}}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":5}})";
const std::string kRemoteAnswer =
    R"({"id":"up","choices":[{"index":0,"message":{"role":"assistant","content":"remote"}}],)"
    R"("usage":{"prompt_tokens":20,"completion_tokens":9}})";

bool streamed(const Recorded& r) { return r.body.find(R"("stream":true)") != std::string::npos; }
bool says(const Recorded& r, std::string_view word) { return r.body.find(word) != std::string::npos; }

// A local model server that answers as the words of the request say: "busy"
// 503, "silent" never, "empty" a completion without any choice; the rest as
// a server that works, streams included. It classifies as `intent`.
MockServer::Responder local_model(std::string intent) {
  return [intent](const Recorded& r) {
    if (is_classification(r)) return classified_as(intent);
    if (says(r, "busy")) return json_reply(503, R"({"error":"loading model"})");
    if (says(r, "silent")) return MockReply{.never_answer = true};
    if (says(r, "empty")) return json_reply(200, R"({"id":"loc","choices":[]})");
    if (says(r, "overflow")) {
      return json_reply(400, R"j({"error":{"code":400,"message":"request (3028 tokens) exceeds the available )j"
                             R"j(context size (2048 tokens)","type":"exceed_context_size_error"}})j");
    }
    if (streamed(r)) return MockReply{200, {{"content-type", "text/event-stream"}}, kEvents};
    return json_reply(200, kLocalAnswer);
  };
}

MockReply upstream_model(const Recorded& r) {
  if (streamed(r)) return MockReply{200, {{"content-type", "text/event-stream"}}, kEvents};
  return json_reply(200, kRemoteAnswer);
}

std::string chat(std::string_view text, bool stream = false) {
  return R"({"model":"gpt-x","messages":[{"role":"user","content":")" + std::string(text) + "\"}]" +
         (stream ? R"(,"stream":true})" : "}");
}

class Routing : public ProxyTest {
 protected:
  std::optional<HttpResponse> send(const std::string& body, bool h2) {
    if (!h2) return post(body, kWithKey);
    auto r = h2_fetch(dir_.path(), ++bodies_, "POST", "http://127.0.0.1:" + std::to_string(port_) +
                                                          "/v1/chat/completions", body, kWithKey);
    if (!r) return std::nullopt;
    return HttpResponse{r->status, r->headers, r->body};
  }

  // Lines of the log holding `text`, once there are at least `n` (bounded).
  std::size_t lines_with(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    eventually(
        [&] {
          count = 0;
          const std::string out = run_->out();
          for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++count;
          return count >= n;
        },
        5s);
    return count;
  }

  int bodies_ = 0;
};

// A local-only intent is answered by the local model, refused when nothing
// fits, relayed as the local server answered when it fails: on every path,
// JSON and streams, HTTP/1.1 and HTTP/2. The upstream sees nothing at all.
TEST_F(Routing, LocalOnlyIntentsNeverReachTheUpstream) {
  MockServer local(local_model("DEBUG"));
  MockServer upstream(upstream_model);
  // 300 tokens for the messages of a request without max_tokens.
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", {},
         "  max-context: 400\n  default-answer-tokens: 0\n", "  local-only-intents: [DEBUG]\n"});
  struct Case {
    const char* what;
    std::string text;
    bool json_only;  // only the full path's model classification finds the intent
    unsigned status;
  };
  const Case cases[] = {
      {"keywords find the intent", "this crash has a stack trace", false, 200},
      {"the model finds it", "tell me about it", true, 200},
      {"nothing fits", "a stack trace " + std::string(1200, 'x'), false, 400},
      {"the local server fails", "a crash, busy", false, 503},
  };
  int local_answers = 0;
  for (const Case& k : cases) {
    for (const bool stream : {false, true}) {
      if (stream && k.json_only) continue;
      for (const bool h2 : {false, true}) {
        const std::string where = std::string(k.what) + (stream ? ", stream" : ", json") + (h2 ? ", h2" : "");
        auto r = send(chat(k.text, stream), h2);
        ASSERT_TRUE(r) << where;
        EXPECT_EQ(r->status, k.status) << where << ": " << r->body;
        if (k.status == 200) {
          EXPECT_EQ(r->body, stream ? kEvents.substr(0, kEvents.find("data: {\"choices\":[],")) + "data: [DONE]\n\n"
                                    : kLocalAnswer)
              << where;
          ++local_answers;
        }
        if (k.status == 400) {
          EXPECT_EQ(boost::json::parse(r->body).at("error").at("code"), "INVALID_REQUEST") << where;
        }
      }
    }
  }
  EXPECT_EQ(upstream.requests().size(), 0u);
  EXPECT_EQ(upstream.connections(), 0u);
  for (const Recorded& r : local.requests()) EXPECT_FALSE(r.header("authorization"));
  const auto s = stats();
  expect_stats(s, {
      {"routes.local_only.json", 8},
      {"routes.local_only.stream", 6},
      {"routes.remote.json", 0},
      {"routes.remote.stream", 0},
      {"fallbacks.unreachable", 0},
      {"fallbacks.status", 0},
      {"fallbacks.no_fit", 0},
      {"tokens_kept_local.total_tokens", 0},
  });
  EXPECT_EQ(local_answers, 6);
}

// The local server down: a local-only intent gets 502, never a fallback.
TEST_F(Routing, LocalOnlyIntentWithTheLocalServerDownIs502) {
  MockServer upstream(upstream_model);
  start({url_of(upstream) + "/v1", refused_url() + "/v1/chat/completions", {}, {}, "  local-only-intents: [DEBUG]\n"});
  for (const bool stream : {false, true}) {
    auto r = post(chat("this crash has a stack trace", stream), kWithKey);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502u) << stream;
    EXPECT_EQ(boost::json::parse(r->body).at("error").at("code"), "UPSTREAM_ERROR") << stream;
  }
  EXPECT_EQ(upstream.requests().size(), 0u);
  EXPECT_EQ(at(stats(), "fallbacks.unreachable"), 0);
}

// Where brenvik chose the local side to save cost, a local side that cannot
// answer hands the client's request to the upstream, with one WARN line and
// a fallback counted.
TEST_F(Routing, LocalFailuresFallBackToTheUpstream) {
  MockServer local(local_model("SHELL"));
  MockServer upstream(upstream_model);
  // SHELL and META classified by the model are the confident local route;
  // "run ls" is SHELL to the keywords, the fast local route.
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", {}, {}, "  fast-local-intents: [SHELL]\n"});
  struct Case {
    const char* what;
    std::string text;
    bool stream;
    std::string reason;  // of the fallback
    std::string route;
  };
  const Case cases[] = {
      {"fast local, 503", "run ls busy", false, "status", "fast_local"},
      {"fast local stream, 503", "run ls busy", true, "status", "fast_local"},
      {"fast local, no head in time", "run ls silent", false, "timeout", "fast_local"},
      {"fast local stream, no head in time", "run ls silent", true, "timeout", "fast_local"},
      {"confident local, 503", "tell me, busy", false, "status", "local_only"},
      {"confident local, no head in time", "tell me, silent", false, "timeout", "local_only"},
      // The server's count, not the estimate, says whether it fitted.
      {"fast local, context exceeded", "run ls overflow", false, "no_fit", "fast_local"},
      {"fast local stream, context exceeded", "run ls overflow", true, "no_fit", "fast_local"},
  };
  for (const Case& k : cases) {
    const std::int64_t before = at(stats(), "fallbacks." + k.reason);
    const std::int64_t route_before = at(stats(), "routes." + k.route + (k.stream ? ".stream" : ".json"));
    const std::size_t sent_up = upstream.requests().size();
    auto r = post(chat(k.text, k.stream), kWithKey);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, 200u) << k.what << ": " << r->body;
    EXPECT_EQ(r->body, k.stream ? kEvents.substr(0, kEvents.find("data: {\"choices\":[],")) + "data: [DONE]\n\n"
                                : kRemoteAnswer)
        << k.what;
    ASSERT_EQ(upstream.requests().size(), sent_up + 1) << k.what;
    const Recorded got = upstream.requests().back();
    // The client's own request, with its credentials; a stream asks for
    // the usage the client did not ask for, as every upstream stream does.
    std::string expected = chat(k.text, k.stream);
    if (k.stream) expected.insert(expected.size() - 1, R"(,"stream_options":{"include_usage":true})");
    EXPECT_EQ(got.body, expected) << k.what;
    EXPECT_EQ(got.header("authorization"), "Bearer sk-1") << k.what;
    const auto s = stats();
    EXPECT_EQ(at(s, "fallbacks." + k.reason), before + 1) << k.what;
    EXPECT_EQ(at(s, "routes." + k.route + (k.stream ? ".stream" : ".json")), route_before + 1) << k.what;
  }
  EXPECT_EQ(lines_with("Local LLM unavailable (status: 503 Service Unavailable), falling back to remote", 3), 3u);
  EXPECT_EQ(lines_with("Local LLM unavailable (timeout: ", 3), 3u);
  EXPECT_EQ(lines_with("Local LLM unavailable (no_fit: 400 Bad Request: the context was exceeded)", 2), 2u);
  // No token of these replies was kept local; the upstream's were counted,
  // and the model's classifications of the two confident turns apart.
  const auto s = stats();
  expect_stats(s, {{"tokens_kept_local.total_tokens", 0},
                   {"per_model.gpt-x.requests", 5},
                   {"classification.requests", 2},
                   {"classification.input_tokens", 2},
                   {"classification.output_tokens", 2}});
}

TEST_F(Routing, LocalServerDownFallsBackUnlessTurnedOff) {
  MockServer upstream(upstream_model);
  // META is the fast route; SHELL to the keywords, after the classification
  // fails, the confident local route; VISION local then remote.
  start({url_of(upstream) + "/v1", refused_url() + "/v1/chat/completions", {}, {},
         "  fast-local-intents: [META]\n  local-then-remote: local-first\n"});
  struct Case {
    const char* what;
    std::string text;
    bool stream;
    std::string route;
  };
  const Case cases[] = {
      {"fast local", "who are you", false, "fast_local"},
      {"fast local stream", "who are you", true, "fast_local"},
      {"confident local", "run ls -la", false, "local_only"},
      {"local first", "look at this screenshot", false, "local_first"},
  };
  for (const Case& k : cases) {
    auto r = post(chat(k.text, k.stream), kWithKey);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, 200u) << k.what << ": " << r->body;
  }
  ASSERT_EQ(upstream.requests().size(), 4u);
  for (const Recorded& got : upstream.requests()) EXPECT_EQ(got.header("authorization"), "Bearer sk-1");
  EXPECT_EQ(lines_with("Local LLM unavailable (unreachable: error sending request for url", 4), 4u);
  // Whether each side answered its last call, as /health tells of the local one.
  const auto health = boost::json::parse(fetch(port_, "GET", "/health")->body);
  EXPECT_EQ(health.at("local_llm").at("answered"), false);
  EXPECT_GT(health.at("local_llm").at("at_ms").as_int64(), 0);
  EXPECT_EQ(stats().at("peers").at("upstream").at("answered"), true);
  expect_stats(stats(), {
                            {"fallbacks.unreachable", 4},
                            {"routes.fast_local.json", 1},
                            {"routes.fast_local.stream", 1},
                            {"routes.local_only.json", 1},
                            {"routes.local_first.json", 1},
                        });
}

TEST_F(Routing, FallbackTurnedOffKeeps502) {
  MockServer upstream(upstream_model);
  start({url_of(upstream) + "/v1", refused_url() + "/v1/chat/completions", {}, {},
         "  fallback-to-remote: false\n"});
  for (const bool stream : {false, true}) {
    auto r = post(chat("run ls -la", stream), kWithKey);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502u) << stream;
    EXPECT_EQ(boost::json::parse(r->body).at("error").at("code"), "UPSTREAM_ERROR") << stream;
  }
  EXPECT_EQ(upstream.requests().size(), 0u);
  EXPECT_EQ(at(stats(), "fallbacks.unreachable"), 0);
}

// local-first: the local model answers local-then-remote decisions; the
// upstream answers when nothing fits, the local side fails or its reply is
// of no use, with the request as the full path prepares it.
TEST_F(Routing, LocalFirstAnswersLocallyAndFallsBackOnUnusableReplies) {
  MockServer local(local_model("DEBUG"));
  MockServer upstream(upstream_model);
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", {},
         "  max-context: 400\n  default-answer-tokens: 0\n", "  local-then-remote: local-first\n"});
  struct Case {
    const char* what;
    std::string text;
    std::string answer;
    std::string reason;  // empty: no fallback
  };
  const Case cases[] = {
      {"answered locally", "tell me", kLocalAnswer, ""},
      {"503", "tell me, busy", kRemoteAnswer, "status"},
      {"no choice", "tell me, empty", kRemoteAnswer, "unusable"},
      {"nothing fits", "tell me " + std::string(1200, 'x'), kRemoteAnswer, "no_fit"},
  };
  for (const Case& k : cases) {
    const std::size_t sent_up = upstream.requests().size();
    auto r = post(chat(k.text), kWithKey);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, 200u) << k.what;
    EXPECT_EQ(r->body, k.answer) << k.what;
    EXPECT_EQ(upstream.requests().size(), sent_up + (k.reason.empty() ? 0 : 1)) << k.what;
    if (!k.reason.empty()) EXPECT_EQ(upstream.requests().back().body, chat(k.text)) << k.what;
  }
  EXPECT_NE(log_line("Local-first route: intent=DEBUG → local LLM, messages 1/1"), "");
  EXPECT_NE(log_line("Local LLM unavailable (unusable: no choice with text or tool calls), falling back to remote"),
            "");
  EXPECT_NE(log_line("Local LLM unavailable (no_fit: all 1 messages exceed local budget), falling back to remote"),
            "");
  expect_stats(stats(), {
                            {"routes.local_first.json", 3},
                            {"routes.remote.json", 1},
                            {"fallbacks.status", 1},
                            {"fallbacks.unusable", 1},
                            {"fallbacks.no_fit", 1},
                            // Only the reply the local model gave counts as kept.
                            {"tokens_kept_local.input_tokens", 12},
                            {"tokens_kept_local.output_tokens", 5},
                            {"tokens_kept_local.total_tokens", 17},
                        });
}

// What the user would have sent upstream and the local model answered instead
// is counted as kept local; what they named or kept private is not.
TEST_F(Routing, TokensKeptLocalCountOnlyWhatWouldHaveGoneUpstream) {
  MockServer local(local_model("SHELL"));
  MockServer upstream(upstream_model);
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", {}, {},
         "  local-only-intents: [DEBUG]\n"});
  const std::string requests[] = {
      chat("run ls -la"),                              // fast local: 12 + 5
      chat("run ls -la", true),                        // fast local stream: 7 + 3
      R"({"model":"local-model","messages":[{"role":"user","content":"hi"}]})",  // named: not kept
      chat("this crash has a stack trace"),            // private: not kept
      chat("tell me"),                                 // confident local (the model says SHELL): 12 + 5
  };
  for (const std::string& body : requests) {
    auto r = post(body, kWithKey);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u) << body;
  }
  EXPECT_EQ(upstream.requests().size(), 0u);
  expect_stats(stats(), {
                            {"tokens_kept_local.input_tokens", 31},
                            {"tokens_kept_local.output_tokens", 13},
                            {"tokens_kept_local.total_tokens", 44},
                            {"routes.fast_local.json", 1},
                            {"routes.fast_local.stream", 1},
                            {"routes.local_model.json", 1},
                            {"routes.local_only.json", 2},
                        });
}

}  // namespace
}  // namespace brenvik::testing
