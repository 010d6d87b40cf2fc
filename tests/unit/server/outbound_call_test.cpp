#include "server/outbound_call.hpp"

#include <memory>

#include <gtest/gtest.h>


namespace brenvik {
namespace {

TEST(ReplyUsage, CountsOnlyNonNegativeIntegersAndOnlyForJsonBodies) {
  struct Case {
    std::string body;
    std::optional<TokenUsage> usage;
  };
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":5}})", TokenUsage{12, 5}},
      {R"({"usage":{"prompt_tokens":12}})", TokenUsage{12, 0}},
      {R"({"usage":{"completion_tokens":5}})", TokenUsage{0, 5}},
      {R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})", TokenUsage{0, 0}},
      {R"({"usage":{"prompt_tokens":3.0,"completion_tokens":"4"}})", TokenUsage{0, 0}},
      {R"({"usage":{"prompt_tokens":18446744073709551615}})", TokenUsage{18446744073709551615ULL, 0}},
      {R"({"usage":null})", TokenUsage{}},
      {R"({"usage":[1,2]})", TokenUsage{}},
      {R"({"error":"x"})", TokenUsage{}},
      {R"([1,2,3])", TokenUsage{}},
      {R"("text")", TokenUsage{}},
      {" {} ", TokenUsage{}},
      {deep, TokenUsage{}},
      {"", std::nullopt},
      {"plain words", std::nullopt},
      {R"({"usage":{"prompt_tokens":1,"prompt_tokens":7},"usage":{"completion_tokens":2}})", TokenUsage{0, 2}},
      {R"({"usage":{"prompt_tokens":4},"usage":[]})", TokenUsage{}},
      {R"({"usage":{"prompt_tokens":4,"x":{"completion_tokens":9}},"choices":[{"usage":{"prompt_tokens":8}}]})",
       TokenUsage{4, 0}},
      {R"({"usage":{"prompt_tokens":{"completion_tokens":9},"completion_tokens":[1]}})", TokenUsage{0, 0}},
      {R"([{"usage":{"prompt_tokens":3}}])", TokenUsage{}},
      {R"({"usage":{"prompt_tokens":1}} trailing)", std::nullopt},
      {"{\"usage\":{\"prompt_tokens\":1,\"x\":\"\xff\"}}", std::nullopt},
      {R"({"usage":)", std::nullopt},
  };
  for (const Case& k : cases) {
    const auto got = reply_usage(k.body);
    ASSERT_EQ(got.has_value(), k.usage.has_value()) << k.body.substr(0, 80);
    if (got) {
      EXPECT_EQ(got->prompt, k.usage->prompt) << k.body.substr(0, 80);
      EXPECT_EQ(got->completion, k.usage->completion) << k.body.substr(0, 80);
    }
  }
}

TEST(OutboundRequest, IsWrittenFromTheRecordWithCredentialsOnlyWhenGiven) {
  Config config;
  config.server.upstream_url = "https://api.test/v1/";
  EXPECT_EQ(upstream_chat_url(config), "https://api.test/v1//chat/completions");

  ChatCompletionRequest request;
  request.model = "m";
  const auto with = chat_post("https://api.test/x", request, std::string("Bearer k"));
  EXPECT_EQ(with.method, "POST");
  EXPECT_EQ(with.url, "https://api.test/x");
  EXPECT_EQ(with.body, R"({"model":"m","messages":[]})");
  const net::ClientHeaders expected{{"content-type", "application/json"}, {"authorization", "Bearer k"}};
  EXPECT_EQ(with.headers, expected);
  const auto without = chat_post("https://api.test/x", request, std::nullopt);
  EXPECT_EQ(without.headers, (net::ClientHeaders{{"content-type", "application/json"}}));
}

TEST(RelayReply, CarriesOnlyTheHeadersAClientActsOnUnchangedAndInOrder) {
  const net::ClientHeaders upstream = {
      {"content-type", "text/plain"},
      {"content-encoding", "gzip"},
      {"content-length", "12"},
      {"transfer-encoding", "chunked"},
      {"connection", "keep-alive"},
      {"retry-after", "7"},
      {"set-cookie", "a=b; Path=/"},
      {"retry-after-ms", "6500"},
      {"x-ratelimit-remaining-requests", "0"},
      {"x-ratelimit-reset-tokens", "1m2s"},
      {"x-ratelimit", "bare prefix"},
      {"x-request-id", "req-1"},
      {"x-request-id", "req-2"},
      {"openai-processing-ms", "321"},
      {"openai-organization", "org-x"},
      {"openai", "no dash"},
      {"x-openai-thing", "other"},
      {"server", "mock"},
      {"retry-after-extra", "1"},
  };
  const net::Reply reply = relay_reply(429, upstream, "{}");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"content-type", "application/json"},
      {"content-encoding", "gzip"},
      {"retry-after", "7"},
      {"retry-after-ms", "6500"},
      {"x-ratelimit-remaining-requests", "0"},
      {"x-ratelimit-reset-tokens", "1m2s"},
      {"x-request-id", "req-1"},
      {"x-request-id", "req-2"},
      {"openai-processing-ms", "321"},
      {"openai-organization", "org-x"},
  };
  EXPECT_EQ(reply.status, 429u);
  EXPECT_EQ(reply.headers, expected);
  EXPECT_EQ(std::get<std::string>(reply.body), "{}");
}

TEST(ContentCoding, OnlyACodingOtherThanIdentityCounts) {
  struct Case {
    net::ClientHeaders headers;
    bool coded;
  };
  const Case cases[] = {
      {{}, false},
      {{{"content-type", "application/json"}}, false},
      {{{"content-encoding", "gzip"}}, true},
      {{{"content-encoding", " br "}}, true},
      {{{"content-encoding", "gzip, identity"}}, true},
      {{{"content-encoding", "identity"}}, false},
      {{{"content-encoding", "IDENTITY "}}, false},
      {{{"content-encoding", ""}}, false},
      {{{"content-encoding", "identity"}, {"content-encoding", "deflate"}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_content_coded(c.headers), c.coded) << (c.headers.empty() ? "" : c.headers.back().second);
  }
}

TEST(ErrorChain, JoinsCauses) {
  EXPECT_EQ(error_chain(ErrorSource::from_text("error sending request")), "error sending request");

  ErrorSource inner = ErrorSource::from_text("Connection refused (os error 111)");
  ErrorSource middle = ErrorSource::from_text("client error (Connect)");
  middle.cause = std::make_shared<const ErrorSource>(inner);
  ErrorSource outer = ErrorSource::from_text("error sending request for url (http://127.0.0.1:1/)");
  outer.cause = std::make_shared<const ErrorSource>(middle);
  EXPECT_EQ(error_chain(outer),
            "error sending request for url (http://127.0.0.1:1/) → client error (Connect) → "
            "Connection refused (os error 111)");
}

}  // namespace
}  // namespace brenvik
