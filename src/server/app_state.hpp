#pragma once
// The per-process state that every request shares through one pointer.
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "config/config.hpp"
#include "server/stats.hpp"

namespace brenvik {

// A value behind a blocking reader-writer lock. Hold the lock for a few
// plain reads or updates only, never across a co_await, and never together
// with another Locked's lock.
template <class T>
struct Locked {
  mutable std::shared_mutex mutex;
  T value{};
};

struct AppState {
  // Read-only for the life of the process.
  Config config;

  // The request pipeline belongs here: built from its own copy of `config`
  // by create() and again by copy(), and used by the full non-streaming
  // path. It is added together with that path.

  // The shared outbound HTTP client (one connection pool for the upstream
  // and the local model server, shared by every copy) belongs here too; it
  // is added together with the first request path that calls out.

  // Requests accepted by the chat entry; reported by /stats.
  std::shared_ptr<Locked<std::uint64_t>> requests_processed;
  std::shared_ptr<Locked<Stats>> stats;

  static AppState create(Config config);
  // A fresh state for serving: its own configuration copy, the same
  // counter and statistics.
  AppState copy() const;
};

}  // namespace brenvik
