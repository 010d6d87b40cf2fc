#pragma once
// SIGTERM and SIGINT, received on the runtime rather than in a signal
// handler, so that what they start may log, lock and post freely.
#include <functional>

#include "net/runtime.hpp"

namespace brenvik::net {

// Installs the handling and returns once it is in place. `first` is called
// for the first signal, `again` for every later one; both run on the first
// worker's thread. The handling lasts as long as the runtime.
void on_stop_signals(Runtime& runtime, std::function<void(int)> first, std::function<void(int)> again);

}  // namespace brenvik::net
