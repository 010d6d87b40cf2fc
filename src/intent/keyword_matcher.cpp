#include "intent/keyword_matcher.hpp"

#include <algorithm>
#include <limits>

namespace brenvik {

KeywordMatcher::KeywordMatcher(std::span<const std::span<const std::string_view>> ranked)
    : rank_count_(ranked.size()) {
  const auto none = static_cast<std::uint32_t>(rank_count_);

  for (const auto& keywords : ranked) {
    for (std::string_view keyword : keywords) {
      for (unsigned char c : keyword) {
        if (byte_class_[c] == 0) byte_class_[c] = static_cast<std::uint8_t>(class_count_++);
      }
    }
  }

  // The trie: 0 marks a missing child (the start state is never a child).
  std::vector<std::uint32_t> child(class_count_, 0);
  rank_.assign(1, none);
  for (std::size_t r = 0; r < ranked.size(); ++r) {
    for (std::string_view keyword : ranked[r]) {
      if (keyword.empty()) continue;
      std::uint32_t state = 0;
      for (unsigned char c : keyword) {
        std::uint32_t& slot = child[state * class_count_ + byte_class_[c]];
        if (slot == 0) {
          slot = static_cast<std::uint32_t>(rank_.size());
          rank_.push_back(none);
          child.resize(rank_.size() * class_count_, 0);
        }
        state = child[state * class_count_ + byte_class_[c]];
      }
      rank_[state] = std::min(rank_[state], static_cast<std::uint32_t>(r));
    }
  }

  // Breadth first, so that a state's failure target is complete before the
  // state itself: missing transitions follow the failure link, and a state
  // also reports every keyword that ends as a suffix of its own path.
  next_.assign(rank_.size() * class_count_, 0);
  std::vector<std::uint32_t> fail(rank_.size(), 0);
  std::vector<std::uint32_t> queue;
  queue.reserve(rank_.size());
  for (std::size_t c = 0; c < class_count_; ++c) {
    if (const std::uint32_t s = child[c]; s != 0) {
      next_[c] = s;
      queue.push_back(s);
    }
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t state = queue[head];
    rank_[state] = std::min(rank_[state], rank_[fail[state]]);
    for (std::size_t c = 0; c < class_count_; ++c) {
      const std::uint32_t s = child[state * class_count_ + c];
      const std::uint32_t via_fail = next_[fail[state] * class_count_ + c];
      if (s != 0) {
        fail[s] = via_fail;
        next_[state * class_count_ + c] = s;
        queue.push_back(s);
      } else {
        next_[state * class_count_ + c] = via_fail;
      }
    }
  }
}

std::size_t KeywordMatcher::best_rank(std::string_view text) const noexcept {
  std::uint32_t best = static_cast<std::uint32_t>(rank_count_);
  std::uint32_t state = 0;
  for (unsigned char c : text) {
    state = next_[state * class_count_ + byte_class_[c]];
    if (rank_[state] < best) {
      best = rank_[state];
      if (best == 0) break;  // nothing can rank better
    }
  }
  return best;
}

}  // namespace brenvik
