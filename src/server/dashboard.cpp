#include "server/dashboard.hpp"

#include <string>
#include <string_view>

#include "server/page_files.hpp"

namespace brenvik {
namespace {

// What the page may load and run: its own origin's files only. No inline
// script or style (the page has none), no other site, no framing, no form
// posts, no <base> that would move its relative URLs.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The files change with the binary: a browser asks again each time.
net::Reply file_reply(std::string_view content_type, std::string_view bytes) {
  // The headers below and the cross-origin pair the router adds.
  constexpr std::size_t kHeaderRoom = 7;
  net::Reply reply{200, {}, std::string(bytes)};
  reply.headers.reserve(kHeaderRoom);
  reply.headers.emplace_back("content-type", content_type);
  reply.headers.emplace_back("content-security-policy", kContentSecurityPolicy);
  reply.headers.emplace_back("x-content-type-options", "nosniff");
  reply.headers.emplace_back("cache-control", "no-cache");
  reply.headers.emplace_back("referrer-policy", "no-referrer");
  return reply;
}

}  // namespace

boost::asio::awaitable<net::Reply> dashboard_page_handler(std::shared_ptr<const AppState>, net::Request&) {
  co_return file_reply("text/html; charset=utf-8", page::index_html);
}

boost::asio::awaitable<net::Reply> dashboard_script_handler(std::shared_ptr<const AppState>, net::Request&) {
  co_return file_reply("text/javascript; charset=utf-8", page::dashboard_js);
}

boost::asio::awaitable<net::Reply> dashboard_style_handler(std::shared_ptr<const AppState>, net::Request&) {
  co_return file_reply("text/css; charset=utf-8", page::dashboard_css);
}

boost::asio::awaitable<net::Reply> dashboard_icon_handler(std::shared_ptr<const AppState>, net::Request&) {
  co_return file_reply("image/svg+xml", page::favicon_svg);
}

}  // namespace brenvik
