/*
 * Checks the path from a model's reply to a routing choice. extract_json_candidate() cuts the JSON
 * out of the reply, parse_classification_response() reads intent, confidence, reasoning and
 * sub-intent from it, and decide_route() combines that with a RoutingConfig. Parsing is tested
 * with tables and against a second reading through Boost.JSON's DOM, which must agree in values
 * and in error texts. Routing is tested by its rules in order, together with the log line for
 * each. The parser does not clamp confidences, so the routing tests also cover negative, huge,
 * infinite and NaN values.
 */
#include "intent/intent_classifier.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brenvik {
namespace {

// NaN compares false with everything, itself included. The routing tests rely on this: neither a
// NaN confidence nor a NaN threshold can satisfy "confidence >= threshold".
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Every parse failure starts with this text and goes on with the JSON reader's own message.
constexpr const char* kParseFailure = "Failed to parse intent classification: ";

TEST(ClassifierPrompt, FixedTexts) {
  // Size and line count pin the whole prompt cheaply, while the checks below pin chosen passages.
  // Any edit to the prompt that changes its length needs a new number here; the size is in bytes,
  // not characters.
  EXPECT_EQ(kClassifierPrompt.size(), 872u);
  EXPECT_EQ(std::count(kClassifierPrompt.begin(), kClassifierPrompt.end(), '\n'), 15);
  EXPECT_TRUE(
      kClassifierPrompt.starts_with("You are an intent classifier for a code assistant.\n"));
  EXPECT_TRUE(kClassifierPrompt.ends_with("\n\nOnly output the JSON, nothing else."));
  EXPECT_NE(kClassifierPrompt.find(
                "\n- EXPLORATION: \"How does this work?\", \"Find where X is defined\", "
                "understanding codebases\n"),
            std::string_view::npos);
  EXPECT_EQ(kClassifierSystemPrompt,
            "You are a JSON-only response bot. Respond with valid JSON only, no markdown.");
}

struct ParseRow {
  const char* what;
  std::string reply;
  Intent intent;
  float confidence;
  std::string reasoning;
  // Optional so that an absent sub-intent and one given as an empty string stay distinct.
  std::optional<std::string> sub_intent;
};

TEST(ParseClassificationResponse, ReadsTheFields) {
  const std::string object =
      R"({"intent": "debug", "confidence": 0.85, "reasoning": "has a trace"})";
  // Missing members and members of the wrong type are not errors. They leave the defaults:
  // UNKNOWN, 0.0 and "No reasoning provided", with no sub-intent. The same goes for valid JSON
  // that is no object, such as [1, 2] or 42. A list around one object still yields its members,
  // because the search for braces cuts the object out first. When a key is repeated the last one
  // counts even if its type is wrong, so "shell" followed by 1 ends as UNKNOWN.
  const std::vector<ParseRow> rows = {
      {"bare object", object, Intent::DEBUG, 0.85f, "has a trace", std::nullopt},
      {"fenced block", "```json\n" + object + "\n```", Intent::DEBUG, 0.85f, "has a trace",
       std::nullopt},
      {"fence never closed", "```json\n" + object, Intent::DEBUG, 0.85f, "has a trace",
       std::nullopt},
      {"text around the object", "Here you go:\n" + object + "\nHope this helps.", Intent::DEBUG,
       0.85f, "has a trace", std::nullopt},
      {"json marker with no bracket after it", object + " ```json", Intent::DEBUG, 0.85f,
       "has a trace", std::nullopt},
      {"array", "[1, 2]", Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt},
      // Braces are looked for before brackets.
      {"array of one object", R"([{"intent": "shell"}])", Intent::SHELL, 0.0f,
       "No reasoning provided", std::nullopt},
      {"empty object", "{}", Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt},
      {"integer confidence kept unclamped", R"({"intent": "SHELL", "confidence": 85})",
       Intent::SHELL, 85.0f, "No reasoning provided", std::nullopt},
      {"negative confidence", R"({"intent": "META", "confidence": -1})", Intent::META, -1.0f,
       "No reasoning provided", std::nullopt},
      {"confidence as string", R"({"intent": "shell", "confidence": "0.9"})", Intent::SHELL, 0.0f,
       "No reasoning provided", std::nullopt},
      {"unknown category", R"({"intent": "banana", "confidence": 0.5})", Intent::UNKNOWN, 0.5f,
       "No reasoning provided", std::nullopt},
      {"intent of another type", R"({"intent": 3, "reasoning": null})", Intent::UNKNOWN, 0.0f,
       "No reasoning provided", std::nullopt},
      {"simplecode spelling", R"({"intent": "SimpleCode"})", Intent::SIMPLE_CODE, 0.0f,
       "No reasoning provided", std::nullopt},
      {"empty strings kept",
       R"({"intent": "review", "confidence": 1, "reasoning": "", "sub_intent": ""})",
       Intent::REVIEW, 1.0f, "", std::string()},
      {"sub intent", R"({"intent": "shell", "sub_intent": "listing", "extra": [1, {"a": 2}]})",
       Intent::SHELL, 0.0f, "No reasoning provided", std::string("listing")},
      {"sub intent of another type", R"({"intent": "shell", "sub_intent": 7})", Intent::SHELL, 0.0f,
       "No reasoning provided", std::nullopt},
      {"white space around", " \n\t{\"intent\": \"vision\"}\r\n ", Intent::VISION, 0.0f,
       "No reasoning provided", std::nullopt},
      {"bare scalar", "  42  ", Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {"scalar in Unicode white space", "\xC2\xA0true\xE3\x80\x80", Intent::UNKNOWN, 0.0f,
       "No reasoning provided", std::nullopt},
      {"last duplicate key wins", R"({"intent": "shell", "intent": "meta"})", Intent::META, 0.0f,
       "No reasoning provided", std::nullopt},
      {"last duplicate of another type wins",
       R"({"intent": "shell", "confidence": 0.5, "reasoning": "r", "sub_intent": "s",)"
       R"( "intent": 1, "confidence": "x", "reasoning": [], "sub_intent": null})",
       Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt},
      {"members of nested values do not count",
       R"({"x": {"intent": "shell", "confidence": 1}, "y": [{"reasoning": "r"}, "meta"]})",
       Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt},
      {"escaped key and value", R"({"int\u0065nt": "d\u0065bug", "reasoning": "a\"b\nc"})",
       Intent::DEBUG, 0.0f, "a\"b\nc", std::nullopt},
      {"non-ASCII text", R"({"intent": "debug", "reasoning": "Fehler beim Öffnen → Absturz"})",
       Intent::DEBUG, 0.0f, "Fehler beim Öffnen → Absturz", std::nullopt},
  };
  for (const ParseRow& row : rows) {
    const auto result = IntentClassifier::parse_classification_response(row.reply);
    // ASSERT, since the lines below dereference the result. The text after << is evaluated only on
    // failure, so error() is not called on a result that holds a value.
    ASSERT_TRUE(result.has_value()) << row.what << ": " << result.error().display();
    EXPECT_EQ(result->intent, row.intent) << row.what;
    EXPECT_EQ(result->confidence, row.confidence) << row.what;
    EXPECT_EQ(result->reasoning, row.reasoning) << row.what;
    EXPECT_EQ(result->sub_intent, row.sub_intent) << row.what;
  }
}

// The classification as Boost.JSON's DOM gives it, the way replies were read
// before the push parser took the usual ones: the reference for any reply.
struct DomReading {
  // Set when the candidate is not valid JSON; the classification is then left at its defaults and
  // not compared.
  std::optional<std::string> error;
  IntentClassification classification{Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt};
};

float dom_to_float(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  const double overflow = kMax + std::ldexp(1.0, 103);
  if (std::isfinite(value) && std::fabs(value) > kMax) {
    return std::fabs(value) >= overflow ? std::copysign(kInf, value) : std::copysign(kMax, value);
  }
  return static_cast<float>(value);
}

DomReading dom_reading(std::string_view reply) {
  // Both readings start from the same extraction, so this comparison covers only the parsing of
  // the candidate. The extraction has its own table in CandidateExtraction.
  const std::string_view candidate = extract_json_candidate(reply);
  boost::system::error_code ec;
  // The overload with an error code reports malformed input through ec instead of throwing.
  const boost::json::value value =
      boost::json::parse(boost::json::string_view(candidate.data(), candidate.size()), ec);
  DomReading r;
  if (ec) {
    r.error = kParseFailure + ec.message();
    return r;
  }
  IntentClassification& out = r.classification;
  const boost::json::object* object = value.if_object();
  // Valid JSON that is no object gives the default classification, not an error.
  if (object == nullptr) return r;
  if (const boost::json::value* v = object->if_contains("intent"); v && v->is_string()) {
    out.intent = intent_from_str(std::string_view(v->get_string().data(), v->get_string().size()));
  }
  if (const boost::json::value* v = object->if_contains("confidence")) {
    // Boost.JSON keeps an integer as int64 if it fits, as uint64 if it is positive and larger, and
    // otherwise as a double. A value has one kind, so at most one of these three lines applies; a
    // string such as "0.9" matches none and the confidence stays 0.
    if (v->is_int64()) out.confidence = static_cast<float>(v->get_int64());
    if (v->is_uint64()) out.confidence = static_cast<float>(v->get_uint64());
    if (v->is_double()) out.confidence = dom_to_float(v->get_double());
  }
  if (const boost::json::value* v = object->if_contains("reasoning"); v && v->is_string()) {
    out.reasoning.assign(v->get_string().data(), v->get_string().size());
  }
  if (const boost::json::value* v = object->if_contains("sub_intent"); v && v->is_string()) {
    out.sub_intent.emplace(v->get_string().data(), v->get_string().size());
  }
  return r;
}

// Every object of one or two members drawn from the keys and values below
// (repeated keys, wrong types, nested objects and arrays, every kind of
// number), each in several wrappings, valid and not: the reply reads as the
// DOM reads it, to the bit of the confidence and the text of the error.
TEST(ParseClassificationResponse, SameAsTheDomRead) {
  // The fifth key is "intent" once its escape is decoded and must be recognised. "Intent" and
  // "other" must be ignored, since keys are case-sensitive.
  const std::vector<std::string> keys = {
      R"("intent")", R"("confidence")", R"("reasoning")", R"("sub_intent")",
      R"("int\u0065nt")", R"("Intent")", R"("other")",
  };
  // The literal with \x96 is split before "ffnen" because a hex escape would otherwise swallow the
  // f's that follow. At the end, 40 nested arrays exceed Boost.JSON's default depth limit of 32,
  // while 29 stay within it even with the object and one more array around them.
  const std::vector<std::string> values = {
      R"("shell")", R"("META")", R"("SimpleCode")", R"("banana")", R"("")",
      R"("caf\u00e9 \"q\" \\ \/ \n")", "\"\xC3\x96" "ffnen \xE2\x86\x92\"", R"("\uD83D\uDE00")",
      "0", "-0", "1", "85", "-1", "0.85", "1e2", "1E-3", "-0.0", "0.1e1", "1e39", "-1e39", "1e400",
      "3.40282356e38", "18446744073709551615", "-9223372036854775808", "9223372036854775807",
      "123456789012345678901", "0.12345678901234567890123", "1e-400",
      "true", "false", "null", "[]", "{}", R"(["shell", 1])",
      R"({"intent": "meta", "confidence": 0.5, "reasoning": "inner"})",
      R"([{"intent": "debug", "sub_intent": "x"}])",
      // Not valid JSON: the error text must come out the same.
      "01", "1.", "-", "+1", "tru", "nul", R"("\ud800")", "\"\xFF\"", "\"a\tb\"", "\"a\x01\"",
      std::string(40, '[') + std::string(40, ']'), std::string(29, '[') + std::string(29, ']'),
  };
  // One member: in every wrapping; two members: bare and within text.
  std::vector<std::string> replies;
  // Some wrappings change the outcome. A trailing comma falls outside the last brace and does no
  // harm, " {}" extends the candidate to a second object and makes it invalid, and cutting off the
  // last character leaves the object open. In the fenced list the "[" is found first, so the
  // candidate is an array and a valid one gives only the defaults.
  const auto wrapped = [&](const std::string& object) {
    for (const std::string& reply :
         {object, "```json\n" + object + "\n```", "Sure: " + object + " Done.", "```json\n[" + object + "]\n```",
          object + ",", object + " {}", object.substr(0, object.size() - 1), "\xC2\xA0" + object + "\t"}) {
      replies.push_back(reply);
    }
  };
  wrapped("{}");
  wrapped("{ }");
  for (const std::string& k1 : keys) {
    for (const std::string& v1 : values) {
      wrapped("{" + k1 + ": " + v1 + "}");
      for (const std::string& k2 : keys) {
        for (const std::string& v2 : values) {
          // Pairs include a key combined with itself, which covers repeated keys with mixed types.
          // The odd spacing around the comma and colon also exercises white space between tokens.
          // With 7 keys and 48 values there are 336 members, so 336 * 336 = 112896 pairs, each
          // stored in two forms.
          const std::string object = "{" + k1 + ":" + v1 + " ,\n" + k2 + " : " + v2 + "}";
          replies.push_back(object);
          replies.push_back("Sure: " + object + " Done.");
        }
      }
    }
  }
  std::size_t errors = 0;
  std::size_t failures = 0;
  for (const std::string& reply : replies) {
    const DomReading expected = dom_reading(reply);
    const auto actual = IntentClassifier::parse_classification_response(reply);
    if (expected.error) ++errors;
    // On an error the kind and the full text must match. Otherwise the confidences are compared as
    // bits, because == would accept 0.0 where -0.0 is expected.
    const bool same =
        expected.error
            ? !actual.has_value() && actual.error().kind() == ErrorKind::Intent &&
                  actual.error().payload_display() == *expected.error
            : actual.has_value() && actual->intent == expected.classification.intent &&
                  std::bit_cast<std::uint32_t>(actual->confidence) ==
                      std::bit_cast<std::uint32_t>(expected.classification.confidence) &&
                  actual->reasoning == expected.classification.reasoning &&
                  actual->sub_intent == expected.classification.sub_intent;
    // The counter goes up only when a reply differs, as && skips it otherwise. Only the first ten
    // are printed, while the total is still checked after the loop.
    if (!same && ++failures <= 10) {
      ADD_FAILURE() << "reply: " << reply << "\nexpected: "
                    << (expected.error ? *expected.error
                                       : fmt::format("{} {} {}", expected.classification.intent,
                                                     expected.classification.confidence,
                                                     expected.classification.reasoning))
                    << "\nactual: "
                    << (actual ? fmt::format("{} {} {}", actual->intent, actual->confidence, actual->reasoning)
                               : actual.error().payload_display());
    }
  }
  EXPECT_EQ(failures, 0u) << "of " << replies.size();
  // Both kinds of reply are well represented.
  EXPECT_GT(errors, replies.size() / 4);
  EXPECT_GT(replies.size() - errors, replies.size() / 4);
}

TEST(ParseClassificationResponse, ConfidenceBeyondFloatRange) {
  // Out-of-range numbers are accepted, not rejected: too large becomes infinity, too small becomes
  // 0. The two 64-bit limits take the integer path and round to the nearest float, so
  // 18446744073709551615 turns into 2^64.
  const std::vector<std::pair<std::string, float>> rows = {
      {"1e39", kInf},
      {"-1e39", -kInf},
      {"1e400", kInf},  // the reader itself gives an infinite double
      {"3.4028235e38", std::numeric_limits<float>::max()},
      // Above the largest float but nearer to it than to the overflow point.
      {"3.40282356e38", std::numeric_limits<float>::max()},
      {"18446744073709551615", 18446744073709551615.0f},
      {"-9223372036854775808", -9223372036854775808.0f},
      {"1e-50", 0.0f},
  };
  for (const auto& [number, expected] : rows) {
    const auto result =
        IntentClassifier::parse_classification_response(R"({"confidence": )" + number + "}");
    ASSERT_TRUE(result.has_value()) << number;
    EXPECT_EQ(result->confidence, expected) << number;
  }
}

TEST(ParseClassificationResponse, FailsOnUnreadableCandidates) {
  // Each candidate is what extraction leaves, not the whole reply. In the first row it starts at
  // "[" and keeps the "}" behind the list, which is extra text after a complete value. With "} and
  // then {" the braces are in the wrong order, so the trimmed text itself is parsed and fails.
  const std::vector<std::pair<const char*, std::string>> rows = {
      // Inside a fenced block the first "[" wins over an earlier "{".
      {"fenced object holding a list",
       "```json\n{\"intent\": \"shell\", \"sub_intent\": [\"ls\"]}\n```"},
      {"single word", "SHELL"},
      // The candidate runs to the last "}", here one inside the remark.
      {"remark with braces after the object", "{\"intent\": \"shell\"} (see {docs})"},
      {"closing brace before the opening one", "} and then {"},
      {"empty reply", ""},
      {"only white space", " \n "},
      {"unterminated object", "{\"intent\": \"shell\""},
      {"trailing comma", "{\"intent\": \"shell\",}"},
      {"single quotes", "{'intent': 'shell'}"},
      {"two objects", "{\"a\": 1} {\"b\": 2}"},
      {"nested too deep", std::string(5000, '[') + std::string(5000, ']')},
  };
  for (const auto& [what, reply] : rows) {
    const auto result = IntentClassifier::parse_classification_response(reply);
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_EQ(result.error().kind(), ErrorKind::Intent) << what;
    const std::string text = result.error().payload_display();
    EXPECT_TRUE(text.starts_with(kParseFailure)) << what << ": " << text;
    // Something must follow the prefix, so the reader's message may not be empty.
    EXPECT_GT(text.size(), std::string_view(kParseFailure).size()) << what;
  }
}

TEST(ParseClassificationResponse, CandidateExtraction) {
  // The rows show the order of attempts. After a ```json marker the candidate starts at the first
  // "[" if there is one, else at "{", and ends before the closing fence. Failing that, it runs
  // from the first "{" to the last "}", then from the first "[" to the last "]", and finally it is
  // the trimmed reply. So "x {...} y }" keeps " y }", and "} [1] {" falls through to "[1]".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"```json\n{\"a\": 1}\n```", "{\"a\": 1}\n"},  // not trimmed
      {"```json\n{\"a\": [1]}\n```", "[1]}\n"},
      {"intro ```json {\"a\": 1}", "{\"a\": 1}"},
      {"```\n{\"a\": 1}\n```", "{\"a\": 1}"},  // plain fence: outermost braces
      {"x {\"a\": {\"b\": 2}} y }", "{\"a\": {\"b\": 2}} y }"},
      {"x [1, [2]] y", "[1, [2]]"},
      {"} [1] {", "[1]"},
      {"] x [", "] x ["},
      {"  plain  ", "plain"},
      {"", ""},
  };
  for (const auto& [reply, candidate] : rows) {
    EXPECT_EQ(extract_json_candidate(reply), candidate) << reply;
  }
}

// Sets only the four fields that routing is tested on and leaves the others at their defaults.
RoutingConfig routing(std::vector<std::string> local, std::vector<std::string> remote,
                      float threshold, bool fallback_remote) {
  RoutingConfig config;
  config.local_only_intents = std::move(local);
  config.remote_only_intents = std::move(remote);
  config.confidence_threshold = threshold;
  config.uncertain_fallback_to_remote = fallback_remote;
  return config;
}

struct RouteRow {
  RoutingConfig config;
  Intent intent;
  float confidence;
  Route route;
  // Serves as the expected log line and also as the label of a failing row.
  std::string line;
};

TEST(RoutingDecision, RulesInOrderWithTheirLines) {
  const RoutingConfig plain = routing({}, {}, 0.8f, true);
  const RoutingConfig plain_local = routing({}, {}, 0.8f, false);
  // The local list is tried first, then the remote list, then the threshold, and only then the
  // intent itself. SHELL in both lists therefore goes local, even at 0.1. List entries match in
  // any case but are not trimmed. A confidence equal to the threshold passes: 0.8 does, and the
  // next smaller float, printed as 0.79999995, does not. Below it, or for a confident UNKNOWN, the
  // fallback flag picks REMOTE_ONLY or LOCAL_THEN_REMOTE.
  const std::vector<RouteRow> rows = {
      {routing({"SHELL"}, {"shell"}, 0.8f, true), Intent::SHELL, 0.1f, Route::local_only,
       "Routing: SHELL -> LOCAL_ONLY (explicit)"},
      {routing({"meta"}, {}, 0.8f, true), Intent::META, kNaN, Route::local_only,
       "Routing: META -> LOCAL_ONLY (explicit)"},
      {routing({"SHELL"}, {"Debug"}, 0.8f, false), Intent::DEBUG, 0.99f, Route::remote_only,
       "Routing: DEBUG -> REMOTE_ONLY (explicit)"},
      {routing({"unknown"}, {}, 0.8f, true), Intent::UNKNOWN, 0.0f, Route::local_only,
       "Routing: UNKNOWN -> LOCAL_ONLY (explicit)"},
      // An entry with a trailing space lists nothing.
      {routing({"shell "}, {}, 0.8f, true), Intent::SHELL, 0.1f, Route::remote_only,
       "Routing: SHELL (0.1) -> REMOTE_ONLY (low confidence fallback)"},
      {plain, Intent::SHELL, 0.8f, Route::local_only,
       "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
      {plain, Intent::META, 0.9f, Route::local_only,
       "Routing: META -> LOCAL_ONLY (high confidence)"},
      {plain, Intent::SIMPLE_CODE, 0.8f, Route::local_then_remote,
       "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
      {plain, Intent::DEBUG, 1.0f, Route::local_then_remote, "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
      {plain, Intent::REVIEW, 0.8f, Route::local_then_remote,
       "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
      {plain, Intent::VISION, kInf, Route::local_then_remote,
       "Routing: VISION -> LOCAL_THEN_REMOTE"},
      {plain, Intent::ARCHITECTURE, 0.8f, Route::remote_only,
       "Routing: ARCHITECTURE -> REMOTE_ONLY"},
      {plain_local, Intent::EXPLORATION, 0.95f, Route::remote_only,
       "Routing: EXPLORATION -> REMOTE_ONLY"},
      {plain, Intent::UNKNOWN, 0.9f, Route::remote_only,
       "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
      {plain_local, Intent::UNKNOWN, 0.9f, Route::local_then_remote,
       "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
      {plain, Intent::UNKNOWN, 0.3f, Route::remote_only,
       "Routing: UNKNOWN (0.3) -> REMOTE_ONLY (low confidence fallback)"},
      {plain_local, Intent::UNKNOWN, 0.3f, Route::local_then_remote,
       "Routing: UNKNOWN (0.3) -> LOCAL_THEN_REMOTE (low confidence)"},
      {plain_local, Intent::DEBUG, 0.75f, Route::local_then_remote,
       "Routing: DEBUG (0.75) -> LOCAL_THEN_REMOTE (low confidence)"},
      {plain, Intent::SHELL, std::nextafter(0.8f, 0.0f), Route::remote_only,
       "Routing: SHELL (0.79999995) -> REMOTE_ONLY (low confidence fallback)"},
      {plain, Intent::META, kNaN, Route::remote_only,
       "Routing: META (NaN) -> REMOTE_ONLY (low confidence fallback)"},
      {routing({}, {}, 1.5f, true), Intent::SHELL, 1.0f, Route::remote_only,
       "Routing: SHELL (1) -> REMOTE_ONLY (low confidence fallback)"},
      {routing({}, {}, 0.0f, false), Intent::ARCHITECTURE, -0.5f, Route::local_then_remote,
       "Routing: ARCHITECTURE (-0.5) -> LOCAL_THEN_REMOTE (low confidence)"},
      // A threshold that is not a number lets nothing through rule 3.
      {routing({}, {}, kNaN, true), Intent::SHELL, 1.0f, Route::remote_only,
       "Routing: SHELL (1) -> REMOTE_ONLY (low confidence fallback)"},
  };
  for (const RouteRow& row : rows) {
    const IntentClassification c{row.intent, row.confidence, "r", std::nullopt};
    const RoutingDecision decision = decide_route(row.config, c);
    EXPECT_EQ(decision.route, row.route) << row.line;
    // The line tells apart rules that end in the same route: REMOTE_ONLY can come from a list, low
    // confidence, an uncertain intent or the intent itself.
    EXPECT_EQ(routing_log_line(decision, c), row.line);
    // The member function must give the same route as the free function for the same
    // configuration.
    EXPECT_EQ(IntentClassifier(row.config).make_routing_decision(c), row.route) << row.line;
  }
}

// With empty lists and no fallback to remote, only confident ARCHITECTURE and
// EXPLORATION ever go remote, and nothing is ever cached.
TEST(RoutingDecision, NothingElseGoesRemoteWithoutLists) {
  const RoutingConfig config = routing({}, {}, 0.8f, false);
  const IntentClassifier classifier(config);
  for (Intent intent :
       {Intent::SHELL, Intent::SIMPLE_CODE, Intent::DEBUG, Intent::ARCHITECTURE,
        Intent::EXPLORATION, Intent::REVIEW, Intent::META, Intent::VISION, Intent::UNKNOWN}) {
    // Values on both sides of the threshold, plus some no sensible model would send. 85 passes as
    // confident because nothing scales or clamps it.
    for (float confidence : {-kInf, -1.0f, 0.0f, 0.3f, 0.79999f, 0.8f, 1.0f, 85.0f, kInf, kNaN}) {
      const Route route = classifier.make_routing_decision({intent, confidence, "", std::nullopt});
      // False for NaN, so a NaN confidence is expected to stay off the remote-only route, as any
      // low one does.
      const bool confident = confidence >= 0.8f;
      const bool remote_expected =
          confident && (intent == Intent::ARCHITECTURE || intent == Intent::EXPLORATION);
      EXPECT_EQ(route == Route::remote_only, remote_expected)
          << display_name(intent) << " " << confidence;
      EXPECT_NE(route, Route::cached);
    }
  }
}

TEST(RoutingDecision, ConfidenceText) {
  // The text is the shortest decimal that identifies the float, without an exponent: 1e20f prints
  // as 1 and twenty zeros although the stored value is slightly larger. The sign of negative zero
  // is kept.
  const std::vector<std::pair<float, std::string>> rows = {
      {0.3f, "0.3"},
      {1.0f, "1"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {0.85f, "0.85"},
      {0.1f, "0.1"},
      {85.0f, "85"},
      {0.75f, "0.75"},
      {1e-5f, "0.00001"},
      {1e20f, "100000000000000000000"},
      {-2.5f, "-2.5"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {16777216.0f, "16777216"},
  };
  for (const auto& [value, text] : rows) {
    EXPECT_EQ(format_confidence(value), text) << text;
  }
  // The smallest float still prints in full decimal notation and reads back.
  const float tiny = std::numeric_limits<float>::denorm_min();
  const std::string text = format_confidence(tiny);
  EXPECT_TRUE(text.starts_with("0.0000")) << text;
  // Reading the text back must give the same float, so no digit that matters was dropped.
  EXPECT_EQ(std::strtof(text.c_str(), nullptr), tiny);
}

TEST(IntentClassifier, KeepsItsOwnCopyOfTheRoutingSection) {
  RoutingConfig config = routing({"SHELL"}, {}, 0.5f, true);
  const IntentClassifier classifier(config);
  // Emptied after construction to expose a classifier that merely refers to the caller's config.
  // With the list gone, SHELL at 0.0 would fall below the threshold of 0.5 and go remote;
  // local_only shows that the copied list still applies.
  config.local_only_intents.clear();
  EXPECT_EQ(classifier.routing().local_only_intents, std::vector<std::string>{"SHELL"});
  EXPECT_EQ(classifier.make_routing_decision({Intent::SHELL, 0.0f, "", std::nullopt}),
            Route::local_only);
}

}  // namespace
}  // namespace brenvik
