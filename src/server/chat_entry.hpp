#pragma once
// The entry of all chat-completion traffic: POST /v1/chat/completions.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http.hpp"
#include "server/app_state.hpp"

namespace brenvik {

// The chat route's JSON body reader refuses larger bodies (413).
inline constexpr std::size_t kChatBodyLimit = 2 * 1024 * 1024;

// Reads the body as a ChatCompletionRequest (refusing it in plain text with
// 415, 413, 400 or 422, uncounted and unlogged), counts it and sends it down
// exactly one path: bypass, streaming, local model by name, fast local
// route, or the full pipeline path. An Error of any path becomes the JSON
// error reply here.
boost::asio::awaitable<net::Reply> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                            net::Request& request);

// Whether a content-type value marks a JSON body: application/json or
// application/<anything>+json, parameters allowed, letters in any case.
bool is_json_content_type(std::string_view value) noexcept;

// A header value usable as text: visible ASCII and tab only.
bool is_visible_ascii(std::string_view value) noexcept;

}  // namespace brenvik
