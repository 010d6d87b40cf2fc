#pragma once
// Proxy selection from the standard environment variables, read once when
// the client is built: http_proxy / HTTP_PROXY for http URLs, https_proxy /
// HTTPS_PROXY for https URLs, all_proxy / ALL_PROXY for both, and no_proxy /
// NO_PROXY for the hosts that go direct. The lower-case spelling wins when
// both are set; an empty value counts as unset. Under CGI (REQUEST_METHOD
// set) the upper-case HTTP_PROXY is ignored, since a client's "Proxy:"
// request header lands there.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/client_url.hpp"

namespace brenvik::net::client {

struct ProxyServer {
  std::string host;  // lower case; IPv6 without brackets
  bool host_is_ipv6 = false;
  std::uint16_t port = 0;
  // "Basic ..." when the proxy URL carries credentials.
  std::optional<std::string> authorization;
  // Why this setting cannot be used (a scheme other than http, a malformed
  // value); requests that would go through it fail rather than silently
  // bypassing the proxy the operator asked for.
  std::string unusable;
  // The proxy as written in the environment, credentials left out.
  std::string display;

  std::string host_text() const { return host_is_ipv6 ? "[" + host + "]" : host; }
};

// One NO_PROXY list: "*", host names (matching the name and its sub-domains;
// a leading "." or "*." is allowed), IP addresses and CIDR blocks, separated
// by commas.
class NoProxy {
 public:
  static NoProxy parse(std::string_view list);
  // `host` as in Url::host (lower case, IPv6 without brackets).
  bool matches(std::string_view host) const;

 private:
  struct Network {
    std::array<unsigned char, 16> bytes{};
    bool v6 = false;
    unsigned prefix = 0;
  };
  bool all_ = false;
  std::vector<std::string> domains_;
  std::vector<Network> networks_;
};

class ProxySettings {
 public:
  using Getenv = std::function<std::optional<std::string>(const char* name)>;

  // Reads the variables through `getenv` (the process environment by default).
  static ProxySettings from_environment(const Getenv& getenv = {});
  // No proxy at all.
  static ProxySettings none() { return {}; }

  // The proxy that a request to this URL must go through, or null.
  const ProxyServer* select(const Url& url) const;

 private:
  std::optional<ProxyServer> http_;
  std::optional<ProxyServer> https_;
  NoProxy no_proxy_;
};

// Parses one proxy setting ("host:port", "http://user:pass@host:port", ...).
ProxyServer parse_proxy(std::string_view text);

}  // namespace brenvik::net::client
