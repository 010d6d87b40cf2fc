// Where the reachability probe connects: the upstream URL's host and port.
#include "server/probe.hpp"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

// The scheme is stripped but does not choose the port: http without a port still gives 443.
// Repeated schemes are all removed. Colons inside the brackets of an IPv6 address are not taken
// for a port separator, so [::1] becomes [::1]:443.
TEST(ProbeTarget, HostPartOfTheUpstreamUrlWithPort443UnlessItNamesAPort) {
  struct Case {
    const char* url;
    const char* target;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "api.example.com:443"},
      {"https://api.example.com", "api.example.com:443"},
      {"http://api.example.com/v1/", "api.example.com:443"},
      {"https://https://http://api.example.com/v1", "api.example.com:443"},
      {"https://api.example.com:8443/v1", "api.example.com:8443"},
      {"http://127.0.0.1:9/v1", "127.0.0.1:9"},
      {"https://[::1]/v1", "[::1]:443"},
      {"https://[::1]:8443/v1", "[::1]:8443"},
      {"api.example.com/v1", "api.example.com:443"},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_target(c.url), c.target) << c.url;
}

}  // namespace
}  // namespace brenvik
