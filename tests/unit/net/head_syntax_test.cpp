#include "net/head_syntax.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/ascii.hpp"

namespace brenvik::net::head_syntax {
namespace {

// The word-at-a-time scans against the byte classes, byte by byte: every
// byte value at every place of a run long enough for several words.
TEST(HeadSyntax, WordScansStopWhereTheByteClassesSay) {
  for (int c = 0; c < 256; ++c) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string run(20, 'a');
      run[at] = static_cast<char>(c);
      run += "\r\n";
      const char* const begin = run.data();
      const char* const end = begin + run.size();
      SCOPED_TRACE(testing::Message() << "byte " << c << " at " << at);
      EXPECT_EQ(skip_value(begin, end) - begin, is_value(static_cast<char>(c)) ? 20 : static_cast<long>(at));
      EXPECT_EQ(skip_token(begin, end) - begin, is_token(static_cast<char>(c)) ? 20 : static_cast<long>(at));
    }
  }
}

TEST(HeadSyntax, LowersTokensAndComparesThemWithLowerCaseWords) {
  std::string all;
  for (int c = 0x21; c < 0x7f; ++c) all += static_cast<char>(c);
  std::string lowered = all;
  lower_token(lowered.data(), lowered.size());
  EXPECT_EQ(lowered, ascii::to_lower(all));
  // Copied and lowered at every length and start: the short forms and the
  // last word read again from the end must leave no byte unlowered or out
  // of place, and write nothing past the copy.
  for (std::size_t n = 0; n <= 24; ++n) {
    for (std::size_t from = 0; from + n <= all.size(); from += 7) {
      SCOPED_TRACE(testing::Message() << n << " bytes from " << from);
      std::string out(n + 8, '#');
      copy_lowered_token(out.data(), all.data() + from, n);
      EXPECT_EQ(out, ascii::to_lower(all.substr(from, n)) + std::string(8, '#'));
    }
  }

  const std::pair<std::string_view, bool> cases[] = {
      {"Content-Length", true}, {"CONTENT-LENGTH", true}, {"content-lengti", false}, {"content_length", false},
      {"Content-Lengt", false}, {"Keep-Alive", true},       {"keep-alivE", true},      {"keep alive", false},
  };
  for (const auto& [text, same] : cases) {
    SCOPED_TRACE(std::string(text));
    const std::string_view word = text.size() == 10 ? "keep-alive" : "content-length";
    EXPECT_EQ(is_lowered(text, word), same);
  }
  EXPECT_TRUE(is_lowered("ClOsE", "close"));
  EXPECT_FALSE(is_lowered("cl0se", "close"));
  EXPECT_EQ(role_of("Transfer-Encoding"), Role::transfer_encoding);
  EXPECT_EQ(role_of("Transfer-Encodinh"), Role::other);
  EXPECT_EQ(role_of("UPGRADE"), Role::upgrade);
  EXPECT_EQ(role_of("Proxy-Connection"), Role::proxy_connection);
}

// Case-blind comparison, word at a time from 8 bytes on, against a byte
// by byte folding: every byte value at every place, against itself, its
// other case and the byte 0x20 away (which only letters may match).
TEST(Ascii, IequalsFoldsOnlyLettersAtEveryLengthAndPlace) {
  const auto reference = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (ascii::lower(a[i]) != ascii::lower(b[i])) return false;
    }
    return true;
  };
  const std::string base = "Content-Type-AND-x-Request-Id";
  for (std::size_t n = 1; n <= 20; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string a = base.substr(0, n);
        a[at] = static_cast<char>(c);
        for (const int d : {c, c ^ 0x20, int{static_cast<unsigned char>(ascii::lower(static_cast<char>(c)))}}) {
          std::string b = ascii::to_lower(base.substr(0, n));
          b[at] = static_cast<char>(d);
          ASSERT_EQ(ascii::iequals(a, b), reference(a, b)) << n << " bytes, " << c << " against " << d << " at " << at;
        }
      }
    }
  }
  EXPECT_FALSE(ascii::iequals("content-length", "content-lengt"));
}

}  // namespace
}  // namespace brenvik::net::head_syntax
