#include <string>
#include <vector>
#include <string_view>

#include <gtest/gtest.h>

#include "support/json_events.hpp"
#include "types/json_push.hpp"

namespace brenvik {
namespace {

using json_push::Outcome;
using testing::broken_promise;
using testing::run_both;
using testing::run_keys_only;

constexpr std::size_t kDepth = 128;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Objects and arrays in turn, `levels` of each, with members before and
// after every deeper level, so each container's kind and count must survive
// the parser moving its frames when the text nests deeper than they fit.
std::string mixed_nesting(std::size_t levels) {
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    open += R"({"k":0,"n":[1,)";
    close = R"(],"z":true})" + close;
  }
  return open + "2" + close;
}

// Texts the fast parser must read itself, with Boost.JSON's events.
TEST(JsonPush, ReadsValidTextsWithBoostJsonsEvents) {
  const std::string long_plain(300, 'x');
  std::string long_escaped;
  for (int i = 0; i < 40; ++i) long_escaped += "fn handle(&self) -> Reply { inner }\\n\\t\\\"q\\\" ";
  const std::string cases[] = {
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.2,"max_tokens":1024})",
      " \t\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } , \"c\" : [ ] } \r\n",
      // Each kind of white space at each place it may stand.
      "{\t\"a\"\n:\r[\t1\n,\r\"s\"\t,\nnull\r,\t{\n}\r]\t,\n\"b\"\r:\ttrue\n}",
      "{\n\"a\"\r:\t-1.5\r}\t",
      R"(["\" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u20AC \ud83d\ude00 \u0000 end"])",
      R"({"a\nb":1,"\u00e9":"k"})",
      "[\"" + long_plain + "\",\"" + long_escaped + "\"]",
      // Raw UTF-8 of every length, also where a 16-byte block ends.
      "[\"\xc3\xa9\",\"\xe2\x82\xac\",\"\xf0\x9f\x98\x80\",\"123456789012345\xc3\xa9\",\"12345678901234\xe2\x82\xac\"]",
      "[\"\xed\x9f\xbf\",\"\xee\x80\x80\",\"\xf4\x8f\xbf\xbf\",\"\x7f\"]",
      "[0,-0,7,-7,123456789012345678,-123456789012345678]",
      "[1.5,-0.0,1e5,1E+5,1e-5,0.1,2.5e-3,0.2,123456789012.345,1e22,1e-22,0e0,-1.0E-0]",
      "[true,false,null]",
      "5",
      "\"top\"",
      "null",
      nested(kDepth - 1),
      mixed_nesting(20),
      mixed_nesting(kDepth / 2 - 1),
  };
  for (const std::string& text : cases) {
    const auto run = run_both(text, kDepth);
    EXPECT_EQ(run.fast, Outcome::Done) << text;
    EXPECT_EQ(broken_promise(run), "") << text;
    EXPECT_EQ(run_keys_only(text, kDepth), Outcome::Done) << text;
  }
}

// Invalid texts: Boost.JSON refuses each, and the fast parser never takes
// one on. Valid texts outside its reach go to Boost.JSON the same way.
TEST(JsonPush, LeavesInvalidAndUnusualTextsToBoostJson) {
  const std::string invalid[] = {
      "", " ", "{", "[", "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "[1,]", "{\"a\":1,}", "[1 2]", "{1:2}",
      "01", "-", "-a", "1.", "1.e5", "1e", "1e+", ".5", "+1", "tru", "nul", "falsy", "NaN", "Infinity",
      "\"abc", "\"a\x01" "b\"", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "\"\\ud800\"", "\"\\udc00\"",
      "\"\\ud800\\u0041\"", "\"\\ud800x\"", "\"\xc0\x80\"", "\"\xc1\xbf\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\xe2\x82\"", "\"\x80\"", "\"\xe0\x9f\xbf\"",
      "\"\xf0\x8f\xbf\xbf\"", "{} x", "[] []", "[1/*c*/]", "[1]//", "\xef\xbb\xbf[]", "[\"a\"\n",
      // Only space, tab, line feed and carriage return are white space.
      "[\x0c" "1]", "[1\x0b]", "{\"a\"\x0c:1}", "{\"a\":\x0b" "1}", "{\x0c\"a\":1}", "[1,\x0c" "2]",
      "\x0c[]", "[]\x0b",
      nested(kDepth + 1),
  };
  for (const std::string& text : invalid) {
    const auto run = run_both(text, kDepth);
    EXPECT_FALSE(run.boost_ok) << text;
    EXPECT_NE(run.fast, Outcome::Done) << text;
    EXPECT_NE(run_keys_only(text, kDepth), Outcome::Done) << text;
  }
  const std::string unusual[] = {"12345678901234567890", "-1234567890123456789", "1e99999", "1e400",
                                 "[1e-400]", "0e450", "1.7976931348623157e308", "4.9e-324",
                                 "9007199254740993.0", "1e23", "0.1234567890123456", nested(kDepth)};
  for (const std::string& text : unusual) {
    const auto run = run_both(text, kDepth);
    EXPECT_EQ(run.fast, Outcome::Unsure) << text;
    EXPECT_EQ(broken_promise(run), "") << text;
  }
}

// After a string's first escape its bytes are copied while they are looked
// at, sixteen at a time while that many remain in the text: escapes, raw
// UTF-8 and the faults that leave a text to Boost.JSON, at every offset of a
// block and at every distance from the end of the text. Without the escape
// in front, the same pieces end the plain run a string starts with, which is
// measured sixteen bytes, then sixteen more, then sixty-four at a time.
TEST(JsonPush, EscapedStringsAtEveryOffsetAndDistanceFromTheEnd) {
  const std::string pieces[] = {"\\n", "\\\"", "\\u00e9", "\\ud83d\\ude00", "\xc3\xa9", "\xe2\x82\xac",
                                "\xf0\x9f\x98\x80", "\\\\"};
  const std::string faults[] = {"\x01", "\xc3", "\xed\xa0\x80", "\\x", "\\ud800", "\\u12"};
  for (const std::string lead : {"\\t", ""}) {
    for (std::size_t at = 0; at < 100; ++at) {
      for (const std::size_t after : {0, 1, 15, 16, 17, 40}) {
        const std::string before = lead + std::string(at, 'a');
        const std::string tail = std::string(after, 'z') + "\"]";
        for (const std::string& piece : pieces) {
          const std::string text = "[\"" + before + piece + "bc" + piece + tail;
          const auto run = run_both(text, kDepth);
          EXPECT_EQ(run.fast, Outcome::Done) << text;
          EXPECT_EQ(broken_promise(run), "") << text;
          EXPECT_EQ(run_keys_only(text, kDepth), Outcome::Done) << text;
        }
        for (const std::string& fault : faults) {
          for (const std::string& text : {"[\"" + before + fault + tail, "[\"" + before + "\\n" + fault + tail,
                                          "[\"" + before + std::string(after, 'z')}) {
            const auto run = run_both(text, kDepth);
            EXPECT_FALSE(run.boost_ok) << text;
            EXPECT_NE(run.fast, Outcome::Done) << text;
            EXPECT_NE(run_keys_only(text, kDepth), Outcome::Done) << text;
          }
        }
      }
    }
  }
}

// Both scans of a string's plain run, SSE2 and (where the processor has
// it) AVX2, stop where a byte-by-byte reading does: each kind of byte a
// string cannot take as it is, at every position of texts of every length
// up to past two of their widest steps, from every start within a block.
TEST(JsonPush, BothPlainRunScansStopWhereAPlainReadingDoes) {
  using json_push::detail::is_plain;
  std::vector<json_push::detail::PlainRunScan> scans{&json_push::detail::long_plain_run_sse2};
#if defined(__x86_64__)
  if (json_push::detail::plain_run_has_avx2()) scans.push_back(&json_push::detail::long_plain_run_avx2);
#endif
  const unsigned char stops[] = {'"', '\\', 0x00, 0x1f, 0x7f + 1, 0xff};
  std::vector<unsigned char> text(200 + 32);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<unsigned char>('#' + i % 57);  // '#' to '['
  for (const unsigned char stop : stops) ASSERT_FALSE(is_plain(stop));
  for (const auto scan : scans) {
    for (std::size_t start = 0; start < 32; ++start) {
      for (std::size_t length = 0; start + length <= text.size() && length <= 200; ++length) {
        const unsigned char* p = text.data() + start;
        EXPECT_EQ(scan(p, p + length), length) << "start " << start << " length " << length;
        for (std::size_t at = 0; at < length; at += 1 + at / 40) {
          for (const unsigned char stop : stops) {
            const unsigned char kept = text[start + at];
            text[start + at] = stop;
            EXPECT_EQ(scan(p, p + length), at) << "start " << start << " length " << length << " stop at " << at
                                               << " byte " << int{stop};
            text[start + at] = kept;
          }
        }
      }
    }
  }
}

// After a string's first escape its plain bytes are copied as they are
// looked at, sixteen or thirty-two at a time: both copies stop where a plain
// reading does and copy exactly the bytes before it, from every offset,
// over every length, into room just as long as what is left to read.
TEST(JsonPush, BothPlainCopiesStopAndCopyWhereAPlainReadingDoes) {
  using Copy = const unsigned char* (*)(const unsigned char*, const unsigned char*, char*&);
  std::vector<Copy> copies{&json_push::detail::copy_plain};
#if defined(__x86_64__)
  if (json_push::detail::plain_run_has_avx2()) copies.push_back(&json_push::detail::copy_plain_avx2);
#endif
  const unsigned char stops[] = {'"', '\\', 0x00, 0x1f, 0x7f + 1, 0xff};
  std::vector<unsigned char> text(100 + 32);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<unsigned char>('#' + i % 57);  // '#' to '['
  for (const Copy copy : copies) {
    for (std::size_t start = 0; start < 32; ++start) {
      for (std::size_t length = 0; start + length <= text.size() && length <= 100; ++length) {
        const unsigned char* p = text.data() + start;
        for (std::size_t at = 0; at <= length; ++at) {
          for (const unsigned char stop : stops) {
            const unsigned char kept = at < length ? text[start + at] : 0;
            if (at < length) text[start + at] = stop;
            std::vector<char> room(length);
            char* out = room.data();
            const unsigned char* const end = copy(p, p + length, out);
            const std::string where = "start " + std::to_string(start) + " length " + std::to_string(length) +
                                      " stop at " + std::to_string(at) + " byte " + std::to_string(stop);
            EXPECT_EQ(end - p, static_cast<std::ptrdiff_t>(at)) << where;
            ASSERT_EQ(out - room.data(), static_cast<std::ptrdiff_t>(at)) << where;
            EXPECT_EQ(std::string_view(room.data(), at), std::string_view(reinterpret_cast<const char*>(p), at))
                << where;
            if (at < length) text[start + at] = kept;
            if (at == length) break;  // no stop byte goes past the end
          }
        }
      }
    }
  }
}

// Decimals the fast parser converts itself, at the edges of its reach: up to
// fifteen digits in all, split every way between the integer part and the
// fraction, scaled by every power of ten up to 10^22 either way. One digit
// or one power more leaves the text to Boost.JSON.
TEST(JsonPush, DecimalsAtTheEdgesOfReachConvertAsBoostJsonDoes) {
  const std::string mantissas[] = {"1", "5", "7", "123456789012345", "999999999999999", "100000000000001",
                                   "900719925474099", "000000000000001"};
  for (const std::string& m : mantissas) {
    for (std::size_t point = 1; point <= m.size(); ++point) {
      std::string decimal = m.substr(0, point);
      if (point < m.size()) decimal.append(".").append(m, point);
      if (decimal.size() > 1 && decimal[0] == '0' && decimal[1] != '.') continue;  // no leading zeros in JSON
      const long fraction = static_cast<long>(m.size() - point);
      for (long e = -22 + fraction - 1; e <= 22 + fraction + 1; ++e) {
        for (const char* sign : {"", "-"}) {
          const std::string text = std::string(sign).append(decimal).append("e").append(std::to_string(e));
          const long scale = e - fraction;
          const auto run = run_both(text, kDepth);
          EXPECT_EQ(run.fast, scale < -22 || scale > 22 ? Outcome::Unsure : Outcome::Done) << text;
          EXPECT_EQ(broken_promise(run), "") << text;
        }
      }
    }
  }
  const std::string sixteen_digits[] = {"1234567890123456e0", "1.234567890123456", "0.123456789012345",
                                        "-999999999999999.9"};
  for (const std::string& text : sixteen_digits) {
    const auto run = run_both(text, kDepth);
    EXPECT_EQ(run.fast, Outcome::Unsure) << text;
    EXPECT_EQ(broken_promise(run), "") << text;
  }
}

TEST(JsonPush, AHandlerThatRefusesStopsTheParse) {
  const auto run = run_both(R"({"a":1,"stop":2,"b":3})", kDepth, "stop");
  EXPECT_EQ(run.fast, Outcome::Refused);
  EXPECT_FALSE(run.boost_ok);
  EXPECT_EQ(run.fast_log.events, run.boost_log.events);  // both stopped at the same event
}

}  // namespace
}  // namespace brenvik
