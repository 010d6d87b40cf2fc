// Connecting: the name lookup raced against the deadline, the TCP connect,
// the CONNECT tunnel through a proxy and the TLS handshake.
#include <netdb.h>

#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/ascii.hpp"
#include "net/client_errors.hpp"
#include "net/client_internal.hpp"

namespace brenvik::net::client {

namespace {

// "localhost" and names below it, in any letter case.
bool is_localhost_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  if (ascii::iequals(host, kLocalhost)) return true;
  return host.size() > kLocalhost.size() + 1 && host[host.size() - kLocalhost.size() - 1] == '.' &&
         ascii::iequals(host.substr(host.size() - kLocalhost.size()), kLocalhost);
}

// The resolver's reason in getaddrinfo's own words.
std::string lookup_text(const error_code& ec) {
  static const std::pair<asio::error::netdb_errors, int> kCodes[] = {
      {asio::error::host_not_found, EAI_NONAME},
      {asio::error::host_not_found_try_again, EAI_AGAIN},
      {asio::error::no_recovery, EAI_FAIL},
      {asio::error::no_data, EAI_NODATA},
  };
  std::string reason = ec == asio::error::service_not_found ? ::gai_strerror(EAI_SERVICE) : io_error(ec).message;
  for (const auto& [error, code] : kCodes) {
    if (ec == error) reason = ::gai_strerror(code);
  }
  return "failed to lookup address information: " + reason;
}

// OpenSSL's reason for a failed handshake; for a certificate that did not
// verify, the verifier's reason too ("self-signed certificate", "hostname
// mismatch", ...).
std::string handshake_text(const error_code& ec, SSL* ssl) {
  std::string text;
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    text = reason ? reason : ec.message();
  } else if (ec == ssl::error::stream_truncated) {
    text = "connection closed during the TLS handshake";
  } else {
    text = io_error(ec).message;
  }
  const long verify = ::SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += " (";
    text += ::X509_verify_cert_error_string(verify);
    text += ")";
  }
  return text;
}

}  // namespace

asio::awaitable<std::optional<ErrorSource>> Connection::do_connect(const Route& route,
                                                                   Clock::time_point request_deadline,
                                                                   const std::string& url) {
  const auto connect_deadline = Clock::now() + settings_.connect_timeout;
  // Whichever limit comes first decides how a time-out reads: the connect
  // limit's is a connect failure, the whole request's is not.
  const bool connect_limit_first = connect_deadline <= request_deadline;
  const auto deadline = std::min(connect_deadline, request_deadline);
  auto timeout = [&] {
    return connect_limit_first ? request_failed(url, connect_step(timed_out()), true, true)
                               : request_failed(url, timed_out(), false, true);
  };
  auto failed = [&](ErrorSource cause) { return request_failed(url, connect_step(std::move(cause)), true, false); };
  auto canceled_error = [&] { return request_failed(url, canceled(), false, false); };

  if (route.proxy && !route.proxy->unusable.empty()) co_return failed(text_error(route.proxy->unusable));

  const std::string& host = route.proxy ? route.proxy->host : route.origin.host;
  const std::uint16_t port = route.proxy ? route.proxy->port : route.origin.port;

  std::vector<tcp::endpoint> endpoints;
  error_code not_literal;
  const auto literal = asio::ip::make_address(host, not_literal);
  if (!not_literal) {
    endpoints.emplace_back(literal, port);
  } else if (is_localhost_name(host)) {
    // Localhost names are the loopback interface, whatever the resolver's
    // files say (RFC 6761), so they never leave the machine.
    endpoints.emplace_back(asio::ip::address_v4::loopback(), port);
    endpoints.emplace_back(asio::ip::address_v6::loopback(), port);
  } else {
    // Name resolution runs on a helper thread and cannot be interrupted, so
    // it is raced against the deadline instead of waited for; a late answer
    // lands in the shared state and is dropped.
    struct Lookup {
      explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
      tcp::resolver resolver;
      asio::steady_timer timer;
      bool done = false;
      error_code ec;
      tcp::resolver::results_type results;
    };
    auto lookup = std::make_shared<Lookup>(executor_);
    lookup->resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                   [lookup](const error_code& ec, tcp::resolver::results_type results) {
                                     lookup->done = true;
                                     lookup->ec = ec;
                                     lookup->results = std::move(results);
                                     lookup->timer.cancel();
                                   });
    lookup->timer.expires_at(deadline);
    auto [wait_ec] = co_await lookup->timer.async_wait(kTuple);
    if (!lookup->done) {
      lookup->resolver.cancel();
      co_return wait_ec ? canceled_error() : timeout();
    }
    if (lookup->ec) co_return failed(connect_detail("dns error", text_error(lookup_text(lookup->ec))));
    for (const auto& entry : lookup->results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) {
      co_return failed(connect_detail("dns error", text_error(lookup_text(asio::error::host_not_found))));
    }
  }

  // Each address in turn until one accepts, all within the same limit.
  limit_until(deadline);
  {
    auto [raw_ec, endpoint] = co_await asio::async_connect(tcp_, endpoints, kTuple);
    const error_code ec = settle(raw_ec);
    if (ec == beast::error::timeout) co_return timeout();
    if (ec == asio::error::operation_aborted) co_return canceled_error();
    if (ec) co_return failed(connect_detail("tcp connect error", io_error(ec)));
  }
  set_socket_options();

  if (route.tunnel()) {
    auto [ec, err] = co_await open_tunnel(route);
    if (ec == beast::error::timeout) co_return timeout();
    if (ec == asio::error::operation_aborted) co_return canceled_error();
    if (err) co_return failed(std::move(*err));
  }

  if (route.origin.is_https()) {
    tls_.emplace(tcp_, *tls_context_);
    SSL* ssl = tls_->native_handle();
    const std::string& name = route.origin.host;
    if (route.origin.host_is_ip) {
      // Certificates name IP addresses in a field of their own, and SNI
      // carries no addresses.
      ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), name.c_str());
    } else {
      ::SSL_set_tlsext_host_name(ssl, name.c_str());
      ::SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ::SSL_set1_host(ssl, name.c_str());
    }
    auto [raw_ec] = co_await tls_->async_handshake(ssl::stream_base::client, kTuple);
    const error_code ec = settle(raw_ec);
    if (ec == beast::error::timeout) co_return timeout();
    if (ec == asio::error::operation_aborted) co_return canceled_error();
    if (ec) co_return failed(connect_detail("tls handshake error", text_error(handshake_text(ec, ssl))));
  }
  unlimited();
  co_return std::nullopt;
}

// CONNECT host:port through the proxy; only a 2xx answer opens the tunnel.
asio::awaitable<std::pair<error_code, std::optional<ErrorSource>>> Connection::open_tunnel(const Route& route) {
  using Out = std::pair<error_code, std::optional<ErrorSource>>;
  const std::string target = route.origin.host_port();
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nhost: " + target + "\r\n";
  if (route.proxy->authorization) request += "proxy-authorization: " + *route.proxy->authorization + "\r\n";
  request += "\r\n";
  auto tunnel_error = [](ErrorSource cause) {
    return Out{error_code{}, connect_detail("proxy tunnel error", std::move(cause))};
  };
  auto transport = [&](const error_code& ec) -> std::optional<Out> {
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return Out{ec, std::nullopt};
    return std::nullopt;
  };

  auto [wec, written] = co_await write_all(request);
  if (auto t = transport(wec)) co_return *t;
  if (wec) co_return tunnel_error(io_error(wec));

  reply_.start(true);  // as for HEAD: whatever body a refusal carries is not read
  const error_code ec = co_await read_head();
  const unsigned status = reply_.status;
  reply_.reset();
  if (auto t = transport(ec)) co_return *t;
  if (is_eof(ec) || ec == http::error::partial_message) co_return tunnel_error(incomplete_message());
  if (ec) co_return tunnel_error(is_http_error(ec) ? head_parse_error(ec) : io_error(ec));
  if (status < 200 || status > 299) {
    co_return tunnel_error(text_error("unsuccessful tunnel (" + status_text(status) + ")"));
  }
  if (buffer_.size() > 0) co_return tunnel_error(text_error("unexpected bytes after the tunnel answer"));
  co_return Out{};
}

}  // namespace brenvik::net::client
