#pragma once
// The rest of the OpenAI API, relayed to the upstream as it came: every
// /v1/ request other than POST /v1/chat/completions and GET /v1/models. The
// request body streams to the upstream as the client sends it and the reply
// streams back as the upstream sends it; neither is read beyond the token
// usage of the reply, which goes to the statistics.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http.hpp"
#include "net/http_client.hpp"
#include "server/app_state.hpp"
#include "server/outbound_call.hpp"

namespace brenvik {

// Whether the request goes to the upstream as it came. CORS preflights
// (OPTIONS with access-control-request-method) are not relayed.
bool is_passthrough(const net::Request& head) noexcept;

// Relays one request. Failures to reach the upstream answer 502 (504 for the
// time limit) with the JSON error body and an ERROR line.
boost::asio::awaitable<net::Reply> api_passthrough_handler(std::shared_ptr<const AppState> state,
                                                           net::Request& request);

// "{upstream-url}" followed by the target's path after "/v1" and its query.
std::string passthrough_url(std::string_view upstream_url, std::string_view target);

// The statistics family of a path: its first segment after "/v1/" when it
// is one of the API's known families, else "other".
std::string_view passthrough_family(std::string_view path) noexcept;

// The upstream's reply headers that go on to the client: all but the
// hop-by-hop ones and the upstream's own cross-origin answers (brenvik's
// policy answers for it). `headers` names are in lower case.
std::vector<std::pair<std::string, std::string>> forwarded_reply_headers(const net::ReplyFields& headers);

}  // namespace brenvik
