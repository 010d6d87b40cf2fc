/*
 * Checks the counters and the JSON bodies built from them. The recording operations of Stats
 * change totals, per-model entries and passthrough families, and stats_json turns those together
 * with the configuration and the request counter into a report. Some tests compare that report as
 * exact text, others parse it and look up single values. The models and health bodies, the
 * last-call record of SharedStats and the reading of a local server's context size are covered at
 * the end.
 */
#include "server/stats.hpp"
#include "server/local_context.hpp"

#include <functional>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace brenvik {
namespace {

namespace json = boost::json;

// Follows the keys from the outermost object inwards. A missing key or a value that is not a
// fitting number throws and fails the test, so a renamed field cannot pass as zero.
std::uint64_t at(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* cur = &v;
  for (auto key : path) cur = &cur->as_object().at(key);
  return cur->to_number<std::uint64_t>();
}

// Keys of every object, at every depth, in ascending byte order.
void expect_sorted_keys(const json::value& v, const std::string& where = "$") {
  // Boost.JSON keeps an object's members in the order they were parsed, so this walk sees the
  // order of the report's text. Strings compare as unsigned bytes, which puts non-ASCII names
  // after ASCII ones.
  if (v.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& [k, child] : v.as_object()) {
      const std::string key(k);
      // The flag is needed because previous starts out empty: without it, an object whose first
      // key is empty would fail the strict comparison.
      if (!first) EXPECT_LT(previous, key) << "at " << where;
      previous = key;
      first = false;
      expect_sorted_keys(child, where + "." + key);
    }
  } else if (v.is_array()) {
    for (const auto& child : v.as_array()) expect_sorted_keys(child, where + "[]");
  }
}

TEST(StatsJson, FreshStateIsAllZeroWithAnEmptyModelMap) {
  const Config config;
  // The exact text, so a new field, another order or a changed default shows up here. A side that
  // has not been called yet has at_ms 0 and answered null, not false.
  EXPECT_EQ(stats_json(0, config, Stats{}),
            R"({"classification":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},)"
            R"("fallbacks":{"no_fit":0,"status":0,"timeout":0,"unreachable":0,"unusable":0},)"
            R"("image_pipeline_enabled":true,)"
            R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
            R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
            R"("local":{"input_tokens_estimated":0,"requests":0},)"
            R"("local_llm":"http://127.0.0.1:8081/v1/chat/completions",)"
            R"("passthrough":{"errors":0,"families":{},"requests":0},)"
            R"("peers":{"local":{"answered":null,"at_ms":0},"upstream":{"answered":null,"at_ms":0}},)"
            R"("per_model":{},)"
            R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
            R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
            R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
            R"("requests_processed":0,)"
            R"("routes":{"bypass":{"json":0},"fast_local":{"json":0,"stream":0},"local_first":{"json":0},)"
            R"("local_model":{"json":0,"stream":0},"local_only":{"json":0,"stream":0},"remote":{"json":0,"stream":0}},)"
            R"("tokens_kept_local":{"input_tokens":0,"output_tokens":0,"total_tokens":0},)"
            R"("tool_execution_enabled":true,"upstream":"https://api.openai.com/v1"})");
}

TEST(StatsJson, ReportsConfigurationValuesAndTheCounter) {
  Config config;
  config.image_pipeline.enabled = false;
  config.tool_execution.enabled = false;
  // The quote in the endpoint would end the JSON string early if it were not escaped; parsing the
  // report back has to return it unchanged.
  config.llm.endpoint = "http://[::1]:9/x\"y";
  config.server.upstream_url = "https://example.test/v1/";
  const json::value v = json::parse(stats_json(42, config, Stats{}));
  EXPECT_EQ(v.at("image_pipeline_enabled"), false);
  EXPECT_EQ(v.at("tool_execution_enabled"), false);
  EXPECT_EQ(v.at("local_llm"), "http://[::1]:9/x\"y");
  EXPECT_EQ(v.at("upstream"), "https://example.test/v1/");
  EXPECT_EQ(at(v, {"requests_processed"}), 42u);
}

TEST(StatsJson, BypassedRequestWithItsUsage) {
  // What the upstream passthrough records for a reply with 10 prompt and 5
  // completion tokens.
  Stats s;
  s.record_bypass("gpt-4o", {10, 5});

  const json::value v = json::parse(stats_json(1, Config{}, s));
  EXPECT_EQ(at(v, {"remote", "bypass_requests"}), 1u);
  // A bypassed request has a counter of its own and does not raise remote.requests. Its tokens do
  // go into the remote totals, here 10 + 5 = 15, and its model counts it as an ordinary request.
  EXPECT_EQ(at(v, {"remote", "requests"}), 0u);
  EXPECT_EQ(at(v, {"remote", "input_tokens"}), 10u);
  EXPECT_EQ(at(v, {"remote", "output_tokens"}), 5u);
  EXPECT_EQ(at(v, {"remote", "total_tokens"}), 15u);
  EXPECT_EQ(at(v, {"per_model", "gpt-4o", "requests"}), 1u);
  EXPECT_EQ(at(v, {"per_model", "gpt-4o", "input_tokens"}), 10u);
  EXPECT_EQ(at(v, {"per_model", "gpt-4o", "output_tokens"}), 5u);
  EXPECT_EQ(at(v, {"per_model", "gpt-4o", "stream_requests"}), 0u);
  EXPECT_EQ(at(v, {"per_model", "gpt-4o", "total_tokens"}), 15u);
}

// Each recording operation, applied to a fresh Stats, against the fields it
// must move (and, by comparing whole reports, nothing else).
TEST(StatsRecording, EachOperationMovesExactlyItsCounters) {
  struct Case {
    std::string name;
    std::function<void(Stats&)> record;
    // Writes the expected fields directly, without the recording operations, so a mistake in one
    // of those cannot appear on both sides of the comparison.
    std::function<void(Stats&)> expected;
  };
  const Case cases[] = {
      {"record_llm", [](Stats& s) { s.record_llm("m", {3, 4}); },
       [](Stats& s) {
         s.llm_requests = 1, s.llm_input_tokens = 3, s.llm_output_tokens = 4;
         // The four values are requests, input tokens, output tokens and streamed requests.
         s.per_model["m"] = {1, 3, 4, 0};
       }},
      {"record_remote", [](Stats& s) { s.record_remote("m", {3, 4}); },
       [](Stats& s) {
         s.remote_requests = 1, s.remote_input_tokens = 3, s.remote_output_tokens = 4;
         s.per_model["m"] = {1, 3, 4, 0};
       }},
      {"record_bypass", [](Stats& s) { s.record_bypass("m", {3, 4}); },
       [](Stats& s) {
         s.bypass_requests = 1, s.remote_input_tokens = 3, s.remote_output_tokens = 4;
         s.per_model["m"] = {1, 3, 4, 0};
       }},
      {"record_stream", [](Stats& s) { s.record_stream("m"); },
       [](Stats& s) {
         // A stream is counted when it is recorded, without tokens; those come through
         // record_stream_usage, which leaves the request counts alone. One stream with its usage
         // is therefore counted once.
         s.remote_stream_requests = 1;
         s.per_model["m"] = {0, 0, 0, 1};
       }},
      {"record_llm_stream", [](Stats& s) { s.record_llm_stream("m"); },
       [](Stats& s) {
         s.llm_stream_requests = 1;
         s.per_model["m"] = {0, 0, 0, 1};
       }},
      {"record_stream_usage, remote", [](Stats& s) { s.record_stream_usage("m", false, {3, 4}); },
       [](Stats& s) {
         // The remote and the local side keep separate stream totals, chosen by the boolean
         // argument, but both add to the same kind of model entry.
         s.remote_stream_input_tokens = 3, s.remote_stream_output_tokens = 4;
         s.per_model["m"] = {0, 3, 4, 0};
       }},
      {"record_stream_usage, local", [](Stats& s) { s.record_stream_usage("m", true, {3, 4}); },
       [](Stats& s) {
         s.llm_stream_input_tokens = 3, s.llm_stream_output_tokens = 4;
         s.per_model["m"] = {0, 3, 4, 0};
       }},
      {"record_stream_mid_error", [](Stats& s) { s.record_stream_mid_error(), s.model("m"); },
       [](Stats& s) {
         s.stream_mid_errors = 1;
         // This operation touches no model. The recording side calls s.model("m") to make an empty
         // entry, so that the check for exactly one model below holds for this case too; the
         // passthrough cases do the same.
         s.per_model["m"] = {};
       }},
      {"record_passthrough", [](Stats& s) { s.record_passthrough("files"), s.model("m"); },
       [](Stats& s) {
         s.passthrough.requests = 1;
         s.passthrough.families["files"].requests = 1;
         s.per_model["m"] = {};
       }},
      {"record_passthrough_error", [](Stats& s) { s.record_passthrough_error("files"), s.model("m"); },
       [](Stats& s) {
         s.passthrough.errors = 1;
         s.passthrough.families["files"].errors = 1;
         s.per_model["m"] = {};
       }},
      {"record_passthrough_usage, total given", [](Stats& s) {
         s.record_passthrough_usage("responses", {3, 4, 9}), s.model("m"); },
       [](Stats& s) {
         // The zeros are the counts of requests and errors, which recording usage does not move.
         // The given total of 9 is kept although 3 + 4 is 7.
         s.passthrough.families["responses"] = {0, 0, 3, 4, 9};
         s.per_model["m"] = {};
       }},
      {"record_passthrough_usage, total summed", [](Stats& s) {
         s.record_passthrough_usage("responses", {3, std::nullopt, std::nullopt}), s.model("m"); },
       [](Stats& s) {
         // A missing output count adds 0, and a missing total is made from the parts: 3 + 0 = 3.
         s.passthrough.families["responses"] = {0, 0, 3, 0, 3};
         s.per_model["m"] = {};
       }},
  };
  const Config config;
  for (const Case& k : cases) {
    Stats actual, expected;
    k.record(actual);
    k.expected(expected);
    // Comparing whole reports also catches a counter that moved but should not have.
    EXPECT_EQ(stats_json(0, config, actual), stats_json(0, config, expected)) << k.name;
    // A second call adds to the same entry instead of making a new one.
    k.record(actual);
    EXPECT_EQ(actual.per_model.size(), 1u) << k.name;
  }
}

TEST(StatsJson, TotalsAddNonStreamedAndStreamedCounts) {
  Stats s;
  s.record_remote("r", {100, 20});
  // Set directly, without a recording call, so these stream tokens reach the totals but no model
  // entry.
  s.remote_stream_input_tokens = 7;
  s.remote_stream_output_tokens = 3;
  s.record_llm("l", {11, 2});
  s.llm_stream_input_tokens = 5;
  s.llm_stream_output_tokens = 1;
  s.local_requests = 2;
  s.local_input_tokens_estimated = 321;
  s.stream_mid_errors = 4;
  const json::value v = json::parse(stats_json(9, Config{}, s));
  // 100 + 7 for input and 20 + 3 for output make the 130 in total_tokens. The llm total is 11 + 2
  // + 5 + 1 = 19.
  EXPECT_EQ(at(v, {"remote", "total_input_tokens"}), 107u);
  EXPECT_EQ(at(v, {"remote", "total_output_tokens"}), 23u);
  EXPECT_EQ(at(v, {"remote", "total_tokens"}), 130u);
  EXPECT_EQ(at(v, {"remote", "stream_mid_errors"}), 4u);
  EXPECT_EQ(at(v, {"llm", "total_tokens"}), 19u);
  EXPECT_EQ(at(v, {"llm", "stream_input_tokens"}), 5u);
  EXPECT_EQ(at(v, {"llm", "stream_output_tokens"}), 1u);
  EXPECT_EQ(at(v, {"local", "requests"}), 2u);
  EXPECT_EQ(at(v, {"local", "input_tokens_estimated"}), 321u);
  // 100 + 20 from the one recorded call; the 10 stream tokens set by hand belong to no model.
  EXPECT_EQ(at(v, {"per_model", "r", "total_tokens"}), 120u);
  expect_sorted_keys(v);
}

TEST(StatsJson, ListsModelsInByteOrderAndEscapesTheirNames) {
  Stats s;
  // Recorded out of order on purpose, so the sorting cannot come from the order of insertion.
  s.record_stream("b");
  s.record_stream("a");
  s.record_stream("Z");       // capitals sort before lower case
  s.record_stream("\xc3\xa9");  // é: bytes above ASCII sort last
  s.record_stream("a\"q\\");
  const std::string text = stats_json(0, Config{}, s);
  // The needles include the quotes and the colon, so "a" finds the key itself and not the longer
  // name that begins with it. A missing key gives npos, the largest value.
  const auto pos = [&](std::string_view needle) { return text.find(needle); };
  // Checked first because npos on the right of a less-than comparison would let that comparison
  // pass.
  ASSERT_NE(pos(R"("a\"q\\":)"), std::string::npos) << text;
  EXPECT_LT(pos(R"("Z":)"), pos(R"("a":)"));
  EXPECT_LT(pos(R"("a":)"), pos(R"("a\"q\\":)"));
  EXPECT_LT(pos(R"("a\"q\\":)"), pos(R"("b":)"));
  EXPECT_LT(pos(R"("b":)"), pos("\"\xc3\xa9\":"));
  const json::value v = json::parse(text);
  expect_sorted_keys(v);
  // Five entries for five names; this also catches a missing last key, which the comparison above
  // would let through.
  EXPECT_EQ(v.at("per_model").as_object().size(), 5u);
}

TEST(StatsRecording, CountsStopAtTheLargestValueInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  Stats s;
  s.record_remote("m", {kMax, 1});
  // The largest value plus 5 stays at the largest value, where wrapping would give 4. The output
  // count of the same call still adds normally, 1 + 1 = 2.
  s.record_remote("m", {5, 1});
  EXPECT_EQ(s.remote_input_tokens, kMax);
  EXPECT_EQ(s.model("m").input_tokens, kMax);
  EXPECT_EQ(s.remote_output_tokens, 2u);
  const json::value v = json::parse(stats_json(0, Config{}, s));
  // The report's sums have to stop at the limit as well: input is already there, and adding the 2
  // output tokens would wrap to 1.
  EXPECT_EQ(at(v, {"remote", "total_tokens"}), kMax);
  EXPECT_EQ(at(v, {"per_model", "m", "total_tokens"}), kMax);
}

TEST(StatusBodies, ModelsAndHealthAreExact) {
  Config config;
  EXPECT_EQ(models_json(config),
            R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model",)"
            R"("owned_by":"brenvik"}],"object":"list"})");
  // A quote, a backslash and a newline, each of which has to be escaped to keep the body valid
  // JSON.
  config.llm.model = "my \"local\" model\\\n";
  EXPECT_EQ(models_json(config),
            R"({"data":[{"created":1700000000,"id":"my \"local\" model\\\n","object":"model",)"
            R"("owned_by":"brenvik"}],"object":"list"})");
  EXPECT_EQ(health_json(), R"({"service":"brenvik","status":"healthy","version":"0.1.0"})");
  const PeerCall answered{true, 1766000000123};
  // local_llm appears only when a call is passed in, and it is appended after version; this body
  // is not in key order as the statistics are.
  EXPECT_EQ(health_json(&answered),
            R"({"service":"brenvik","status":"healthy","version":"0.1.0","local_llm":{"answered":true,)"
            R"("at_ms":1766000000123}})");
  // The last call of each side, told apart from none at all.
  SharedStats shared;
  EXPECT_EQ(shared.peers().local.at_ms, 0);
  // answered is false before any call and after a failed one, so it is at_ms that tells the two
  // apart: 0 means no call yet.
  shared.record_peer(Side::local, false);
  shared.record_peer(Side::upstream, true);
  EXPECT_FALSE(shared.peers().local.answered);
  // Shows that the time is in milliseconds since the epoch; a value in seconds would be about a
  // thousand times too small.
  EXPECT_GT(shared.peers().local.at_ms, 1700000000000);
  EXPECT_TRUE(shared.peers().upstream.answered);
  // A later call replaces the earlier result, so a side that failed once can show as answering
  // again.
  shared.record_peer(Side::local, true);
  EXPECT_TRUE(shared.peers().local.answered);
}

// What a llama.cpp server's /props says of its context, and where to ask.
TEST(LocalContext, ReadFromTheServersProps) {
  // The size is looked for in default_generation_settings and at the top level. A nested 0 is not
  // accepted as a size, so the third case falls through to 512. A number in quotes, a negative one
  // or a body that is not a JSON object gives nullopt, not an error.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {R"({"default_generation_settings":{"n_ctx":2048,"params":{}},"total_slots":1})", 2048},
      {R"({"n_ctx":4096})", 4096},
      {R"({"default_generation_settings":{"n_ctx":0},"n_ctx":512})", 512},
      {R"({"default_generation_settings":{"n_ctx":"2048"}})", std::nullopt},
      {R"({"n_ctx":-1})", std::nullopt},
      {"[]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [body, n] : cases) EXPECT_EQ(context_in_props(body), n) << body;
  // Scheme, host and port are kept and the whole path is replaced, not extended. The colons of a
  // bracketed IPv6 host do not disturb this, and a URL without a path gets /props added.
  EXPECT_EQ(props_url("http://127.0.0.1:8081/v1/chat/completions"), "http://127.0.0.1:8081/props");
  EXPECT_EQ(props_url("https://[::1]:9/x"), "https://[::1]:9/props");
  EXPECT_EQ(props_url("http://host"), "http://host/props");
}

}  // namespace
}  // namespace brenvik
