// The texts of the errors the reply parser reports.
#include "net/client_reply_parser.hpp"

#include "net/client_errors.hpp"

namespace brenvik::net::client {

ErrorSource head_parse_error(const error_code& ec) {
  if (ec == http::error::bad_version) return text_error("invalid HTTP version parsed");
  if (ec == http::error::bad_status) return text_error("invalid HTTP status-code parsed");
  if (ec == http::error::header_limit) return text_error("message head is too large");
  if (ec == http::error::bad_content_length) return text_error("invalid content-length parsed");
  if (ec == http::error::bad_transfer_encoding) return text_error("invalid transfer-encoding parsed");
  return text_error("invalid HTTP header parsed (" + ec.message() + ")");
}

ErrorSource body_decode_error(const error_code& ec) {
  if (ec == http::error::bad_chunk) return text_error("invalid chunk size line");
  if (ec == http::error::bad_chunk_extension) return text_error("invalid chunk extension");
  return text_error(ec.message());
}

ErrorSource incomplete_message() {
  ErrorSource e = text_error("connection closed before message completed");
  e.debug = "IncompleteMessage";
  return e;
}

}  // namespace brenvik::net::client
