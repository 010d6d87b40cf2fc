#pragma once
// A listening address: an IPv4 or IPv6 literal and a port. No name lookup.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenvik::net {

struct SocketAddress {
  bool is_v6 = false;
  // Network byte order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;

  // Accepts `a.b.c.d:port` or `[ipv6]:port` and nothing else: no host
  // names, no missing port, no zone index, no surrounding blanks.
  static std::optional<SocketAddress> parse(std::string_view text);

  // `127.0.0.1:8080`, `[::1]:9000` (IPv6 in its canonical compressed form).
  std::string to_string() const;

  bool operator==(const SocketAddress&) const = default;
};

}  // namespace brenvik::net
