// The front's request parser: a plain head, and its body, read without
// Beast give what Beast gives; any other head is Beast's.
#include "net/request_parser.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

namespace brenvik::net {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// What a parser made of the bytes, held in one piece (as most requests
// are) and then, for the body, given `step` bytes of room at a time (0:
// the body kept whole).
struct Read {
  // Tells which path read the head. It is the one member expected to differ between the two runs,
  // so the comparing test resets it first.
  bool plain = false;
  std::size_t head_used = 0;
  error_code head_ec;
  std::string method;
  std::string target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  bool keep_alive = false;
  std::optional<std::uint64_t> content_length;
  std::string body;
  std::size_t body_used = 0;
  error_code body_ec;
  bool done = false;

  // Compares all members, error codes included, so a member added later joins the comparison of
  // the two paths by itself.
  bool operator==(const Read&) const = default;
};

// Puts the head first and then the body, recording what each step used and reported, so that two
// runs over the same bytes can be compared as a whole.
Read read(std::string_view bytes, bool plain_heads, std::size_t step) {
  HeadRoom room;
  RequestParser parser(room, plain_heads);
  // Makes the first put stop after the head, so head_used counts no body bytes and the body goes
  // through the loop below.
  parser.eager(false);
  Read out;
  out.head_used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), out.head_ec);
  out.plain = parser.plain();
  // With an unfinished or refused head the remaining members keep their defaults, and only the
  // bytes used, the error and the path are left to compare.
  if (!parser.is_header_done()) return out;
  out.method = parser.method_text;
  out.target = parser.target;
  out.version = parser.version;
  for (const Header& h : room.headers) out.fields.emplace_back(h.name, h.value);
  out.keep_alive = parser.keep_alive();
  if (auto n = parser.content_length()) out.content_length = *n;
  bytes.remove_prefix(out.head_used);
  std::string room_for_step(step, '\0');
  if (step == 0) parser.body.whole = &out.body;
  while (!parser.is_done() && !bytes.empty()) {
    // Room is handed out anew each round, because the put before it has used some or all of it.
    if (step > 0) {
      parser.body.data = room_for_step.data();
      parser.body.size = step;
    }
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), out.body_ec);
    // After the put, size is the room still free, so the difference is what was written: with a
    // step of 4 and 1 left, 3 bytes are appended.
    if (step > 0) out.body.append(room_for_step.data(), step - parser.body.size);
    bytes.remove_prefix(used);
    out.body_used += used;
    // A full buffer is no failure, only a call for more room. Left in place, this error would end
    // the loop after the first step.
    if (out.body_ec == http::error::need_buffer) out.body_ec = {};
    if (out.body_ec) break;
  }
  // The input ran out before the message did, as with the 9 bytes sent for a Content-Length of 20.
  // Telling the parser so records how each path reports a body cut short.
  if (!parser.is_done() && !out.body_ec) parser.put_eof(out.body_ec);
  out.done = parser.is_done();
  return out;
}

TEST(RequestParser, ReadsPlainHeadsAndTheirBodiesAsBeastDoes) {
  struct Case {
    std::string bytes;
    // Whether the first run should take the path without Beast; where it is false, both runs go
    // through Beast.
    bool plain;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"POST /v1/chat/completions HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world", true},
      {"POST /x HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello worldGET /next HTTP/1.1\r\n\r\n", true},
      {"POST /x HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", true},
      {"POST /x HTTP/1.1\r\nConnection: close\r\nContent-Length: 20\r\n\r\ncut short", true},
      {"GET / HTTP/1.1\r\nAccept: a\r\nX: 1\r\naccept: b\r\nY: 2\r\nx: 3\r\nACCEPT: c\r\n\r\n", true},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false},
      {"POST /x HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nhello", false},
      {"GET / HTTP/1.1\r\nX: a\r\n  b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"GET / HTTP/1.1\nHost: a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    // 0 keeps the body whole, 1 and 4 split the 11-byte body over several rounds, and 64 holds it
    // with room to spare.
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{64}}) {
      SCOPED_TRACE(c.bytes + " step " + std::to_string(step));
      const Read plain = read(c.bytes, true, step);
      const Read beast = read(c.bytes, false, step);
      EXPECT_EQ(plain.plain, c.plain);
      EXPECT_FALSE(beast.plain);
      Read same = plain;
      same.plain = false;  // the one thing that may differ
      EXPECT_TRUE(same == beast) << "head used " << plain.head_used << " / " << beast.head_used << ", "
                                  << plain.head_ec.message() << " / " << beast.head_ec.message() << ", body ["
                                  << plain.body << "] / [" << beast.body << "], " << plain.body_ec.message()
                                  << " / " << beast.body_ec.message();
    }
  }
}

// Fields of one name come together, where the first of them was sent, in
// the order sent.
TEST(RequestParser, GroupsFieldsOfOneName) {
  const std::string bytes = "GET / HTTP/1.1\r\nAccept: a\r\nX: 1\r\naccept: b\r\nY: 2\r\nx: 3\r\nACCEPT: c\r\n\r\n";
  // The names are matched without regard to case but keep their own spelling. read_plain_head
  // leaves such lines in the order sent, so the grouping is the parser's work.
  const std::vector<std::pair<std::string, std::string>> grouped = {
      {"Accept", "a"}, {"accept", "b"}, {"ACCEPT", "c"}, {"X", "1"}, {"x", "3"}, {"Y", "2"}};
  for (bool plain_heads : {true, false}) {
    const Read r = read(bytes, plain_heads, 0);
    EXPECT_EQ(r.plain, plain_heads);
    EXPECT_EQ(r.fields, grouped);
  }
}

// A plain head read with its body in the same put when the parser is eager,
// as Beast does.
TEST(RequestParser, AnEagerParserTakesTheBodyWithThePlainHead) {
  const std::string bytes = "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n\r\n";
  for (bool plain_heads : {true, false}) {
    HeadRoom room;
    RequestParser parser(room, plain_heads);
    parser.eager(true);
    std::string body;
    // Set before the put, since that single call already delivers the body.
    parser.body.whole = &body;
    error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    EXPECT_EQ(parser.plain(), plain_heads);
    EXPECT_FALSE(ec);
    // Head and body take 39 + 5 = 44 bytes; those of the next request must be left for the caller.
    EXPECT_EQ(used, bytes.find("GET"));
    EXPECT_EQ(body, "hello");
    EXPECT_TRUE(parser.is_done());
  }
}

}  // namespace
}  // namespace brenvik::net
