#pragma once
// The local model's context as its server reports it, for `llm.max-context:
// auto`: asked at start and whenever the server answers again after it had
// not, and used by the local budget from then on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/app_state.hpp"

namespace brenvik {

// The context a llama.cpp server reports in its /props reply:
// `default_generation_settings.n_ctx`, else a top-level `n_ctx`; nullopt
// when neither is a positive integer.
std::optional<std::uint64_t> context_in_props(std::string_view body);

// "{scheme}://{authority}/props" of the local chat endpoint.
std::string props_url(std::string_view endpoint);

// Asks the local server for its context in a detached task on the state's
// executor, stores it in `state.local_context` and logs the size used.
// Returns at once; does nothing unless llm.max-context is auto. The state
// lives as long as the process.
void ask_local_context(const AppState& state);

}  // namespace brenvik
