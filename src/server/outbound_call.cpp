/*
 * Builds the requests sent to the upstream and to the local server, and turns what comes back into
 * a reply for the client. A chat request is written out afresh as JSON, then the client's headers
 * are filtered one by one, first by fixed names and then by what its `connection` headers list.
 * The local variant goes through the same builder without the client's credentials and may add a
 * time limit. On the way back a short list of headers is copied onto the reply. The remaining
 * helpers word, classify, log and count failures.
 */
#include "server/outbound_call.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/ascii.hpp"
#include "log/log.hpp"
#include "server/chat_entry.hpp"
#include "types/chat_json.hpp"

namespace brenvik {

using ascii::iequals;

// Header names are compared exactly, in lower case, while the coding is compared without regard to
// case. "gzip" and "identity, gzip" give true; an empty value, blanks or " Identity " give false.
bool is_content_coded(const net::ReplyFields& headers) noexcept {
  for (const auto& [name, value] : headers) {
    if (name != "content-encoding") continue;
    std::string_view coding = value;
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    // A plain value does not end the search, since a later `content-encoding` field may still name
    // a real coding.
    if (!coding.empty() && !ascii::iequals(coding, "identity")) return true;
  }
  return false;
}

// The base is joined as it stands, with no slash added or removed: one ending in "/v1" gives
// "/v1/chat/completions".
std::string upstream_chat_url(const Config& config) {
  constexpr std::string_view kPath = "/chat/completions";
  std::string url;
  url.reserve(config.server.upstream_url.size() + kPath.size());
  url.append(config.server.upstream_url).append(kPath);
  return url;
}

namespace {

// Headers that describe one connection, not the message (RFC 9110 7.6.1),
// and `proxy-connection`, which old clients still send.
constexpr std::array<std::string_view, 9> kHopByHop{"connection", "keep-alive",         "proxy-connection",
                                                    "te",         "trailer",            "transfer-encoding",
                                                    "upgrade",    "proxy-authorization", "proxy-authenticate"};


}  // namespace

// Compares without regard to case. The same nine names are spelled out again in stays_behind(), so
// a change to the list has to be made in both places.
bool is_hop_by_hop(std::string_view name) noexcept {
  for (std::string_view h : kHopByHop) {
    if (iequals(name, h)) return true;
  }
  return false;
}

// Whether a `connection` header value lists `name` (a comma-separated list
// of header names this hop alone reads).
bool connection_names(const std::vector<std::string_view>& connection, std::string_view name) noexcept {
  for (std::string_view value : connection) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      // Without a comma, `comma` is npos and substr() takes the whole rest. For "close, X-Foo" the
      // first token is "close", the rest " X-Foo", which is trimmed before it is compared.
      std::string_view token = value.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      // Empty elements, as in "a,,b", match nothing and are skipped.
      if (!token.empty() && iequals(token, name)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}


namespace {

// Whether a request header stays behind whatever the `connection` header
// lists: hop-by-hop ones, `host` and `content-length` (the client writes
// its own), `expect`, `accept-encoding` (outbound requests ask for
// identity), `http2-settings` and brenvik's own `x-brenvik-*`. Told apart by
// length first: most headers a client sends are none of these.
bool stays_behind(std::string_view name) noexcept {
  switch (name.size()) {
    case 2: return iequals(name, "te");
    case 4: return iequals(name, "host");
    case 6: return iequals(name, "expect");
    case 7: return iequals(name, "trailer") || iequals(name, "upgrade");
    case 10: return iequals(name, "connection") || iequals(name, "keep-alive");
    case 14: return iequals(name, "content-length") || iequals(name, "http2-settings");
    case 15: return iequals(name, "accept-encoding");
    case 16: return iequals(name, "proxy-connection") || ascii::istarts_with(name, "x-brenvik-");
    case 17: return iequals(name, "transfer-encoding") || ascii::istarts_with(name, "x-brenvik-");
    case 18: return iequals(name, "proxy-authenticate") || ascii::istarts_with(name, "x-brenvik-");
    case 19: return iequals(name, "proxy-authorization") || ascii::istarts_with(name, "x-brenvik-");
    default: return name.size() > 10 && ascii::istarts_with(name, "x-brenvik-");
  }
}

// Appends the client's headers that go on. For a chat request (`chat`),
// whose body brenvik writes, the client's `content-type` stays behind too,
// and `authorization` goes only `with_credentials` and as visible text.
void append_forwarded(net::ClientHeaders& out, std::span<const net::Header> headers, bool chat,
                      bool with_credentials) {
  // Collected in a pass of its own, because a `connection` header may come after the headers it
  // names. Being views, the values are valid only as long as the client's headers.
  std::vector<std::string_view> connection;
  for (const net::Header& h : headers) {
    if (h.name.size() == 10 && iequals(h.name, "connection")) connection.push_back(h.value);
  }
  for (const net::Header& h : headers) {
    if (stays_behind(h.name)) continue;
    if (chat && h.name.size() == 12 && iequals(h.name, "content-type")) continue;
    if (chat && h.name.size() == 13 && iequals(h.name, "authorization") &&
        (!with_credentials || !is_visible_ascii(h.value))) {
      continue;
    }
    // "keep-alive", the usual value, names no header a client sends.
    if (!connection.empty() && !(connection.size() == 1 && iequals(connection[0], "keep-alive")) &&
        connection_names(connection, h.name)) {
      continue;
    }
    // Names and values are copied into strings of their own, so the outbound request does not
    // depend on the client's buffers. Order and repeated headers are kept.
    out.emplace_back(std::string(h.name), std::string(h.value));
  }
}

}  // namespace

// For requests relayed as they came: with `chat` false, the client's `content-type` and
// `authorization` are not singled out, and the last argument has no effect.
net::ClientHeaders forwarded_request_headers(std::span<const net::Header> headers) {
  net::ClientHeaders out;
  out.reserve(headers.size());
  append_forwarded(out, headers, false, true);
  return out;
}

// `with_credentials` decides whether the client's `authorization` may reach this server: the
// upstream call passes true, local_post() false.
net::ClientRequest chat_post(std::string url, const ChatCompletionRequest& request,
                             std::span<const net::Header> client, bool with_credentials) {
  std::string body;
  append_chat_request(body, request);
  // The body is ours, written as JSON: the client's type for it gives way.
  net::ClientHeaders headers;
  // One more than the client sent, for the content type written here.
  headers.reserve(client.size() + 1);
  headers.emplace_back("content-type", "application/json");
  append_forwarded(headers, client, true, with_credentials);
  return net::ClientRequest::post(std::move(url), std::move(body), std::move(headers));
}

// Zero means no limit, and so does a value too big for size_t. On a 32-bit build 5368709120 bytes
// would wrap to 1073741824 if simply cast; here it becomes SIZE_MAX.
std::size_t reply_limit(const Config& config) noexcept {
  const std::uint64_t bytes = config.server.max_reply_bytes;
  if (bytes == 0 || bytes >= SIZE_MAX) return SIZE_MAX;
  return static_cast<std::size_t>(bytes);
}

// Joins the messages from the outermost error down to its root cause, as in "send failed → connect
// failed → refused". An error without a cause gives its message alone.
std::string error_chain(const ErrorSource& error) {
  std::string out = error.message;
  for (const ErrorSource* cause = error.cause.get(); cause != nullptr; cause = cause->cause.get()) {
    out += " → ";
    out += cause->message;
  }
  return out;
}

// Whole seconds and the remainder are converted separately and then added: 2.5 s gives 2 plus
// 500000000 / 1e9. `start` must come from the same steady clock.
float seconds_since(std::chrono::steady_clock::time_point start) noexcept {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

// Expects names in lower case. `content-encoding` has to be passed on because the body is relayed
// in the coding it arrived in; the content type is left to relay_reply(), which replaces a header
// instead of adding one.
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
  // The server's own type, parameters (a charset) and all, where it gave one.
  for (const auto& [name, value] : headers) {
    if (name != "content-type") continue;
    // Relies on net::Reply::json() putting the content type first among the headers, so this must
    // run on a fresh reply. Without a type from the server the JSON one stays, and of several the
    // first counts.
    reply.headers.front().second.assign(value);
    break;
  }
  append_relayed_headers(reply.headers, headers);
  return reply;
}

net::ClientRequest local_post(const Config& config, const ChatCompletionRequest& request,
                              std::span<const net::Header> client, OnLocalFailure on_failure) {
  net::ClientRequest post = chat_post(config.llm.endpoint, request, client, false);
  // The time limit is set just where a failure may lead somewhere other than an error for the
  // client. It is capped at 86400 seconds: a setting of 30 stays 30, one of 100000 becomes 86400.
  if (on_failure != OnLocalFailure::error) {
    post.head_timeout = std::chrono::seconds(std::min<std::uint64_t>(config.llm.timeout_secs, 24 * 3600));
  }
  return post;
}

// The timeout flag is looked at first, so a connection attempt that timed out counts as a timeout,
// not as unreachable.
FallbackReason failure_reason(const ErrorSource& error) noexcept {
  return error.is_timeout ? FallbackReason::timeout : FallbackReason::unreachable;
}

// Searches the raw text, case-sensitively, so the body need not be valid JSON. A 400 containing
// "context_length_exceeded" gives true; a 500 with the same text gives false.
bool says_context_exceeded(unsigned status, std::string_view body) noexcept {
  if (status != 400 && status != 413) return false;
  for (std::string_view words : {"exceed_context_size_error", "context_length_exceeded", "exceeds the available context",
                                 "maximum context length"}) {
    if (body.find(words) != std::string_view::npos) return true;
  }
  return false;
}

// Writes a log line and touches no counter, unlike note_fallback().
void note_tools_held_back(ChatRoute route, Intent intent) {
  log::info(log::target::server, "Tool turn not sent to the local model (route={} intent={}): llm.supports-tools is false",
            route_name(route), intent);
}

// Adds to the fallback counter on each call, so callers must see to it that one fallback is noted
// once.
void note_fallback(SharedStats& stats, FallbackReason reason, std::string_view detail) {
  log::warn(log::target::server, "Local LLM unavailable ({}: {}), falling back to remote", reason_name(reason),
            detail);
  stats.record_fallback(reason);
}

}  // namespace brenvik
