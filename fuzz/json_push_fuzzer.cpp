// The fast JSON push parser against Boost.JSON's on any bytes: whenever the
// fast one reads a text itself, Boost.JSON's parser must accept it too, with
// the same events and values; and it takes on the same texts whether or not
// its handler looks at string values.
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
  const auto run = brenvik::testing::run_both(input, 16);
  const std::string broken = brenvik::testing::broken_promise(run);
  if (!broken.empty()) {
    std::fprintf(stderr, "%s\n", broken.c_str());
    std::abort();
  }
  // A handler that ignores string values has their escapes checked, not
  // decoded: it must take on exactly the texts a decoding one does.
  if ((brenvik::testing::run_keys_only(input, 16) == brenvik::json_push::Outcome::Done) !=
      (run.fast == brenvik::json_push::Outcome::Done)) {
    std::fprintf(stderr, "a keys-only reading and a decoding one disagree on taking the text on\n");
    std::abort();
  }
  return 0;
}
