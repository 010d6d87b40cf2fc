#include "intent/keyword_matcher.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brenvik {
namespace {

// The meaning the matcher must reproduce: search every keyword of rank 0,
// then of rank 1, and so on.
std::size_t naive_best_rank(const std::vector<std::vector<std::string_view>>& ranked,
                            std::string_view text) {
  for (std::size_t r = 0; r < ranked.size(); ++r) {
    for (std::string_view keyword : ranked[r]) {
      if (!keyword.empty() && text.find(keyword) != std::string_view::npos) return r;
    }
  }
  return ranked.size();
}

std::size_t best_rank(const std::vector<std::vector<std::string_view>>& ranked,
                      std::string_view text) {
  std::vector<std::span<const std::string_view>> spans(ranked.begin(), ranked.end());
  return KeywordMatcher(spans).best_rank(text);
}

TEST(KeywordMatcher, Cases) {
  using Ranked = std::vector<std::vector<std::string_view>>;
  struct Row {
    Ranked ranked;
    std::string text;
    std::size_t rank;
  };
  const std::vector<Row> rows = {
      {{}, "anything", 0},
      {{{"a"}}, "", 1},
      {{{""}, {"b"}}, "abc", 1},  // empty keywords never match
      {{{"she"}, {"he"}}, "ushers", 0},
      {{{"hers"}, {"he"}}, "usher", 1},
      // A keyword ending inside a longer partial match is still found.
      {{{"xyz"}, {"abcd"}, {"bc"}}, "abce", 2},
      {{{"aab"}}, "aaab", 0},
      {{{"ls "}, {"tools"}}, "tools", 1},
      {{{"ls "}, {"tools"}}, "tools are", 0},
      {{{"b"}, {"a", "b"}}, "b", 0},  // the same keyword in two ranks: the better one
      {{{"\xFF\x00"}}, std::string("x\xFF\x00y", 4), 0},
      {{{"\n"}}, "a\nb", 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(best_rank(row.ranked, row.text), row.rank) << row.text;
  }
}

// Small alphabets make keywords overlap in every way: prefixes, suffixes and
// keywords inside keywords, which is where the failure links matter.
TEST(KeywordMatcher, AgreesWithSearchingRankByRank) {
  std::mt19937 rng(7);
  const std::string alphabet = "aab c";
  std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
  auto random_text = [&](std::size_t max_len) {
    std::string s(std::uniform_int_distribution<std::size_t>(0, max_len)(rng), ' ');
    for (char& c : s) c = alphabet[letter(rng)];
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> storage;
    std::vector<std::size_t> rank_of;
    const std::size_t ranks = std::uniform_int_distribution<std::size_t>(1, 6)(rng);
    for (std::size_t r = 0; r < ranks; ++r) {
      const std::size_t count = std::uniform_int_distribution<std::size_t>(0, 4)(rng);
      for (std::size_t k = 0; k < count; ++k) {
        storage.push_back(random_text(5));
        rank_of.push_back(r);
      }
    }
    std::vector<std::vector<std::string_view>> ranked(ranks);
    for (std::size_t k = 0; k < storage.size(); ++k) ranked[rank_of[k]].push_back(storage[k]);
    std::vector<std::span<const std::string_view>> spans(ranked.begin(), ranked.end());
    const KeywordMatcher matcher(spans);
    for (int t = 0; t < 10; ++t) {
      const std::string text = random_text(40);
      ASSERT_EQ(matcher.best_rank(text), naive_best_rank(ranked, text)) << '"' << text << '"';
    }
  }
}

}  // namespace
}  // namespace brenvik
