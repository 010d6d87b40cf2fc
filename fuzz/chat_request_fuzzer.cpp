// The chat request reader on any bytes: it refuses or reads, never crashes,
// and what it reads survives a round trip: read → write → read gives the
// same record, and writing that record again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/chat_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = brenvik::read_chat_request(input);
  if (!first) return 0;
  const std::string written = brenvik::write_chat_request(*first);
  auto second = brenvik::read_chat_request(written);
  if (!second) std::abort();        // what we write, we read back
  if (!(*second == *first)) std::abort();
  if (brenvik::write_chat_request(*second) != written) std::abort();
  return 0;
}
