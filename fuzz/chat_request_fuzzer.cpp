// The chat request reader on any bytes: it refuses or reads, never crashes,
// and what it reads survives a round trip: read → write → read gives the
// same record, and writing that record again gives the same bytes. The text
// it reads (model, message contents) is what Boost.JSON's own reading of the
// same bytes gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "types/chat_json.hpp"

namespace {

bool same_text(const boost::json::value& v, std::string_view text) {
  return v.is_string() && std::string_view(v.get_string()) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = brenvik::read_chat_request(input);
  if (!first) return 0;
  const std::string written = brenvik::write_chat_request(*first);
  auto second = brenvik::read_chat_request(written);
  if (!second) std::abort();        // what we write, we read back
  if (!(*second == *first)) std::abort();
  if (brenvik::write_chat_request(*second) != written) std::abort();

  boost::json::error_code ec;
  const boost::json::value dom = boost::json::parse(input, ec);
  if (ec) std::abort();  // accepted, so it is JSON
  const boost::json::object& request = dom.as_object();
  if (!same_text(request.at("model"), first->model)) std::abort();
  const boost::json::array& messages = request.at("messages").as_array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string* text = first->messages[i].content.text();
    const boost::json::value* content = messages[i].as_object().if_contains("content");
    if (text != nullptr && (content == nullptr || !same_text(*content, *text))) std::abort();
  }
  return 0;
}
