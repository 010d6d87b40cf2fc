/*
 * Checks what is sent to a model server and what comes back from it: the POST built from a parsed
 * request, the reduced reply handed to the client, the detection of a coded body and the text made
 * from a chain of errors. The functions are called directly with header lists and compared with
 * whole expected lists, so order, duplicates and spelling of names all matter. Nothing is sent.
 */
#include "server/outbound_call.hpp"

#include <memory>

#include <gtest/gtest.h>


namespace brenvik {
namespace {

// The body is written from the record; the client's end-to-end headers go
// on as they came, with credentials only where they are meant to go.
TEST(OutboundRequest, IsWrittenFromTheRecordWithTheClientsHeaders) {
  Config config;
  config.server.upstream_url = "https://api.test/v1/";
  // The path is appended as plain text, so a base that ends in a slash gives two slashes in a row.
  EXPECT_EQ(upstream_chat_url(config), "https://api.test/v1//chat/completions");

  ChatCompletionRequest request;
  request.model = "m";
  const std::vector<net::Header> client = {
      {"Host", "127.0.0.1:8080"},
      {"Content-Type", "application/json; charset=utf-8"},
      {"Authorization", "Bearer k"},
      {"User-Agent", "OpenAI/JS 4.0"},
      {"x-stainless-retry-count", "0"},
      {"Accept", "application/json"},
      {"Accept-Encoding", "gzip, br"},
      {"Connection", "keep-alive, x-hop"},
      {"x-hop", "1"},
      {"Content-Length", "27"},
      {"Expect", "100-continue"},
      {"x-brenvik-bypass", "false"},
      {"x-session-id", "s-1"},
      {"Cookie", "a=b"},
  };
  // The last argument decides whether the client's Authorization header goes along. The client's
  // Content-Type is replaced by a plain application/json, because the body is serialised anew and
  // no longer has the charset the client declared.
  const auto with = chat_post("https://api.test/x", request, client, true);
  EXPECT_EQ(with.method, "POST");
  EXPECT_EQ(with.url, "https://api.test/x");
  EXPECT_EQ(with.body, R"({"model":"m","messages":[]})");
  // The content type written here comes first, then the surviving client headers in the order and
  // spelling in which they arrived. x-hop is missing because the Connection value names it.
  const net::ClientHeaders expected{{"content-type", "application/json"},
                                    {"Authorization", "Bearer k"},
                                    {"User-Agent", "OpenAI/JS 4.0"},
                                    {"x-stainless-retry-count", "0"},
                                    {"Accept", "application/json"},
                                    {"x-session-id", "s-1"},
                                    {"Cookie", "a=b"}};
  EXPECT_EQ(with.headers, expected);
  // The local server gets the same without credentials.
  auto without_credentials = expected;
  // Relies on Authorization being the second entry of the expected list; a header put in before it
  // would make this erase the wrong one.
  without_credentials.erase(without_credentials.begin() + 1);
  EXPECT_EQ(chat_post("https://api.test/x", request, client, false).headers, without_credentials);
  // An authorization value that is not visible text is not passed on.
  const std::vector<net::Header> odd = {{"authorization", "Bearer \x01k"}};
  // Just the unusable header is left out; the request is still built, with its content type alone.
  EXPECT_EQ(chat_post("https://api.test/x", request, odd, true).headers,
            (net::ClientHeaders{{"content-type", "application/json"}}));
}

TEST(RelayReply, CarriesOnlyTheHeadersAClientActsOnUnchangedAndInOrder) {
  // Holds near misses next to the real names: "x-ratelimit" and "openai" lack the dash that ends
  // the prefix, "x-openai-thing" has the prefix in the wrong place, and "retry-after-extra" shows
  // that retry-after is matched whole. The two x-request-id entries must both survive, so the
  // result cannot be built through a map.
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
  // The server's content type goes on as it named it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"content-type", "text/plain"},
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
  // Names are trimmed and compared without regard to case. One real coding is enough, whether it
  // stands in a list with identity or in a second header, so looking at the first header alone
  // would miss the deflate case.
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
    // The last header's value labels a failure; the empty list needs the guard because back() on
    // an empty container is undefined.
    EXPECT_EQ(is_content_coded(c.headers), c.coded) << (c.headers.empty() ? "" : c.headers.back().second);
  }
}

TEST(ErrorChain, JoinsCauses) {
  EXPECT_EQ(error_chain(ErrorSource::from_text("error sending request")), "error sending request");

  ErrorSource inner = ErrorSource::from_text("Connection refused (os error 111)");
  ErrorSource middle = ErrorSource::from_text("client error (Connect)");
  // make_shared takes a copy, so the chain has to be built from the inside out. If middle got its
  // cause after outer had copied it, the innermost text would be missing from the result.
  middle.cause = std::make_shared<const ErrorSource>(inner);
  ErrorSource outer = ErrorSource::from_text("error sending request for url (http://127.0.0.1:1/)");
  outer.cause = std::make_shared<const ErrorSource>(middle);
  EXPECT_EQ(error_chain(outer),
            "error sending request for url (http://127.0.0.1:1/) → client error (Connect) → "
            "Connection refused (os error 111)");
}

}  // namespace
}  // namespace brenvik
