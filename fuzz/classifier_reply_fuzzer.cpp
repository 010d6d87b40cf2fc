// The local model's classification reply parser on any text: an intent or
// an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "intent/intent_classifier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)brenvik::IntentClassifier::parse_classification_response(text);
  return 0;
}
