#pragma once
// The usual HTTP/1.x reply head, read without Beast's parser: a strict
// subset of what Beast 1.81's reply parser accepts, on which it is known to
// give the same result. A head outside it is not read at all and goes to
// Beast, which then decides as it always has.
//
// Within the subset ("plain"):
//   status line   "HTTP/1.0" or "HTTP/1.1" SP 3DIGIT SP reason CRLF, the
//                 reason of HTAB, SP, 0x21-0x7e and 0x80-0xff (as Beast
//                 takes it), possibly empty;
//   field lines   as head_syntax.hpp reads them;
//   the end       an empty line (CRLF), all of it within the bytes given and
//                 within the size limit.
// And outside it, though Beast may take them: a line folded onto the next,
// Upgrade, Proxy-Connection, a Connection field other than the one token
// "close" or "keep-alive", a Transfer-Encoding other than one field of
// "chunked", a Content-Length other than 1 to 19 digits or sent twice, and
// a Content-Length together with Transfer-Encoding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "net/head_syntax.hpp"

namespace brenvik::net {

struct PlainReply {
  // How the body is framed, as Beast decides it: none for a reply to HEAD,
  // for 1xx, 204 and 304 (whatever else the head says) and for a
  // Content-Length of 0; else by its length, chunked, or up to the end of
  // the stream.
  enum class Body : std::uint8_t { none, length, chunked, to_eof };

  unsigned status = 0;
  unsigned version = 0;  // 10 or 11
  std::string_view reason;
  // The field lines in the order sent, each pointing into the bytes read.
  std::vector<head_syntax::FieldLine> fields;
  Body body = Body::none;
  std::uint64_t content_length = 0;  // of a Body::length body
  // Whether the connection stays open after this reply, as Beast decides
  // it: HTTP/1.1 unless "Connection: close", HTTP/1.0 only with
  // "Connection: keep-alive"; never when the body ends with the stream.
  bool keep_alive = false;
  std::size_t length = 0;  // of the head, its empty line included
};

// Whether `bytes` begin with a whole plain reply head of at most `limit`
// bytes (`done`; `reply` then describes it, its fields' room reused), with
// the start of one that needs more bytes (`more`: fewer than `limit` given,
// and each byte so far one that the subset and Beast both take where it
// stands), or with anything else (`other`). `head_request`: the reply
// answers a HEAD request, so that no body follows it.
head_syntax::Scan read_plain_reply(std::string_view bytes, std::size_t limit, bool head_request, PlainReply& reply);

}  // namespace brenvik::net
