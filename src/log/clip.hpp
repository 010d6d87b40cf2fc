#pragma once
// Text that a client or an outside server chose, as it goes into a log line:
// its first kClipBytes bytes and, when there was more, a marker with its whole
// length, so that one request cannot make log lines of any size.
//
//   log::info(log::target::server, "request: model={}", log::clip(chat.model));
//   // model=aaaa…aaaa… [2097152 bytes]
#include <cstddef>
#include <string_view>

#include <fmt/format.h>

namespace brenvik::log {

inline constexpr std::size_t kClipBytes = 256;

struct Clipped {
  std::string_view text;
};

inline Clipped clip(std::string_view text) noexcept { return Clipped{text}; }

// The part of `text` a log line keeps: at most kClipBytes bytes, shortened
// further so that no UTF-8 sequence is cut in two.
inline std::string_view clipped_part(std::string_view text) noexcept {
  if (text.size() <= kClipBytes) return text;
  std::size_t cut = kClipBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace brenvik::log

template <>
struct fmt::formatter<brenvik::log::Clipped> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const brenvik::log::Clipped& c, Context& ctx) const {
    const std::string_view kept = brenvik::log::clipped_part(c.text);
    if (kept.size() == c.text.size()) return fmt::format_to(ctx.out(), "{}", kept);
    return fmt::format_to(ctx.out(), "{}… [{} bytes]", kept, c.text.size());
  }
};
