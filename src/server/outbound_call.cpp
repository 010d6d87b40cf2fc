#include "server/outbound_call.hpp"

#include <cstdint>
#include <string>

#include <boost/json/basic_parser_impl.hpp>

#include "types/chat_json.hpp"

namespace brenvik {
namespace {

namespace json = boost::json;

// Replies nest deeper than Boost.JSON's default of 32 levels now and then
// (tool schemas echoed back); such a body is still JSON and still counted.
constexpr std::size_t kMaxReplyDepth = 512;

// Reads the two counts out of a reply in one pass, without building the
// document: the same answers as looking them up in the parsed value
// (`usage` of the top-level object, the last of repeated keys winning; a
// count only when it is a non-negative integer), and the parser still
// checks that the whole body is JSON.
class UsageScan {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  TokenUsage usage;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    if (slot_ == Slot::Usage) usage_depth_ = depth_ + 1;
    value_seen();
    if (depth_ == 0) root_object_ = true;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    if (depth_ == usage_depth_) usage_depth_ = 0;
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    value_seen();
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    std::string_view key(part.data(), part.size());
    if (!key_.empty()) {
      key_.append(part.data(), part.size());
      key = key_;
    }
    slot_ = Slot::None;
    if (depth_ == 1 && root_object_) {
      if (key == "usage") slot_ = Slot::Usage;
    } else if (depth_ == usage_depth_ && depth_ == 2) {
      if (key == "prompt_tokens") slot_ = Slot::Prompt;
      if (key == "completion_tokens") slot_ = Slot::Completion;
    }
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return count(0); }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, json::error_code&) {
    return count(v >= 0 ? static_cast<std::uint64_t>(v) : 0);
  }
  bool on_uint64(std::uint64_t v, json::string_view, json::error_code&) { return count(v); }
  bool on_double(double, json::string_view, json::error_code&) { return count(0); }
  bool on_bool(bool, json::error_code&) { return count(0); }
  bool on_null(json::error_code&) { return count(0); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum class Slot { None, Usage, Prompt, Completion };

  // A value that is not an object: a `usage` of another type counts nothing,
  // a count of another type is 0.
  bool count(std::uint64_t n) {
    if (slot_ == Slot::Usage) usage = {};
    if (slot_ == Slot::Prompt) usage.prompt = n;
    if (slot_ == Slot::Completion) usage.completion = n;
    slot_ = Slot::None;
    return true;
  }
  // An object or array begins. A later `usage` replaces an earlier one
  // whole; an array (or any other type) there counts nothing.
  void value_seen() { count(0); }

  std::size_t depth_ = 0;
  std::size_t usage_depth_ = 0;  // depth inside the current `usage` object, 0 outside
  bool root_object_ = false;
  Slot slot_ = Slot::None;
  std::string key_;  // a key that arrived in parts
};

}  // namespace

std::optional<TokenUsage> reply_usage(std::string_view body) {
  json::parse_options options;
  options.max_depth = kMaxReplyDepth;
  json::basic_parser<UsageScan> parser(options);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec || used != body.size()) return std::nullopt;
  return parser.handler().usage;
}

std::string upstream_chat_url(const Config& config) { return config.server.upstream_url + "/chat/completions"; }

net::ClientRequest chat_post(std::string url, const ChatCompletionRequest& request,
                             const std::optional<std::string>& authorization) {
  std::string body;
  append_chat_request(body, request);
  net::ClientHeaders headers{{"content-type", "application/json"}};
  if (authorization) headers.emplace_back("authorization", *authorization);
  return net::ClientRequest::post(std::move(url), std::move(body), std::move(headers));
}

float seconds_since(std::chrono::steady_clock::time_point start) noexcept {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

net::Reply relay_reply(unsigned status, std::string body) { return net::Reply::json(status, std::move(body)); }

}  // namespace brenvik
