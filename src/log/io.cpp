/*
 * Drains a byte range into a descriptor, holding the caller through brief stalls instead of
 * handing back a remainder.
 */
#include "log/io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace brenvik::log {

bool write_all(int fd, std::string_view bytes) noexcept {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor someone set non-blocking: wait for room, but not forever.
      pollfd pfd{fd, POLLOUT, 0};
      // The second is per wait, not per call; a timeout returns 0 and falls through to the failure
      // below.
      const int r = ::poll(&pfd, 1, 1000);
      if (r > 0 || (r < 0 && errno == EINTR)) continue;
    }
    // Earlier rounds may already have put part of the bytes out.
    return false;
  }
  return true;
}

}  // namespace brenvik::log
