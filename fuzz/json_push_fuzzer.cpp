// The fast JSON push parser against Boost.JSON's on any bytes: whenever the
// fast one reads a text itself, Boost.JSON's parser must accept it too, with
// the same events and values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/json_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A shallow limit, so that the depth check is reached too.
  const std::string broken = brenvik::testing::broken_promise(brenvik::testing::run_both(input, 16));
  if (!broken.empty()) {
    std::fprintf(stderr, "%s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
