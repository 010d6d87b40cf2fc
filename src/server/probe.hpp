#pragma once
// A background TCP reachability check of the remote upstream, started after
// a streaming request failed to reach it. It only logs.
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace brenvik {

// Seconds that resolution and all connection attempts of one probe share.
inline constexpr int kProbeDeadlineSecs = 5;

// "host:port" to probe for `server.upstream-url`: the URL's host part as
// written (schemes stripped, up to the first "/"), with ":443" added only
// when it does not already name a port.
std::string probe_target(std::string_view upstream_url);

// Starts the probe of `target` ("host:port", IPv6 hosts in brackets) as a
// detached task on `executor` and returns at once. The task logs
// "TCP probe {} → reachable", "... → unreachable: {}" or
// "... → timed out (5s)" and leaves nothing behind.
void probe_upstream(boost::asio::any_io_executor executor, std::string target);

}  // namespace brenvik
