// The usual request head read without Beast: what it takes and what it
// gives, and every kind of head it leaves to Beast.
#include "net/request_head.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace brenvik::net {
namespace {

using namespace std::string_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Far above the longest head here: many_fields(100) makes 2218 bytes.
constexpr std::size_t kLimit = 64 * 1024;

// Keeps the order, the spelling of names and any repeats, so comparing the result with an expected
// list checks all three.
Fields fields_of(const PlainHead& head) {
  Fields out;
  for (const HeadLine& line : head.fields) out.emplace_back(line.name, line.value);
  return out;
}

// The request line already ends in CRLF, so the CRLF added last forms the empty line that ends the
// head, even when n is 0.
std::string many_fields(int n) {
  std::string head = "POST /v1/chat/completions HTTP/1.1\r\n";
  for (int i = 0; i < n; ++i) head += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
  return head + "\r\n";
}

// Has to build names and values exactly as many_fields does: for n = 2 both give X-Field-0 with
// "value 0" and X-Field-1 with "value 1". Change the two together.
Fields many_fields_expected(int n) {
  Fields out;
  for (int i = 0; i < n; ++i) out.emplace_back("X-Field-" + std::to_string(i), "value " + std::to_string(i));
  return out;
}

TEST(PlainHead, ReadsTheUsualHeads) {
  struct Case {
    std::string input;
    std::string method;
    std::string target;
    // Both digits as one number, 10 or 11.
    unsigned version;
    Fields fields;
    // No value means the head has no Content-Length, which is kept apart from a length of 0 that
    // was sent.
    std::optional<std::uint64_t> content_length;
    bool keep_alive;
    // False as soon as two field names match without regard to case, as with Accept and accept. It
    // has a default and stands last so that most cases can leave it out.
    bool distinct_names = true;
  };
  // Used on both sides of a tab in one case, giving a value of 601 bytes whose inner tab must
  // survive while whitespace at the ends is trimmed.
  const std::string long_value(300, 'v');
  // Method and target are expected just as sent: "purge!" passes as a method, and %20 and the
  // bytes c3 a9 in a target are not decoded. In the group on similar names, X-ab-Y and x-cd-y
  // count as distinct, but X-ab-Y and X-AB-y do not, so the middle of a name has to be compared
  // too. The length of nineteen nines is the largest of 19 digits and still fits 64 bits.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", 11, {{"Host", "a"}}, std::nullopt, true},
      {"POST /v1/chat/completions?stream=true&x=%20 HTTP/1.1\r\nHost: localhost:8080\r\n"
       "Content-Type: application/json\r\nContent-Length: 12\r\nAuthorization: Bearer sk-abc\r\n\r\n{\"a\":1}",
       "POST", "/v1/chat/completions?stream=true&x=%20", 11,
       {{"Host", "localhost:8080"}, {"Content-Type", "application/json"}, {"Content-Length", "12"},
        {"Authorization", "Bearer sk-abc"}},
       12, true},
      {"DELETE http://h.example/x?y=1 HTTP/1.1\r\n\r\n", "DELETE", "http://h.example/x?y=1", 11, {}, std::nullopt,
       true},
      {"OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "*", 11, {}, std::nullopt, true},
      {"M-SEARCH /a HTTP/1.1\r\n\r\n", "M-SEARCH", "/a", 11, {}, std::nullopt, true},
      {"purge! /caf\xc3\xa9 HTTP/1.1\r\n\r\n", "purge!", "/caf\xc3\xa9", 11, {}, std::nullopt, true},
      // Keep-alive: HTTP/1.1 unless "close"; HTTP/1.0 only with "keep-alive"
      // (even alongside "close", as Beast has it).
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", 10, {}, std::nullopt, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/", 10, {{"Connection", "keep-alive"}},
       std::nullopt, true},
      {"GET / HTTP/1.0\r\nconnection:KEEP-ALIVE \r\n\r\n", "GET", "/", 10, {{"connection", "KEEP-ALIVE"}},
       std::nullopt, true},
      {"GET / HTTP/1.0\r\nConnection: close\r\n\r\n", "GET", "/", 10, {{"Connection", "close"}}, std::nullopt,
       false},
      {"GET / HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", "GET", "/", 10,
       {{"Connection", "close"}, {"Connection", "keep-alive"}}, std::nullopt, true, false},
      {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", "GET", "/", 11, {{"Connection", "Close"}}, std::nullopt,
       false},
      {"GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "GET", "/", 11, {{"Connection", "keep-alive"}},
       std::nullopt, true},
      {"GET / HTTP/1.1\r\nConnection: keep-alive\r\nCONNECTION: close\r\n\r\n", "GET", "/", 11,
       {{"Connection", "keep-alive"}, {"CONNECTION", "close"}}, std::nullopt, false, false},
      // Content lengths.
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST", "/", 11, {{"Content-Length", "0"}}, 0, true},
      {"POST / HTTP/1.1\r\ncontent-length: 007\r\n\r\n", "POST", "/", 11, {{"content-length", "007"}}, 7, true},
      {"POST / HTTP/1.0\r\nContent-Length:\t9999999999999999999\t\r\n\r\n", "POST", "/", 10,
       {{"Content-Length", "9999999999999999999"}}, 9999999999999999999ull, false},
      // Names again: the lines in the order sent, flagged.
      {"GET / HTTP/1.1\r\nAccept: a\r\nX: 1\r\naccept: b\r\n\r\n", "GET", "/", 11,
       {{"Accept", "a"}, {"X", "1"}, {"accept", "b"}}, std::nullopt, true, false},
      {"GET / HTTP/1.1\r\nab: 1\r\nab: 2\r\n\r\n", "GET", "/", 11, {{"ab", "1"}, {"ab", "2"}}, std::nullopt, true,
       false},
      // Names alike in length and end bytes, yet not the same.
      {"GET / HTTP/1.1\r\nX-ab-Y: 1\r\nx-cd-y: 2\r\nX-AB-y: 3\r\n\r\n", "GET", "/", 11,
       {{"X-ab-Y", "1"}, {"x-cd-y", "2"}, {"X-AB-y", "3"}}, std::nullopt, true, false},
      {"GET / HTTP/1.1\r\nX-ab-Y: 1\r\nx-cd-y: 2\r\n\r\n", "GET", "/", 11, {{"X-ab-Y", "1"}, {"x-cd-y", "2"}},
       std::nullopt, true, true},
      // Empty values, and OWS around a value (not within it).
      {"GET / HTTP/1.1\r\nX-Empty:\r\nX-Blank: \t \r\nY: z\r\n\r\n", "GET", "/", 11,
       {{"X-Empty", ""}, {"X-Blank", ""}, {"Y", "z"}}, std::nullopt, true},
      {"GET / HTTP/1.1\r\nX: \t a \t b\t \r\n\r\n", "GET", "/", 11, {{"X", "a \t b"}}, std::nullopt, true},
      {"GET / HTTP/1.1\r\nX: caf\xc3\xa9 \"q\" (c) {}\x80\xff\r\n\r\n", "GET", "/", 11,
       {{"X", "caf\xc3\xa9 \"q\" (c) {}\x80\xff"}}, std::nullopt, true},
      {"GET / HTTP/1.1\r\nX-Long: " + long_value + "\t" + long_value + "\r\n\r\n", "GET", "/", 11,
       {{"X-Long", long_value + "\t" + long_value}}, std::nullopt, true},
      {many_fields(100), "POST", "/v1/chat/completions", 11, many_fields_expected(100), std::nullopt, true},
      // The head ends at its empty line, whatever follows.
      {"GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\n\r\n", "GET", "/a", 11, {{"Host", "a"}},
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    PlainHead head;
    // Stops the test at the first head refused, since the checks below would otherwise look at a
    // PlainHead that was never filled.
    ASSERT_TRUE(read_plain_head(c.input, kLimit, head));
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.target, c.target);
    EXPECT_EQ(head.version, c.version);
    EXPECT_EQ(fields_of(head), c.fields);
    EXPECT_EQ(head.content_length, c.content_length);
    EXPECT_EQ(head.keep_alive, c.keep_alive);
    EXPECT_EQ(head.distinct_names, c.distinct_names);
    // Worked out from the input instead of listed in the table. The first CRLF CRLF ends the head,
    // so with the second request behind GET /a the match is at 24 and the length 28. A head
    // without fields works the same way, its request line supplying the first CRLF.
    EXPECT_EQ(head.length, c.input.find("\r\n\r\n") + 4);
  }
}

TEST(PlainHead, LeavesEveryOtherHeadToBeast) {
  // Both 20-digit lengths are refused for their digit count: one is the largest unsigned 64-bit
  // number, the other just 1. The literal with \x7f is split in two because a hex escape would
  // otherwise take in the digits after it. The NUL is added to a std::string because building one
  // from a plain literal would stop at that byte.
  const std::string cases[] = {
      // Line ends other than CRLF.
      "GET / HTTP/1.1\nHost: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n\n",
      "GET / HTTP/1.1\r\nHost: a\r\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n\r\r",
      "GET / HTTP/1.1\r\nHost: a\nb\r\n\r\n",
      // A line folded onto the one before.
      "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
      "GET / HTTP/1.1\r\nX:\r\n\tb\r\n\r\n",
      "GET / HTTP/1.1\r\n Host: a\r\n\r\n",
      // The fields Beast acts on, outside the subset.
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\n",
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",
      "GET / HTTP/1.1\r\nupgrade:\r\n\r\n",
      "GET / HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: upgrade\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: close, keep-alive\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: close,\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection:\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: TE\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5 5\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 00000000000000000001\r\n\r\n",
      // Versions other than 1.0 and 1.1, or spelled otherwise.
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.2\r\n\r\n",
      "GET / HTTP/0.9\r\n\r\n",
      "GET / http/1.1\r\n\r\n",
      "GET / HTTP/1.1 \r\n\r\n",
      "GET / HTTP/1.10\r\n\r\n",
      "GET /\r\n\r\n",
      // Request lines Beast refuses.
      " / HTTP/1.1\r\n\r\n",
      "GE(T / HTTP/1.1\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "GET\t/ HTTP/1.1\r\n\r\n",
      "GET /a\x7f HTTP/1.1\r\n\r\n",
      "GET /a\x01 HTTP/1.1\r\n\r\n",
      "\r\nGET / HTTP/1.1\r\n\r\n",
      // Field lines Beast refuses.
      "GET / HTTP/1.1\r\n: v\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
      "GET / HTTP/1.1\r\nHo(st: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\x7fz\r\n\r\n",
      "GET / HTTP/1.1\r\nX: 0123456789abcdef\x7f" "0123456789\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a"s + '\0' + "z\r\n\r\n",
      // Not whole in the bytes given.
      "",
      "GET / HTTP/1.1\r\nHost: a\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n\r",
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input);
    // Made anew for each input, so nothing read from one head can reach the next.
    PlainHead head;
    // A head that is merely cut short gives the same false as a malformed one. Unlike
    // read_plain_reply, this reader has no separate answer for "needs more bytes".
    EXPECT_FALSE(read_plain_head(input, kLimit, head));
  }
}

// A plain head is plain only whole: no shorter run of its bytes is, nor the
// whole of it under a limit it does not fit.
TEST(PlainHead, IsReadOnlyWholeAndWithinTheLimit) {
  // The head takes 116 bytes and the body 2 more, so the checks below can tell a limit on the head
  // from one on all the bytes given.
  const std::string input =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\nX-Empty:\r\n\r\n{}";
  const std::size_t length = input.find("\r\n\r\n") + 4;
  // One object serves all the calls below, so a successful read has to come out right whatever
  // earlier calls left in it.
  PlainHead head;
  // Runs from no bytes at all to 115, one short of the head, and so cuts inside the request line,
  // names, values and line ends alike.
  for (std::size_t n = 0; n < length; ++n) {
    EXPECT_FALSE(read_plain_head(std::string_view(input).substr(0, n), kLimit, head)) << n;
  }
  // The head alone is enough; the 2 body bytes its Content-Length announces need not have arrived.
  EXPECT_TRUE(read_plain_head(std::string_view(input).substr(0, length), kLimit, head));
  EXPECT_EQ(head.length, length);
  // All 118 bytes are given, yet a limit of 115 is one too small for the head.
  EXPECT_FALSE(read_plain_head(input, length - 1, head));
  // A limit of 116 passes although 118 bytes are given: it bounds the head, not the input.
  EXPECT_TRUE(read_plain_head(input, length, head));
  EXPECT_EQ(head.length, length);
}

}  // namespace
}  // namespace brenvik::net
