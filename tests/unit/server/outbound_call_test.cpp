#include "server/outbound_call.hpp"

#include <memory>

#include <gtest/gtest.h>


namespace brenvik {
namespace {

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
