#pragma once
// The outbound client's connection pool: idle connections per route key,
// each handed only to coroutines on the executor it lives on, and the TLS
// context every connection of the pool shares (with the other pools built
// under the same trust settings). Only the client's own .cpp
// files include this header.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/client_connection.hpp"
#include "net/client_deadline_watch.hpp"

namespace brenvik::net::client {
namespace asio = boost::asio;
namespace ssl = asio::ssl;

struct Pool::Impl {
  HttpClientSettings settings;
  std::shared_ptr<ssl::context> tls;

  struct Idle {
    std::shared_ptr<Connection> conn;
    Clock::time_point since;
    std::uint64_t generation;
  };
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<Idle>> idle;
  std::uint64_t generation = 0;
  // One per executor that has opened a connection.
  std::vector<std::pair<asio::any_io_executor, std::shared_ptr<DeadlineWatch>>> watches;

  std::shared_ptr<DeadlineWatch> watch_for(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex);
    for (const auto& [ex, watch] : watches) {
      if (ex == executor) return watch;
    }
    watches.emplace_back(executor, std::make_shared<DeadlineWatch>(executor));
    return watches.back().second;
  }

  explicit Impl(const HttpClientSettings& s) : settings(s) {}

  // Runs on the connection's executor once its reply has been read to the end.
  void put(const std::shared_ptr<Connection>& conn);
  // Drops the connection from the idle list if it is still there under this
  // generation; true when it was.
  bool remove(const Connection* conn, std::uint64_t generation);
  // Whether the connection is in the idle list under this generation.
  bool holds(const Connection* conn, std::uint64_t generation);
};

}  // namespace brenvik::net::client
