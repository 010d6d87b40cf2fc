/*
 * Checks read_plain_reply, which takes the bytes received so far, a size limit and whether the
 * request was HEAD, and fills a PlainReply. Its answer steers the caller: Scan::done means the
 * head was read, Scan::more that the bytes could still grow into a plain head, and Scan::other
 * that the head is left to Beast. One table pairs plain heads with their expected contents, and a
 * second holds heads that must give Scan::other. The last test cuts a single head at each length
 * to settle when waiting for more is right.
 */
#include "net/reply_head.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace brenvik::net {
namespace {

using head_syntax::Scan;
using Body = PlainReply::Body;

// Larger than any head in the two tables, so the limit decides a result only where a test passes a
// smaller one.
constexpr std::size_t kLimit = 4096;

// A plain head and what is read from it.
struct PlainCase {
  std::string name;
  std::string bytes;
  // True when the reply answers a HEAD request. Such a reply has no body, so even Content-Length:
  // 100 then gives Body::none.
  bool head_request;
  unsigned status;
  // The two version digits as one number: 11 for HTTP/1.1, 10 for HTTP/1.0.
  unsigned version;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;  // as sent, values trimmed
  // None for a reply to HEAD, for 1xx, 204 and 304, and for a length of 0. Otherwise the field
  // present chooses chunked or length, and to_eof applies when there is neither.
  Body body;
  // Carries a number only with Body::length and is 0 otherwise, so the 204 that states 10 expects
  // 0 here.
  std::uint64_t content_length;
  // False for a body that runs to the end of the stream, even with keep-alive, because only
  // closing the connection ends such a body. Apart from that, HTTP/1.0 needs keep-alive, which
  // wins over a close sent beside it.
  bool keep_alive;
  // Counts the head up to and including its empty line, whatever follows: 25 for the 100 Continue,
  // although the next reply starts right behind it.
  std::size_t length;
};

const std::vector<PlainCase>& plain_cases() {
  // Held apart from the table so that the first case can take its expected length from size(). It
  // must be initialised before the table, which reads it.
  static const std::string kJson = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n";
  // A length may have up to 19 digits, leading zeros included: the largest, 9999999999999999999,
  // still fits an unsigned 64-bit number. Digits are read as decimal despite a leading zero, so
  // status 099 is 99. An empty reason still needs the space after the status; the same line
  // without that space is among the heads left to Beast.
  static const std::vector<PlainCase> all = {
      {"counted", kJson + "{\"a\":1}", false, 200, 11, "OK",
       {{"Content-Type", "application/json"}, {"Content-Length", "17"}}, Body::length, 17, true, kJson.size()},
      {"chunked, any case", "HTTP/1.1 200 OK\r\nTransfer-Encoding: ChunKed\r\n\r\n5\r\n", false, 200, 11, "OK",
       {{"Transfer-Encoding", "ChunKed"}}, Body::chunked, 0, true, 47},
      {"to the end of stream", "HTTP/1.1 200 OK\r\nServer: s\r\n\r\nbody", false, 200, 11, "OK", {{"Server", "s"}},
       Body::to_eof, 0, false, 30},
      {"length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, 11, "OK", {{"Content-Length", "0"}},
       Body::none, 0, true, 38},
      {"leading zeros, 19 digits", "HTTP/1.1 200 OK\r\nContent-Length: 0000000000000000012\r\n\r\n", false, 200, 11,
       "OK", {{"Content-Length", "0000000000000000012"}}, Body::length, 12, true, 56},
      {"values trimmed of SP and HTAB, inner ones kept", "HTTP/1.1 200 OK\r\nX-A: \t a \t b\t \r\nX-B:\r\n\r\n",
       true, 200, 11, "OK", {{"X-A", "a \t b"}, {"X-B", ""}}, Body::none, 0, true, 41},
      {"obs-text and tchar", "HTTP/1.1 200 OK\r\n!#$%&'*+-.^_`|~09az:\xc3\xa9t\xc3\xa9\r\n\r\n", true, 200, 11, "OK",
       {{"!#$%&'*+-.^_`|~09az", "\xc3\xa9t\xc3\xa9"}}, Body::none, 0, true, 46},
      // The reason as Beast takes it: any value bytes, or none.
      {"reason with HTAB and obs-text", "HTTP/1.1 404 Nicht \"gefunden\"\t\xe2\x9c\x97\r\n\r\n", true, 404, 11,
       "Nicht \"gefunden\"\t\xe2\x9c\x97", {}, Body::none, 0, true, 37},
      {"empty reason", "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok", false, 200, 11, "",
       {{"Content-Length", "2"}}, Body::length, 2, true, 36},
      {"any three digits", "HTTP/1.1 099 Odd\r\nContent-Length: 1\r\n\r\nx", false, 99, 11, "Odd",
       {{"Content-Length", "1"}}, Body::length, 1, true, 39},
      // No body, whatever the head says of one.
      {"reply to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, 200, 11, "OK",
       {{"Content-Length", "100"}}, Body::none, 0, true, 40},
      {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, 204, 11, "No Content",
       {{"Content-Length", "10"}}, Body::none, 0, true, 47},
      {"304 chunked", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false, 304, 11,
       "Not Modified", {{"Transfer-Encoding", "chunked"}}, Body::none, 0, true, 57},
      {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", false, 100, 11, "Continue", {},
       Body::none, 0, true, 25},
      {"1xx, HTTP/1.0, no length: no body, kept", "HTTP/1.0 103 Early Hints\r\nConnection: keep-alive\r\n\r\n",
       false, 103, 10, "Early Hints", {{"Connection", "keep-alive"}}, Body::none, 0, true, 52},
      // Keep-alive as Beast decides it.
      {"HTTP/1.1 close", "HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 0\r\n\r\n", false, 200, 11, "OK",
       {{"Connection", "CLOSE"}, {"Content-Length", "0"}}, Body::none, 0, false, 57},
      {"HTTP/1.0 plain", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, 200, 10, "OK",
       {{"Content-Length", "1"}}, Body::length, 1, false, 38},
      {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nconnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", false, 200,
       10, "OK", {{"connection", "Keep-Alive"}, {"Content-Length", "1"}}, Body::length, 1, true, 62},
      {"HTTP/1.0 keep-alive and close", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       true, 200, 10, "OK", {{"Connection", "keep-alive"}, {"Connection", "close"}}, Body::none, 0, true, 62},
      {"HTTP/1.0 keep-alive to the end of stream", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", false, 200,
       10, "OK", {{"Connection", "keep-alive"}}, Body::to_eof, 0, false, 43},
  };
  return all;
}

TEST(ReplyHead, ReadsThePlainHead) {
  for (const PlainCase& c : plain_cases()) {
    SCOPED_TRACE(c.name);
    PlainReply reply;
    // An assertion rather than an expectation: the members of reply mean something only after
    // Scan::done, so a failure here ends the whole test.
    ASSERT_EQ(read_plain_reply(c.bytes, kLimit, c.head_request, reply), Scan::done);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.version, c.version);
    EXPECT_EQ(reply.reason, c.reason);
    // Copied into the table's own type so that one comparison covers order, spelling of names, and
    // repeated fields.
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : reply.fields) fields.emplace_back(f.name, f.value);
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.content_length, c.content_length);
    EXPECT_EQ(reply.keep_alive, c.keep_alive);
    EXPECT_EQ(reply.length, c.length);
    // Checks the counted length against the bytes themselves: the last four it covers must be the
    // end of the head. The subtraction relies on a length of at least 4.
    EXPECT_EQ(c.bytes.substr(reply.length - 4, 4), "\r\n\r\n");
  }
}

// Heads that Beast may well take (or refuse), but that are not plain: left
// to it whole.
TEST(ReplyHead, LeavesTheOthersToBeast) {
  // Many entries sit one step from a plain head, which shows what decides. The 20-digit length has
  // the value 1 and is turned away for its digit count alone, and a second Content-Length is
  // turned away even when it repeats the first. Proxy-Connection and Upgrade are enough by name,
  // whatever their value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/2", "HTTP/2.0 200 OK\r\n\r\n"},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n"},
      {"lower-case version", "http/1.1 200 OK\r\n\r\n"},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n"},
      {"no SP after the status", "HTTP/1.1 200\r\n\r\n"},
      {"control in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n"},
      {"DEL in the reason", "HTTP/1.1 200 O\x7fK\r\n\r\n"},
      {"bare LF ending the status line", "HTTP/1.1 200 OK\n\r\n"},
      {"bare LF ending a field", "HTTP/1.1 200 OK\r\nA: b\n\r\n"},
      {"bare CR", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n"},
      {"bare LF ending the head", "HTTP/1.1 200 OK\r\nA: b\r\n\n"},
      {"CR then junk ending the head", "HTTP/1.1 200 OK\r\n\rx"},
      {"empty name", "HTTP/1.1 200 OK\r\n: b\r\n\r\n"},
      {"SP before the colon", "HTTP/1.1 200 OK\r\nA : b\r\n\r\n"},
      {"separator in the name", "HTTP/1.1 200 OK\r\nA(b): c\r\n\r\n"},
      {"control in a value", "HTTP/1.1 200 OK\r\nA: b\x01\r\n\r\n"},
      {"NUL in a value", std::string("HTTP/1.1 200 OK\r\nA: \0\r\n\r\n", 24)},
      {"folded line", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n"},
      {"folded by HTAB", "HTTP/1.1 200 OK\r\nA: b\r\n\tc\r\n\r\n"},
      {"first field line starts with SP", "HTTP/1.1 200 OK\r\n A: b\r\n\r\n"},
      {"Transfer-Encoding other than chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"Transfer-Encoding list", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"},
      {"Transfer-Encoding twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"length, then chunked", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"chunked, then length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n"},
      {"length twice", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx"},
      {"length list", "HTTP/1.1 200 OK\r\nContent-Length: 1, 1\r\n\r\nx"},
      {"length of 20 digits", "HTTP/1.1 200 OK\r\nContent-Length: 00000000000000000001\r\n\r\nx"},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n"},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\nx"},
      {"Connection list", "HTTP/1.1 200 OK\r\nConnection: close, x\r\n\r\n"},
      {"Connection upgrade", "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n\r\n"},
      {"Upgrade", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"},
      {"Proxy-Connection", "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    PlainReply reply;
    EXPECT_EQ(read_plain_reply(bytes, kLimit, false, reply), Scan::other);
  }
}

// Every proper start of a plain head needs more bytes, each one a byte
// that Beast takes where it stands; within the limit only.
TEST(ReplyHead, WaitsForTheRestOfAPlainHead) {
  // The space after "b" is trimmed from the value, so some of the cuts below end inside whitespace
  // whose role is not yet known, and others between CR and LF.
  const std::string head = "HTTP/1.1 200 OK\r\nA: b \r\nContent-Length: 2\r\n\r\n";
  PlainReply reply;
  // Starts at 0: no bytes at all is also a start worth waiting on. The head has 45 bytes, so the
  // longest cut is 44.
  for (std::size_t n = 0; n < head.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(read_plain_reply(head.substr(0, n), kLimit, false, reply), Scan::more);
  }
  EXPECT_EQ(read_plain_reply(head, kLimit, false, reply), Scan::done);
  // The limit is inclusive: a head of 45 bytes fits a limit of 45, but not the 44 of the next
  // check, although all its bytes are there.
  EXPECT_EQ(read_plain_reply(head, head.size(), false, reply), Scan::done);
  EXPECT_EQ(read_plain_reply(head, head.size() - 1, false, reply), Scan::other);
  // These 20 bytes are a good start, but they use up the limit before the head ends. Answering
  // Scan::more would ask for bytes that could never be accepted.
  EXPECT_EQ(read_plain_reply(head.substr(0, 20), 20, false, reply), Scan::other);
  // A start that already goes wrong is not waited on.
  EXPECT_EQ(read_plain_reply("HTTP/1.1 200 OK\r\nA: b\x01", kLimit, false, reply), Scan::other);
  // A space at the start of a line folds it onto the one before, so this one byte settles the
  // answer without the rest of the line.
  EXPECT_EQ(read_plain_reply("HTTP/1.1 200 OK\r\nA: b\r\n ", kLimit, false, reply), Scan::other);
  EXPECT_EQ(read_plain_reply("HTTP/1.1 2", kLimit, false, reply), Scan::more);
  // The letter O stands where the second status digit belongs; the line above, cut just before
  // that place, still waits.
  EXPECT_EQ(read_plain_reply("HTTP/1.1 2O", kLimit, false, reply), Scan::other);
}

}  // namespace
}  // namespace brenvik::net
