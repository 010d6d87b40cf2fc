/*
 * Decides from environment variables whether a request goes through an HTTP proxy and which hosts
 * bypass it. The variables are read and parsed once into a settings object; each later choice
 * works on that parsed state and takes only a URL. A proxy value that can't be used is kept with
 * its reason instead of being dropped, so selection still returns it and the request isn't quietly
 * treated as direct.
 */
#include "net/client_proxy.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "common/ascii.hpp"

namespace brenvik::net::client {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses an IPv4 or IPv6 literal (IPv6 optionally in brackets).
bool parse_ip(std::string_view text, std::array<unsigned char, 16>& bytes, bool& v6) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // inet_pton needs a terminated string, which a view into a longer list doesn't give.
  const std::string s(text);
  // An IPv4 address fills only the first four bytes; the rest stay zero.
  bytes = {};
  if (inet_pton(AF_INET, s.c_str(), bytes.data()) == 1) {
    v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) {
    v6 = true;
    return true;
  }
  return false;
}

// The order of names is their priority. A blank value counts as unset, so the search moves on to
// the next name.
std::optional<std::string> first_set(const ProxySettings::Getenv& getenv, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = getenv(name);
    if (value && !trim(*value).empty()) return std::string(trim(*value));
  }
  return std::nullopt;
}

}  // namespace

NoProxy NoProxy::parse(std::string_view list) {
  NoProxy out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      out.all_ = true;
      continue;
    }
    Network net;
    const std::size_t slash = entry.find('/');
    if (parse_ip(entry.substr(0, slash), net.bytes, net.v6)) {
      const unsigned max = net.v6 ? 128 : 32;
      net.prefix = max;
      if (slash != std::string_view::npos) {
        const std::string_view bits = entry.substr(slash + 1);
        unsigned prefix = 0;
        // Three digits are enough for 128. A longer run is refused here, so a wrapped sum in the
        // loop below can't pass as a valid prefix.
        bool ok = !bits.empty() && bits.size() <= 3;
        for (char c : bits) {
          if (c < '0' || c > '9') {
            ok = false;
          } else {
            prefix = prefix * 10 + static_cast<unsigned>(c - '0');
          }
        }
        if (!ok || prefix > max) continue;  // not a network we can match
        net.prefix = prefix;
      }
      out.networks_.push_back(net);
      continue;
    }
    std::string domain = ascii::to_lower(entry);
    // Only the star goes: "*.example.com" is stored as ".example.com", the form matches() tests
    // for.
    if (domain.starts_with("*.")) domain.erase(0, 1);
    out.domains_.push_back(std::move(domain));
  }
  return out;
}

bool NoProxy::matches(std::string_view host) const {
  if (all_) return true;
  std::array<unsigned char, 16> bytes{};
  bool v6 = false;
  if (parse_ip(host, bytes, v6)) {
    for (const Network& net : networks_) {
      if (net.v6 != v6) continue;
      const unsigned full = net.prefix / 8;
      const unsigned rest = net.prefix % 8;
      if (std::memcmp(net.bytes.data(), bytes.data(), full) != 0) continue;
      if (rest != 0) {
        const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
        if ((net.bytes[full] & mask) != (bytes[full] & mask)) continue;
      }
      return true;
    }
  }
  const std::string name = ascii::to_lower(host);
  for (const std::string& d : domains_) {
    // Without a leading dot, the character before the suffix must be one: "example.com" covers
    // api.example.com but not notexample.com. Equality is tested first, so the index can't fall
    // below zero.
    if (d.starts_with('.')) {
      // ".example.com" matches example.com and every name below it.
      if (name == std::string_view(d).substr(1) || name.ends_with(d)) return true;
    } else if (name == d || (name.ends_with(d) && name[name.size() - d.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

ProxyServer parse_proxy(std::string_view text) {
  ProxyServer proxy;
  text = trim(text);
  std::string with_scheme(text);
  const std::size_t sep = text.find("://");
  std::string scheme = sep == std::string_view::npos ? "http" : ascii::to_lower(text.substr(0, sep));
  // A bare "host:3128" is read as an http proxy.
  if (sep == std::string_view::npos) with_scheme = "http://" + with_scheme;
  if (scheme != "http") {
    proxy.display = std::string(text);
    proxy.unusable = "unsupported proxy scheme: " + scheme;
    return proxy;
  }
  auto url = parse_url(with_scheme);
  if (!url) {
    proxy.display = std::string(text);
    proxy.unusable = "invalid proxy URL: " + url.error().reason;
    return proxy;
  }
  proxy.host = url->host;
  proxy.host_is_ipv6 = url->host_is_ipv6;
  proxy.port = url->port;
  proxy.authorization = basic_authorization(*url);
  proxy.display = "http://" + url->authority();
  return proxy;
}

ProxySettings ProxySettings::from_environment(const Getenv& custom) {
  const Getenv getenv = custom ? custom : Getenv([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
  ProxySettings out;
  // Under CGI a request's Proxy header shows up as HTTP_PROXY, so that name is left out when
  // REQUEST_METHOD is set.
  const bool cgi = getenv("REQUEST_METHOD").has_value();
  auto http = cgi ? first_set(getenv, {"http_proxy", "all_proxy", "ALL_PROXY"})
                  : first_set(getenv, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  auto https = first_set(getenv, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (http) out.http_ = parse_proxy(*http);
  if (https) out.https_ = parse_proxy(*https);
  if (auto list = first_set(getenv, {"no_proxy", "NO_PROXY"})) out.no_proxy_ = NoProxy::parse(*list);
  return out;
}

// Null means a direct connection. The pointer refers into this object and must not outlive it;
// make_route() copies what it points to.
const ProxyServer* ProxySettings::select(const Url& url) const {
  const std::optional<ProxyServer>& proxy = url.is_https() ? https_ : http_;
  if (!proxy || no_proxy_.matches(url.host)) return nullptr;
  return &*proxy;
}

}  // namespace brenvik::net::client
