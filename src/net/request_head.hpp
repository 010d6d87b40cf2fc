#pragma once
// The usual HTTP/1.x request head, read without Beast's parser: a strict
// subset of what Beast 1.81's request parser accepts, on which it is known
// to give the same result. A head outside it is not read at all and goes to
// Beast (see RequestParser), which then decides as it always has.
//
// Within the subset ("plain"):
//   request line  token SP target SP "HTTP/1.0" or "HTTP/1.1" CRLF, the
//                 method a token and the target of the bytes Beast takes
//                 for one (0x21-0x7e, 0x80-0xff);
//   field lines   token ":" OWS value OWS CRLF, the value of HTAB, SP,
//                 0x21-0x7e and 0x80-0xff, its leading and trailing SP and
//                 HTAB left out (as Beast leaves them out);
//   the end       an empty line (CRLF), all of it within the bytes given and
//                 within the size limit.
// And outside it, though Beast may take them: a line folded onto the next
// (one that starts with SP or HTAB), Transfer-Encoding, Upgrade,
// Proxy-Connection, a Connection field other than the one token "close" or
// "keep-alive", a Content-Length other than 1 to 19 digits or sent twice.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brenvik::net {

struct HeadLine {
  std::string_view name;
  std::string_view value;
};

struct PlainHead {
  std::string_view method;  // as sent
  std::string_view target;
  unsigned version = 0;     // 10 or 11
  // The field lines in the order sent. Each view points into the bytes read.
  std::vector<HeadLine> fields;
  std::optional<std::uint64_t> content_length;
  // Whether the connection stays open after this request, as Beast decides
  // it: HTTP/1.1 unless "Connection: close", HTTP/1.0 only with
  // "Connection: keep-alive".
  bool keep_alive = false;
  // No name comes twice (ASCII case aside); when one does, the fields of
  // one name are to be grouped by whoever keeps them.
  bool distinct_names = true;
  std::size_t length = 0;   // of the head, its empty line included
};

// Whether `bytes` begin with a whole plain head of at most `limit` bytes;
// if so, `head` describes it (its fields' room is reused). Otherwise `head`
// is left in no particular state.
bool read_plain_head(std::string_view bytes, std::size_t limit, PlainHead& head);

}  // namespace brenvik::net
