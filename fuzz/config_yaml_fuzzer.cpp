// The YAML configuration loader on any text: a configuration or a parse
// error, never a crash, a hang or a leak; an accepted one validates either way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = brenvik::Config::from_yaml(text);
  if (config) (void)brenvik::Config::validate(*config);
  return 0;
}
