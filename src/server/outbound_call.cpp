#include "server/outbound_call.hpp"

#include <algorithm>
#include <cstdint>

#include "common/ascii.hpp"
#include "log/log.hpp"
#include "types/chat_json.hpp"

namespace brenvik {

bool is_content_coded(const net::ReplyFields& headers) noexcept {
  for (const auto& [name, value] : headers) {
    if (name != "content-encoding") continue;
    std::string_view coding = value;
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    if (!coding.empty() && !ascii::iequals(coding, "identity")) return true;
  }
  return false;
}

std::string upstream_chat_url(const Config& config) {
  constexpr std::string_view kPath = "/chat/completions";
  std::string url;
  url.reserve(config.server.upstream_url.size() + kPath.size());
  url.append(config.server.upstream_url).append(kPath);
  return url;
}

net::ClientRequest chat_post(std::string url, const ChatCompletionRequest& request,
                             std::optional<std::string_view> authorization) {
  std::string body;
  append_chat_request(body, request);
  net::ClientHeaders headers;
  headers.reserve(2);
  headers.emplace_back("content-type", "application/json");
  if (authorization) headers.emplace_back("authorization", *authorization);
  return net::ClientRequest::post(std::move(url), std::move(body), std::move(headers));
}

std::size_t reply_limit(const Config& config) noexcept {
  const std::uint64_t bytes = config.server.max_reply_bytes;
  if (bytes == 0 || bytes >= SIZE_MAX) return SIZE_MAX;
  return static_cast<std::size_t>(bytes);
}

std::string error_chain(const ErrorSource& error) {
  std::string out = error.message;
  for (const ErrorSource* cause = error.cause.get(); cause != nullptr; cause = cause->cause.get()) {
    out += " → ";
    out += cause->message;
  }
  return out;
}

float seconds_since(std::chrono::steady_clock::time_point start) noexcept {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

bool is_relayed_header(std::string_view name) noexcept {
  return name == "retry-after" || name == "content-encoding" || name == "retry-after-ms" || name == "x-request-id" ||
         name.starts_with("x-ratelimit-") || name.starts_with("openai-");
}

void append_relayed_headers(std::vector<std::pair<std::string, std::string>>& out,
                            const net::ReplyFields& headers) {
  for (const auto& [name, value] : headers) {
    if (is_relayed_header(name)) out.emplace_back(name, value);
  }
}

net::Reply relay_reply(unsigned status, const net::ReplyFields& headers, std::string body) {
  net::Reply reply = net::Reply::json(status, std::move(body));
  append_relayed_headers(reply.headers, headers);
  return reply;
}

net::ClientRequest local_post(const Config& config, const ChatCompletionRequest& request,
                              OnLocalFailure on_failure) {
  net::ClientRequest post = chat_post(config.llm.endpoint, request, std::nullopt);
  if (on_failure != OnLocalFailure::error) {
    post.head_timeout = std::chrono::seconds(std::min<std::uint64_t>(config.llm.timeout_secs, 24 * 3600));
  }
  return post;
}

FallbackReason failure_reason(const ErrorSource& error) noexcept {
  return error.is_timeout ? FallbackReason::timeout : FallbackReason::unreachable;
}

void note_fallback(SharedStats& stats, FallbackReason reason, std::string_view detail) {
  log::warn(log::target::server, "Local LLM unavailable ({}: {}), falling back to remote", reason_name(reason),
            detail);
  stats.record_fallback(reason);
}

}  // namespace brenvik
