#include "llm/llm_client.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include <unicode/ucnv.h>

#include "common/ascii.hpp"
#include "log/clip.hpp"
#include "log/log.hpp"
#include "net/http_client.hpp"
#include "types/chat_json.hpp"
#include "types/json_write.hpp"

namespace brenvik {
namespace {

namespace asio = boost::asio;

// timeout-secs is any 64-bit count; beyond this it would overflow the
// millisecond clocks underneath. A century is "never" for a reply head.
constexpr std::uint64_t kMaxTimeoutSecs = 100ULL * 365 * 24 * 60 * 60;

// The replies asked for here are a few words of JSON (an intent label); a
// longer body is a faulty server and is not read further.
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

std::chrono::seconds timeout_of(const LlmConfig& config) {
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::min(config.timeout_secs, kMaxTimeoutSecs)));
}

// The charset parameter of a content type, unquoted; empty when absent.
std::string charset_of(std::string_view content_type) {
  const std::string lower = ascii::to_lower(content_type);
  for (std::size_t semi = lower.find(';'); semi != std::string::npos;
       semi = lower.find(';', semi + 1)) {
    std::size_t at = semi + 1;
    while (at < lower.size() && (lower[at] == ' ' || lower[at] == '\t')) ++at;
    if (lower.compare(at, 8, "charset=") != 0) continue;
    at += 8;
    std::size_t end = lower.find(';', at);
    std::string value(content_type.substr(at, end == std::string::npos ? std::string::npos : end - at));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

// Converts with ICU; nullopt when ICU does not know the charset.
std::optional<std::string> convert_to_utf8(std::string_view body, const char* charset) {
  UErrorCode status = U_ZERO_ERROR;
  const auto length = static_cast<int32_t>(body.size());
  const int32_t needed = ucnv_convert("UTF-8", charset, nullptr, 0, body.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  ucnv_convert("UTF-8", charset, out.data(), needed, body.data(), length, &status);
  // The string's own terminator makes room for ICU's; a warning that it was
  // not written is fine.
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

// A request body split around its list of messages: up to and including
// the list's "[", and from its "]" on.
std::pair<std::string, std::string> body_frame(const LlmConfig& config) {
  const std::string empty = write_chat_request(LlmClient::build_request(config, {}, std::nullopt));
  // Inside the model's string every quotation mark is escaped, so the first
  // match is the member itself.
  constexpr std::string_view kList = R"(,"messages":[])";
  const std::size_t close = empty.find(kList) + kList.size() - 1;
  return {empty.substr(0, close), empty.substr(close)};
}

std::string fixed_body(const LlmConfig& config, std::string_view open, std::string_view close,
                       const FixedText& system, const FixedText& head, std::string_view tail) {
  const std::string_view head_text = head.text();
  // The head's literal and the tail's fit together only where the head ends
  // on a byte that is a character of its own (ASCII): up to there, ill-formed
  // bytes become U+FFFD the same way in the head alone as in head + tail.
  if (!head_text.empty() && static_cast<unsigned char>(head_text.back()) >= 0x80) {
    std::string text(head_text);
    text.append(tail);
    std::vector<ChatMessage> messages;
    messages.push_back(ChatMessage{.role = MessageRole::User, .content = std::move(text)});
    return write_chat_request(
        LlmClient::build_request(config, std::move(messages), std::string(system.text())));
  }
  constexpr std::string_view kSystem = R"({"role":"system","content":)";
  constexpr std::string_view kUser = R"(},{"role":"user","content":)";
  const std::string_view head_json = head.json();
  std::string out;
  out.reserve(open.size() + kSystem.size() + system.json().size() + kUser.size() + head_json.size() +
              tail.size() + 2 + close.size());
  out.append(open).append(kSystem).append(system.json()).append(kUser);
  // One string: the head's literal without its closing quote, the tail's
  // without its opening one.
  out.append(head_json.substr(0, head_json.size() - 1));
  const std::size_t quote = out.size();
  append_json_string(out, tail);
  out.erase(quote, 1);
  out.push_back('}');
  out.append(close);
  return out;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  if (body.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::string(body);
  const std::string charset = content_type ? charset_of(*content_type) : std::string();
  if (!charset.empty()) {
    if (auto text = convert_to_utf8(body, charset.c_str())) return std::move(*text);
  }
  if (auto text = convert_to_utf8(body, "UTF-8")) return std::move(*text);
  return std::string(body);
}

LlmClient::LlmClient(LlmConfig config, std::shared_ptr<net::HttpClient> client)
    : config_(std::move(config)), client_(std::move(client)) {
  std::tie(body_open_, body_close_) = body_frame(config_);
}

Result<std::shared_ptr<const LlmClient>, Error> LlmClient::create(LlmConfig config) {
  net::HttpClientSettings settings;
  settings.timeout = timeout_of(config);
  auto client = net::HttpClient::create(settings);
  if (!client) return fail(Error::config(ConfigError::validation(client.error().message)));
  return std::shared_ptr<const LlmClient>(
      new LlmClient(std::move(config), std::move(client).value()));
}

ChatCompletionRequest LlmClient::build_request(const LlmConfig& config,
                                               std::vector<ChatMessage> messages,
                                               std::optional<std::string> system_prompt) {
  ChatCompletionRequest request;
  request.model = config.model;
  if (system_prompt) {
    request.messages.reserve(messages.size() + 1);
    request.messages.push_back(
        ChatMessage{.role = MessageRole::System, .content = std::move(*system_prompt)});
    std::move(messages.begin(), messages.end(), std::back_inserter(request.messages));
  } else {
    request.messages = std::move(messages);
  }
  request.temperature = config.temperature;
  request.top_p = config.top_p;
  // A model that rambles would otherwise write until its context is full.
  if (config.classifier_max_tokens > 0) {
    request.max_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(config.classifier_max_tokens, UINT32_MAX));
  }
  request.stream = false;
  return request;
}

std::string LlmClient::write_fixed_request(const LlmConfig& config, const FixedText& system,
                                           const FixedText& head, std::string_view tail) {
  const auto [open, close] = body_frame(config);
  return fixed_body(config, open, close, system, head, tail);
}

asio::awaitable<Result<ChatCompletionResponse, Error>> LlmClient::chat_completion(
    std::vector<ChatMessage> messages, std::optional<std::string> system_prompt) const {
  return exchange(write_chat_request(build_request(config_, std::move(messages), std::move(system_prompt))));
}

asio::awaitable<Result<ChatCompletionResponse, Error>> LlmClient::chat_completion_fixed(
    const FixedText& system, const FixedText& head, std::string_view tail) const {
  return exchange(fixed_body(config_, body_open_, body_close_, system, head, tail));
}

asio::awaitable<Result<ChatCompletionResponse, Error>> LlmClient::exchange(std::string request_body) const {
  // Built in place: a braced list would copy its pair from a temporary.
  net::ClientHeaders headers;
  headers.emplace_back("content-type", "application/json");
  net::ClientRequest request = net::ClientRequest::post(config_.endpoint, std::move(request_body), std::move(headers));

  // The client's own limit is llm.timeout-secs for the whole exchange, from
  // here to the end of the reply body: its time-out is this call's. A caller
  // going away cancels the send, which then ends at once with the client's
  // cancelled error.
  Result<net::ClientResponse, ErrorSource> sent = co_await client_->send(std::move(request));
  if (!sent) {
    // A time-out while connecting (is_connect) is the client's connect limit
    // ending before llm.timeout-secs: a failed connection, not this call
    // running out of time.
    if (sent.error().is_timeout && !sent.error().is_connect) {
      log::error(log::target::llm, "LLM request timeout after {}s", config_.timeout_secs);
      co_return fail(Error::timeout(fmt::format("LLM request timed out after {}s", config_.timeout_secs)));
    }
    log::error(log::target::llm, "LLM request error: {}", sent.error().message);
    co_return fail(Error::http(std::move(sent).error()));
  }
  net::ClientResponse& response = *sent;

  const unsigned status = response.status();
  if (status < 200 || status > 299) {
    Result<std::string, ErrorSource> body = co_await response.read_all(kMaxReplyBytes);
    // An unreadable body counts as the empty text.
    const std::string text = body ? decode_body_text(*body, response.header("content-type")) : "";
    const std::string status_text = response.status_text();
    log::error(log::target::llm, "LLM request failed: {} - {}", status_text, log::clip(text));
    co_return fail(Error::llm(fmt::format("Request failed with status {}: {}", status_text, text)));
  }

  Result<std::string, ErrorSource> body = co_await response.read_all(kMaxReplyBytes);
  if (!body) co_return fail(Error::llm("Failed to parse LLM response: " + body.error().message));
  Result<ChatCompletionResponse, JsonReadError> parsed = read_chat_response(*body);
  if (!parsed) co_return fail(Error::llm("Failed to parse LLM response: " + parsed.error().describe()));
  co_return std::move(parsed).value();
}

}  // namespace brenvik
