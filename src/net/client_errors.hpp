#pragma once
// The errors of the outbound HTTP client. Each is an ErrorSource whose
// display text says which step failed, with the lower-level reasons as its
// chain of causes, so that a caller's log shows for instance
//   error sending request for url (http://127.0.0.1:9/v1/chat/completions)
//     → client error (Connect) → tcp connect error
//     → Connection refused (os error 111)
// The flags and stage are set on the outermost error only.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "error/error.hpp"

namespace brenvik::net::client {

// Leaves.
ErrorSource text_error(std::string text);
// Operating-system errors as "Connection refused (os error 111)"; errors of
// other categories with their own message.
ErrorSource io_error(const boost::system::error_code& ec);
ErrorSource timed_out();  // "operation timed out"
ErrorSource canceled();   // "operation was canceled"

// Intermediate steps: `text` with `cause` below it. The debug rendering is
// `debug_prefix`, the cause's debug rendering and ")".
ErrorSource caused(std::string text, std::string_view debug_prefix, ErrorSource cause);

inline ErrorSource connect_step(ErrorSource cause) {
  return caused("client error (Connect)", "Error(Connect, ", std::move(cause));
}
inline ErrorSource send_step(ErrorSource cause) {
  return caused("client error (SendRequest)", "Error(SendRequest, ", std::move(cause));
}
// One of the ways of connecting: "tcp connect error", "dns error",
// "tls handshake error", "proxy tunnel error".
inline ErrorSource connect_detail(std::string what, ErrorSource cause) {
  const std::string prefix = "ConnectError(" + debug_quote(what) + ", ";
  return caused(std::move(what), prefix, std::move(cause));
}

// Outermost errors, one per stage.
ErrorSource request_failed(std::string_view url, ErrorSource cause, bool is_connect, bool is_timeout);
ErrorSource body_failed(ErrorSource cause, bool is_timeout);
// A body read whole that passed the reader's limit after `received` bytes;
// the exchange is cut there.
ErrorSource body_too_large(std::size_t limit, std::size_t received);
ErrorSource decode_failed(ErrorSource cause);
ErrorSource redirect_failed(std::string_view url, ErrorSource cause);
ErrorSource builder_failed(std::optional<std::string_view> url, ErrorSource cause);

}  // namespace brenvik::net::client
