#pragma once
// The per-process state that every request shares through one pointer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include <boost/asio/any_io_executor.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/result.hpp"
#include "net/http_client.hpp"
#include "server/stats.hpp"

namespace brenvik {

// Declared only: the pipeline's records would otherwise reach every file
// that sees the state (the router among them).
class Pipeline;
class Metrics;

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
  // Holds its own copy of `config`; read-only while serving.
  std::shared_ptr<const Pipeline> pipeline;
  // The one outbound client and connection pool for the upstream and the
  // local model server, shared by every copy of the state.
  std::shared_ptr<net::HttpClient> client;

  // The local model's context in tokens: llm.max-context, or what the server
  // reported when that is auto.
  std::shared_ptr<std::atomic<std::uint64_t>> local_context;

  // Requests accepted by the chat entry; reported by /stats.
  std::shared_ptr<Locked<std::uint64_t>> requests_processed;
  std::shared_ptr<SharedStats> stats;
  // Durations, failures and gauges for /metrics, recorded per worker.
  std::shared_ptr<Metrics> metrics;

  // The runtime's executor, where the upstream reachability probe runs.
  boost::asio::any_io_executor executor;

  // The composition root: builds the local model client (its own
  // HttpClient, whole-request limit llm.timeout-secs), the pipeline that
  // asks it, the outbound client and the shared counters. A client that
  // cannot be built (no TLS context) is a configuration error.
  static Result<AppState, Error> create(Config config, boost::asio::any_io_executor executor);
};

// The outbound client's settings: the whole-request limit is
// server.upstream-timeout-secs, the rest is fixed.
net::HttpClientSettings outbound_client_settings(const Config& config);

}  // namespace brenvik
