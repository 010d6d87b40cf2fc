// The rest of the OpenAI API relayed to the upstream through the real
// binary: bytes unchanged both ways, bodies streamed, headers filtered,
// failures answered, usage counted, and /v1/models merged.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "harness.hpp"
#include "support/mock_server.hpp"
#include "support/stats_check.hpp"

namespace brenvik::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Must equal the model name that the started binary serves. start() passes config_yaml no llm
// section, so the model-list tests below depend on this spelling.
const std::string kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";

// A body no two offsets of which look alike, so a dropped, doubled or moved
// piece shows.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. It must not be
  // zero: the shifts and XORs below would then give zero for ever.
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Keeps the low 8 bits of the state. All byte values can occur, including NUL and line breaks,
    // so code that treats the body as text would damage it.
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// Peak resident memory of a process, in KiB (VmHWM).
std::size_t peak_rss_kib(pid_t pid) {
  for (const std::string& line : lines_of(read_file("/proc/" + std::to_string(pid) + "/status"))) {
    // Six characters skip the "VmHWM:" label; stoul then passes over the blanks and stops at the
    // unit, so "VmHWM:   12345 kB" gives 12345.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  // Also the result when the line is absent, which is why the caller asserts that its first
  // reading is above 0.
  return 0;
}

// A test points start() at a MockServer or at a bare URL, sends requests to port_, and then
// compares three views: the client's reply, what the mock recorded, and the binary's own log and
// stats. Log and stats can lag behind the reply, so tests wait for the log line or poll before
// they read counters.
class Passthrough : public ::testing::Test {
 protected:
  // The URL is written to the configuration as given, which lets a test name a port where nothing
  // listens. server_extra must consist of whole lines indented by two spaces, because it continues
  // the same YAML section.
  void start(const std::string& upstream_url, const std::string& server_extra = {}) {
    port_ = free_port();
    write_file(dir_.path() / "brenvik.yaml",
               config_yaml("127.0.0.1:" + std::to_string(port_), {},
                           "  upstream-url: \"" + upstream_url + "\"\n" + server_extra));
    run_.emplace(dir_.path(), RunOptions{});
    ASSERT_TRUE(run_->wait_for_port(port_)) << "did not come up: " << run_->err();
  }
  // Adds the /v1 base path. The tests see targets such as /v1/responses at the mock, so the base
  // is joined to the client's path without doubling /v1.
  void start(const MockServer& upstream, const std::string& server_extra = {}) {
    start("http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1", server_extra);
  }

  // A mock that is local to a test body is destroyed before these members, so by default the
  // binary outlives its upstream. A test that needs the other order must reset run_ itself.
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<Brenvik> run_;
};

TEST_F(Passthrough, JsonRequestAndReplyPassUnchangedWithEndToEndHeadersOnly) {
  // The space after the closing brace is deliberate: a relay that parsed the JSON and wrote it out
  // again would lose it, and the body comparison would fail.
  const std::string reply_body = R"({"id":"resp_1","object":"response","output":[],"usage":{"input_tokens":11,"output_tokens":7,"total_tokens":18}} )";
  MockServer upstream([&](const Recorded&) {
    return json_reply(200, reply_body,
                      {{"x-request-id", "req-9"},
                       {"openai-processing-ms", "12"},
                       {"x-upstream-own", "kept"},
                       {"keep-alive", "timeout=5"},
                       {"access-control-allow-origin", "https://upstream.example"}});
  });
  start(upstream);

  // Spelled as a client would: odd spacing and key order survive.
  const std::string body = "{ \"model\":\"gpt-4.1\",  \"input\":\"hi\", \"vendor_option\":{\"x\":[1,2]} }";
  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  // The connection header names x-hop, which makes that header belong to this hop alone, as
  // keep-alive, te and proxy-authorization do by the HTTP rules. The query holds an encoded slash,
  // %2F, which must arrive still encoded.
  ASSERT_TRUE(c->send(make_request("POST", "/v1/responses?include=usage&x=%2F", body,
                                   {{"authorization", "Bearer sk-test"},
                                    {"content-type", "application/json"},
                                    {"accept", "application/json"},
                                    {"openai-beta", "assistants=v2"},
                                    {"x-stainless-lang", "js"},
                                    {"idempotency-key", "idem-1"},
                                    {"x-custom", "yes"},
                                    {"connection", "keep-alive, x-hop"},
                                    {"x-hop", "only this hop"},
                                    {"keep-alive", "timeout=5"},
                                    {"te", "trailers"},
                                    {"proxy-authorization", "Basic abc"},
                                    {"x-brenvik-bypass", "true"}})));
  auto r = c->read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, reply_body);

  ASSERT_TRUE(upstream.wait_for_requests(1));
  // Copied out of the mock, so the checks below work on a value of their own.
  const Recorded got = upstream.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/responses?include=usage&x=%2F");
  EXPECT_EQ(got.body, body);

  // An empty optional means that the header must be absent, so one loop checks both what is passed
  // on and what is stripped. x-brenvik-bypass is meant for brenvik itself and must not travel
  // further.
  const std::vector<std::pair<std::string, std::optional<std::string>>> sent_upstream{
      {"authorization", "Bearer sk-test"},
      {"content-type", "application/json"},
      {"accept", "application/json"},
      {"openai-beta", "assistants=v2"},
      {"x-stainless-lang", "js"},
      {"idempotency-key", "idem-1"},
      {"x-custom", "yes"},
      {"content-length", std::to_string(body.size())},
      {"connection", std::nullopt},
      {"x-hop", std::nullopt},
      {"keep-alive", std::nullopt},
      {"te", std::nullopt},
      {"proxy-authorization", std::nullopt},
      {"x-brenvik-bypass", std::nullopt},
  };
  for (const auto& [name, value] : sent_upstream) EXPECT_EQ(got.header(name), value) << name;
  // The host is rewritten to the upstream's own address; the one the client sent named brenvik.
  EXPECT_EQ(got.header("host"), "127.0.0.1:" + std::to_string(upstream.port()));

  const std::vector<std::pair<std::string, std::optional<std::string>>> sent_back{
      {"content-type", "application/json"},
      {"x-request-id", "req-9"},
      {"openai-processing-ms", "12"},
      {"x-upstream-own", "kept"},
      {"keep-alive", std::nullopt},
      {"access-control-allow-origin", "*"},
  };
  for (const auto& [name, value] : sent_back) EXPECT_EQ(r->header(name), value) << name;
  // The upstream sent an allow-origin of its own. The value "*" above could still come with a
  // second copy of the header, which this count rules out.
  EXPECT_EQ(r->header_count("access-control-allow-origin"), 1u);

  // The connection carries the next request.
  ASSERT_TRUE(c->send(make_request("GET", "/health")));
  // Bytes left over from the relayed reply, or a wrongly ended body, would make this second reply
  // unreadable.
  auto again = c->read_response();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);

  // Waited for because the line may be written after the client already has its reply.
  const std::string line = run_->wait_for_line("Passthrough complete");
  EXPECT_NE(line.find("INFO"), std::string::npos) << line;
  EXPECT_NE(line.find("method=POST path=/v1/responses status=200"), std::string::npos) << line;
  EXPECT_NE(line.find("bytes=" + std::to_string(reply_body.size())), std::string::npos) << line;
  // The client's key must not appear anywhere in the log. Checked after the completion line has
  // arrived, so the output of the whole exchange is covered.
  EXPECT_EQ(run_->out().find("sk-test"), std::string::npos);
}

TEST_F(Passthrough, EventStreamIsRelayedEventByEventAndItsUsageCounted) {
  // The first event carries a null usage and the last one the real numbers, nested under
  // "response". The counter must pass over the null and take 21 and 5 from the end.
  const std::vector<std::string> events{
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r1\",\"usage\":null}}\n\n",
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"Hel\"}\n\n",
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"lo\"}\n\n",
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"usage\":"
      "{\"input_tokens\":21,\"output_tokens\":5,\"total_tokens\":26}}}\n\n"};
  // Declared before the mock, whose script uses it by reference, so it is destroyed after the
  // mock.
  Gate client_saw;
  MockServer upstream([&](const Recorded&) {
    MockReply reply;
    reply.headers = {{"content-type", "text/event-stream"}, {"x-request-id", "req-s"}};
    reply.script = [&](MockStream& s) {
      for (std::size_t i = 0; i < events.size(); ++i) {
        // A failed send means the relay has closed its side, so the script stops instead of
        // waiting for a client that is gone.
        if (!s.send_chunk(events[i])) return;
        // The next event only once the client has this one: nothing is held
        // back to fill a buffer.
        if (!client_saw.wait(static_cast<int>(i + 1))) return;
      }
    };
    return reply;
  });
  start(upstream);

  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(make_request("POST", "/v1/responses", R"({"model":"gpt-4.1","input":"hi","stream":true})",
                                   {{"content-type", "application/json"}, {"authorization", "Bearer k"}})));
  // Grows with each event. The waits below leave the received bytes in the connection, so
  // read_response still returns the whole stream to compare with this.
  std::string expected;
  for (std::size_t i = 0; i < events.size(); ++i) {
    expected += events[i];
    ASSERT_TRUE(c->wait_for_bytes(events[i])) << "event " << i << " did not arrive on its own";
    // Opened only after the event was seen. Opened earlier, it would let the upstream send the
    // next event, and the test could no longer tell single delivery from delivery in batches.
    client_saw.open(static_cast<int>(i + 1));
  }
  auto r = c->read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, expected);
  EXPECT_EQ(r->header("content-type"), "text/event-stream");
  EXPECT_EQ(r->header("x-request-id"), "req-s");

  // The completion line marks the end of the exchange, so it must be there before the counters are
  // read.
  ASSERT_FALSE(run_->wait_for_line("Passthrough complete").empty());
  expect_stats(stats_of(port_), {
      {"passthrough.requests", 1},
      {"passthrough.errors", 0},
      {"passthrough.families.responses.requests", 1},
      {"passthrough.families.responses.input_tokens", 21},
      {"passthrough.families.responses.output_tokens", 5},
      {"passthrough.families.responses.total_tokens", 26},
      {"requests_processed", 0},  // passthrough traffic is not chat traffic
  });
}

TEST_F(Passthrough, UsageOfJsonRepliesIsCountedPerFamily) {
  // Each family reports usage in its own shape: embeddings have no output count, responses use
  // input and output names, completions use prompt and completion names. Other targets get a 404
  // without usage.
  MockServer upstream([&](const Recorded& r) {
    if (r.target.starts_with("/v1/embeddings")) {
      return json_reply(200, R"({"object":"list","data":[{"embedding":[0.1,0.2]}],"usage":{"prompt_tokens":8,"total_tokens":8}})");
    }
    if (r.target.starts_with("/v1/responses")) {
      return json_reply(200, R"({"id":"r","usage":{"input_tokens":3,"output_tokens":4,"total_tokens":7}})");
    }
    if (r.target.starts_with("/v1/completions")) {
      return json_reply(200, R"({"usage":{"prompt_tokens":2,"completion_tokens":9,"total_tokens":11}})");
    }
    return json_reply(404, R"({"error":{"message":"no such thing"}})");
  });
  start(upstream);

  struct Case {
    std::string method, target;
  };
  // Two embeddings calls of 8 tokens make the 16 expected below. /v1/unheard/of belongs to no
  // known family and is counted under "other".
  const std::vector<Case> cases{{"POST", "/v1/embeddings"},  {"POST", "/v1/embeddings"},
                                {"POST", "/v1/responses"},   {"POST", "/v1/completions"},
                                {"GET", "/v1/unheard/of?x=1"}, {"POST", "/v1/files"}};
  for (const Case& k : cases) {
    auto r = fetch(port_, k.method, k.target, k.method == "POST" ? "{}" : "", {{"content-type", "application/json"}});
    ASSERT_TRUE(r) << k.target;
  }
  // The reply can reach the client before the counters move, so the stats are polled until all six
  // requests show.
  ASSERT_TRUE(eventually([&] { return lines_of(run_->out()).size() > 0 &&
                                      run_->out().find("Passthrough complete") != std::string::npos &&
                                      json_at(stats_of(port_), "passthrough.requests") == 6; }));
  // The 404 replies for files and the unknown path still count as requests, but not as errors: the
  // upstream did answer.
  expect_stats(stats_of(port_), {
      {"passthrough.requests", 6},
      {"passthrough.errors", 0},
      {"passthrough.families.embeddings.requests", 2},
      {"passthrough.families.embeddings.input_tokens", 16},
      {"passthrough.families.embeddings.output_tokens", 0},
      {"passthrough.families.embeddings.total_tokens", 16},
      {"passthrough.families.responses.input_tokens", 3},
      {"passthrough.families.responses.output_tokens", 4},
      {"passthrough.families.responses.total_tokens", 7},
      {"passthrough.families.completions.input_tokens", 2},
      {"passthrough.families.completions.output_tokens", 9},
      {"passthrough.families.other.requests", 1},
      {"passthrough.families.other.total_tokens", 0},
      {"passthrough.families.files.requests", 1},
  });
}

TEST_F(Passthrough, LargeUploadStreamsThroughWithoutBeingHeld) {
  // The reply names the size received, so its own length follows from the upload while the reply
  // stays tiny.
  MockServer upstream([&](const Recorded& r) {
    return json_reply(200, R"({"id":"file-1","bytes":)" + std::to_string(r.body.size()) + "}");
  });
  start(upstream);

  // Warm the process up with a small request so the peak below is the
  // upload's own.
  ASSERT_TRUE(fetch(port_, "POST", "/v1/files", "x", {{"content-type", "application/octet-stream"}}));
  // The kernel only raises this peak while the process runs, so the later reading minus this one
  // is the growth the upload caused.
  const std::size_t before = peak_rss_kib(run_->pid());
  ASSERT_GT(before, 0u);

  const std::string upload = patterned(20 * 1024 * 1024);
  auto r = fetch(port_, "POST", "/v1/files", upload, {{"content-type", "application/octet-stream"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  ASSERT_TRUE(upstream.wait_for_requests(2));
  // Index 1, because the warm-up request was recorded at 0.
  const Recorded got = upstream.requests().at(1);
  EXPECT_EQ(got.body.size(), upload.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 20 MiB.
  EXPECT_TRUE(got.body == upload) << "the upload changed on its way";

  // Held whole, the body alone would raise the peak by 20 MiB.
  const std::size_t after = peak_rss_kib(run_->pid());
  // Both sides are in KiB: 8 x 1024 is 8 MiB, room for buffers but well below the 20 MiB body.
  EXPECT_LT(after - before, 8u * 1024) << "peak RSS grew from " << before << " KiB to " << after << " KiB";
}

TEST_F(Passthrough, ChunkedUploadIsRelayedChunked) {
  MockServer upstream([&](const Recorded&) { return json_reply(200, "{}"); });
  start(upstream);
  // Two chunks of very different size: one far larger than a usual read buffer, one of four bytes.
  const std::string part1 = patterned(70000), part2 = "tail";
  std::string req = "POST /v1/uploads/u1/parts HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n";
  char size[32];
  // Chunk sizes are hexadecimal: 70000 becomes 11170. The line break is part of the string, so the
  // data can follow it directly.
  std::snprintf(size, sizeof size, "%zx\r\n", part1.size());
  req += size + part1 + "\r\n4\r\n" + part2 + "\r\n0\r\n\r\n";
  auto c = Connection::open(port_);
  ASSERT_TRUE(c && c->send(req));
  auto r = c->read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  ASSERT_TRUE(upstream.wait_for_requests(1));
  const Recorded got = upstream.requests().at(0);
  // Only the joined data is compared; the relay may divide it into other chunks than the client
  // did.
  EXPECT_EQ(got.body, part1 + part2);
  // The length is not known when the head goes out, so a content-length here would mean the body
  // had been collected first.
  EXPECT_EQ(got.header("transfer-encoding"), "chunked");
}

TEST_F(Passthrough, BodiesPastTheLimitAre413AndNeverReachTheUpstream) {
  MockServer upstream([&](const Recorded&) { return json_reply(200, "{}"); });
  // A small limit, so the three cases below can sit over it, exactly on it, and over it without a
  // declared length.
  start(upstream, "  max-passthrough-body-bytes: 1000\n");

  // Declared too long: refused before any of it is read.
  auto declared = fetch(port_, "POST", "/v1/files", std::string(5000, 'a'), {{"content-type", "text/plain"}});
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413u);
  // The refusal names the configured limit, so the client can tell what size would be accepted.
  EXPECT_NE(declared->body.find("1000"), std::string::npos) << declared->body;

  // At the limit: relayed.
  auto at_limit = fetch(port_, "POST", "/v1/files", std::string(1000, 'a'), {{"content-type", "text/plain"}});
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200u);

  // Chunked past the limit: broken off when the limit is passed.
  std::string req = "POST /v1/files HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n";
  // 3e8 is 1000 in hexadecimal. The first chunk just reaches the limit and the second one passes
  // it; all five would make 5000 bytes.
  for (int i = 0; i < 5; ++i) req += "3e8\r\n" + std::string(1000, 'b') + "\r\n";
  req += "0\r\n\r\n";
  auto c = Connection::open(port_);
  ASSERT_TRUE(c && c->send(req));
  auto chunked = c->read_response();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413u);

  // Only the request exactly at the limit may have arrived whole. A refused upload recorded here,
  // in full or cut short, would show another size.
  for (const Recorded& r : upstream.requests()) EXPECT_EQ(r.body.size(), 1000u);
}

TEST_F(Passthrough, MethodsWithoutBodiesAndPreflights) {
  // Each method gets a different answer, so a reply shows which request the upstream saw. The 204
  // for OPTIONS differs from the 200 that brenvik's own policy gives.
  MockServer upstream([&](const Recorded& r) {
    if (r.method == "DELETE") return json_reply(200, R"({"id":"file-1","deleted":true})");
    if (r.method == "OPTIONS") return MockReply{204, {{"allow", "GET, DELETE"}}, ""};
    return json_reply(200, R"({"id":"gpt-4.1","object":"model"})");
  });
  start(upstream);

  auto del = fetch(port_, "DELETE", "/v1/files/file-1");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200u);
  EXPECT_EQ(del->body, R"({"id":"file-1","deleted":true})");

  auto head = fetch(port_, "HEAD", "/v1/models/gpt-4.1");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  // A HEAD reply keeps the length that the GET body would have, although no body follows.
  EXPECT_EQ(head->header("content-length"), std::to_string(std::string(R"({"id":"gpt-4.1","object":"model"})").size()));
  EXPECT_EQ(head->body, "");

  // Not POST: the stored-completion listing goes through too.
  auto listing = fetch(port_, "GET", "/v1/chat/completions?limit=2");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200u);

  // An OPTIONS that is no preflight is the API's; a preflight is answered here.
  auto options = fetch(port_, "OPTIONS", "/v1/files");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204u);
  EXPECT_EQ(options->header("allow"), "GET, DELETE");
  auto preflight = fetch(port_, "OPTIONS", "/v1/responses", {},
                         {{"origin", "https://app.example"}, {"access-control-request-method", "POST"}});
  ASSERT_TRUE(preflight);
  // The mock answers OPTIONS with 204, so a 200 shows that this reply was not relayed.
  EXPECT_EQ(preflight->status, 200u);
  EXPECT_EQ(preflight->header("access-control-allow-methods"), "GET,POST,OPTIONS");

  ASSERT_TRUE(upstream.wait_for_requests(4));
  const auto got = upstream.requests();
  // Five requests were sent and exactly four may arrive, the preflight being the one held back. An
  // exact count also catches a request that was relayed twice.
  ASSERT_EQ(got.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected{{"DELETE", "/v1/files/file-1"},
                                                                  {"HEAD", "/v1/models/gpt-4.1"},
                                                                  {"GET", "/v1/chat/completions?limit=2"},
                                                                  {"OPTIONS", "/v1/files"}};
  // Order can be compared because each fetch has its reply before the next one starts.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].method, expected[i].first);
    EXPECT_EQ(got[i].target, expected[i].second);
  }

  // Outside /v1/ nothing is relayed.
  auto outside = fetch(port_, "GET", "/v2/responses");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404u);
  EXPECT_EQ(outside->body, "");
}

TEST_F(Passthrough, ClientLeavingMidStreamClosesTheUpstreamExchange) {
  // The gate and the flag are declared before the mock because its script uses both by reference.
  // The flag is atomic since the script sets it outside the test's thread.
  Gate first_seen;
  std::atomic<bool> upstream_saw_close{false};
  MockServer upstream([&](const Recorded&) {
    MockReply reply;
    reply.headers = {{"content-type", "text/event-stream"}};
    reply.script = [&](MockStream& s) {
      s.send_chunk("data: {\"type\":\"response.created\"}\n\n");
      first_seen.wait(1);
      // Silent from here on: only the client's leaving can end this.
      upstream_saw_close = s.wait_peer_closed(std::chrono::seconds(10));
      // Ends the mock's side without completing the stream, so the exchange cannot pass for one
      // that finished normally.
      s.cut();
    };
    return reply;
  });
  // Much longer than the 10 seconds the mock waits, so the upstream time limit cannot be what
  // closes the exchange.
  start(upstream, "  upstream-timeout-secs: 60\n");

  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(make_request("POST", "/v1/responses", R"({"stream":true})", {{"content-type", "application/json"}})));
  // The client leaves only after the first event has come through, so the relay is certainly in
  // the middle of the reply.
  ASSERT_TRUE(c->wait_for_bytes("response.created"));
  c->close();
  // Opened after the close, so the mock begins to watch for the end of its connection once the
  // client is already gone.
  first_seen.open(1);
  EXPECT_TRUE(eventually([&] { return upstream_saw_close.load(); }));
  EXPECT_FALSE(run_->wait_for_line("Passthrough cancelled by client").empty());
  // A client that leaves is logged as cancelled and is not counted as a failure of the upstream.
  EXPECT_EQ(json_at(stats_of(port_), "passthrough.errors"), 0);
}

TEST_F(Passthrough, UnreachableOrSilentUpstreamAnswers502Or504) {
  struct Case {
    std::string name;
    unsigned status;
    std::string code;
  };
  // Nothing listens on the held port's neighbour once released.
  const std::uint16_t closed_port = free_port();
  {
    SCOPED_TRACE("connection refused");
    start("http://127.0.0.1:" + std::to_string(closed_port) + "/v1");
    auto r = fetch(port_, "POST", "/v1/embeddings", R"({"input":"x"})", {{"content-type", "application/json"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502u);
    auto body = boost::json::parse(r->body);
    EXPECT_EQ(body.at("error").at("code").as_string(), "UPSTREAM_ERROR");
    const std::string line = run_->wait_for_line("Passthrough failed");
    EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
    // The log tells a failed connect from a time limit: connect=true here, timeout=true in the
    // second half.
    EXPECT_NE(line.find("connect=true"), std::string::npos) << line;
    expect_stats(stats_of(port_), {
        {"passthrough.errors", 1},
        {"passthrough.families.embeddings.errors", 1},
    });
  }
  // Lets go of the first process before the second start() overwrites brenvik.yaml in the same
  // directory. The new process also begins with fresh counters and an empty log.
  run_.reset();
  {
    SCOPED_TRACE("time limit");
    MockServer silent([](const Recorded&) { return MockReply{.never_answer = true}; });
    // A limit of one second keeps the test short; the mock accepts the request but sends nothing,
    // so only this limit can produce a reply.
    start(silent, "  upstream-timeout-secs: 1\n");
    auto r = fetch(port_, "GET", "/v1/files");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 504u);
    auto body = boost::json::parse(r->body);
    EXPECT_EQ(body.at("error").at("code").as_string(), "TIMEOUT_ERROR");
    EXPECT_NE(run_->wait_for_line("Passthrough failed").find("timeout=true"), std::string::npos);
    run_.reset();  // before the silent mock stops
  }
}

TEST_F(Passthrough, ModelListMergesTheUpstreamsWithTheLocalModel) {
  // The entry brenvik adds for its own model. It is used both alone, in the local list, and as the
  // last element of the merged list.
  const std::string local_entry =
      R"({"created":1700000000,"id":")" + kLocalModel + R"(","object":"model","owned_by":"brenvik"})";
  const std::string local_list = R"({"data":[)" + local_entry + R"(],"object":"list"})";
  // The mock reads the list and the status by reference when a request arrives. The loop below
  // sets them before each fetch, so every case gets its own answer from the same mock.
  std::string upstream_list;
  unsigned upstream_status = 200;
  MockServer upstream([&](const Recorded&) { return json_reply(upstream_status, upstream_list); });
  start(upstream);

  struct Case {
    std::string name;
    unsigned status;
    std::string list;
    Headers headers;
    std::string expected;
    bool asks_upstream;
  };
  const Headers auth{{"authorization", "Bearer sk-m"}};
  const std::string two = R"({"object":"list","data":[{"id":"gpt-4.1","object":"model","created":1,"owned_by":"openai"},{"id":"o3","object":"model","created":2,"owned_by":"openai"}]})";
  // Here the upstream already lists the local model's id, with a different owner and time, so the
  // result shows whose entry is kept.
  const std::string with_local =
      R"({"object":"list","data":[{"id":")" + kLocalModel + R"(","object":"model","created":5,"owned_by":"me"}]})";
  // Merging keeps the upstream's entries first and puts the local one last; an id that is already
  // listed is left as the upstream has it, without a second entry. An error status or a body that
  // is no list gives the local list, still with status 200.
  const std::vector<Case> cases{
      {"merged", 200, two, auth,
       R"({"object":"list","data":[{"id":"gpt-4.1","object":"model","created":1,"owned_by":"openai"},{"id":"o3","object":"model","created":2,"owned_by":"openai"},)" +
           local_entry + "]}",
       true},
      {"already listed", 200, with_local, auth, with_local, true},
      {"upstream refuses", 401, R"({"error":{"message":"bad key"}})", auth, local_list, true},
      {"not a list", 200, "[]", auth, local_list, true},
      {"no authorization", 200, two, {}, local_list, false},
  };
  // A running total, since the mock keeps its requests across the cases: it ends at 4, as the case
  // without authorization must not ask the upstream.
  std::size_t asked = 0;
  for (const Case& k : cases) {
    upstream_status = k.status;
    upstream_list = k.list;
    auto r = fetch(port_, "GET", "/v1/models", {}, k.headers);
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, 200u) << k.name;
    // Parsed before comparing, so spacing and the order of keys do not matter, while the order of
    // the models in the array does.
    EXPECT_EQ(boost::json::parse(r->body), boost::json::parse(k.expected)) << k.name << ": " << r->body;
    if (k.asks_upstream) ++asked;
    EXPECT_EQ(upstream.requests().size(), asked) << k.name;
  }
  // The list is fetched with the client's own key, and with a plain GET on the same path.
  for (const Recorded& r : upstream.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/v1/models");
    EXPECT_EQ(r.header("authorization"), "Bearer sk-m");
  }
  EXPECT_FALSE(run_->wait_for_line("Upstream model list unavailable").empty());
}

TEST_F(Passthrough, ModelListFallsBackWhenTheUpstreamIsDown) {
  // Nothing listens on the port chosen here, so the connection is refused and no mock is needed.
  start("http://127.0.0.1:" + std::to_string(free_port()) + "/v1");
  auto r = fetch(port_, "GET", "/v1/models", {}, {{"authorization", "Bearer sk-m"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  // Compared as exact text, unlike the parsed comparison above: with nothing to merge, the reply
  // is the fixed local list.
  EXPECT_EQ(r->body, R"({"data":[{"created":1700000000,"id":")" + kLocalModel +
                         R"(","object":"model","owned_by":"brenvik"}],"object":"list"})");
  EXPECT_NE(run_->wait_for_line("Upstream model list unavailable").find("WARN"), std::string::npos);
}

// One request over HTTP/2 with prior knowledge (curl), body from a file.
std::optional<std::string> curl_h2(std::uint16_t port, const fs::path& body_file, const fs::path& out_file) {
  // The empty "expect:" header keeps curl from waiting for a 100-continue before it sends a large
  // body. The reply goes to the file, so the pipe carries only the version and status. The paths
  // are not quoted, so they must hold no spaces or shell characters.
  const std::string cmd = "/usr/bin/curl --http2-prior-knowledge -sS --max-time 20 -H 'content-type: application/json' "
                          "-H 'expect:' --data-binary @" + body_file.string() + " -o " + out_file.string() +
                          " -w '%{http_version} %{http_code}' http://127.0.0.1:" + std::to_string(port) +
                          "/v1/responses";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // curl exits with 0 for HTTP error statuses too, so an empty result means a failed transfer or a
  // curl that could not run. The status itself is left to the caller.
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

TEST_F(Passthrough, Http2RelaysBodiesBothWays) {
  std::string reply_events;
  for (int i = 0; i < 200; ++i) {
    reply_events += "data: {\"type\":\"response.output_text.delta\",\"delta\":\"" + std::to_string(i) + "\"}\n\n";
  }
  reply_events += "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":4,\"output_tokens\":200}}}\n\n";
  MockServer upstream([&](const Recorded&) {
    MockReply reply;
    reply.headers = {{"content-type", "text/event-stream"}};
    reply.script = [&](MockStream& s) {
      // Cuts every 1000 bytes without regard to event borders, so events arrive split over two
      // chunks; the last piece may be shorter. The usage at the end must still be found.
      for (std::size_t at = 0; at < reply_events.size(); at += 1000) s.send_chunk(reply_events.substr(at, 1000));
    };
    return reply;
  });
  start(upstream);

  // Larger than a stream's flow-control window, so it must be taken in turns.
  const std::string body = "{\"input\":\"" + std::string(300000, 'q') + "\"}";
  write_file(dir_.path() / "body.json", body);
  auto result = curl_h2(port_, dir_.path() / "body.json", dir_.path() / "reply");
  ASSERT_TRUE(result);
  // HTTP version 2 and status 200; a "1.1" here would mean the exchange had not used HTTP/2 at
  // all.
  EXPECT_EQ(*result, "2 200");
  EXPECT_EQ(read_file(dir_.path() / "reply"), reply_events);
  ASSERT_TRUE(upstream.wait_for_requests(1));
  // Taken as a copy and compared by size first, so a failure shows how much is missing without
  // printing 300000 characters.
  const std::string got = upstream.requests().at(0).body;
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the body changed on its way";
  // The 200 comes from the usage in the last event and only by chance equals the number of deltas.
  // Polled, because the count may follow the reply.
  ASSERT_TRUE(eventually([&] { return json_at(stats_of(port_), "passthrough.families.responses.output_tokens") == 200; }));
}

}  // namespace
}  // namespace brenvik::testing
