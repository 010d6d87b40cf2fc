#pragma once
// The entry of all chat-completion traffic: POST /v1/chat/completions.
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/http.hpp"
#include "server/app_state.hpp"

namespace brenvik {

// The chat route's JSON body reader refuses larger bodies (413).
inline constexpr std::size_t kChatBodyLimit = 2 * 1024 * 1024;

boost::asio::awaitable<net::Reply> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                            const net::Request& request);

}  // namespace brenvik
