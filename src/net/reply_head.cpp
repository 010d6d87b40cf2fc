#include "net/reply_head.hpp"

#include <algorithm>

namespace brenvik::net {

namespace {

using head_syntax::Role;
using head_syntax::Scan;

// The status line: "HTTP/1.x SP 3DIGIT SP", then the reason and its CRLF.
// `more` only while every byte there is is the one the form asks for.
Scan read_status_line(const char*& p, const char* end, PlainReply& reply) {
  constexpr std::string_view kStart = "HTTP/1.";
  const char* q = p;
  for (char expected : kStart) {
    if (q == end) return Scan::more;
    if (*q++ != expected) return Scan::other;
  }
  if (q == end) return Scan::more;
  if (*q != '0' && *q != '1') return Scan::other;
  reply.version = *q++ == '1' ? 11 : 10;
  if (q == end) return Scan::more;
  if (*q++ != ' ') return Scan::other;
  unsigned status = 0;
  for (int i = 0; i < 3; ++i) {
    if (q == end) return Scan::more;
    if (!head_syntax::is_digit(*q)) return Scan::other;
    status = status * 10 + static_cast<unsigned>(*q++ - '0');
  }
  if (q == end) return Scan::more;
  if (*q++ != ' ') return Scan::other;
  const char* const reason = q;
  q = head_syntax::skip_value(q, end);
  if (q == end) return Scan::more;
  if (*q != '\r') return Scan::other;
  if (end - q < 2) return Scan::more;
  if (q[1] != '\n') return Scan::other;
  reply.status = status;
  reply.reason = std::string_view(reason, static_cast<std::size_t>(q - reason));
  p = q + 2;
  return Scan::done;
}

}  // namespace

Scan read_plain_reply(std::string_view bytes, std::size_t limit, bool head_request, PlainReply& reply) {
  const char* const begin = bytes.data();
  const char* const end = begin + std::min(bytes.size(), limit);
  // A head that needs more than `limit` bytes is not plain.
  const auto more_or_other = [&] { return bytes.size() < limit ? Scan::more : Scan::other; };
  const char* p = begin;

  Scan scan = read_status_line(p, end, reply);
  if (scan == Scan::more) return more_or_other();
  if (scan == Scan::other) return Scan::other;

  reply.fields.clear();
  bool close = false;
  bool keep_alive = false;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  for (;;) {
    if (p == end) return more_or_other();
    if (*p == '\r') {
      if (end - p < 2) return more_or_other();
      if (p[1] != '\n') return Scan::other;
      p += 2;
      break;
    }
    head_syntax::FieldLine line;
    scan = head_syntax::read_field_line(p, end, line);
    if (scan == Scan::more) return more_or_other();
    if (scan == Scan::other) return Scan::other;

    // The fields Beast reads for itself: those of them within the subset
    // give what it would make of them, the others are not plain.
    switch (head_syntax::role_of(line.name)) {
      case Role::connection:
        if (head_syntax::is_lowered(line.value, "close")) {
          close = true;
        } else if (head_syntax::is_lowered(line.value, "keep-alive")) {
          keep_alive = true;
        } else {
          return Scan::other;
        }
        break;
      case Role::content_length: {
        std::uint64_t length = 0;
        if (content_length || chunked || !head_syntax::parse_length(line.value, length)) return Scan::other;
        content_length = length;
        break;
      }
      case Role::transfer_encoding:
        if (chunked || content_length || !head_syntax::is_lowered(line.value, "chunked")) return Scan::other;
        chunked = true;
        break;
      case Role::upgrade:
      case Role::proxy_connection:
        return Scan::other;
      case Role::other:
        break;
    }
    reply.fields.push_back(line);
  }

  using Body = PlainReply::Body;
  if (head_request || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304) {
    reply.body = Body::none;
  } else if (content_length) {
    reply.body = *content_length > 0 ? Body::length : Body::none;
  } else if (chunked) {
    reply.body = Body::chunked;
  } else {
    reply.body = Body::to_eof;
  }
  reply.content_length = reply.body == Body::length ? *content_length : 0;
  // As Beast's keep_alive(): HTTP/1.1 stays open unless told to close,
  // HTTP/1.0 only when told to keep alive (whatever else it is told), and
  // neither when only the end of the stream ends the body.
  reply.keep_alive = (reply.version == 11 ? !close : keep_alive) && reply.body != Body::to_eof;
  reply.length = static_cast<std::size_t>(p - begin);
  return Scan::done;
}

}  // namespace brenvik::net
