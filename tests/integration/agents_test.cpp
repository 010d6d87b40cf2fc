// Code agents through the real binary: what they inject and the tools they
// offer decide nothing by themselves, the servers see the client's headers,
// and a stream the agent hangs up on after its last event is complete.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "proxy_fixture.hpp"

namespace brenvik::testing {
namespace {

const std::string kEvents =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\ndata: [DONE]\n\n";

MockReply answer(const Recorded& r) {
  if (r.body.find(R"("stream":true)") != std::string::npos) {
    return MockReply{200, {{"content-type", "text/event-stream"}}, kEvents};
  }
  return json_reply(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}],)"
                         R"("usage":{"prompt_tokens":2,"completion_tokens":1}})");
}

class Agents : public ProxyTest {};

const std::string kTools =
    R"("tools":[{"type":"function","function":{"name":"run_shell","description":"Runs a command",)"
    R"("parameters":{"type":"object","properties":{"cmd":{"type":"string"}}}}}])";

// A turn that offers tools, or carries a tool's call or result, goes to the
// local model only when it can take tools; a local-only intent and the local
// model by name go there whatever.
TEST_F(Agents, ToolTurnsGoLocalOnlyToAModelThatTakesThem) {
  for (const bool supports : {false, true}) {
    MockServer local(answer);
    MockServer upstream(answer);
    start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", {},
           std::string("  supports-tools: ") + (supports ? "true" : "false") + "\n", "  local-only-intents: [DEBUG]\n"});
    const std::string ask = R"({"role":"user","content":"list the files with ls -la"})";
    const std::string call =
        R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
        R"("function":{"name":"run_shell","arguments":"{\"cmd\":\"ls -la\"}"}}]})";
    const std::string result = R"({"role":"tool","content":"README.md","tool_call_id":"c1"})";
    struct Case {
      const char* what;
      std::string body;
      bool local;  // where it must go
    };
    const Case cases[] = {
        {"title request", R"({"model":"gpt-x","messages":[)" + ask + "]}", true},
        {"turn offering tools", R"({"model":"gpt-x","messages":[)" + ask + "]," + kTools + "}", supports},
        {"turn with the tool's result",
         R"({"model":"gpt-x","messages":[)" + ask + "," + call + "," + result + "]," + kTools + "}", supports},
        {"streamed turn offering tools",
         R"({"model":"gpt-x","stream":true,"messages":[)" + ask + "]," + kTools + "}", supports},
        {"private intent with tools",
         R"({"model":"gpt-x","messages":[{"role":"user","content":"a crash"}],)" + kTools + "}", true},
        {"local model by name with tools", R"({"model":"local-model","messages":[)" + ask + "]," + kTools + "}",
         true},
    };
    for (const Case& k : cases) {
      const std::size_t up = upstream.requests().size();
      std::size_t answered_locally = local.requests().size();
      auto r = post(k.body, {{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}});
      ASSERT_TRUE(r) << k.what;
      EXPECT_EQ(r->status, 200u) << k.what << ": " << r->body;
      std::size_t local_answers = 0;
      for (std::size_t i = answered_locally; i < local.requests().size(); ++i) {
        local_answers += !is_classification(local.requests()[i]);
      }
      EXPECT_EQ(local_answers, k.local ? 1u : 0u) << k.what << ", supports-tools " << supports;
      EXPECT_EQ(upstream.requests().size() - up, k.local ? 0u : 1u) << k.what << ", supports-tools " << supports;
    }
    if (!supports) {
      EXPECT_NE(log_line("Tool turn not sent to the local model (route=fast_local intent=SHELL): "
                         "llm.supports-tools is false"),
                "");
    }
    run_.reset();
  }
}

// A 30 KB agent turn whose messages alone would fit: its tool schemas and
// its answer's room do not, so it goes to the upstream.
TEST_F(Agents, TheLocalBudgetCountsToolSchemasAndTheAnswer) {
  MockServer local(answer);
  MockServer upstream(answer);
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", {}, "  supports-tools: true\n"});
  std::string schemas = R"("tools":[)";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) schemas += ",";
    schemas += R"({"type":"function","function":{"name":"tool)" + std::to_string(i) + R"(","description":")" +
               std::string(1700, 'd') + R"(","parameters":{"type":"object"}}})";
  }
  schemas += "]";
  const std::string messages =
      R"("messages":[{"role":"system","content":")" + std::string(9000, 's') +
      R"("},{"role":"user","content":"list the files with ls -la"}])";
  auto r = post(R"({"model":"gpt-x",)" + messages + "," + schemas + R"(,"max_tokens":4096})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(upstream.requests().size(), 1u);
  for (const Recorded& got : local.requests()) EXPECT_TRUE(is_classification(got));
  EXPECT_EQ(at(stats(), "fallbacks.no_fit"), 1);
  // The same messages without the schemas and with a small answer fit.
  r = post(R"({"model":"gpt-x",)" + messages + R"(,"max_tokens":256})");
  ASSERT_TRUE(r);
  EXPECT_EQ(upstream.requests().size(), 1u);
  EXPECT_NE(log_line("Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 2/2"), "");
}

// Every chat route passes the client's end-to-end headers on as they came:
// the upstream gets them all, the local server all but the credentials.
TEST_F(Agents, TheServersSeeTheClientsHeaders) {
  MockServer local(answer);
  MockServer upstream(answer);
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions"});
  const Headers sent = {
      {"content-type", "application/json"},
      {"authorization", "Bearer sk-1"},
      {"user-agent", "OpenAI/JS 5.0.0"},
      {"x-stainless-lang", "js"},
      {"x-session-id", "sess-42"},
      {"x-session-affinity", "aff-7"},
      {"accept", "application/json"},
      {"accept-encoding", "gzip, br"},
      {"connection", "keep-alive"},
  };
  const auto expected = [&](const MockServer& server, const Recorded& got, bool credentials) {
    Headers out = {{"host", "127.0.0.1:" + std::to_string(server.port())},
                   {"accept-encoding", "identity"},
                   {"content-type", "application/json"}};
    // The client's in its order, less what this hop reads and the type of
    // a body written anew.
    for (const auto& h : sent) {
      if (h.first == "content-type" || h.first == "accept-encoding" || h.first == "connection") continue;
      if (h.first == "authorization" && !credentials) continue;
      out.push_back(h);
    }
    out.emplace_back("content-length", std::to_string(got.body.size()));
    return out;
  };
  struct Case {
    const char* what;
    std::string body;
    Headers extra;
    bool local;
  };
  const std::string design = R"("messages":[{"role":"user","content":"please design a new feature"}])";
  const Case cases[] = {
      {"bypass", R"({"model":"gpt-x",)" + design + "}", {{"x-brenvik-bypass", "true"}}, false},
      {"full path", R"({"model":"gpt-x",)" + design + "}", {}, false},
      {"stream", R"({"model":"gpt-x","stream":true,)" + design + "}", {}, false},
      {"local model", R"({"model":"local-model",)" + design + "}", {}, true},
      {"fast local", R"({"model":"gpt-x","messages":[{"role":"user","content":"run ls -la"}]})", {}, true},
  };
  for (const Case& k : cases) {
    Headers headers = sent;
    headers.insert(headers.end(), k.extra.begin(), k.extra.end());
    const MockServer& server = k.local ? local : upstream;
    const std::size_t before = server.requests().size();
    auto r = post(k.body, headers);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, 200u) << k.what;
    std::optional<Recorded> got;
    for (std::size_t i = before; i < server.requests().size(); ++i) {
      if (!is_classification(server.requests()[i])) got = server.requests()[i];
    }
    ASSERT_TRUE(got) << k.what;
    // Names as the client spelled them: the test client sends lower case.
    Headers received = got->headers;
    for (auto& [name, value] : received) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(received, expected(server, *got, !k.local)) << k.what;
  }
}

// An agent that hangs up as soon as it has the stream's last event, before
// the server's end of body, got all of it: complete, its usage counted.
TEST_F(Agents, AStreamReadToItsLastEventIsComplete) {
  Gate closed;
  const auto held = [&](std::string events) {
    return [&closed, events](const Recorded&) {
      MockReply reply{200, {{"content-type", "text/event-stream"}}, ""};
      reply.script = [&closed, events](MockStream& out) {
        out.send_chunk(events);
        // No end of body until the client has gone.
        if (out.wait_peer_closed(10s)) closed.open(1);
        out.cut();
      };
      return reply;
    };
  };
  const std::string completed =
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\","
      "\"usage\":{\"input_tokens\":5,\"output_tokens\":8,\"total_tokens\":13}}}\n\n";
  MockServer upstream([&](const Recorded& r) {
    if (r.target == "/v1/responses") return held(completed)(r);
    return held(kEvents)(r);
  });
  start({url_of(upstream) + "/v1", refused_url() + "/v1/chat/completions"});

  const auto hang_up_after = [&](std::string_view target, const std::string& body, std::string_view last) {
    auto conn = Connection::open(port_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(make_request("POST", target, body, kJson)));
    ASSERT_TRUE(conn->wait_for_bytes(last)) << target;
    conn->close();
  };
  hang_up_after("/v1/chat/completions",
                R"({"model":"gpt-x","stream":true,"stream_options":{"include_usage":true},)"
                R"("messages":[{"role":"user","content":"design a cache"}]})",
                "data: [DONE]\n\n");
  ASSERT_TRUE(closed.wait(1));
  EXPECT_NE(log_line("Stream complete (model=gpt-x"), "");
  hang_up_after("/v1/responses", R"({"model":"gpt-x","stream":true,"input":"hi"})", "\"total_tokens\":13}}}\n\n");
  EXPECT_NE(log_line("Passthrough complete (method=POST path=/v1/responses status=200"), "");
  EXPECT_TRUE(eventually([&] { return at(stats(), "passthrough.families.responses.total_tokens") == 13; }, 5s));
  const auto s = stats();
  expect_stats(s, {
                      {"remote.stream_input_tokens", 7},
                      {"remote.stream_output_tokens", 3},
                      {"passthrough.families.responses.input_tokens", 5},
                      {"passthrough.families.responses.output_tokens", 8},
                      {"passthrough.errors", 0},
                  });
  EXPECT_EQ(run_->out().find("Passthrough cancelled by client"), std::string::npos);
}

}  // namespace
}  // namespace brenvik::testing
