#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace brenvik {

// Offset of the first byte that does not start or continue a well-formed
// UTF-8 sequence (overlong forms, surrogates and code points above U+10FFFF
// are ill-formed); nothing when the whole text is valid.
std::optional<std::size_t> find_invalid_utf8(std::string_view text) noexcept;

}  // namespace brenvik
