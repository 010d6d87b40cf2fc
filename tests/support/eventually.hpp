#pragma once
// Bounded polling: tests and benchmarks wait for a condition with a limit,
// never for a fixed time.
#include <chrono>
#include <thread>

namespace brenvik::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polls `pred` every few milliseconds until it holds or `bound` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 10s) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace brenvik::testing
