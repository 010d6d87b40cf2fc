#pragma once
#include <string_view>

namespace brenvik::log {

// Writes all of `bytes` to `fd` with write(2), continuing after partial writes and EINTR, so that
// one call puts one whole line out. False when the descriptor fails (the bytes are lost).
bool write_all(int fd, std::string_view bytes) noexcept;

}  // namespace brenvik::log
