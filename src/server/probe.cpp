#include "server/probe.hpp"

#include <netdb.h>

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "net/client_errors.hpp"

namespace brenvik {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string_view strip_every(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// The text after the host's last colon, when that colon is outside an IPv6
// literal's brackets: the port the host part already carries.
bool names_port(std::string_view host) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto bracket = host.rfind(']');
  return bracket == std::string_view::npos || colon > bracket;
}

// Connection failures read as the outbound client writes them,
// "Connection refused (os error 111)".
std::string connect_text(const boost::system::error_code& ec) { return net::client::io_error(ec).message; }

// Resolution failures in getaddrinfo's own words, as the outbound client's
// "dns error" shows them.
std::string lookup_text(const boost::system::error_code& ec) {
  static const std::pair<asio::error::netdb_errors, int> kCodes[] = {
      {asio::error::host_not_found, EAI_NONAME},
      {asio::error::host_not_found_try_again, EAI_AGAIN},
      {asio::error::no_recovery, EAI_FAIL},
      {asio::error::no_data, EAI_NODATA},
  };
  std::string reason = ec == asio::error::service_not_found ? ::gai_strerror(EAI_SERVICE) : connect_text(ec);
  for (const auto& [error, code] : kCodes) {
    if (ec == error) reason = ::gai_strerror(code);
  }
  return "failed to lookup address information: " + reason;
}

struct Probe {
  explicit Probe(asio::any_io_executor ex, std::string t)
      : target(std::move(t)), resolver(ex), socket(ex), timer(ex) {}
  std::string target;
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  // Set by whichever of the attempt and the deadline ends first; the other
  // then logs nothing. Only touched on the probe's strand.
  bool finished = false;
};

void report_unreachable(Probe& probe, const std::string& reason) {
  log::error(log::target::server, "TCP probe {} → unreachable: {}", probe.target, reason);
}

asio::awaitable<void> run_probe(std::string target) {
  const auto executor = co_await asio::this_coro::executor;
  auto probe = std::make_shared<Probe>(executor, std::move(target));

  // The deadline closes whatever is pending; the attempt, when it returns,
  // finds the probe finished and stays silent.
  probe->timer.expires_after(std::chrono::seconds(kProbeDeadlineSecs));
  probe->timer.async_wait([probe](boost::system::error_code ec) {
    if (ec || probe->finished) return;
    probe->finished = true;
    log::error(log::target::server, "TCP probe {} → timed out ({}s)", probe->target, kProbeDeadlineSecs);
    probe->resolver.cancel();
    boost::system::error_code ignored;
    probe->socket.close(ignored);
  });

  std::string_view text = probe->target;
  const auto colon = text.rfind(':');
  std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  const std::string host_text(host);
  const std::string port_text(port);
  auto [resolve_ec, endpoints] = co_await probe->resolver.async_resolve(host_text, port_text, use_tuple);
  if (probe->finished) co_return;
  if (resolve_ec) {
    probe->finished = true;
    probe->timer.cancel();
    report_unreachable(*probe, lookup_text(resolve_ec));
    co_return;
  }

  auto [connect_ec, endpoint] = co_await asio::async_connect(probe->socket, endpoints, use_tuple);
  if (probe->finished) co_return;
  probe->finished = true;
  probe->timer.cancel();
  if (connect_ec) {
    report_unreachable(*probe, connect_text(connect_ec));
    co_return;
  }
  log::info(log::target::server, "TCP probe {} → reachable", probe->target);
  boost::system::error_code ignored;
  probe->socket.close(ignored);
}

}  // namespace

std::string probe_target(std::string_view upstream_url) {
  std::string_view host = strip_every(upstream_url, "https://");
  host = strip_every(host, "http://");
  host = host.substr(0, host.find('/'));
  // A URL with its own port would otherwise be probed as "host:port:443",
  // which can never connect.
  if (names_port(host)) return std::string(host);
  return std::string(host) + ":443";
}

void probe_upstream(asio::any_io_executor executor, std::string target) {
  // Its own strand: the deadline handler and the attempt share the probe.
  auto strand = asio::make_strand(executor);
  asio::co_spawn(strand, run_probe(std::move(target)), asio::detached);
}

}  // namespace brenvik
