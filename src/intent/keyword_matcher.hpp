#pragma once
// Finds, in one pass over a text, the best-ranked set of keywords that has a
// member anywhere in the text: the same answer as searching every keyword of
// rank 0, then of rank 1 and so on, but without scanning the text once per
// keyword. A byte-level Aho-Corasick automaton with the failure links folded
// into a full transition table.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brenvik {

class KeywordMatcher {
 public:
  // `ranked[r]` holds the keywords of rank r; rank 0 is the best. Keywords
  // are matched byte for byte; empty keywords are ignored.
  explicit KeywordMatcher(std::span<const std::span<const std::string_view>> ranked);

  // The best rank with a keyword inside `text`, or the number of ranks when
  // none occurs.
  std::size_t best_rank(std::string_view text) const noexcept;

 private:
  // Bytes that occur in no keyword share class 0, which always leads back to
  // the start state; that keeps the table small.
  std::array<std::uint8_t, 256> byte_class_{};
  std::size_t class_count_ = 1;
  std::size_t rank_count_ = 0;
  // state * class_count_ + class -> next state
  std::vector<std::uint32_t> next_;
  // Per state: the best rank of a keyword ending at this point of the text.
  std::vector<std::uint32_t> rank_;
};

}  // namespace brenvik
