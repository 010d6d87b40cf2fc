#include "server/app_state.hpp"

namespace brenvik {

AppState AppState::create(Config config) {
  AppState state;
  state.config = std::move(config);
  state.requests_processed = std::make_shared<Locked<std::uint64_t>>();
  state.stats = std::make_shared<Locked<Stats>>();
  return state;
}

AppState AppState::copy() const {
  AppState state;
  state.config = config;
  state.requests_processed = requests_processed;
  state.stats = stats;
  return state;
}

}  // namespace brenvik
