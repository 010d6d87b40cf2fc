#include "net/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/eventually.hpp"

namespace brenvik::net {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A worker that did some work and then none for a while calls the quiet
// hook once, on its own thread; one that keeps working does not, and one
// that stays quiet is not called again.
TEST(Runtime, QuietHookRunsOnceOnTheWorkerAfterItsWorkStops) {
  std::atomic<int> calls{0};
  std::atomic<unsigned> called_on{Runtime::kNotAWorker};
  Runtime runtime(2, [&] {
    called_on = Runtime::worker_index();
    ++calls;
  });

  // Work every 100 ms for twice the quiet period: no call meanwhile (unless
  // this thread itself was held up for most of a period).
  using Clock = std::chrono::steady_clock;
  const auto busy_until = Clock::now() + 2 * Runtime::kQuietAfter;
  auto last = Clock::now();
  Clock::duration longest_gap{};
  while (Clock::now() < busy_until) {
    boost::asio::post(runtime.context(1), [] { Runtime::note_work(); });
    std::this_thread::sleep_for(100ms);
    longest_gap = std::max(longest_gap, Clock::now() - last);
    last = Clock::now();
  }
  if (longest_gap < Runtime::kQuietAfter / 2) EXPECT_EQ(calls.load(), 0);

  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }, 4 * Runtime::kQuietAfter));
  EXPECT_EQ(called_on.load(), 1u);

  std::this_thread::sleep_for(2 * Runtime::kQuietAfter);
  EXPECT_EQ(calls.load(), 1);

  // Outside a worker, noting work does nothing.
  Runtime::note_work();
}

}  // namespace
}  // namespace brenvik::net
