#pragma once
// Absolute http and https URLs as the outbound client sends them: parsed,
// normalised the way browsers and common HTTP clients do (lower-case scheme
// and host, default port dropped, dot segments removed, unsafe bytes
// percent-encoded), and relative references resolved against them for
// redirects. No Asio here: this is pure text work.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace brenvik::net::client {

struct Url {
  std::string scheme;                   // "http" or "https"
  std::string username;                 // percent-encoded, as given
  std::optional<std::string> password;  // percent-encoded, as given
  std::string host;                     // lower case; an IPv6 address without brackets
  bool host_is_ipv6 = false;
  bool host_is_ip = false;              // IPv4 or IPv6 literal
  std::uint16_t port = 0;               // always set: the default port when none was given
  std::string path;                     // starts with "/"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"; never sent

  bool is_https() const noexcept { return scheme == "https"; }
  bool has_default_port() const noexcept { return port == default_port(scheme); }
  static std::uint16_t default_port(std::string_view scheme) noexcept { return scheme == "https" ? 443 : 80; }

  // Host as written in a URL: IPv6 in brackets.
  std::string host_text() const;
  // The Host header's value: host, and ":port" unless it is the default.
  std::string authority() const;
  // host:port with the port always present (CONNECT target).
  std::string host_port() const;
  // Origin-form request target: the path and "?query".
  std::string target() const;
  // The whole URL. Credentials are left out unless asked for, so that the
  // text can go into error messages and logs.
  std::string text(bool with_credentials = false) const;
};

enum class UrlErrorKind {
  Syntax,     // not a URL we can send to
  BadScheme,  // a URL, but not http or https
};

struct UrlError {
  UrlErrorKind kind;
  std::string reason;  // e.g. "relative URL without a base", "invalid port number"
};

Result<Url, UrlError> parse_url(std::string_view text);

// Resolves a reference (a Location header value: absolute, scheme-relative,
// absolute-path, relative path, query or fragment) against `base`.
Result<Url, UrlError> resolve_url(const Url& base, std::string_view reference);

// "%41" -> "A"; malformed escapes are kept as they are.
std::string percent_decode(std::string_view text);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// "Basic ..." from the URL's credentials, when it has any.
std::optional<std::string> basic_authorization(const Url& url);

}  // namespace brenvik::net::client
