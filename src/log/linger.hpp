#pragma once
// How the writer threads wait for lines.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brenvik::log {

// After a write, a writer thread stays awake this long before it sleeps:
// lines logged meanwhile go out together in one write, and the threads
// that logged them wake nobody. Only a writer that found nothing in that
// time sleeps and is woken by the next line, which so goes out at once.
inline constexpr std::chrono::milliseconds kLinger{10};

// Waits, with `lock` held on the writer's mutex, until there are lines to
// write or `urgent()` (stop asked, someone waiting for a flush). `sleeping`
// tells submitters whether they must notify `wake`.
template <class HasLines, class Urgent>
void wait_for_lines(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, bool& sleeping,
                    HasLines has_lines, Urgent urgent) {
  if (!urgent()) wake.wait_for(lock, kLinger, urgent);
  if (has_lines() || urgent()) return;
  sleeping = true;
  wake.wait(lock, [&] { return has_lines() || urgent(); });
  sleeping = false;
}

}  // namespace brenvik::log
