#include "server/outbound_call.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "types/chat_json.hpp"

namespace brenvik {
namespace {

// Replies nest deeper than Boost.JSON's default of 32 levels now and then
// (tool schemas echoed back); such a body is still JSON and still counted.
constexpr std::size_t kMaxReplyDepth = 512;

std::uint64_t count_at(const boost::json::object& usage, std::string_view key) {
  const boost::json::value* v = usage.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;  // negative, fractional, or not a number
}

}  // namespace

std::optional<TokenUsage> reply_usage(std::string_view body) {
  boost::json::parse_options options;
  options.max_depth = kMaxReplyDepth;
  boost::system::error_code ec;
  const boost::json::value root = boost::json::parse(body, ec, {}, options);
  if (ec) return std::nullopt;
  TokenUsage usage;
  if (const auto* object = root.if_object()) {
    if (const auto* u = object->if_contains("usage"); u != nullptr && u->is_object()) {
      usage.prompt = count_at(u->get_object(), "prompt_tokens");
      usage.completion = count_at(u->get_object(), "completion_tokens");
    }
  }
  return usage;
}

std::string upstream_chat_url(const Config& config) { return config.server.upstream_url + "/chat/completions"; }

net::ClientRequest chat_post(std::string url, const ChatCompletionRequest& request,
                             const std::optional<std::string>& authorization) {
  std::string body;
  append_chat_request(body, request);
  net::ClientHeaders headers{{"content-type", "application/json"}};
  if (authorization) headers.emplace_back("authorization", *authorization);
  return net::ClientRequest::post(std::move(url), std::move(body), std::move(headers));
}

float seconds_since(std::chrono::steady_clock::time_point start) noexcept {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

net::Reply relay_reply(unsigned status, std::string body) { return net::Reply::json(status, std::move(body)); }

}  // namespace brenvik
