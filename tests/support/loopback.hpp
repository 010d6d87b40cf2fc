#pragma once
// Plain loopback sockets for tests and benchmarks: free ports, a raw
// listening socket, and the TCP sockets a process holds (read from /proc).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace brenvik::testing {

// A loopback port that was free a moment ago: bound to port 0, read back,
// released. Good enough for a test that binds it right after.
std::uint16_t free_port();

// Whether 127.0.0.1:`port` accepts a connection now.
bool connectable(std::uint16_t port);

// A listening socket on 127.0.0.1 with a port of the system's choosing,
// closed with the object. Held as is, it makes a port busy (connections
// queue and are never accepted); servers written for one test accept on fd().
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Which end of a connection a port is matched against.
enum class PortSide { local, remote };

// TCP sockets (IPv4 and IPv6) that process `pid` holds whose `side` port is
// `port`, in any state but LISTEN: connections, half-closed ones included.
std::size_t tcp_sockets_of(pid_t pid, std::uint16_t port, PortSide side);

}  // namespace brenvik::testing
