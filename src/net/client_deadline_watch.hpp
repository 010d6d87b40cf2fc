#pragma once
// The outbound client's deadline watch: one timer per executor for the time
// limits of its exchanges and the idle limits of its pooled connections.
// Only the client's own .cpp files include this header.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/client_connection.hpp"

namespace brenvik::net::client {
namespace asio = boost::asio;

// The time limits of the exchanges running on one executor, and the idle
// limits of its pooled connections, kept by one timer set to the earliest
// of them. A new exchange touches the timer only
// when it must end before every other one, which with one configured limit
// is never while others run: most requests cost the kernel's timer nothing.
// All of it runs on that executor.
class DeadlineWatch : public std::enable_shared_from_this<DeadlineWatch> {
 public:
  struct Entry {
    std::weak_ptr<Connection> conn;
    Clock::time_point deadline;
    // An idle pooled connection (looked at when its time is up) rather than
    // an exchange (timed out).
    bool idle = false;
    std::uint64_t generation = 0;
    // Idle entries: the end of the pool's idle limit.
    Clock::time_point idle_until{};
  };
  using Handle = std::list<Entry>::iterator;

  explicit DeadlineWatch(const asio::any_io_executor& executor) : timer_(executor) {}

  Handle add(Entry entry) {
    const auto deadline = entry.deadline;
    if (spare_.empty()) {
      active_.push_back(std::move(entry));
    } else {
      active_.splice(active_.end(), spare_, spare_.begin());
      active_.back() = std::move(entry);
    }
    if (!armed_for_ || deadline < *armed_for_) arm(deadline);
    return std::prev(active_.end());
  }
  void remove(Handle handle) {
    if (spare_.size() >= kSpareEntries) {
      active_.erase(handle);
      return;
    }
    // The connection's memory lives as long as anything points at it.
    handle->conn.reset();
    spare_.splice(spare_.end(), active_, handle);
  }

 private:
  void arm(Clock::time_point when);
  void fire();

  // Every exchange adds an entry and each pooled connection another: removed
  // entries are kept here, up to kSpareEntries, for the next add.
  static constexpr std::size_t kSpareEntries = 64;

  std::list<Entry> active_;
  std::list<Entry> spare_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> armed_for_;
};

}  // namespace brenvik::net::client
