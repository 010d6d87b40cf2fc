#include "types/text_case.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/chat.hpp"

namespace brenvik {
namespace {

// The whole text in one ICU call: what the ASCII shortcut must reproduce.
std::string icu_whole(std::string_view text, bool upper) {
  std::string out;
  detail::append_case_icu(out, text, upper, std::size_t{1} << 28);
  return out;
}

struct CaseRow {
  std::string input;
  std::string lower;
  std::string upper;
};

TEST(TextCase, MapsFullUnicodeCase) {
  const std::vector<CaseRow> rows = {
      {"", "", ""},
      {"Hello, World 42!", "hello, world 42!", "HELLO, WORLD 42!"},
      {"@[`{", "@[`{", "@[`{"},  // neighbours of the letter ranges stay
      {"straße", "straße", "STRASSE"},
      {"İstanbul", "i\xCC\x87stanbul", "İSTANBUL"},
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},
      {"ΣΑΣ ΣΑΣ", "σας σας", "ΣΑΣ ΣΑΣ"},
      {"Σ", "σ", "Σ"},
      // An ASCII letter before a sigma makes it final; one after makes it not.
      {"AΣ", "aς", "AΣ"},
      {"AΣB", "aσb", "AΣB"},
      {"A'Σ", "a'ς", "A'Σ"},
      {"AΣ B", "aς b", "AΣ B"},
      {"word AΣ.", "word aς.", "WORD AΣ."},
      {"ŉ", "ŉ", "\xCA\xBCN"},
      {"ﬃ", "ﬃ", "FFI"},
      {"ǅ", "ǆ", "Ǆ"},
      {"Ⱥ", "ⱥ", "Ⱥ"},                         // grows from two to three bytes
      {"ΐ", "ΐ", "\xCE\x99\xCC\x88\xCC\x81"},  // one code point becomes three
      {"Ｌｉｓｔ", "ｌｉｓｔ", "ＬＩＳＴ"},
  };
  for (const CaseRow& row : rows) {
    EXPECT_EQ(to_lower(row.input), row.lower) << row.input;
    EXPECT_EQ(to_upper(row.input), row.upper) << row.input;
  }
}

TEST(TextCase, KeepsIllFormedBytesAndNuls) {
  const std::vector<CaseRow> rows = {
      {"A\xFF"
       "B",
       "a\xFF"
       "b",
       "A\xFF"
       "B"},
      {"Ä\xC3", "ä\xC3", "Ä\xC3"},  // cut-off sequence at the end
      {"\x80\x80\x80\x80Ö", "\x80\x80\x80\x80ö", "\x80\x80\x80\x80Ö"},
      {"\xED\xA0\x80X", "\xED\xA0\x80x", "\xED\xA0\x80X"},  // encoded surrogate
      {std::string("A\0B", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const CaseRow& row : rows) {
    EXPECT_EQ(to_lower(row.input), row.lower);
    EXPECT_EQ(to_upper(row.input), row.upper);
  }
}

TEST(TextCase, AppendsToExistingText) {
  std::string out = "Keep: ";
  append_lower(out, "ΑΣ");
  append_upper(out, " straße");
  EXPECT_EQ(out, "Keep: ας STRASSE");
}

// The ASCII shortcut maps ASCII runs itself and hands only the words around
// non-ASCII bytes to ICU; on any text it must agree with ICU mapping the
// whole text at once, final sigmas included.
TEST(TextCase, ShortcutAgreesWithWholeTextMapping) {
  const std::vector<std::string> alphabet = {
      "A", "b", "Z", " ", " ", "\n", "\t", "'", ".", "-", "x", "Σ", "σ", "İ", "ß", "é", "\xCC\x81",
      "Ω", "ǅ", "ŉ", "日", "12", "   ",
      // ill-formed: stray, cut-off and invalid bytes
      "\xFF", "\x80", "\xC3", "\xE2\x82", "\xF0\x9F", "\xC0\xAF"};
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 120);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = length(rng);
    for (int k = 0; k < n; ++k) text += alphabet[pick(rng)];
    ASSERT_EQ(to_lower(text), icu_whole(text, false)) << text;
    ASSERT_EQ(to_upper(text), icu_whole(text, true)) << text;
  }
}

TEST(TextCase, LongMostlyAsciiTextAgreesWithWholeTextMapping) {
  std::string text;
  for (int k = 0; k < 2000; ++k) {
    text += "Some ASCII Words here ";
    if (k % 97 == 0) text += "ΚΑΛΗΜΕΡΑ ΚΟΣΜΕ AΣ ";
    if (k % 211 == 0) text += "Straße İi ";
  }
  EXPECT_EQ(to_lower(text), icu_whole(text, false));
  EXPECT_EQ(to_upper(text), icu_whole(text, true));
}

// Long input goes to ICU in pieces; a piece must never start inside a
// character, or the character would come out as ill-formed bytes.
TEST(TextCase, PiecesEndOnCharacterBoundaries) {
  const std::string text = "Ärger über Öl ﬃ 日本語 ΐ 😀 ßend";  // no context-dependent letters
  for (std::size_t chunk = 4; chunk <= 9; ++chunk) {
    std::string lower;
    std::string upper;
    detail::append_case_icu(lower, text, false, chunk);
    detail::append_case_icu(upper, text, true, chunk);
    EXPECT_EQ(lower, icu_whole(text, false)) << chunk;
    EXPECT_EQ(upper, icu_whole(text, true)) << chunk;
  }
  // A run of stray continuation bytes longer than any character is cut
  // where it stands and copied through.
  const std::string stray = "A" + std::string(9, '\x80') + "B";
  std::string out;
  detail::append_case_icu(out, stray, false, 4);
  EXPECT_EQ(out, "a" + std::string(9, '\x80') + "b");
}

TEST(TextCase, LowercaseTextContentJoinsTextParts) {
  const MessageContent text_form("ΟΔΟΣ List");
  EXPECT_EQ(lowercase_text_content(text_form), "οδος list");

  const MessageContent parts(std::vector<ContentPart>{
      TextPart{"First PART"}, ImageUrlPart{ImageUrl{"HTTP://X/Y.PNG", std::nullopt}},
      TextPart{"AΣ"}, TextPart{""}, TextPart{"Last"}});
  EXPECT_EQ(lowercase_text_content(parts), "first part\naς\n\nlast");
  EXPECT_EQ(lowercase_text_content(parts), to_lower(parts.text_content()));

  EXPECT_EQ(lowercase_text_content(MessageContent(std::vector<ContentPart>{})), "");
  EXPECT_EQ(lowercase_text_content(MessageContent(
                std::vector<ContentPart>{ImageUrlPart{ImageUrl{"HTTP://X", std::nullopt}}})),
            "");
}

}  // namespace
}  // namespace brenvik
