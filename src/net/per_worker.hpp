#pragma once
// Counters kept once per worker thread, so that the hot path updates memory
// no other thread writes: no lock and no contended cache line. A reader
// (a scrape) sums the slots. Threads that are not workers share one extra
// slot, which is why the fields are atomics rather than plain integers.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "net/runtime.hpp"

namespace brenvik::net {

template <class Slot>
class PerWorker {
 public:
  explicit PerWorker(unsigned workers) : slots_(static_cast<std::size_t>(workers) + 1) {}

  // The calling thread's slot.
  Slot& local() noexcept {
    const std::size_t i = std::min<std::size_t>(Runtime::worker_index(), slots_.size() - 1);
    return slots_[i].value;
  }

  template <class F>
  void each(F&& f) const {
    for (const auto& slot : slots_) f(slot.value);
  }

 private:
  // One cache line each: neighbouring workers never share a line.
  struct alignas(64) Padded {
    Slot value;
  };
  std::vector<Padded> slots_;
};

}  // namespace brenvik::net
