#pragma once
// What the request paths share when they call one of the two outside
// chat-completion servers: the outbound request, the content coding of a
// reply, the elapsed time of a call, the rendering of its error and the
// relayed reply.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "net/http.hpp"
#include "net/http_client.hpp"
#include "pipeline/chat_route.hpp"
#include "server/stats.hpp"
#include "types/chat.hpp"

namespace brenvik {

// Whether a reply's body is sent in a content coding (gzip, br, ...) other
// than identity. Such a body is relayed as it came, with its
// content-encoding, and its usage is not read.
bool is_content_coded(const net::ReplyFields& headers) noexcept;

// "{upstream-url}/chat/completions", the base used exactly as configured.
std::string upstream_chat_url(const Config& config);

// Headers that describe one connection, not the message, and
// `proxy-connection`, which old clients still send. `name` in any case.
bool is_hop_by_hop(std::string_view name) noexcept;

// Whether the values of a message's `connection` headers (comma-separated
// lists of header names this hop alone reads) list `name`.
bool connection_names(const std::vector<std::string_view>& connection, std::string_view name) noexcept;

// The client's request headers that go on to an outside server: the
// end-to-end ones, less `host`, `content-length`, `expect`,
// `accept-encoding` (outbound requests ask for identity), `http2-settings`
// and brenvik's own `x-brenvik-*`; in their order, repeated ones included.
net::ClientHeaders forwarded_request_headers(std::span<const net::Header> headers);

// A POST whose body is written anew from the record (so keys the record does
// not hold never leave the proxy), with the JSON content type, and the
// client's end-to-end headers as forwarded_request_headers gives them (its
// own content type aside), `authorization` only `with_credentials`.
net::ClientRequest chat_post(std::string url, const ChatCompletionRequest& request,
                             std::span<const net::Header> client, bool with_credentials);

// The most bytes a reply body read whole may have: server.max-reply-bytes,
// with 0 read as no limit.
std::size_t reply_limit(const Config& config) noexcept;

// The error's display text, then " → " and the display text of each cause,
// outermost first.
std::string error_chain(const ErrorSource& error);

// Seconds since `start` as the failure and completion log lines print them.
float seconds_since(std::chrono::steady_clock::time_point start) noexcept;

// Whether a reply header of an outside server goes on to the client: those
// a client acts on (retry timing, rate limits, request ids) and the content
// coding of the bytes relayed. `name` is in lower case.
bool is_relayed_header(std::string_view name) noexcept;

// Appends the reply headers that go on to the client, unchanged and in
// their order, repeated ones included.
void append_relayed_headers(std::vector<std::pair<std::string, std::string>>& out,
                            const net::ReplyFields& headers);

// An outside server's reply passed on: its status, its content type (JSON
// when it named none), the headers a client acts on and the body bytes.
net::Reply relay_reply(unsigned status, const net::ReplyFields& headers, std::string body);

// A chat request to the local model server at llm.endpoint, with the
// client's headers but never its credentials. When a local failure would
// send the request to the upstream, the reply head must come within
// llm.timeout-secs.
net::ClientRequest local_post(const Config& config, const ChatCompletionRequest& request,
                              std::span<const net::Header> client, OnLocalFailure on_failure);

// Why a failed local call (no reply head) would fall back: a time-out, or
// the server could not be reached or dropped the exchange.
FallbackReason failure_reason(const ErrorSource& error) noexcept;

// Whether a local server's error reply says the request did not fit its
// context (llama.cpp's `exceed_context_size_error`, the OpenAI-style
// `context_length_exceeded`, or words to that effect).
bool says_context_exceeded(unsigned status, std::string_view body) noexcept;

// The line that says a local route was not taken for a turn of tools.
void note_tools_held_back(ChatRoute route, Intent intent);

// The one WARN line and the count of a request the upstream answers because
// the local side could not: `detail` says what happened.
void note_fallback(SharedStats& stats, FallbackReason reason, std::string_view detail);

}  // namespace brenvik
