// The chat-completions entry and its non-streaming paths, end to end: the
// real binary between a test client and mock local-model and upstream
// servers that record exactly what reached them.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "proxy_fixture.hpp"

namespace brenvik::testing {
namespace {

// Sends chat requests of chosen shapes and compares what comes back with what the mock servers
// recorded, the binary's log lines and its counters. The mocks are built before start, because
// their ports go into the configuration it writes. Their handlers often pick the reply by a word
// in the request body, so the wording of a test message can decide both the route and the answer.
// Records and counters add up within a test, which is why loops note the number of requests before
// each case. The local mock may also get classification questions, and tests that count its
// answers have to leave those out.
class ChatPaths : public ProxyTest {};

// Stands in for a local model that cannot classify. Every question gets a 503, so an intent that
// still shows up in the log was found without the model's help.
MockReply unavailable(const Recorded&) { return json_reply(503, R"({"error":"loading model"})"); }

// Covers the checks made before a request counts as one: media type (415), size (413), JSON syntax
// (400) and the shape of the members (422). The upstream would answer 200 to anything, so a
// request that slipped through would show both in the status and in the upstream's record.
TEST_F(ChatPaths, BodyReaderRefusesInPlainTextWithoutCountingOrLogging) {
  MockServer upstream([](const Recorded&) { return json_reply(200, "{}"); });
  start({url_of(upstream) + "/v1", refused_url() + "/v1/chat/completions"});
  const std::string good = R"({"model":"m","messages":[]})";
  // Opens every 422 text; what follows names the actual problem and is compared only as far as
  // this prefix, so the parser's wording may change without breaking the cases.
  const std::string deserialize = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string name;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string text;  // the whole body, or its start when it ends with "..."
  };
  // Valid JSON with both required members, so only its size can be the ground for refusal. The
  // members around the padding add 36 bytes, which puts the body 36 bytes over the limit of 2 MiB.
  const std::string huge = R"({"model":"m","messages":[],"pad":")" + std::string(2 * 1024 * 1024, 'x') + "\"}";
  const Case cases[] = {
      {"no content type", std::nullopt, good, 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", "text/plain", good, 415, "Expected request with `Content-Type: application/json`"},
      {"json-seq", "application/json-seq", good, 415, "Expected request with `Content-Type: application/json`"},
      {"json as parameter", "text/plain; x=application/json", good, 415,
       "Expected request with `Content-Type: application/json`"},
      {"too large", "application/json", huge, 413, "Failed to buffer the request body: length limit exceeded"},
      {"not JSON", "application/json", "{\"model\":", 400, "Failed to parse the request body as JSON: ..."},
      {"missing model", "application/json", R"({"messages":[]})", 422, deserialize + "..."},
      {"bad role", "application/json", R"({"model":"m","messages":[{"role":"robot","content":"x"}]})", 422,
       deserialize + "..."},
      {"user content null", "application/json", R"({"model":"m","messages":[{"role":"user","content":null}]})",
       422, deserialize + "..."},
  };
  for (const Case& k : cases) {
    Headers headers;
    // A case without a type sends no such header at all. The empty list has to be passed
    // explicitly: post called with a body alone, as after this loop, gets past the media type
    // check.
    if (k.content_type) headers.emplace_back("content-type", *k.content_type);
    auto r = post(k.body, headers);
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name;
    // The three dots are a marker of this table and not part of the reply, so they are taken off
    // before comparing. The strict comparison of sizes then asks for at least one more byte, which
    // fails a reply that stops after the prefix.
    if (k.text.ends_with("...")) {
      EXPECT_TRUE(r->body.starts_with(k.text.substr(0, k.text.size() - 3))) << k.name << ": " << r->body;
      EXPECT_GT(r->body.size(), k.text.size() - 3) << k.name << ": the reason is missing";
    } else {
      EXPECT_EQ(r->body, k.text) << k.name;
    }
    // Refusals by the body reader are plain text, unlike later failures, which the tests below
    // expect as a JSON error object with a code.
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8") << k.name;
  }
  EXPECT_NE(post(R"({"messages":[]})")->body.find("missing field `model`"), std::string::npos);

  // A chunked body over the limit is refused the same way.
  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  // With chunked framing there is no content-length to refuse by, so the reader has to count the
  // bytes as they arrive.
  std::string chunked =
      "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
      "transfer-encoding: chunked\r\n\r\n";
  // The bound is inclusive, so the loop runs 33 times: 33 chunks of 65536 bytes (10000 in hex)
  // make 2162688 bytes, one chunk more than 2 MiB. Stopping one step earlier would land exactly on
  // the limit, which is accepted.
  for (std::size_t sent = 0; sent <= 2 * 1024 * 1024; sent += 65536) {
    chunked += "10000\r\n" + std::string(65536, ' ') + "\r\n";
  }
  // The closing chunk makes the message complete and well framed. The body is nothing but spaces,
  // so a reader that parsed before checking the size would answer 400 and not 413.
  chunked += "0\r\n\r\n";
  ASSERT_TRUE(c->send(chunked));
  auto r = c->read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413u);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");

  // Refused requests leave no trace: the counter of processed requests stays at zero, the usual
  // log line for a chat request is missing and the upstream was never called.
  EXPECT_EQ(at(stats(), "requests_processed"), 0);
  EXPECT_EQ(run_->out().find("Chat completion request"), std::string::npos);
  EXPECT_EQ(upstream.requests().size(), 0u);
}

// The accepting side of the media type and size rules: case does not matter, parameters after the
// semicolon are ignored and a subtype ending in +json will do. The json-seq case above shows that
// merely starting with json is not enough.
TEST_F(ChatPaths, BodyReaderAcceptsJsonMediaTypesAndBodiesUpToTheLimit) {
  MockServer upstream([](const Recorded&) { return json_reply(200, "{}"); });
  start({url_of(upstream) + "/v1", refused_url() + "/v1/chat/completions"});
  // Exactly 2 MiB is still accepted.
  const std::string head = R"({"model":"m","messages":[{"role":"user","content":")";
  const std::string tail = "\"}]}";
  // The filler is whatever head and tail leave of 2097152 bytes, so the body stays exactly at the
  // limit even if either of them is edited. One byte more would belong in the 413 case above.
  const std::string at_limit = head + std::string(2 * 1024 * 1024 - head.size() - tail.size(), 'y') + tail;
  ASSERT_EQ(at_limit.size(), 2u * 1024 * 1024);
  const std::pair<std::string, std::string> cases[] = {
      {"application/json", R"({"model":"m","messages":[]})"},
      {"Application/JSON; charset=UTF-8", R"({"model":"m","messages":[]})"},
      {"application/vnd.api+json", R"({"model":"m","messages":[]})"},
      {"APPLICATION/PROBLEM+JSON;x=1", R"({"model":"m","messages":[]})"},
      {"application/json", at_limit},
  };
  for (const auto& [type, body] : cases) {
    // Bypass keeps routing out of the test: nothing listens at the local model's address, and
    // every accepted body must show up as one upstream request, which the counts after the loop
    // rely on.
    auto r = post(body, {{"content-type", type}, {"x-brenvik-bypass", "true"}});
    ASSERT_TRUE(r) << type;
    EXPECT_EQ(r->status, 200u) << type << ": " << r->body.substr(0, 200);
  }
  EXPECT_EQ(upstream.requests().size(), std::size(cases));
  EXPECT_EQ(at(stats(), "requests_processed"), static_cast<std::int64_t>(std::size(cases)));
}

// Bypass skips the choice of a route but not the rewriting of the body: the request is written
// anew in the proxy's form, while the reply goes back byte for byte. Tokens are still read from
// the reply, whatever its status or declared type.
TEST_F(ChatPaths, BypassSendsTheRewrittenRequestUpstreamAndRelaysTheReplyAsItCame) {
  MockServer local([](const Recorded&) { return json_reply(200, R"({"usage":{"prompt_tokens":1}})"); });
  MockServer upstream([](const Recorded& r) {
    if (r.body.find("plain") != std::string::npos) return MockReply{200, {{"content-type", "text/plain"}}, "plain words"};
    // Each oddity here has a check behind it: the two spaces would vanish if the JSON were written
    // anew, the type text/plain contradicts the body and must survive, and the negative token
    // count must not lower a counter.
    return MockReply{401,
                     {{"content-type", "text/plain"}, {"x-request-id", "req-1"}},
                     R"({"error":"bad key",  "usage":{"prompt_tokens":12,"completion_tokens":-3}})"};
  });
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions"});

  // The local model's own name does not matter once bypass is asked for.
  const std::string body =
      R"({"seed":7,"model":"local-model","temperature":0.7,"stream":null,"messages":[)"
      R"({"role":"user","content":"hi","extra":1}],"user":"u1","stop":["x"]})";
  // The value is matched without regard to case, so TRUE works like true. The header wins over the
  // model name, which would otherwise send this request to the local server.
  auto r = post(body, {{"content-type", "application/json"}, {"authorization", "Bearer sk-1"},
                       {"x-brenvik-bypass", "TRUE"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401u);
  EXPECT_EQ(r->body, R"({"error":"bad key",  "usage":{"prompt_tokens":12,"completion_tokens":-3}})");
  EXPECT_EQ(r->header("content-type"), "text/plain");  // as the server named it
  EXPECT_EQ(r->header_count("content-type"), 1u);
  EXPECT_EQ(r->header("x-request-id"), "req-1");
  // The reply does carry an x-request-id, yet bypass adds no x-brenvik-request-id. Only the full
  // path makes that copy, as its own test below shows.
  EXPECT_FALSE(r->header("x-brenvik-request-id"));

  ASSERT_EQ(upstream.requests().size(), 1u);
  const Recorded got = upstream.requests()[0];
  EXPECT_EQ(got.method, "POST");
  // In the body expected next, the members the proxy knows come first in its own order (model,
  // messages, temperature, stop), the null stream is dropped, and seed and user follow in the
  // order the client gave them. The temperature must read 0.7 again and not a longer decimal.
  EXPECT_EQ(got.target, "/v1/chat/completions");
  // Members the proxy does not name go on as the client wrote them.
  EXPECT_EQ(got.body,
            R"({"model":"local-model","messages":[{"role":"user","content":"hi","extra":1}],"temperature":0.7,)"
            R"("stop":["x"],"seed":7,"user":"u1"})");
  EXPECT_EQ(got.header("authorization"), "Bearer sk-1");
  EXPECT_EQ(got.header("content-type"), "application/json");
  // The header is an instruction to the proxy itself and ends here; the credentials and the
  // content type travel on.
  EXPECT_FALSE(got.header("x-brenvik-bypass"));

  // A body that is not JSON is relayed and counted as bypassed, without tokens.
  r = post(R"({"model":"gpt-x","messages":[{"role":"user","content":"plain"}]})",
           {{"content-type", "application/json"}, {"x-brenvik-bypass", "true"},
            {"authorization", "Bearer \xC3\xA9"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "plain words");
  EXPECT_EQ(r->header("content-type"), "text/plain");
  ASSERT_EQ(upstream.requests().size(), 2u);
  EXPECT_FALSE(upstream.requests()[1].header("authorization")) << "a header with non-ASCII bytes is no header";

  // "1" is no bypass: a request naming the local model then goes there.
  r = post(R"({"model":"local-model","messages":[]})",
           {{"content-type", "application/json"}, {"x-brenvik-bypass", "1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(upstream.requests().size(), 2u);
  EXPECT_EQ(local.requests().size(), 1u);

  const auto s = stats();
  // The 12 input tokens come from the 401 reply alone, whose completion count of -3 is taken as 0.
  // The plain-text reply still counts as a request for gpt-x, only with no tokens. Bypassed calls
  // have a counter of their own, so remote.requests stays at 0.
  expect_stats(s, {
      {"requests_processed", 3},
      {"remote.bypass_requests", 2},
      {"remote.requests", 0},
      {"remote.input_tokens", 12},
      {"remote.output_tokens", 0},
      {"per_model.local-model.requests", 2},  // one bypassed, one local
      {"per_model.gpt-x.requests", 1},
      {"per_model.gpt-x.input_tokens", 0},
  });
  EXPECT_EQ(run_->out().find("Local LLM failed"), std::string::npos);
}

// The reply headers a client acts on (retry timing, rate limits, request
// ids) come through unchanged on every path that relays a server's reply;
// cookies and the server's other headers do not.
TEST_F(ChatPaths, HeadersAClientActsOnAreRelayedUnchangedOnEveryPath) {
  // The same list feeds the mock's reply and the checks on the client's side. Values such as 1m30s
  // have to come through as text, without being parsed or put into another unit.
  const Headers acted_on = {{"retry-after", "17"},
                            {"retry-after-ms", "16500"},
                            {"x-ratelimit-remaining-requests", "0"},
                            {"x-ratelimit-reset-tokens", "1m30s"},
                            {"x-request-id", "req-42"},
                            {"openai-processing-ms", "123"}};
  const std::string limited_body = R"({"error":{"message":"Rate limit reached","type":"requests"}})";
  // Adds three headers that must not be passed on. The status of 429 also matters: retry and rate
  // headers are needed most on failures, so an error path that dropped them would show here.
  auto limited = [&](const Recorded&) {
    Headers headers = acted_on;
    headers.emplace_back("set-cookie", "__cf_bm=abc; path=/; HttpOnly");
    headers.emplace_back("server", "mock");
    headers.emplace_back("cache-control", "private");
    return json_reply(429, limited_body, headers);
  };
  MockServer upstream(limited);
  MockServer local(limited);
  // Emptying the fast intents keeps the two questions without bypass that name gpt-x on the longer
  // way to the upstream. The local server answers 429 to everything, so a classification asked of
  // it fails, and the request must reach the upstream all the same.
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", {}, {}, "  fast-local-intents: []\n"});

  const Headers bypass{{"content-type", "application/json"}, {"x-brenvik-bypass", "true"}};
  const std::string question = R"("messages":[{"role":"user","content":"please design a new feature"}])";
  struct Case {
    const char* name;
    std::string body;
    Headers headers;
    const char* content_type;
  };
  const Case cases[] = {
      {"bypass", R"({"model":"gpt-x",)" + question + "}", bypass, "application/json"},
      {"full path", R"({"model":"gpt-x",)" + question + "}", kJson, "application/json"},
      {"local model", R"({"model":"local-model",)" + question + "}", kJson, "application/json"},
      // An error answer to a stream keeps the type the server gave it.
      {"stream", R"({"model":"gpt-x","stream":true,)" + question + "}", kJson, "application/json"},
      {"bypassed stream", R"({"model":"gpt-x","stream":true,)" + question + "}", bypass, "application/json"},
  };
  for (const Case& k : cases) {
    auto r = post(k.body, k.headers);
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, 429u) << k.name;
    EXPECT_EQ(r->body, limited_body) << k.name;
    EXPECT_EQ(r->header("content-type"), k.content_type) << k.name;
    EXPECT_EQ(r->header_count("content-type"), 1u) << k.name;
    for (const auto& [name, value] : acted_on) {
      EXPECT_EQ(r->header(name), value) << k.name << ": " << name;
      // A count of one catches a header that was relayed and then set a second time, which the
      // comparison of values alone would miss.
      EXPECT_EQ(r->header_count(name), 1u) << k.name << ": " << name;
    }
    EXPECT_FALSE(r->header("set-cookie")) << k.name;
    EXPECT_FALSE(r->header("server")) << k.name;
    // A stream carries brenvik's own cache-control, never the server's.
    const bool stream = std::string_view(k.name).ends_with("stream");
    // The expected value hangs on the case's name: "stream" and "bypassed stream" both end in the
    // word looked for. A new streaming case has to be named the same way, or the check will demand
    // that the header be absent.
    EXPECT_EQ(r->header("cache-control"), stream ? std::optional<std::string>("no-cache") : std::nullopt) << k.name;
  }
}

// Naming the local model settles the route before any intent is looked at. The messages are then
// neither cut nor reordered, and the client's key is held back.
TEST_F(ChatPaths, RequestNamingTheLocalModelGoesThereUnchangedAndWithoutCredentials) {
  MockServer upstream([](const Recorded&) { return json_reply(200, "{}"); });
  // One server plays three parts, chosen by a word in the message: "fail" gives a plain-text
  // error, "half" an error whose usage lacks the completion count, and anything else a normal
  // answer.
  MockServer local([](const Recorded& r) {
    if (r.body.find("fail") != std::string::npos) return MockReply{500, {{"content-type", "text/plain"}}, "oops"};
    if (r.body.find("half") != std::string::npos) {
      return json_reply(500, R"({"usage":{"prompt_tokens":4}})");
    }
    return json_reply(200, R"({"model":"whatever-the-server-says","usage":{"prompt_tokens":12,"completion_tokens":5}})",
                      {{"x-request-id", "loc-1"}});
  });
  // Ten tokens of context is far less than the message of more than 5000 bytes sent below, so any
  // trimming by budget on this path would change the recorded body.
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", {}, "  max-context: 10\n"});

  // Far over the tiny budget: no cutting on this path.
  const std::string long_text(5000, 'z');
  const std::string body = R"({"model":"local-model","messages":[{"role":"system","content":"s"},)"
                           R"({"role":"user","content":"list the files )" + long_text + R"("}],"max_tokens":9})";
  auto r = post(body, {{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, R"({"model":"whatever-the-server-says","usage":{"prompt_tokens":12,"completion_tokens":5}})");
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_FALSE(r->header("x-brenvik-request-id"));
  EXPECT_EQ(r->header("x-request-id"), "loc-1");

  ASSERT_EQ(local.requests().size(), 1u);
  const Recorded got = local.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/chat/completions");
  EXPECT_EQ(got.body, body);  // already in the written form
  EXPECT_FALSE(got.header("authorization"));
  EXPECT_EQ(got.header("content-type"), "application/json");
  // The elapsed time is matched to a tenth of a second, so the line is found only when the mock
  // answers at once.
  EXPECT_NE(log_line("Local LLM complete (model=local-model elapsed=0.0s)"), "");

  // Error statuses and plain-text bodies are relayed; only JSON is counted.
  r = post(R"({"model":"local-model","messages":[{"role":"user","content":"fail"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500u);
  EXPECT_EQ(r->body, "oops");
  EXPECT_EQ(r->header("content-type"), "text/plain");
  EXPECT_NE(log_line("Local LLM returned non-2xx: 500 Internal Server Error (model=local-model elapsed="), "");
  r = post(R"({"model":"local-model","messages":[{"role":"user","content":"half"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500u);

  const auto s = stats();
  // Only the two JSON replies count: 12 + 4 gives 16 input tokens, and the missing completion
  // count adds nothing to the 5. The "oops" reply is part of requests_processed but not of
  // llm.requests.
  expect_stats(s, {
      {"llm.requests", 2},
      {"llm.input_tokens", 16},
      {"llm.output_tokens", 5},
      {"per_model.local-model.requests", 2},
      {"requests_processed", 3},
  });
  EXPECT_EQ(upstream.requests().size(), 0u);
}

// A refused connection becomes a 502 with a JSON error object on three paths. In the full-path
// case the classifier's address is refused as well, and the request must still go on to try the
// upstream.
TEST_F(ChatPaths, ServersThatAreDownAnswer502AndTheFailuresAreLoggedAsConnectFailures) {
  start({refused_url() + "/v1", refused_url() + "/v1/chat/completions", {}, {}, "  fast-local-intents: []\n"});
  struct Case {
    std::string name, body;
    Headers headers;
    std::string message_start;
    std::string log;  // empty: nothing logged
  };
  const Case cases[] = {
      {"local", R"({"model":"local-model","messages":[]})", kJson, "Upstream error: Failed to call local LLM: ",
       "Local LLM failed (model=local-model elapsed="},
      {"full path", R"({"model":"gpt-x","messages":[{"role":"user","content":"design it"}]})", kJson,
       "Upstream error: Failed to call upstream: ", "Non-stream connect failed (model=gpt-x elapsed="},
      {"bypass", R"({"model":"gpt-y","messages":[]})", {{"content-type", "application/json"}, {"x-brenvik-bypass", "true"}},
       "Upstream error: Failed to call upstream: ", ""},
  };
  for (const Case& k : cases) {
    auto r = post(k.body, k.headers);
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, 502u) << k.name;
    EXPECT_EQ(r->header("content-type"), "application/json") << k.name;
    const auto reply = boost::json::parse(r->body);
    EXPECT_EQ(reply.at("error").at("code"), "UPSTREAM_ERROR") << k.name;
    EXPECT_TRUE(std::string(reply.at("error").at("message").as_string()).starts_with(k.message_start))
        << k.name << ": " << r->body;
    // Bypass is the one case with no log text, so nothing is looked up for it. For the others the
    // flags tell a refused connection (connect=true) from a server that accepted and then kept
    // silent, which the timeout test below expects the other way round.
    if (!k.log.empty()) {
      const std::string line = log_line(k.log);
      EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
      EXPECT_NE(line.find("connect=true timeout=false): "), std::string::npos) << line;
      EXPECT_NE(line.find(" → "), std::string::npos) << "the causes are chained: " << line;
    }
  }
  // The 9 is the length of "design it", the only message text among the three cases. The figure in
  // the log is thus an estimate from the message texts and not the size of the JSON sent.
  EXPECT_NE(log_line("body_bytes=~9 connect=true"), "");
  // A request counts as processed once it has been accepted, even when it fails afterwards. The
  // counters for each destination move only when a server has replied, so all of them stay at
  // zero.
  expect_stats(stats(), {
      {"requests_processed", 3},
      {"remote.requests", 0},
      {"llm.requests", 0},
      {"remote.bypass_requests", 0},
  });
  EXPECT_EQ(run_->out().find("Upstream error"), std::string::npos) << "failures are logged once, by their path";
}

// Both servers accept the connection and then stay silent, so the failure is a timeout and not a
// refused connection. The client gets the same 502 either way; only the flags in the log tell the
// two apart.
TEST_F(ChatPaths, ServersThatNeverAnswerTimeOut) {
  MockServer local([](const Recorded&) { return MockReply{.never_answer = true}; });
  MockServer upstream([](const Recorded&) { return MockReply{.never_answer = true}; });
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", "  upstream-timeout-secs: 1\n", {},
         "  fast-local-intents: []\n"});
  auto r = post(R"({"model":"local-model","messages":[]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502u);
  EXPECT_NE(log_line("Local LLM failed (model=local-model").find("connect=false timeout=true"), std::string::npos);

  // The classification falls back after llm.timeout-secs, then the remote call times out.
  r = post(R"({"model":"gpt-x","messages":[{"role":"user","content":"design it"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502u);
  const std::string line = log_line("Non-stream connect failed (model=gpt-x");
  EXPECT_NE(line.find("connect=false timeout=true"), std::string::npos) << line;
  // Only the whole second is matched: upstream-timeout-secs is 1, and the fraction after the point
  // depends on the machine.
  EXPECT_NE(line.find("elapsed=1."), std::string::npos) << line;
}

TEST_F(ChatPaths, FastRouteCutsToTheLocalBudgetAndNamesTheLocalModel) {
  MockServer upstream([](const Recorded&) { return json_reply(200, "{}"); });
  MockServer local([](const Recorded&) { return json_reply(200, R"({"usage":{"prompt_tokens":3,"completion_tokens":2}})"); });
  // 400 tokens of context: 300 for the request, less the answer's 50 and
  // the tool schema's 25: 900 bytes. This local model takes tools.
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", {},
         "  max-context: 400\n  supports-tools: true\n", "  fast-local-intents: [shell]\n  confidence-threshold: 0.8\n"});
  // At 900 bytes this message would use up the whole budget by itself. The other texts are short
  // (3, 2 and 21 bytes), so they fit together once it is gone. Messages are dropped whole and from
  // the old end; none is shortened.
  const std::string old(900, 'o');
  const std::string body = R"({"model":"gpt-x","messages":[{"role":"user","content":")" + old +
                           R"("},{"role":"system","content":"sys"},{"role":"assistant","content":"ok"},)"
                           R"({"role":"user","content":"list the files please"}],"max_tokens":50,"tools":[)"
                           R"({"type":"function","function":{"name":"f","description":"d","parameters":{}}}]})";
  auto r = post(body, {{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  // Exactly one request means that no classification was asked: the words "list the files" were
  // enough to find SHELL. The body carries the local model's name, while the limit and the tools
  // are unchanged.
  ASSERT_EQ(local.requests().size(), 1u);
  EXPECT_EQ(local.requests()[0].body,
            R"({"model":"local-model","messages":[{"role":"system","content":"sys"},{"role":"assistant","content":"ok"},)"
            R"({"role":"user","content":"list the files please"}],"max_tokens":50,"tools":[)"
            R"({"type":"function","function":{"name":"f","description":"d","parameters":{}}}]})");
  EXPECT_FALSE(local.requests()[0].header("authorization"));
  EXPECT_EQ(upstream.requests().size(), 0u);
  // A confidence logged as 0.80 passes a threshold of 0.8, and the intent configured in lower case
  // matches SHELL. The figure 3/4 is messages kept out of messages received.
  EXPECT_NE(log_line("Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 3/4"), "");
  const auto s = stats();
  // Usage is booked under the model that answered. The name the client asked for must not even
  // have an entry, which is stricter than a count of zero.
  expect_stats(s, {
      {"per_model.local-model.input_tokens", 3},
      {"per_model.gpt-x.requests", kAbsent},
  });
}

TEST_F(ChatPaths, FastRouteWithOnlySystemMessagesLeftFallsBackToTheFullPath) {
  MockServer local(unavailable);
  MockServer upstream([](const Recorded&) { return json_reply(200, R"({"usage":{"prompt_tokens":7,"completion_tokens":1}})"); });
  // SHELL is listed both as a fast local intent and as remote-only. The first opens the fast
  // route, and the second makes sure that the full path, reached after the fallback, sends the
  // request upstream and not back to the local model.
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", {}, "  max-context: 400\n",
         "  fast-local-intents: [SHELL]\n  remote-only-intents: [SHELL]\n"});
  // The newest message alone is over the budget; only the system message fits.
  for (const bool with_system : {true, false}) {
    const std::string system = with_system ? R"({"role":"system","content":"be brief"},)" : "";
    // The user's text is 15 + 1200 = 1215 bytes, while 300 tokens at four bytes each make 1200, so
    // it cannot fit even with nothing else in the request.
    const std::string body = R"({"model":"gpt-x","messages":[)" + system + R"({"role":"user","content":"list the files )" +
                             std::string(1200, 'f') + R"("}]})";
    const std::size_t before = upstream.requests().size();
    auto r = post(body);
    ASSERT_TRUE(r) << with_system;
    EXPECT_EQ(r->status, 200u) << with_system;
    EXPECT_EQ(r->body, R"({"usage":{"prompt_tokens":7,"completion_tokens":1}})") << with_system;
    // The fallback must be a full one: one upstream call with the model the client named, not the
    // local name the fast route would have put in its place.
    ASSERT_EQ(upstream.requests().size(), before + 1) << with_system;
    EXPECT_NE(upstream.requests().back().body.find(R"("model":"gpt-x")"), std::string::npos);
    const std::string count = with_system ? "2" : "1";
    // The log speaks of all messages even where the system message would have fitted, because a
    // system message alone leaves the model nothing to answer. The count is therefore 2 with it
    // and 1 without.
    EXPECT_NE(log_line("intent=SHELL conf=0.80 — all " + count + " messages exceed local budget, falling back"), "")
        << with_system;
  }
  for (const Recorded& got : local.requests()) {
    EXPECT_EQ(got.body.find("be brief"), std::string::npos) << "only classification questions reach the local model";
  }
  EXPECT_EQ(run_->out().find("→ local LLM"), std::string::npos);
  EXPECT_NE(log_line("Intent: SHELL, Route: remote_only, Local: false"), "");
  EXPECT_EQ(at(stats(), "remote.requests"), 2);
}

TEST_F(ChatPaths, FullPathSendsProcessedMessagesUpstreamAndPassesTheRequestIdOn) {
  MockServer local(unavailable);
  MockServer upstream([](const Recorded& r) {
    if (r.body.find("again") != std::string::npos) {
      return json_reply(200, R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})");
    }
    // The same header is sent twice to settle which one counts: both are relayed in order, and
    // only the first is copied to x-brenvik-request-id.
    return json_reply(429, R"({"error":"slow down"})", {{"x-request-id", "req-123"}, {"x-request-id", "req-456"}});
  });
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", {}, {}, "  fast-local-intents: []\n"});
  const std::string body =
      R"({"model":"gpt-x","n":2,"messages":[{"role":"user","content":"please design a new feature"}],)"
      R"("temperature":0.25,"tool_choice":"auto","tools":[{"type":"function","function":)"
      R"({"name":"f","description":"d","parameters":{"type":"object"}}}]})";
  auto r = post(body, {{"content-type", "application/json"}, {"authorization", "Bearer sk-9"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429u);
  EXPECT_EQ(r->body, R"({"error":"slow down"})");
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->header("x-brenvik-request-id"), "req-123");
  EXPECT_EQ(r->header_count("x-brenvik-request-id"), 1u);
  EXPECT_EQ(r->header_count("x-request-id"), 2u);
  EXPECT_EQ(r->header("x-request-id"), "req-123");

  ASSERT_EQ(upstream.requests().size(), 1u);
  const Recorded got = upstream.requests()[0];
  EXPECT_EQ(got.target, "/v1/chat/completions");
  EXPECT_EQ(got.header("authorization"), "Bearer sk-9");
  // The client put n right after the model, but it comes out last, since members the proxy does
  // not name follow those it does. Likewise tools are written before tool_choice, although the
  // client sent them the other way round.
  EXPECT_EQ(got.body,
            R"({"model":"gpt-x","messages":[{"role":"user","content":"please design a new feature"}],)"
            R"("temperature":0.25,"tools":[{"type":"function","function":)"
            R"({"name":"f","description":"d","parameters":{"type":"object"}}}],"tool_choice":"auto","n":2})");
  for (const Recorded& asked : local.requests()) EXPECT_FALSE(asked.header("authorization"));
  // The local server answered every question with 503, so ARCHITECTURE must have been found from
  // the text itself.
  EXPECT_NE(log_line("Intent: ARCHITECTURE, Route: remote_only, Local: false"), "");

  r = post(R"({"model":"gpt-x","messages":[{"role":"user","content":"design it again"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  // This reply had no x-request-id, so there is nothing to copy, and no value is made up in its
  // place.
  EXPECT_FALSE(r->header("x-brenvik-request-id"));
  const auto s = stats();
  // The 429 counts as a remote request but brings no usage, so the tokens are those of the second
  // reply: 10 + 5 = 15.
  expect_stats(s, {
      {"remote.requests", 2},
      {"remote.input_tokens", 10},
      {"remote.output_tokens", 5},
      {"per_model.gpt-x.requests", 2},
      {"per_model.gpt-x.total_tokens", 15},
  });
}

TEST_F(ChatPaths, FullPathCutsLongTextOfEarlierTurnsAndKeepsTheImagesAndTheQuestion) {
  MockServer local([](const Recorded&) { return classified_as("ARCHITECTURE"); });
  MockServer upstream([](const Recorded&) { return json_reply(200, R"({"usage":{"prompt_tokens":4,"completion_tokens":2}})"); });
  // Most extra settings are indented lines that go inside a section already there; the last one
  // opens a section of its own and so starts at the margin. Its limit of 2 sets how many lines of
  // a long text are kept.
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", {}, {}, "  fast-local-intents: []\n", {},
         "text-compression:\n  max-files-in-listing: 2\n"});
  const std::string image = R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo=","detail":"high"}})";
  const std::string diagram = R"({"type":"image_url","image_url":{"url":"https://example.com/diagram.png"}})";
  struct Case {
    std::string name;
    std::string content;   // the user message's content as the client sends it
    std::string expected;  // as the upstream must receive it
  };
  // In the first case the two text parts are joined by a newline into four lines, of which two are
  // kept under a line saying so. The joined text takes the place of the first part, and both
  // images follow in their old order. A text of exactly two lines is not over the limit, so the
  // second case keeps even its \r\n.
  const Case cases[] = {
      {"long tool output cut, images kept in order",
       R"([{"type":"text","text":"design a cache for this output:"},)" + image +
           R"(,{"type":"text","text":"row1\nrow2\r\nrow3"},)" + diagram + "]",
       R"([{"type":"text","text":"[Output truncated: 4 lines -> showing first 2]\ndesign a cache for this output:\nrow1\n"},)" +
           image + "," + diagram + "]"},
      {"short parts unchanged", R"([{"type":"text","text":"design a cache\r\nfor this"},)" + image + "]",
       R"([{"type":"text","text":"design a cache\r\nfor this"},)" + image + "]"},
      {"image only unchanged", "[" + image + "]", "[" + image + "]"},
      {"text form cut as before", R"("design a cache\nrow1\nrow2")",
       R"("[Output truncated: 3 lines -> showing first 2]\ndesign a cache\nrow1\n")"},
  };
  for (const Case& k : cases) {
    // The system message has three lines, more than the limit, and is expected back unchanged.
    // With the four-line question in the tail it shows that only earlier turns are cut, since the
    // whole body is compared.
    const std::string head = R"({"model":"gpt-x","messages":[{"role":"system","content":"s1\ns2\ns3"},{"role":"user","content":)";
    // The case is an earlier turn; the question asked now is never cut.
    const std::string tail =
        R"(},{"role":"assistant","content":"ok"},{"role":"user","content":"design it\nfor\nall of\nthese"}],)"
        R"("max_tokens":10})";
    const std::size_t before = upstream.requests().size();
    auto r = post(head + k.content + tail);
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, 200u) << k.name << ": " << r->body;
    ASSERT_EQ(upstream.requests().size(), before + 1) << k.name;
    EXPECT_EQ(upstream.requests().back().body, head + k.expected + tail) << k.name;
  }
  EXPECT_NE(log_line("Intent: ARCHITECTURE, Route: remote_only, Local: false"), "");
}

// The local model both classifies (its prompt tells these requests apart)
// and answers the requests the pipeline keeps local.
MockReply local_model(const Recorded& r) {
  // This test has to come first. A question about the "overloaded" message may quote that word,
  // and a 503 in place of a verdict would leave DEBUG unfound and the request on another route.
  if (is_classification(r)) return classified_as("DEBUG");
  if (r.body.find("overloaded") != std::string::npos) return json_reply(503, R"({"error":"busy"})");
  return json_reply(200, R"({"id":"loc-1", "model":"whatever-the-server-says","choices":[],)"
                         R"( "usage":{"prompt_tokens":12,"completion_tokens":5}})");
}

TEST_F(ChatPaths, FullPathLocalOnlyRouteIsAnsweredByTheLocalModel) {
  MockServer local(local_model);
  MockServer upstream([](const Recorded&) { return json_reply(200, R"({"usage":{"prompt_tokens":9}})"); });
  // DEBUG is kept private by configuration; the keywords find no intent in
  // these texts, the model's classification finds DEBUG. 400 tokens of context: 300 for
  // the request, 1200 bytes, each non-system message costing 200 more.
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", {}, "  max-context: 400\n",
         "  fast-local-intents: []\n  local-only-intents: [DEBUG]\n"});
  const Headers with_key{{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}};
  const std::string old(900, 'o');
  // The tools go along although this configuration does not turn on supports-tools: a local-only
  // intent keeps the request here whatever it offers.
  const std::string tools =
      R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{}}}])";
  struct Case {
    std::string name;
    std::string messages;           // the client's
    std::string local_messages;     // what the local server must get; empty: nothing
    unsigned status;
    std::string body;               // the client's reply; empty: an error object is checked
  };
  // With 200 bytes added for each non-system message, the old one costs 1100 and the rest 3 + 202
  // + 216 = 421, so all four would take 1521 of the 1200 bytes and the oldest goes. In the last
  // case the question alone costs 17 + 1001 + 200 = 1218. It may not leave the machine, so the
  // client gets a 400 instead of a fallback.
  const Case cases[] = {
      {"cut to the budget",
       R"([{"role":"user","content":")" + old + R"("},{"role":"system","content":"sys"},)"
           R"({"role":"assistant","content":"ok"},{"role":"user","content":"tell me about it"}])",
       R"([{"role":"system","content":"sys"},{"role":"assistant","content":"ok"},)"
           R"({"role":"user","content":"tell me about it"}])",
       200,
       R"({"id":"loc-1", "model":"whatever-the-server-says","choices":[], "usage":{"prompt_tokens":12,"completion_tokens":5}})"},
      {"local error status relayed", R"([{"role":"user","content":"overloaded, tell me"}])",
       R"([{"role":"user","content":"overloaded, tell me"}])", 503, R"({"error":"busy"})"},
      {"nothing fits", R"([{"role":"system","content":"sys"},{"role":"user","content":"tell me about it )" +
                           std::string(1001, 'x') + R"("}])",
       "", 400, ""},
  };
  for (const Case& k : cases) {
    const std::size_t before = local.requests().size();
    auto r = post(R"({"model":"gpt-x","messages":)" + k.messages + R"(,"max_tokens":50,)" + tools + "}", with_key);
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
    EXPECT_EQ(r->header("content-type"), "application/json") << k.name;
    if (!k.body.empty()) {
      // The replies keep their uneven spacing, so equality shows that the local server's bytes
      // were passed on and not written anew.
      EXPECT_EQ(r->body, k.body) << k.name;
    } else {
      const auto reply = boost::json::parse(r->body);
      // The request was fine as JSON but cannot be served on this route, hence INVALID_REQUEST.
      // The message gives the 300 tokens set aside for the request, not the full context of 400.
      EXPECT_EQ(reply.at("error").at("code"), "INVALID_REQUEST") << k.name;
      EXPECT_EQ(reply.at("error").at("message"),
                "Invalid request: the conversation does not fit the local model's context (300 tokens)")
          << k.name;
    }

    const std::vector<Recorded> got = local.requests();
    std::vector<Recorded> answered;
    for (std::size_t i = before; i < got.size(); ++i) {
      // The key is checked on every request the local server got, classification questions
      // included; only the count of answers leaves those out.
      EXPECT_FALSE(got[i].header("authorization")) << k.name;
      if (!is_classification(got[i])) answered.push_back(got[i]);
    }
    if (k.local_messages.empty()) {
      EXPECT_EQ(answered.size(), 0u) << k.name;
    } else {
      ASSERT_EQ(answered.size(), 1u) << k.name;
      EXPECT_EQ(answered[0].target, "/v1/chat/completions") << k.name;
      EXPECT_EQ(answered[0].body,
                R"({"model":"local-model","messages":)" + k.local_messages + R"(,"max_tokens":50,)" + tools + "}")
          << k.name;
    }
  }
  EXPECT_NE(log_line("Intent: DEBUG, Route: local_only, Local: true"), "");
  EXPECT_NE(log_line("Local-only route: intent=DEBUG → local LLM, messages 3/4"), "");
  EXPECT_NE(log_line("Local-only route: intent=DEBUG — all 2 messages exceed local budget"), "");

  EXPECT_EQ(upstream.requests().size(), 0u);
  const auto s = stats();
  // The 503 counts as a local request because its body is JSON, though without usage. The
  // conversation that did not fit never became a call, so three are processed and two counted,
  // with 12 + 5 = 17 tokens from the first.
  expect_stats(s, {
      {"requests_processed", 3},
      {"llm.requests", 2},
      {"llm.input_tokens", 12},
      {"llm.output_tokens", 5},
      {"per_model.local-model.requests", 2},
      {"per_model.local-model.total_tokens", 17},
      {"per_model.gpt-x.requests", kAbsent},
      {"remote.requests", 0},
  });
}

// A local-only intent has no fallback: when its server is down the client gets a 502, even though
// a working upstream is configured. Sending the request there would break the promise that such
// requests stay local.
TEST_F(ChatPaths, LocalOnlyIntentWithTheLocalServerDownAnswers502) {
  MockServer upstream([](const Recorded&) { return json_reply(200, "{}"); });
  // The keywords find DEBUG: the request never waits for a classification.
  start({url_of(upstream) + "/v1", refused_url() + "/v1/chat/completions", {}, {},
         "  fast-local-intents: []\n  local-only-intents: [DEBUG]\n"});
  auto r = post(R"({"model":"gpt-x","messages":[{"role":"user","content":"why does it crash"}]})",
                {{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502u);
  const auto reply = boost::json::parse(r->body);
  EXPECT_EQ(reply.at("error").at("code"), "UPSTREAM_ERROR");
  EXPECT_TRUE(std::string(reply.at("error").at("message").as_string())
                  .starts_with("Upstream error: Failed to call local LLM: "))
      << r->body;
  // This line is logged before the call is made, so it appears even though the connection is then
  // refused. Only the line after it tells how the call ended.
  EXPECT_NE(log_line("Local-only route: intent=DEBUG → local LLM, messages 1/1"), "");
  EXPECT_NE(log_line("Local LLM failed (model=local-model").find("connect=true timeout=false"), std::string::npos);
  EXPECT_EQ(upstream.requests().size(), 0u);
  EXPECT_EQ(at(stats(), "llm.requests"), 0);
}

// TLS to the upstream: trusted through SSL_CERT_FILE, refused otherwise.
// What a real client sends - an agent loop's assistant turn without content,
// the developer role, parts of other types, strict tools, a stop string and
// members the proxy does not name at every level - reaches the server behind
// brenvik byte for byte on every path; only the model name changes where the
// proxy answers from the local model.
TEST_F(ChatPaths, NothingTheClientSentIsLostOnAnyPath) {
  const std::string sse = "data: {\"choices\":[]}\n\ndata: [DONE]\n\n";
  MockServer upstream([&](const Recorded& r) {
    if (r.body.find("\"stream\":true") != std::string::npos) {
      return MockReply{200, {{"content-type", "text/event-stream"}}, sse};
    }
    return json_reply(200, "{}");
  });
  MockServer local([&](const Recorded& r) {
    if (is_classification(r)) return classified_as("ARCHITECTURE");
    if (r.body.find("\"stream\":true") != std::string::npos) {
      return MockReply{200, {{"content-type", "text/event-stream"}}, sse};
    }
    return json_reply(200, "{}");
  });
  // The local model takes tools, so the fast route is open to this agent turn.
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", {}, "  supports-tools: true\n",
         "  fast-local-intents: [SHELL]\n  confidence-threshold: 0.8\n"});

  const auto body = [](std::string_view model, std::string_view question, bool stream) {
    return R"({"model":")" + std::string(model) +
           R"(","messages":[{"role":"developer","content":"be brief","x-dev":1},)"
           R"({"role":"user","content":[{"type":"text","text":"look","cache_control":{"type":"ephemeral"}},)"
           R"({"type":"input_audio","input_audio":{"data":"QUJD","format":"wav"}}]},)"
           R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
           R"("function":{"name":"f","arguments":"{}"}}],"refusal":null},)"
           R"({"role":"tool","content":"done","tool_call_id":"c1"},{"role":"user","content":")" +
           std::string(question) + R"("}],)" +
           (stream ? R"("stream":true,"stream_options":{"include_usage":true,"include_obfuscation":false},)" : "") +
           R"("tools":[{"type":"function","function":{"name":"f",)"
           R"("parameters":{"type":"object","properties":{"n":{"minimum":1.50}}},"strict":true}}],"stop":"END",)"
           R"("response_format":{"type":"json_schema","json_schema":{"name":"x","schema":{"type":"object"}}},)"
           R"("max_completion_tokens":300,"seed":7,"user":"dev\u00e9"})";
  };
  struct Case {
    const char* path;
    Headers headers;
    std::string sent;
    // The server that must have received the request. It is a pointer because each case picks one
    // of the two mocks, and both outlive the table.
    const MockServer* server;
    std::string received;
  };
  const Headers bypass{{"content-type", "application/json"}, {"x-brenvik-bypass", "true"}};
  const std::string design = "please design a new feature";
  const std::string shell = "list the files please";
  // Sent and received differ only in the two fast-route rows, where gpt-x goes in and local-model
  // comes out. On the other rows even the model name must stay.
  const Case cases[] = {
      {"bypass", bypass, body("gpt-x", design, false), &upstream, body("gpt-x", design, false)},
      {"local model by name", kJson, body("local-model", design, false), &local, body("local-model", design, false)},
      {"fast local route", kJson, body("gpt-x", shell, false), &local, body("local-model", shell, false)},
      {"full path", kJson, body("gpt-x", design, false), &upstream, body("gpt-x", design, false)},
      {"stream to the upstream", kJson, body("gpt-x", design, true), &upstream, body("gpt-x", design, true)},
      {"stream on the fast local route", kJson, body("gpt-x", shell, true), &local, body("local-model", shell, true)},
  };
  for (const Case& c : cases) {
    const std::size_t before = c.server->requests().size();
    auto r = post(c.sent, c.headers);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200u) << c.path << ": " << r->body;
    std::optional<std::string> got;
    for (std::size_t i = before; i < c.server->requests().size(); ++i) {
      // Keeps the last request that is no classification question, since on the local server such
      // questions may stand among the new records. If none is left, the optional stays empty and
      // the check below reports it.
      if (!is_classification(c.server->requests()[i])) got = c.server->requests()[i].body;
    }
    ASSERT_TRUE(got) << c.path << ": nothing reached the server";
    EXPECT_EQ(*got, c.received) << c.path;
  }
}

// Needs no fixture: the trust store comes from the environment, which a process is given at its
// start, so each case runs a binary of its own against one shared TLS server.
TEST(ChatPathsTls, UpstreamCertificateIsVerifiedAgainstTheTrustStore) {
  TestPki pki;
  // The mock gets a pointer to the test's keys and certificates, so pki is declared first and
  // outlives it.
  MockServer upstream([](const Recorded&) { return json_reply(200, R"({"usage":{"prompt_tokens":2,"completion_tokens":1}})"); },
                      &pki);
  TempDir certs;
  write_file(certs.path() / "ca.pem", pki.ca_pem());
  const std::string bypass_body = R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})";
  const Headers bypass{{"content-type", "application/json"}, {"x-brenvik-bypass", "true"}, {"authorization", "Bearer t"}};

  struct Case {
    std::string name;
    std::vector<std::string> env;
    unsigned status;
  };
  // Pointing the trust store at an empty file leaves nothing trusted.
  write_file(certs.path() / "empty.pem", "");
  // The refused case also points SSL_CERT_DIR at a path that does not exist. Otherwise
  // certificates from the system's own directory could still be loaded next to the empty file.
  const Case cases[] = {
      {"trusted test CA", {"SSL_CERT_FILE=" + (certs.path() / "ca.pem").string()}, 200},
      {"CA not trusted", {"SSL_CERT_FILE=" + (certs.path() / "empty.pem").string(), "SSL_CERT_DIR=/nonexistent"}, 502},
  };
  for (const Case& k : cases) {
    TempDir dir;
    const std::uint16_t port = free_port();
    write_file(dir.path() / "brenvik.yaml",
               config_yaml("127.0.0.1:" + std::to_string(port), {},
                           "  upstream-url: \"https://127.0.0.1:" + std::to_string(upstream.port()) + "/v1\"\n"));
    RunOptions options;
    options.env = k.env;
    // The configuration must be on disk before the binary starts. Declared after dir, the process
    // object is also destroyed before it, so the directory lasts as long as the run.
    Brenvik run(dir.path(), options);
    ASSERT_TRUE(run.wait_for_port(port)) << k.name << ": " << run.err();
    const std::size_t before = upstream.requests().size();
    auto r = fetch(port, "POST", "/v1/chat/completions", bypass_body, bypass);
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
    if (k.status == 200) {
      ASSERT_EQ(upstream.requests().size(), before + 1) << k.name;
      EXPECT_EQ(upstream.requests().back().body, bypass_body);
      EXPECT_EQ(upstream.requests().back().header("authorization"), "Bearer t");
    } else {
      // The status alone would not prove this: a proxy that sent the request and checked the
      // certificate afterwards could also answer 502, with the key already given away. The
      // server's record must therefore not have grown.
      EXPECT_EQ(upstream.requests().size(), before) << k.name << ": nothing may be sent over an unverified connection";
      EXPECT_NE(r->body.find("Failed to call upstream: "), std::string::npos) << r->body;
    }
  }
}

}  // namespace
}  // namespace brenvik::testing
