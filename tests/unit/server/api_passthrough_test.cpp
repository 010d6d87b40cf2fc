/*
 * Checks the pure helpers behind the /v1 relay: how the upstream URL is put together, which family
 * a path counts under, which headers survive in each direction and how the local model joins the
 * upstream's list. Each test runs a table or one list of inputs against exact results and needs
 * neither a network nor a running server. Header results are compared as ordered lists, so a
 * header that moves fails a test just as a lost one does.
 */
#include "server/api_passthrough.hpp"

#include <gtest/gtest.h>

#include "server/stats.hpp"
#include "server/usage_scan.hpp"

namespace brenvik {
namespace {

TEST(PassthroughUrl, KeepsThePathAfterV1AndTheQueryUnchanged) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"https://api.openai.com/v1", "/v1/responses", "https://api.openai.com/v1/responses"},
      {"https://api.openai.com/v1", "/v1/files/file-1/content?x=%2F&y", "https://api.openai.com/v1/files/file-1/content?x=%2F&y"},
      {"http://127.0.0.1:9/v1", "http://brenvik:8080/v1/models/gpt?a=1", "http://127.0.0.1:9/v1/models/gpt?a=1"},
      {"http://h/base/v1", "/v1/", "http://h/base/v1/"},
  };
  for (const auto& [base, target, expected] : cases) EXPECT_EQ(passthrough_url(base, target), expected) << target;
}

// The whole segment has to match, so responsesx is not responses, and /v1/chat/completions counts
// as chat although completions is a family too. An unknown or empty segment becomes "other", which
// keeps paths made up by clients from adding families.
TEST(PassthroughFamily, IsTheFirstSegmentWhenKnown) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"/v1/responses", "responses"},         {"/v1/responses/resp_1/cancel", "responses"},
      {"/v1/embeddings", "embeddings"},       {"/v1/completions", "completions"},
      {"/v1/chat/completions", "chat"},       {"/v1/audio/speech", "audio"},
      {"/v1/responsesx", "other"},            {"/v1/", "other"},
      {"/v1/unknown/x", "other"},
  };
  for (const auto& [path, family] : cases) EXPECT_EQ(passthrough_family(path), family) << path;
}

TEST(ForwardedHeaders, RequestKeepsEndToEndHeadersOnly) {
  // X-Private is dropped because the Connection value names it, not for its own name.
  // Content-Length and Transfer-Encoding describe the client's own connection, and
  // X-Brenvik-Bypass is meant for this server.
  const std::vector<net::Header> in{
      {"Authorization", "Bearer k"}, {"Content-Type", "application/json"}, {"Accept", "text/event-stream"},
      {"OpenAI-Beta", "x"},          {"X-Stainless-Os", "Linux"},          {"Idempotency-Key", "i"},
      {"Host", "brenvik"},           {"Content-Length", "12"},              {"Transfer-Encoding", "chunked"},
      {"Connection", "keep-alive, X-Private"}, {"X-Private", "p"},          {"Keep-Alive", "5"},
      {"TE", "trailers"},            {"Upgrade", "h2c"},                    {"Proxy-Authorization", "Basic x"},
      {"Expect", "100-continue"},    {"Accept-Encoding", "gzip"},          {"X-Brenvik-Bypass", "true"},
      {"User-Agent", "OpenAI/JS 6"},
  };
  const net::ClientHeaders expected{
      {"Authorization", "Bearer k"}, {"Content-Type", "application/json"}, {"Accept", "text/event-stream"},
      {"OpenAI-Beta", "x"},          {"X-Stainless-Os", "Linux"},          {"Idempotency-Key", "i"},
      {"User-Agent", "OpenAI/JS 6"},
  };
  EXPECT_EQ(forwarded_request_headers(in), expected);
}

TEST(ForwardedHeaders, ReplyDropsHopByHopAndTheUpstreamsCrossOriginAnswers) {
  // Unlike in a request, content-length stays here. The access-control header goes because the
  // router puts its own on its answers, and a second one would contradict it.
  const net::ClientHeaders in{
      {"content-type", "text/event-stream"}, {"content-length", "10"},     {"transfer-encoding", "chunked"},
      {"connection", "close, x-hop"},        {"x-hop", "1"},               {"keep-alive", "timeout=5"},
      {"x-request-id", "r"},                 {"openai-processing-ms", "3"}, {"access-control-allow-origin", "*"},
      {"set-cookie", "a=b"},
  };
  const std::vector<std::pair<std::string, std::string>> expected{
      {"content-type", "text/event-stream"}, {"content-length", "10"}, {"x-request-id", "r"},
      {"openai-processing-ms", "3"},         {"set-cookie", "a=b"},
  };
  EXPECT_EQ(forwarded_reply_headers(in), expected);
}

TEST(MergedModels, AppendsTheLocalModelUnlessListed) {
  Config config;
  config.llm.model = "local-m";
  const std::string local = R"({"created":1700000000,"id":"local-m","object":"model","owned_by":"brenvik"})";
  // The local entry goes last in data while the upstream's key order stays as it came. An entry
  // that already has the local id is left alone, even with another owner. Without a data array
  // there is nothing to append to, so the result is nullopt.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {R"({"object":"list","data":[{"id":"gpt"}]})", R"({"object":"list","data":[{"id":"gpt"},)" + local + "]}"},
      {R"({"data":[],"object":"list"})", R"({"data":[)" + local + R"(],"object":"list"})"},
      {R"({"data":[{"id":"local-m","owned_by":"me"}]})", R"({"data":[{"id":"local-m","owned_by":"me"}]})"},
      {R"({"data":{}})", std::nullopt},
      {R"([])", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const auto& [upstream, expected] : cases) EXPECT_EQ(merged_models_json(config, upstream), expected) << upstream;
}

}  // namespace
}  // namespace brenvik
