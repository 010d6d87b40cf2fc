/*
 * Runs chunked bodies through ChunkDecoder and checks the decoded data, the bytes consumed,
 * whether the end was reached and the error. A shared table holds a body and its expected outcome
 * per case; one test decodes each body in a single piece, another repeats it with one and two cuts
 * at each position. Both go through a helper that plays the connection's part and keeps unused
 * bytes for the next call. The remaining tests call the decoder directly, to pin what each call
 * consumes and how Connection trailers change the keep-alive answer.
 */
#include "net/client_chunk_decoder.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

namespace brenvik::net::client {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// What a whole replay produced, summed over the decode calls: `data` grows by appending, `used`
// adds up the return values, and `ec` keeps the first error because feeding stops there.
struct Outcome {
  std::string data;
  std::size_t used = 0;
  bool done = false;
  error_code ec;
};

// Feeds `body` as the connection does: the bytes cut at `cuts` arrive one
// piece after the other, and whatever the decoder left unused is offered
// again in front of the next piece.
Outcome decode_in_pieces(std::string_view body, const std::vector<std::size_t>& cuts) {
  ChunkDecoder decoder;
  Outcome out;
  std::string held;
  std::size_t at = 0;
  // `to` is an absolute offset into the body, not a length, so cuts must come in ascending order:
  // a smaller one would make `to - at` wrap around. A repeated cut adds no bytes but offers the
  // held ones to the decoder again.
  auto arrive = [&](std::size_t to) {
    held.append(body.substr(at, to - at));
    at = to;
    // Nothing is decoded after the end or an error, so `used` stops at the last byte of the
    // message. For "bytes after the end" that is 3 + 3 + 2 + 5 = 13, and the following response
    // line stays in `held`.
    if (held.empty() || decoder.done() || out.ec) return;
    const std::size_t used = decoder.decode(held, out.data, out.ec);
    out.used += used;
    // Only the consumed prefix goes. With the "one chunk" body cut at 4, the first call takes
    // "5\r\nh" (4 bytes) and the second the other 11, which gives the expected 15.
    held.erase(0, used);
  };
  for (std::size_t cut : cuts) arrive(cut);
  // Delivers what follows the last cut; with no cuts this is the only call and carries the whole
  // body.
  arrive(body.size());
  out.done = decoder.done();
  return out;
}

struct Case {
  std::string name;
  std::string body;
  http::error error;  // need_more: accepted so far
  std::string data;
  bool done;
  std::size_t used;  // bytes consumed in all
};

// Stands for "no error" in the table. An incomplete body is told apart by `done` being false, not
// by an error code.
const http::error kFine = http::error::need_more;

// Built once and shared by both table tests. `used` counts complete steps only: in "cut after the
// data" it is 3 for the head plus 5 for the data, while the lone CR stays unconsumed. Likewise a
// last chunk counts only once its trailers have ended, so "trailers not ended" also stops at 8.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Sizes.
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", kFine, "hello", true, 15},
      {"hex both cases", "A\r\n0123456789\r\na\r\nabcdefghij\r\n1f\r\n0123456789012345678901234567890\r\n0\r\n\r\n",
       kFine, "0123456789abcdefghij0123456789012345678901234567890", true, 72},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", kFine, "hello", true, 20},
      {"zeros beyond sixteen digits", "000000000000000000002\r\nhi\r\n0\r\n\r\n", kFine, "hi", true, 32},
      {"largest size", "FFFFFFFFFFFFFFFF\r\nab", kFine, "ab", false, 20},
      {"largest size, lower case", "ffffffffffffffff\r\n", kFine, "", false, 18},
      {"size overflows 64 bits", "10000000000000000\r\nab", http::error::bad_chunk, "", false, 0},
      {"no size", "\r\nhello\r\n0\r\n\r\n", http::error::bad_chunk, "", false, 0},
      {"size after a space", " 5\r\nhello\r\n0\r\n\r\n", http::error::bad_chunk, "", false, 0},
      {"sign before the size", "+5\r\nhello\r\n0\r\n\r\n", http::error::bad_chunk, "", false, 0},
      {"size then junk", "5x\r\nhello\r\n0\r\n\r\n", http::error::bad_chunk_extension, "", false, 0},
      {"size then a space", "5 \r\nhello\r\n0\r\n\r\n", http::error::bad_chunk_extension, "", false, 0},
      // Extensions.
      {"extension name", "5;a\r\nhello\r\n0\r\n\r\n", kFine, "hello", true, 17},
      {"extension token value", "5;a=b\r\nhello\r\n0;x=1\r\n\r\n", kFine, "hello", true, 23},
      {"extensions with blanks", "5 ; a = b\t;c\r\nhello\r\n0 ;d\r\n\r\n", kFine, "hello", true, 29},
      {"quoted value", "5;a=\"q ;\\\" x\"\r\nhello\r\n0\r\n\r\n", kFine, "hello", true, 27},
      {"quoted value with a line end", "5;a=\"x\r\ny\"\r\nhello\r\n0\r\n\r\n", http::error::bad_chunk_extension, "",
       false, 0},
      {"quoted value never closed", "5;a=\"x\r\nhello\r\n0\r\n\r\n", kFine, "", false, 0},
      {"semicolon alone", "5;\r\nhello\r\n0\r\n\r\n", http::error::bad_chunk_extension, "", false, 0},
      {"empty value", "5;a=\r\nhello\r\n0\r\n\r\n", http::error::bad_chunk_extension, "", false, 0},
      {"name then a word", "5;a b\r\nhello\r\n0\r\n\r\n", http::error::bad_chunk_extension, "", false, 0},
      {"value then a word", "5;a=b c\r\nhello\r\n0\r\n\r\n", http::error::bad_chunk_extension, "", false, 0},
      {"separator in a name", "5;a/b\r\nhello\r\n0\r\n\r\n", http::error::bad_chunk_extension, "", false, 0},
      {"bad extension on the last chunk", "5\r\nhello\r\n0;\r\n\r\n", http::error::bad_chunk_extension, "hello",
       false, 8},
      // Trailers.
      {"trailers", "5\r\nhello\r\n0\r\nX-A: 1\r\nx-b:2 \r\n\r\n", kFine, "hello", true, 31},
      {"folded trailer", "0\r\nX: a\r\n b\r\n\r\n", kFine, "", true, 15},
      {"trailer Connection list", "0\r\nConnection: close, x\r\n\r\n", kFine, "", true, 27},
      {"trailer name with a space", "0\r\nX A: 1\r\n\r\n", http::error::bad_field, "", false, 0},
      {"trailer without a colon", "0\r\nabc\r\n\r\n", http::error::bad_field, "", false, 0},
      {"trailer without a name", "0\r\n: v\r\n\r\n", http::error::bad_field, "", false, 0},
      {"control byte in a trailer", std::string("0\r\nX: a\x01z\r\n\r\n"), http::error::bad_value, "", false, 0},
      {"Content-Length trailer", "0\r\nContent-Length: 3\r\n\r\n", http::error::bad_content_length, "", false, 0},
      {"Transfer-Encoding trailer", "0\r\nTransfer-Encoding: chunked\r\n\r\n", http::error::bad_transfer_encoding,
       "", false, 0},
      {"bad Connection trailer", "0\r\nConnection: a b\r\n\r\n", http::error::bad_value, "", false, 0},
      {"trailers not ended", "5\r\nhello\r\n0\r\nX: 1\r\n", kFine, "hello", false, 8},
      // Line ends.
      {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", http::error::bad_chunk_extension, "", false, 0},
      {"CR without LF after the size", "5\r\rhello\r\n0\r\n\r\n", http::error::bad_line_ending, "", false, 0},
      {"bare LF after the data", "5\r\nhello\n0\r\n\r\n", http::error::bad_chunk, "hello", false, 8},
      {"junk after the data", "5\r\nhelloXY0\r\n\r\n", http::error::bad_chunk, "hello", false, 8},
      // Two bytes past the data are not judged until a third and fourth
      // come: cut short here, the body ends as a partial message.
      {"junk after the data, too short to judge", "5\r\nhelloXY", kFine, "hello", false, 8},
      {"bare CR ending the trailers", "0\r\n\r\r\n\r\n", http::error::bad_line_ending, "", false, 0},
      {"bare LF ending the body", "0\r\n\n", kFine, "", false, 0},
      // Where the body ends.
      {"bytes after the end", "3\r\nabc\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", kFine, "abc", true, 13},
      {"cut inside the data", "5\r\nhel", kFine, "hel", false, 6},
      {"cut before the last CRLF", "5\r\nhello\r\n0\r\n\r", kFine, "hello", false, 8},
      {"cut after the data", "5\r\nhello\r", kFine, "hello", false, 8},
      {"empty data before the end", "1\r\n\r\r\n0\r\n\r\n", kFine, "\r", true, 11},
  };
  return all;
}

void expect_outcome(const Case& c, const Outcome& got, const std::string& how) {
  // Maps the kFine marker to an empty error_code; other values are compared as real Beast errors,
  // category included.
  const error_code want = c.error == kFine ? error_code{} : make_error_code(c.error);
  EXPECT_EQ(got.ec, want) << c.name << how << ": " << got.ec.message();
  EXPECT_EQ(got.data, c.data) << c.name << how;
  EXPECT_EQ(got.done, c.done) << c.name << how;
  EXPECT_EQ(got.used, c.used) << c.name << how;
}

TEST(ChunkDecoder, DecodesOrRefusesWholeBodies) {
  for (const Case& c : cases()) expect_outcome(c, decode_in_pieces(c.body, {}), "");
}

// However the bytes are cut, the verdict, the data and the bytes consumed
// are the same as for the whole body at once.
TEST(ChunkDecoder, VerdictDoesNotDependOnHowBytesArrive) {
  for (const Case& c : cases()) {
    const std::size_t n = c.body.size();
    // Both ends are included, so a cut at 0 or at n yields an empty piece.
    for (std::size_t i = 0; i <= n; ++i) {
      expect_outcome(c, decode_in_pieces(c.body, {i}), " cut at " + std::to_string(i));
      // Starting at `i` keeps the cuts ascending, as the helper requires. The number of runs grows
      // with the square of the length: a 15-byte body takes 16 single cuts and 136 pairs, so table
      // bodies should stay short.
      for (std::size_t j = i; j <= n; ++j) {
        expect_outcome(c, decode_in_pieces(c.body, {i, j}),
                       " cut at " + std::to_string(i) + " and " + std::to_string(j));
      }
    }
  }
}

// The data of a chunk whose head arrived is handed on before the rest of
// the chunk; the CRLF after it waits for the next head.
TEST(ChunkDecoder, HandsOnDataAsItArrives) {
  ChunkDecoder decoder;
  std::string out;
  error_code ec;
  // The size is hexadecimal: c announces 12 bytes. The head takes 3 and the data present 11, which
  // makes 14 and leaves one byte of the chunk outstanding.
  EXPECT_EQ(decoder.decode("c\r\ndata: one\n\n", out, ec), 14U);
  EXPECT_EQ(out, "data: one\n\n");
  EXPECT_EQ(decoder.decode("\n\r\n", out, ec), 1U);  // the CRLF waits for the next head
  EXPECT_EQ(out, "data: one\n\n\n");
  EXPECT_FALSE(decoder.done());
  // The CRLF left unused by the previous call has to be offered again, in front of the new bytes:
  // 2 for it, 3 for the last chunk's line and 2 for the empty trailer section.
  EXPECT_EQ(decoder.decode("\r\n0\r\n\r\n", out, ec), 7U);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(decoder.done());
}

TEST(ChunkDecoder, TrailerConnectionTokensWeighOnReuse) {
  struct ReuseCase {
    std::string trailers;
    bool head_keep_alive;
    bool http11;
    bool reusable;
  };
  // With HTTP/1.1 a close token, in any letter case and also under Proxy-Connection, withdraws
  // reuse that the head allowed. With `http11` false a keep-alive token grants reuse the head did
  // not, and close leaves the head's answer alone.
  const ReuseCase cases[] = {
      {"", true, true, true},
      {"", false, true, false},
      {"Connection: close\r\n", true, true, false},
      {"Proxy-Connection: x, CLOSE\r\n", true, true, false},
      {"Connection: keep-alive\r\n", true, true, true},
      {"Connection: keep-alive\r\n", false, false, true},
      {"Connection: close\r\n", true, false, true},
      {"X-Close: close\r\n", true, true, true},
  };
  for (const auto& c : cases) {
    ChunkDecoder decoder;
    std::string out;
    error_code ec;
    // The body is just the last chunk and its trailers; an empty `trailers` gives the plain ending
    // "0\r\n\r\n".
    const std::string body = "0\r\n" + c.trailers + "\r\n";
    EXPECT_EQ(decoder.decode(body, out, ec), body.size());
    // Fatal, because the keep-alive answer below is meant to be asked once the trailers have been
    // read in full.
    ASSERT_TRUE(decoder.done()) << c.trailers;
    EXPECT_EQ(decoder.keep_alive(c.head_keep_alive, c.http11), c.reusable)
        << c.trailers << " head " << c.head_keep_alive << " 1.1 " << c.http11;
  }
}

}  // namespace
}  // namespace brenvik::net::client
