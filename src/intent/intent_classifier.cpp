#include "intent/intent_classifier.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "types/json_push.hpp"

namespace brenvik {
namespace {

// Between the prompt and the user's text.
constexpr std::string_view kUserRequestIntro = "\n\nUser request:\n";

// The fixed parts of every classification request.
const FixedText& system_prompt_text() {
  static const FixedText text(kClassifierSystemPrompt);
  return text;
}
const FixedText& prompt_head() {
  static const FixedText text(std::string(kClassifierPrompt).append(kUserRequestIntro));
  return text;
}

// The UTF-8 encodings of the Unicode White_Space characters.
constexpr std::string_view kWhiteSpace[] = {
    // U+0009 to U+000D, U+0020
    "\t", "\n", "\v", "\f", "\r", " ",
    // U+0085, U+00A0, U+1680
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    // U+2000 to U+200A
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",
    // U+2028, U+2029, U+202F, U+205F, U+3000
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::string_view trim_white_space(std::string_view text) noexcept {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::string_view ws : kWhiteSpace) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        trimmed = true;
        break;
      }
    }
  }
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::string_view ws : kWhiteSpace) {
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

// reply.rfind(c), searched a block of bytes at a time rather than one by one.
std::size_t last_of(std::string_view reply, char c) noexcept {
  if (reply.empty()) return std::string_view::npos;
  const void* at = ::memrchr(reply.data(), c, reply.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(at) - reply.data());
}

// Round to nearest like any float conversion, but with a defined result for
// values beyond the float range: they become infinities.
float to_float(double value) noexcept {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Half a unit in the last place above the largest float: from here on the
  // nearest float is infinity.
  const double overflow = kMax + std::ldexp(1.0, 103);
  if (std::isfinite(value) && std::fabs(value) > kMax) {
    return std::fabs(value) >= overflow
               ? std::copysign(std::numeric_limits<float>::infinity(), value)
               : std::copysign(std::numeric_limits<float>::max(), value);
  }
  return static_cast<float>(value);
}

// The classification's members read straight off the parser's events, as
// the DOM read below would find them: only members of a top-level object
// count, and of a repeated key the last value is the one read (Boost.JSON's
// objects keep the last of duplicate keys). A value of the wrong type puts
// its field back to the default, as the DOM read would leave it.
class ClassificationReader {
 public:
  explicit ClassificationReader(IntentClassification& out) : out_(out) {}

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code&) {
    if (depth_ == 0) top_object_ = true;
    other_value();
    ++depth_;
    return true;
  }
  bool on_array_begin(boost::json::error_code&) {
    other_value();
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key(boost::json::string_view key, std::size_t, boost::json::error_code&) {
    if (!at_member()) return true;
    const std::string_view k(key.data(), key.size());
    field_ = k == "intent"       ? Field::Intent
             : k == "confidence" ? Field::Confidence
             : k == "reasoning"  ? Field::Reasoning
             : k == "sub_intent" ? Field::SubIntent
                                 : Field::None;
    return true;
  }

  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (!at_member()) return true;
    const std::string_view text(s.data(), s.size());
    switch (field_) {
      case Field::Intent: out_.intent = intent_from_str(text); break;
      case Field::Reasoning: out_.reasoning.assign(text); break;
      case Field::SubIntent: out_.sub_intent.emplace(text); break;
      case Field::Confidence: out_.confidence = 0.0f; break;
      case Field::None: break;
    }
    return true;
  }
  bool on_int64(std::int64_t v, boost::json::string_view, boost::json::error_code&) {
    return number(static_cast<float>(v));
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, boost::json::error_code&) {
    return number(static_cast<float>(v));
  }
  bool on_double(double v, boost::json::string_view, boost::json::error_code&) {
    return number(to_float(v));
  }
  bool on_bool(bool, boost::json::error_code&) {
    other_value();
    return true;
  }
  bool on_null(boost::json::error_code&) {
    other_value();
    return true;
  }

 private:
  enum class Field { None, Intent, Confidence, Reasoning, SubIntent };

  // A value event here is a member of the top-level object.
  bool at_member() const noexcept { return depth_ == 1 && top_object_; }

  bool number(float confidence) {
    if (!at_member()) return true;
    if (field_ == Field::Confidence) {
      out_.confidence = confidence;
    } else {
      other_value();
    }
    return true;
  }

  // A member's value that is of no field's type: the field is as if absent.
  void other_value() {
    if (!at_member()) return;
    switch (field_) {
      case Field::Intent: out_.intent = Intent::UNKNOWN; break;
      case Field::Confidence: out_.confidence = 0.0f; break;
      case Field::Reasoning: out_.reasoning.assign(kNoReasoning); break;
      case Field::SubIntent: out_.sub_intent.reset(); break;
      case Field::None: break;
    }
  }

  static constexpr std::string_view kNoReasoning = "No reasoning provided";

  IntentClassification& out_;
  std::size_t depth_ = 0;
  bool top_object_ = false;
  Field field_ = Field::None;
};

}  // namespace

RoutingDecision decide_route(const RoutingConfig& routing,
                             const IntentClassification& classification) noexcept {
  const Intent intent = classification.intent;
  if (intent_list_matches(routing.local_only_intents, intent)) {
    return {Route::local_only, RoutingRule::ExplicitLocal};
  }
  if (intent_list_matches(routing.remote_only_intents, intent)) {
    return {Route::remote_only, RoutingRule::ExplicitRemote};
  }
  // Written so that a confidence that is not a number counts as below.
  if (classification.confidence >= routing.confidence_threshold) {
    switch (intent) {
      case Intent::SHELL:
      case Intent::META:
        return {Route::local_only, RoutingRule::ConfidentLocal};
      case Intent::SIMPLE_CODE:
      case Intent::DEBUG:
      case Intent::REVIEW:
      case Intent::VISION:
        return {Route::local_then_remote, RoutingRule::ConfidentLocalThenRemote};
      case Intent::ARCHITECTURE:
      case Intent::EXPLORATION:
        return {Route::remote_only, RoutingRule::ConfidentRemote};
      case Intent::UNKNOWN:
        break;
    }
    return routing.uncertain_fallback_to_remote
               ? RoutingDecision{Route::remote_only, RoutingRule::UncertainFallbackRemote}
               : RoutingDecision{Route::local_then_remote, RoutingRule::UncertainLocalThenRemote};
  }
  return routing.uncertain_fallback_to_remote
             ? RoutingDecision{Route::remote_only, RoutingRule::LowConfidenceRemote}
             : RoutingDecision{Route::local_then_remote, RoutingRule::LowConfidenceLocalThenRemote};
}

std::string format_confidence(float confidence) {
  if (std::isnan(confidence)) return "NaN";
  if (std::isinf(confidence)) return confidence > 0 ? "inf" : "-inf";
  // The shortest digits that read back to the same float come in scientific
  // form ("1e+20", "-1.25e-05"); they are then written out without an
  // exponent. (Fixed notation would print 1e20f with all its exact digits.)
  char buf[32];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, confidence, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", confidence);
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

  std::string out;
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c == '-') {
      out.push_back('-');
    } else if (c != '.') {
      digits.push_back(c);
    }
  }
  // Number of digits before the decimal point.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string routing_log_line(const RoutingDecision& decision,
                             const IntentClassification& classification) {
  const Intent intent = classification.intent;
  switch (decision.rule) {
    case RoutingRule::ExplicitLocal:
      return fmt::format("Routing: {} -> LOCAL_ONLY (explicit)", intent);
    case RoutingRule::ExplicitRemote:
      return fmt::format("Routing: {} -> REMOTE_ONLY (explicit)", intent);
    case RoutingRule::ConfidentLocal:
      return fmt::format("Routing: {} -> LOCAL_ONLY (high confidence)", intent);
    case RoutingRule::ConfidentLocalThenRemote:
      return fmt::format("Routing: {} -> LOCAL_THEN_REMOTE", intent);
    case RoutingRule::ConfidentRemote:
      return fmt::format("Routing: {} -> REMOTE_ONLY", intent);
    case RoutingRule::UncertainFallbackRemote:
      return "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)";
    case RoutingRule::UncertainLocalThenRemote:
      return "Routing: UNKNOWN -> LOCAL_THEN_REMOTE";
    case RoutingRule::LowConfidenceRemote:
      return fmt::format("Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", intent,
                         format_confidence(classification.confidence));
    case RoutingRule::LowConfidenceLocalThenRemote:
      return fmt::format("Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", intent,
                         format_confidence(classification.confidence));
  }
  return {};
}

Route IntentClassifier::make_routing_decision(const IntentClassification& classification) const {
  const RoutingDecision decision = decide_route(routing_, classification);
  if (log::enabled(log::Level::Debug, log::target::intent)) {
    log::debug(log::target::intent, "{}", routing_log_line(decision, classification));
  }
  return decision.route;
}

std::string_view extract_json_candidate(std::string_view reply) noexcept {
  constexpr std::string_view kFence = "```";
  constexpr std::string_view kJsonBlock = "```json";
  constexpr auto npos = std::string_view::npos;

  if (const std::size_t s = reply.find(kJsonBlock); s != npos) {
    std::size_t p = reply.find('[', s);
    if (p == npos) p = reply.find('{', s);
    if (p != npos) {
      const std::size_t fence = reply.find(kFence, p);
      return fence == npos ? reply.substr(p) : reply.substr(p, fence - p);
    }
  }
  for (const auto& [open, close] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
    const std::size_t i = reply.find(open);
    const std::size_t j = last_of(reply, close);
    if (i != npos && j != npos && j > i) return reply.substr(i, j - i + 1);
  }
  return trim_white_space(reply);
}

Result<IntentClassification, Error> IntentClassifier::parse_classification_response(
    std::string_view text) {
  const std::string_view candidate = extract_json_candidate(text);
  // The usual reply is read by the push parser; whatever it leaves (an
  // error, an unusual number, deep nesting) goes through Boost.JSON's DOM
  // below, which gives the classification or the error text as it stands.
  const boost::json::parse_options options;
  {
    IntentClassification out{Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt};
    ClassificationReader reader(out);
    if (json_push::parse(reader, candidate, options.max_depth) == json_push::Outcome::Done) return out;
  }
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(
      boost::json::string_view(candidate.data(), candidate.size()), ec, {}, options);
  if (ec) return fail(Error::intent("Failed to parse intent classification: " + ec.message()));

  IntentClassification out{Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt};
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return out;

  if (const boost::json::value* v = object->if_contains("intent"); v && v->is_string()) {
    const boost::json::string& s = v->get_string();
    out.intent = intent_from_str(std::string_view(s.data(), s.size()));
  }
  if (const boost::json::value* v = object->if_contains("confidence")) {
    if (v->is_int64()) {
      out.confidence = static_cast<float>(v->get_int64());
    } else if (v->is_uint64()) {
      out.confidence = static_cast<float>(v->get_uint64());
    } else if (v->is_double()) {
      out.confidence = to_float(v->get_double());
    }
  }
  if (const boost::json::value* v = object->if_contains("reasoning"); v && v->is_string()) {
    out.reasoning.assign(v->get_string().data(), v->get_string().size());
  }
  if (const boost::json::value* v = object->if_contains("sub_intent"); v && v->is_string()) {
    out.sub_intent.emplace(v->get_string().data(), v->get_string().size());
  }
  return out;
}

std::string IntentClassifier::classification_prompt(std::string_view user_text) {
  std::string out;
  out.reserve(kClassifierPrompt.size() + kUserRequestIntro.size() + user_text.size());
  out.append(kClassifierPrompt);
  out.append(kUserRequestIntro);
  out.append(user_text);
  return out;
}

boost::asio::awaitable<Result<IntentClassification, Error>> IntentClassifier::classify(
    const std::vector<ChatMessage>& messages, ClassificationCall* call) const {
  const ChatMessage* user = last_user_message(messages);
  // An image-only parts list is not empty: it goes on with an empty text.
  if (user == nullptr || user->content.is_empty()) {
    co_return IntentClassification{Intent::UNKNOWN, 0.0f, "No user message found", std::nullopt};
  }
  if (!llm_) co_return fail(Error::llm("No local model client configured"));

  // Plain text is read where it stands; only a parts list, or a text with
  // blocks the client injected (left out: the model is shown what the user
  // wrote), is made anew.
  std::optional<std::string> words = user_words(user->content);
  const std::string* plain = words ? nullptr : user->content.text();
  const std::string joined = plain != nullptr ? std::string() : words ? std::move(*words) : user->content.text_content();
  if (call != nullptr) call->asked = true;
  Result<ChatCompletionResponse, Error> reply = co_await llm_->chat_completion_fixed(
      system_prompt_text(), prompt_head(), plain != nullptr ? *plain : joined);
  if (!reply) co_return fail(std::move(reply).error());
  if (call != nullptr) call->usage = reply->usage;

  if (reply->choices.empty()) co_return parse_classification_response({});
  const MessageContent& content = reply->choices.front().message.content;
  if (const std::string* text = content.text()) co_return parse_classification_response(*text);
  co_return parse_classification_response(content.text_content());
}

}  // namespace brenvik
