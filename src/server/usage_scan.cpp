#include "server/usage_scan.hpp"

#include <string>

#include <boost/json/basic_parser_impl.hpp>

namespace brenvik {
namespace {

namespace json = boost::json;

// Replies and events nest deeper than Boost.JSON's default of 32 levels now
// and then (tool schemas echoed back); such a body is still JSON and still
// counted.
constexpr std::size_t kMaxDepth = 512;

class UsageScan {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  UsageFields fields;
  // Kept apart from `fields`, which a later `usage` replaces whole.
  bool empty_choices = false;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    if (slot_ == Slot::Usage) {
      // A later `usage` replaces an earlier one whole.
      fields = {};
      fields.usage_object = true;
      usage_depth_ = depth_ + 1;
      slot_ = Slot::None;
    } else {
      value(std::nullopt);
    }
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
    if (slot_ == Slot::Choices) {
      choices_depth_ = depth_ + 1;
      slot_ = Slot::None;
    } else {
      value(std::nullopt);
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t size, json::error_code&) {
    if (depth_ == choices_depth_) {
      empty_choices = size == 0;
      choices_depth_ = 0;
    }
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
      if (key == "choices") slot_ = Slot::Choices;
    } else if (depth_ == 2 && usage_depth_ == 2) {
      if (key == "prompt_tokens") slot_ = Slot::Prompt;
      if (key == "completion_tokens") slot_ = Slot::Completion;
    }
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return value(std::nullopt); }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, json::error_code&) {
    return v >= 0 ? value(static_cast<std::uint64_t>(v)) : value(std::nullopt);
  }
  bool on_uint64(std::uint64_t v, json::string_view, json::error_code&) { return value(v); }
  bool on_double(double, json::string_view, json::error_code&) { return value(std::nullopt); }
  bool on_bool(bool, json::error_code&) { return value(std::nullopt); }
  bool on_null(json::error_code&) { return value(std::nullopt); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum class Slot { None, Usage, Prompt, Completion, Choices };

  // A value other than an object opening `usage`: a `usage` of another type
  // leaves no usage; a count of another type leaves that count absent.
  bool value(std::optional<std::uint64_t> count) {
    if (slot_ == Slot::Usage) fields = {};
    if (slot_ == Slot::Choices) empty_choices = false;
    if (slot_ == Slot::Prompt) fields.prompt = count;
    if (slot_ == Slot::Completion) fields.completion = count;
    slot_ = Slot::None;
    return true;
  }

  std::size_t depth_ = 0;
  std::size_t usage_depth_ = 0;  // depth inside the current `usage` object, 0 outside
  std::size_t choices_depth_ = 0;  // depth inside the current top-level `choices` array, 0 outside
  bool root_object_ = false;
  Slot slot_ = Slot::None;
  std::string key_;  // a key that arrived in parts
};

}  // namespace

std::optional<UsageFields> scan_usage(std::string_view text) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  json::basic_parser<UsageScan> parser(options);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size()) return std::nullopt;
  UsageFields fields = parser.handler().fields;
  fields.empty_choices = parser.handler().empty_choices;
  return fields;
}

}  // namespace brenvik
