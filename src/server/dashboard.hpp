#pragma once
// GET / (and /dashboard): the page that shows what brenvik decided, saved and
// how fast it is, with its script, style sheet and icon. The page reads /stats and
// /metrics from this same origin; the server keeps nothing for it.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/http.hpp"
#include "server/app_state.hpp"

namespace brenvik {

boost::asio::awaitable<net::Reply> dashboard_page_handler(std::shared_ptr<const AppState> state, net::Request&);
boost::asio::awaitable<net::Reply> dashboard_script_handler(std::shared_ptr<const AppState> state, net::Request&);
boost::asio::awaitable<net::Reply> dashboard_style_handler(std::shared_ptr<const AppState> state, net::Request&);
// The page names its icon, so that a browser does not ask for /favicon.ico.
boost::asio::awaitable<net::Reply> dashboard_icon_handler(std::shared_ptr<const AppState> state, net::Request&);

}  // namespace brenvik
