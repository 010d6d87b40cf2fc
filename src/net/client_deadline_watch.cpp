// The deadline watch's timer, and a connection's side of it: the time limit
// of its exchange and the idle limit while it is pooled.
#include "net/client_deadline_watch.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "net/client_internal.hpp"

namespace brenvik::net::client {

void DeadlineWatch::arm(Clock::time_point when) {
  armed_for_ = when;
  timer_.expires_at(when);
  timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;  // re-armed earlier, or shut down
    if (auto self = weak.lock()) self->fire();
  });
}

void DeadlineWatch::fire() {
  armed_for_.reset();
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  std::vector<std::pair<std::shared_ptr<Connection>, Entry>> passed;
  for (auto it = active_.begin(); it != active_.end();) {
    auto conn = it->conn.lock();
    if (!conn) {
      it = active_.erase(it);  // dropped in the middle of an exchange
      continue;
    }
    if (it->deadline <= now) {
      passed.emplace_back(std::move(conn), *it);
    } else if (!next || it->deadline < *next) {
      next = it->deadline;
    }
    ++it;
  }
  // Each drops its own entry.
  for (const auto& [conn, entry] : passed) conn->deadline_passed(entry);
  if (next) arm(*next);
}

void Connection::limit_until(Clock::time_point deadline) {
  timed_out_ = false;
  if (watched_) watch_->remove(*watched_);
  watched_ = watch_->add({weak_from_this(), deadline});
}

void Connection::unlimited() {
  if (watched_) watch_->remove(*watched_);
  watched_.reset();
}

void Connection::deadline_passed(const DeadlineWatch::Entry& entry) {
  unlimited();
  if (entry.idle) {
    auto pool = pool_.lock();
    // Taken meanwhile (or the pool is gone): not ours to look at.
    if (!pool || !pool->holds(this, entry.generation)) return;
    const auto now = Clock::now();
    if (now < entry.idle_until && still_open()) {
      watched_ = watch_->add({weak_from_this(), std::min(entry.idle_until, now + kIdleCheck), true, entry.generation,
                              entry.idle_until});
      return;
    }
    if (pool->remove(this, entry.generation)) close();
    return;
  }
  timed_out_ = true;
  error_code ignored;
  tcp_.cancel(ignored);
}

}  // namespace brenvik::net::client
