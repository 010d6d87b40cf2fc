/*
 * Checks two byte-level tests applied to header values: whether a content type means JSON, and
 * whether a value holds nothing but printable ASCII and tabs. Both are pure functions run over
 * tables, and the second is also tried with each byte value at each position of a longer text.
 */
#include "server/chat_entry.hpp"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

TEST(ChatBodyReader, KnowsAJsonContentTypeWhateverItsCaseAndParameters) {
  struct Case {
    std::string_view value;
    bool json;
  };
  // A +json suffix counts under application/ but not under multipart/, and JSON named in a
  // parameter does not count. A control or non-ASCII byte spoils the whole value, even inside a
  // parameter.
  const Case cases[] = {
      {"application/json", true},
      {"APPLICATION/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {" application/json ", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON; q=1", true},
      {"application/+json", true},
      {"", false},
      {"json", false},
      {"text/json", false},
      {"text/plain; x=application/json", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/x-json-stream", false},
      {"application/", false},
      {"/json", false},
      {"application /json", false},
      {"application/js on", false},
      {"application/json\x01", false},
      {"application/json; charset=\xC3\xA9", false},
      {"multipart/related+json", false},
  };
  for (const Case& k : cases) EXPECT_EQ(is_json_content_type(k.value), k.json) << '"' << k.value << '"';
}

TEST(ChatHeaders, ReadOnlyVisibleAsciiAndTab) {
  struct Case {
    std::string_view value;
    bool usable;
  };
  // The NUL case needs its explicit length: built from the bare literal, the view would end at the
  // NUL and test "a", which is usable.
  const Case cases[] = {
      {"", true},
      {"Bearer sk-abc", true},
      {"Bearer\tsk", true},
      {"~ !\"#", true},
      {"Bearer \x7F", false},
      {"Bearer \xC3\xA9", false},
      {std::string_view("a\0b", 3), false},
      {"line\nbreak", false},
  };
  for (const Case& k : cases) EXPECT_EQ(is_visible_ascii(k.value), k.usable) << '"' << k.value << '"';
  // Every byte value at every place of a value long enough to be read a
  // word at a time, next to bytes at both ends of the range.
  for (std::size_t at = 0; at < 20; ++at) {
    for (int c = 0; c < 256; ++c) {
      // Twenty bytes long, matching the bound of the outer loop: with words of eight bytes that is
      // two words and a tail of four, so both ways of reading are covered.
      std::string value = "~ Bearer sk-~~ ~ ab ";
      value[at] = static_cast<char>(c);
      const bool usable = c == '\t' || (c >= 0x20 && c <= 0x7E);
      ASSERT_EQ(is_visible_ascii(value), usable) << "byte " << c << " at " << at;
    }
  }
}

}  // namespace
}  // namespace brenvik
