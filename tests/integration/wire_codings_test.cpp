// Content and transfer codings on the wire: the proxy asks outside servers
// for plain bodies, relays a coded one as it came (with its coding named),
// and refuses a request whose transfer-encoding is anything but "chunked".
#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/mock_server.hpp"

namespace brenvik::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// {"id":"g","usage":{"prompt_tokens":5,"completion_tokens":6}} compressed with gzip.
const std::string kGzipJson(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xca\x4c\x51\xb2\x52\x4a\x57\xd2\x51\x2a\x2d\x4e\x4c\x4f\x55"
    "\xb2\xaa\x56\x2a\x28\xca\xcf\x2d\x28\x89\x2f\xc9\xcf\x4e\xcd\x2b\x56\xb2\x32\xd5\x51\x4a\x06\x0a\xe4\xa4\x96"
    "\x64\xe6\xe7\xc1\x45\xcd\x6a\x6b\x01\x3a\x5d\xad\x40\x3c\x00\x00\x00",
    71);

// Reports 3 prompt tokens against the 5 inside the gzip body, so a count in /stats shows which
// body it was read from.
const std::string kPlainJson = R"({"id":"p","usage":{"prompt_tokens":3,"completion_tokens":4}})";

class WireCodings : public ::testing::Test {
 protected:
  // Call it once the mock upstream is listening, since the upstream's port is part of the URL
  // written into the configuration. It returns when the proxy accepts connections on port_, so a
  // test can send at once.
  void start(const std::string& upstream_url) {
    port_ = free_port();
    const std::string extra = "llm:\n  endpoint: \"http://127.0.0.1:9/v1/chat/completions\"\n  model: local-model\n";
    write_file(dir_.path() / "brenvik.yaml",
               config_yaml("127.0.0.1:" + std::to_string(port_), extra, "  upstream-url: \"" + upstream_url + "\"\n"));
    run_.emplace(dir_.path(), RunOptions{});
    ASSERT_TRUE(run_->wait_for_port(port_)) << "did not come up: " << run_->err();
  }

  // Members are destroyed in reverse order, so run_ goes before the directory it was started in.
  TempDir dir_;
  std::uint16_t port_ = 0;
  // Empty until start() has written the configuration, which has to exist before the process is
  // launched.
  std::optional<Brenvik> run_;
};

TEST_F(WireCodings, CodedRepliesAreRelayedWithTheirCodingAndNotCounted) {
  struct Case {
    const char* name;
    std::string model;  // a model of its own per case, so its counts stand apart
    std::string coding;  // "" for none
    std::string body;
    // Input tokens /stats must show for the model. The "br" case is the telling one: its body is
    // readable JSON with 3 prompt tokens, yet 0 is expected because the label alone rules out
    // counting.
    std::int64_t counted_input;
  };
  const Case cases[] = {
      {"gzip bytes", "m-gzip", "gzip", kGzipJson, 0},
      {"plain bytes labelled as coded", "m-labelled", "br", kPlainJson, 0},
      {"identity is no coding", "m-identity", "identity", kPlainJson, 3},
      {"no coding", "m-plain", "", kPlainJson, 3},
  };
  std::vector<std::string> codings;
  for (const Case& c : cases) codings.push_back(c.coding);
  std::size_t next = 0;
  // Replies are picked by order of arrival, not by model, which works because the loop below waits
  // for each answer before sending the next request. The first request takes codings[0], "gzip",
  // raises next to 1 and gets cases[0].body. A fifth request would make at() throw.
  MockServer upstream([&](const Recorded&) {
    const std::string& coding = codings.at(next++);
    Headers headers{{"content-type", "application/json"}};
    if (!coding.empty()) headers.emplace_back("content-encoding", coding);
    return MockReply{200, headers, cases[next - 1].body};
  });
  start("http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetch(port_, "POST", "/v1/chat/completions",
                   R"({"model":")" + c.model + R"(","messages":[{"role":"user","content":"hi"}]})",
                   {{"content-type", "application/json"}, {"x-brenvik-bypass", "true"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, c.body);
    // "identity" must still be named to the client, although its body is counted like an uncoded
    // one; without a coding the header must be absent.
    EXPECT_EQ(r->header("content-encoding"), c.coding.empty() ? std::nullopt : std::optional(c.coding));
    EXPECT_EQ(json_at(stats_of(port_), "per_model." + c.model + ".input_tokens"), c.counted_input);
  }
  // Every request asked for plain bodies.
  for (const Recorded& r : upstream.requests()) EXPECT_EQ(r.header("accept-encoding"), "identity");
  // The loop above would also pass on an empty list; this makes sure all four requests arrived,
  // with none repeated.
  EXPECT_EQ(upstream.requests().size(), std::size(cases));
}

TEST_F(WireCodings, TransferEncodingOtherThanChunkedAloneIsRefused) {
  MockServer upstream([](const Recorded&) { return json_reply(200, kPlainJson); });
  start("http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1");
  // The body holds a whole second request: it must never be answered.
  const std::string smuggled = "GET /health HTTP/1.1\r\nhost: x\r\n\r\n";
  // Read as chunked, the body is one chunk of five bytes and the closing zero chunk, which leaves
  // the GET as a separate request on the same connection.
  const std::string body = "5\r\nhello\r\n0\r\n\r\n" + smuggled;
  struct Case {
    const char* name;
    std::string codings;  // the transfer-encoding lines
    // 404 means the coding was accepted and the request got as far as the lookup of /nowhere;
    // coding names are case-insensitive.
    unsigned status;
  };
  const Case cases[] = {
      {"chunked, identity", "transfer-encoding: chunked, identity\r\n", 400},
      {"identity", "transfer-encoding: identity\r\n", 400},
      {"gzip, chunked", "transfer-encoding: gzip, chunked\r\n", 400},
      {"chunked twice in one line", "transfer-encoding: chunked, chunked\r\n", 400},
      {"two lines", "transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n", 400},
      {"empty", "transfer-encoding: \r\n", 400},
      {"chunked in capitals", "transfer-encoding: Chunked\r\n", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection per case, as a refusal closes the one it came on.
    auto conn = Connection::open(port_);
    ASSERT_TRUE(conn);
    // Each codings string ends its own header lines, so the "\r\n" after it is the blank line that
    // closes the head.
    ASSERT_TRUE(conn->send("POST /nowhere HTTP/1.1\r\nhost: x\r\n" + c.codings + "\r\n" + body));
    auto r = conn->read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // After the 404 the GET is a legitimate next request, so silence is demanded only of refusals.
    if (c.status == 400) {
      // Closed after the refusal: the smuggled request gets no answer.
      auto rest = conn->read_until_closed();
      ASSERT_TRUE(rest);
      EXPECT_EQ(*rest, "");
    }
  }
  EXPECT_EQ(upstream.requests().size(), 0u);
}

}  // namespace
}  // namespace brenvik::testing
