#pragma once
// Log calls whose format is compiled with the call (FMT_COMPILE), for the
// lines written for every request: the message is built by code made for
// that format, instead of the format string being read again at every call
// (about a third of the work for a line of a few fields).
//
//   log::info(log::target::server, FMT_COMPILE("request: model={}"), log::clip(model));
//
// Only the files that write such lines include this header: fmt's compile
// support is heavy to parse.
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/compile.h>

#include "log/log.hpp"

namespace brenvik::log {

template <class Compiled, class... Args>
  requires std::is_base_of_v<fmt::detail::compiled_string, Compiled>
void emit(Level level, std::string_view tgt, const Compiled& f, Args&&... args) {
  if (!enabled(level, tgt)) return;
  // As write_formatted: a message of up to 500 bytes needs no allocation.
  fmt::memory_buffer message;
  fmt::format_to(fmt::appender(message), f, std::forward<Args>(args)...);
  write(level, tgt, std::string_view(message.data(), message.size()));
}

template <class Compiled, class... Args>
  requires std::is_base_of_v<fmt::detail::compiled_string, Compiled>
void info(std::string_view tgt, const Compiled& f, Args&&... args) {
  emit(Level::Info, tgt, f, std::forward<Args>(args)...);
}

}  // namespace brenvik::log
