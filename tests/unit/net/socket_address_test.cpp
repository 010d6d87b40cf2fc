// Listening addresses: IP literals with a port, shown in canonical form.
#include "net/socket_address.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace brenvik::net {
namespace {

// Checks both halves of the contract in one table: which texts SocketAddress::parse accepts, and
// how to_string writes the accepted ones.
TEST(BindAddress, AcceptsIpLiteralsWithAPortAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> shown;  // empty: refused
  };
  // Accepted input need not come back as typed: port 08080 is shown as 8080, 0:0:0:0:0:0:0:1
  // shrinks to ::1 and hex digits turn lower case. Port 0 and 65535 are the accepted ends of the
  // range, 65536 is refused. An IPv6 address needs its brackets and an IPv4 address must not have
  // them.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:8080", "0.0.0.0:8080"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:08080", "127.0.0.1:8080"},
      {"[::1]:9000", "[::1]:9000"},
      {"[::]:80", "[::]:80"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"[2001:DB8::A]:443", "[2001:db8::a]:443"},
      {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1"},
      {"localhost:8080", std::nullopt},
      {"example.com:80", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":8080", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:80a", std::nullopt},
      {" 127.0.0.1:8080", std::nullopt},
      {"127.0.0.1:8080 ", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"1.2.3.4.5:80", std::nullopt},
      {"256.0.0.1:80", std::nullopt},
      {"01.2.3.4:80", std::nullopt},
      {"::1:8080", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]8080", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"[::1:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& k : cases) {
    const auto addr = SocketAddress::parse(k.text);
    if (k.shown) {
      // An ASSERT, because the next line dereferences addr.
      ASSERT_TRUE(addr) << k.text;
      EXPECT_EQ(addr->to_string(), *k.shown) << k.text;
    } else {
      // The message dereferences addr, which is sound because gtest evaluates the streamed text
      // only when the check fails, that is when addr holds a value.
      EXPECT_FALSE(addr) << k.text << " parsed as " << addr->to_string();
    }
  }
}

}  // namespace
}  // namespace brenvik::net
