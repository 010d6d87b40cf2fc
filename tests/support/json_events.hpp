// The fast JSON push parser and Boost.JSON's on the same text, each event
// written down, so that the first can be held to what the second does.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "types/json_push.hpp"

namespace brenvik::testing {

// Writes every event down as text. Keys, strings and numbers that Boost.JSON
// hands over in parts are joined first; doubles are kept apart as values
// (their text is in the log). A key equal to `refuse_key` is refused.
class EventLog {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit EventLog(std::string_view refuse_key = {}) : refuse_key_(refuse_key) {}

  std::string events;
  std::vector<double> doubles;

  bool on_document_begin(boost::json::error_code&) { return add("begin"); }
  bool on_document_end(boost::json::error_code&) { return add("end"); }
  bool on_object_begin(boost::json::error_code&) { return add("{"); }
  bool on_object_end(std::size_t n, boost::json::error_code&) { return add_count('}', n); }
  bool on_array_begin(boost::json::error_code&) { return add("["); }
  bool on_array_end(std::size_t n, boost::json::error_code&) { return add_count(']', n); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) { return part(s); }
  bool on_key(boost::json::string_view s, std::size_t n, boost::json::error_code&) {
    const std::string key = whole(s);
    if (key.size() != n) return add("key size " + std::to_string(n) + " for " + std::to_string(key.size()));
    if (!refuse_key_.empty() && key == refuse_key_) return false;
    return add("k:" + key);
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) { return part(s); }
  bool on_string(boost::json::string_view s, std::size_t n, boost::json::error_code&) {
    const std::string text = whole(s);
    if (text.size() != n) return add("string size " + std::to_string(n) + " for " + std::to_string(text.size()));
    return add("s:" + text);
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) { return part(s); }
  bool on_int64(std::int64_t v, boost::json::string_view s, boost::json::error_code&) {
    return add("i:" + std::to_string(v) + ":" + whole(s));
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view s, boost::json::error_code&) {
    return add("u:" + std::to_string(v) + ":" + whole(s));
  }
  bool on_double(double v, boost::json::string_view s, boost::json::error_code&) {
    doubles.push_back(v);
    return add("d:" + whole(s));
  }
  bool on_bool(bool v, boost::json::error_code&) { return add(v ? "true" : "false"); }
  bool on_null(boost::json::error_code&) { return add("null"); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return add("comment"); }

 private:
  bool add_count(char close, std::size_t n) {
    events += close;
    return add(std::to_string(n));
  }
  bool add(const std::string& event) {
    events += event;
    events += '\n';
    return true;
  }
  bool part(boost::json::string_view s) {
    pending_.append(s.data(), s.size());
    return true;
  }
  std::string whole(boost::json::string_view s) {
    std::string out = std::move(pending_);
    pending_.clear();
    out.append(s.data(), s.size());
    return out;
  }

  std::string refuse_key_;
  std::string pending_;
};

// The same log for a handler that ignores the text of string values, as a
// scan for a few keys does: the fast parser then checks their escapes and
// UTF-8 without decoding them, and must take on no text that it refuses
// when it decodes.
class KeysOnlyLog : public EventLog {
 public:
  static constexpr bool kIgnoresStringValues = true;
};

inline json_push::Outcome run_keys_only(std::string_view text, std::size_t max_depth) {
  KeysOnlyLog log;
  return json_push::parse(log, text, max_depth);
}

struct ParserRun {
  json_push::Outcome fast = json_push::Outcome::Unsure;
  bool boost_ok = false;
  EventLog fast_log, boost_log;
};

inline ParserRun run_both(std::string_view text, std::size_t max_depth, std::string_view refuse_key = {}) {
  ParserRun run{json_push::Outcome::Unsure, false, EventLog(refuse_key), EventLog(refuse_key)};
  run.fast = json_push::parse(run.fast_log, text, max_depth);
  boost::json::parse_options options;
  options.max_depth = max_depth;
  boost::json::basic_parser<EventLog> parser(options, refuse_key);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  run.boost_ok = !ec && used == text.size();
  run.boost_log = parser.handler();
  return run;
}

// What the fast parser promises: when it takes a text on, Boost.JSON's
// parser accepts it too, with the same events and values. Empty when kept.
inline std::string broken_promise(const ParserRun& run) {
  if (run.fast != json_push::Outcome::Done) return {};
  if (!run.boost_ok) return "fast parser accepted what Boost.JSON refuses";
  if (run.fast_log.events != run.boost_log.events) {
    return "events differ:\nfast:\n" + run.fast_log.events + "boost:\n" + run.boost_log.events;
  }
  if (run.fast_log.doubles.size() != run.boost_log.doubles.size()) return "double counts differ";
  for (std::size_t i = 0; i < run.fast_log.doubles.size(); ++i) {
    const double fast = run.fast_log.doubles[i], boost = run.boost_log.doubles[i];
    if (fast != boost || std::signbit(fast) != std::signbit(boost)) return "double values differ";
  }
  return {};
}

}  // namespace brenvik::testing
