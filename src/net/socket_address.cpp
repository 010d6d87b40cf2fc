#include "net/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace brenvik::net {
namespace {

// Decimal digits only, no sign; leading zeros are allowed as for any number.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress addr;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host.assign(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    addr.is_v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host.assign(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // inet_pton takes dotted decimal with exactly four parts and no leading
  // zeros for IPv4, and the textual forms of RFC 4291 for IPv6; it refuses a
  // zone index.
  if (inet_pton(addr.is_v6 ? AF_INET6 : AF_INET, host.c_str(), addr.bytes.data()) != 1) {
    return std::nullopt;
  }
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  addr.port = *port;
  return addr;
}

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  std::string out;
  if (is_v6) {
    out = '[';
    out += text;
    out += ']';
  } else {
    out = text;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace brenvik::net
