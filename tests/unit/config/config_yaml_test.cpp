/*
 * Checks how YAML text becomes a Config and how a Config is written back. Most tests are tables:
 * each row's text goes through Config::from_yaml, and the result is compared either with a default
 * Config edited by the row or with a piece of the error message. from_yaml checks syntax,
 * duplicate keys and types but not the value rules, so rows may hold numbers that validation
 * refuses. The last tests tie the shipped default file to the built-in defaults and run to_yaml
 * output through the reader again.
 */
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace brenvik {
namespace {

// Shared by the reading table and the round-trip table at the end. `expect` lists only the
// differences from the defaults.
struct ValueCase {
  const char* name;
  std::string yaml;
  // Applied to Config{} to give the expected result.
  std::function<void(Config&)> expect;
};

TEST(ConfigFromYaml, ReadsValuesOverDefaults) {
  // Two rows are worth tracing. In single quotes '' stands for one quote, so the text
  // '''''it''''s'' '''' x''' loses its outer pair and becomes ''it''s' '' x'. In the folding row,
  // blanks around a line break are dropped and a single break becomes a space, giving " a b";
  // three breaks in a row keep two, giving "\n\n"; the break before the closing quote leaves the
  // final space after c.
  const ValueCase cases[] = {
      {"empty text", "", [](Config&) {}},
      {"comments only", "# nothing here\n", [](Config&) {}},
      {"empty mapping", "{}", [](Config&) {}},
      {"null document", "---\n", [](Config&) {}},
      {"null root", "~\n", [](Config&) {}},
      {"bind only", "server:\n  bind: \"0.0.0.0:9000\"\n", [](Config& c) { c.server.bind = "0.0.0.0:9000"; }},
      {"null section takes key defaults", "server:\nllm: ~\n", [](Config&) {}},
      // Section given: its key default (empty), not the section default.
      {"tool-execution without the key", "tool-execution:\n  enabled: false\n",
       [](Config& c) {
         c.tool_execution.enabled = false;
         // The built-in list is {"rm"}, but that belongs to an absent section. Once the section is
         // present, a missing key means an empty list.
         c.tool_execution.require_confirmation_for.clear();
       }},
      {"tool-execution null", "tool-execution:\n", [](Config& c) { c.tool_execution.require_confirmation_for.clear(); }},
      {"unknown keys of any shape", "extra: {a: [1, {b: 2}], c: !custom x}\nllm:\n  colour: [x]\n  model: m\n",
       [](Config& c) { c.llm.model = "m"; }},
      {"quoted merge key is an ordinary key", "server:\n  '<<': 5\n", [](Config&) {}},
      {"empty list", "routing:\n  fast-local-intents: []\n", [](Config& c) { c.routing.fast_local_intents.clear(); }},
      {"block list", "routing:\n  local-only-intents:\n    - SHELL\n    - 'META'\n",
       [](Config& c) { c.routing.local_only_intents = {"SHELL", "META"}; }},
      {"scalars in a list read as text", "image-pipeline:\n  allowed-extensions: [.png, 7, true]\n",
       [](Config& c) { c.image_pipeline.allowed_extensions = {".png", "7", "true"}; }},
      {"integer forms",
       "llm: {max-context: 0x10, timeout-secs: 0o17, top-k: +5}\nserver: {upstream-timeout-secs: -0, max-reply-bytes: "
       "1048576}\n",
       [](Config& c) {
         // The adjacent string literals in this row join, so the text holds max-reply-bytes:
         // 1048576 on one line.
         c.server.max_reply_bytes = 1048576;
         c.llm.max_context = 16;
         // 0x10 is 16, and 0o17 is 1 * 8 + 7 = 15. A plus sign is accepted, and -0 fits an
         // unsigned field as 0.
         c.llm.timeout_secs = 15;
         c.llm.top_k = 5;
         c.server.upstream_timeout_secs = 0;
       }},
      {"shutdown grace", "server: {shutdown-grace-secs: 5}\n", [](Config& c) { c.server.shutdown_grace_secs = 5; }},
      {"no reply limit", "server: {max-reply-bytes: 0}\n", [](Config& c) { c.server.max_reply_bytes = 0; }},
      {"request timeouts", "server: {request-header-timeout-secs: 5, request-body-timeout-secs: 7}\n",
       [](Config& c) {
         c.server.request_header_timeout_secs = 5;
         c.server.request_body_timeout_secs = 7;
       }},
      {"request timeouts off", "server: {request-header-timeout-secs: 0, request-body-timeout-secs: 0}\n",
       [](Config& c) {
         // Zero is stored as written; it must not be taken for a missing value and replaced by the
         // default.
         c.server.request_header_timeout_secs = 0;
         c.server.request_body_timeout_secs = 0;
       }},
      {"range limits", "llm: {max-context: 18446744073709551615, top-k: 4294967295}\nimage-pipeline: {jpeg-quality: 255}\n",
       [](Config& c) {
         // These are the largest values each width can hold, 2^64 - 1 and 2^32 - 1. The error
         // table holds the next number up for both.
         c.llm.max_context = std::numeric_limits<std::uint64_t>::max();
         c.llm.top_k = std::numeric_limits<std::uint32_t>::max();
         // The reader accepts what fits in eight bits; the 1 to 100 limit belongs to
         // Config::validate.
         c.image_pipeline.jpeg_quality = 255;
       }},
      {"quality 0 is read (validation rejects it)", "image-pipeline: {jpeg-quality: 0}\n",
       [](Config& c) { c.image_pipeline.jpeg_quality = 0; }},
      {"float forms", "llm: {temperature: 1, top-p: .5, repeat-penalty: 1e-1}\ncache: {similarity-threshold: -.inf}\n",
       [](Config& c) {
         // An integer literal is accepted for a float field, though a float is refused for an
         // integer field.
         c.llm.temperature = 1.0f;
         c.llm.top_p = 0.5f;
         // The comparison is exact, so 1e-1 must round to the same float as the literal 0.1f.
         c.llm.repeat_penalty = 0.1f;
         c.cache.similarity_threshold = -std::numeric_limits<float>::infinity();
       }},
      {"boolean forms", "server: {sanitize-tools: True}\ncache: {enabled: FALSE}\n",
       [](Config& c) {
         c.server.sanitize_tools = true;
         // True and FALSE are accepted spellings; yes is plain text and is refused in the error
         // table.
         c.cache.enabled = false;
       }},
      {"numbers as text", "llm: {model: 7}\nimage-pipeline: {ocr-engine: 1.5}\n",
       [](Config& c) {
         // For a text field an unquoted number keeps its spelling, so 1.5 arrives as "1.5".
         c.llm.model = "7";
         c.image_pipeline.ocr_engine = "1.5";
       }},
      {"block scalar text", "llm:\n  model: |-\n    local-model\n", [](Config& c) { c.llm.model = "local-model"; }},
      {"optional text", "logging: {file: brenvik}\n", [](Config& c) { c.logging.file = "brenvik"; }},
      {"optional text null", "logging: {file: null}\n", [](Config&) {}},
      {"core tags", "llm: {model: !!str 5, timeout-secs: !!int \"5\", temperature: !!float 1}\n",
       [](Config& c) {
         // An explicit tag overrides the spelling: !!str makes 5 text, and !!int makes the quoted
         // "5" a number. Without the tag a quoted number is refused.
         c.llm.model = "5";
         c.llm.timeout_secs = 5;
         c.llm.temperature = 1.0f;
       }},
      {"quoted key", "server: {\"bind\": \"[::1]:1\"}\n", [](Config& c) { c.server.bind = "[::1]:1"; }},
      {"single quotes with many doubled quotes", "llm:\n  'model': '''''it''''s'' '''' x'''\n",
       [](Config& c) { c.llm.model = "''it''s' '' x'"; }},
      {"explicit key without tabs", "? llm\n: {model: a}\n", [](Config& c) { c.llm.model = "a"; }},
      {"tab without explicit keys", "llm:\n  model: 'a\tb'\n", [](Config& c) { c.llm.model = "a\tb"; }},
      {"single-quoted line folding", "llm:\n  model: ' a  \n    b\n\n\n    c \t\r\n    '\n",
       [](Config& c) { c.llm.model = " a b\n\nc "; }},
      {"version 1.2", "%YAML 1.2\n---\nllm: {model: a}\n", [](Config& c) { c.llm.model = "a"; }},
      {"version 1.1", "%YAML 1.1\n---\nllm: {model: a}\n", [](Config& c) { c.llm.model = "a"; }},
      {"byte order mark and CRLF", "\xEF\xBB\xBFllm:\r\n  model: a\r\n", [](Config& c) { c.llm.model = "a"; }},
      {"alias to a list", "lists:\n  - &mine [SHELL]\nrouting:\n  fast-local-intents: *mine\n",
       [](Config& c) { c.routing.fast_local_intents = {"SHELL"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Config::from_yaml(c.yaml);
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    Config expected;
    c.expect(expected);
    // The whole Config is compared, so a change to an unrelated field fails too. A mismatch prints
    // only the case name, not the field that differs.
    EXPECT_TRUE(*result == expected);
  }
}

// NaN never equals itself and would fail the table's == check, so it is tested here on its own.
TEST(ConfigFromYaml, SpecialFloats) {
  auto nan = Config::from_yaml("routing:\n  confidence-threshold: .NaN\n");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->routing.confidence_threshold));

  // Infinity is read without complaint, although Config::validate refuses it for this field.
  auto inf = Config::from_yaml("routing:\n  confidence-threshold: +.inf\n");
  ASSERT_TRUE(inf.has_value());
  EXPECT_EQ(inf->routing.confidence_threshold, std::numeric_limits<float>::infinity());
}

// Same shape as ValueCase, with `expect` again applied to a default Config.
struct MergeCase {
  const char* name;
  std::string yaml;
  std::function<void(Config&)> expect;
};

// A << key fills in keys the mapping does not have itself. The mapping's own keys win wherever
// they stand, and in a list of mappings the earlier one wins. The last row shows that a merge
// under an unknown key is not expanded, so its bad value does no harm.
TEST(ConfigFromYaml, ExpandsMergeKeys) {
  const MergeCase cases[] = {
      {"explicit key wins over merged",
       "base: &base\n  bind: \"1.1.1.1:1\"\n  upstream-url: merged\nserver:\n  <<: *base\n  upstream-url: explicit\n",
       [](Config& c) {
         c.server.bind = "1.1.1.1:1";
         c.server.upstream_url = "explicit";
       }},
      {"explicit key written before the merge still wins",
       "base: &base {model: merged}\nllm:\n  model: explicit\n  <<: *base\n",
       [](Config& c) { c.llm.model = "explicit"; }},
      {"earlier mapping of a list wins",
       "a: &a {model: first}\nb: &b {model: second, max-context: 7}\nllm:\n  <<: [*a, *b]\n",
       [](Config& c) {
         // Both mappings have a model and *a comes first. max-context is only in *b, so it is
         // still taken from there.
         c.llm.model = "first";
         c.llm.max_context = 7;
       }},
      {"merged mapping that merges itself",
       "a: &a {model: a, top-k: 1}\nb: &b\n  <<: *a\n  top-k: 2\n  timeout-secs: 2\nllm:\n  <<: *b\n  timeout-secs: 3\n",
       [](Config& c) {
         // Merges apply from the inside out: b takes model from a but keeps its own top-k 2, and
         // llm then replaces b's timeout 2 with 3.
         c.llm.model = "a";
         c.llm.top_k = 2;
         c.llm.timeout_secs = 3;
       }},
      {"inline mapping", "llm:\n  <<: {model: inline}\n", [](Config& c) { c.llm.model = "inline"; }},
      {"tagged merge key", "llm:\n  !!merge <<: {model: tagged}\n", [](Config& c) { c.llm.model = "tagged"; }},
      {"whole sections merged at the root",
       "shared: &shared\n  llm: {model: shared}\n  cache: {enabled: false}\n<<: *shared\ncache: {ttl-minutes: 5}\n",
       [](Config& c) {
         // The merge supplies llm, which the root lacks. Its cache section is dropped, so enabled:
         // false does not reach the result and keeps its default.
         c.llm.model = "shared";
         c.cache.ttl_minutes = 5;  // the explicit section replaces the merged one whole
       }},
      {"merged tool-execution is a present section",
       "t: &t {enabled: false}\ntool-execution:\n  <<: *t\n",
       [](Config& c) {
         c.tool_execution.enabled = false;
         // A section that gets its keys only through a merge still counts as present, so the list
         // is empty here as well.
         c.tool_execution.require_confirmation_for.clear();
       }},
      {"bad merge outside the configuration is ignored", "extra:\n  <<: 5\n", [](Config&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Config::from_yaml(c.yaml);
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    Config expected;
    c.expect(expected);
    EXPECT_TRUE(*result == expected);
  }
}

// A few lines of nested aliases stand for 10^9 nodes; reading must neither
// copy them out nor expand the same merge again and again.
TEST(ConfigFromYaml, NestedAliasesAreNotExpanded) {
  // Level 0 holds ten items and one small mapping; each later level refers ten times to the level
  // below. So m9 reaches m0 along 10^9 paths, though the text is only twenty lines.
  std::string lists = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  std::string maps = "m0: &m0 {model: deep, k0: 0}\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = std::to_string(i - 1);
    const std::string cur = std::to_string(i);
    // For i = 1 the loop writes l1: &l1 [*l0, ... *l0] and m1: &m1 {<<: [*m0, ... *m0], k1: 1},
    // each with ten aliases.
    lists += "l" + cur + ": &l" + cur + " [";
    maps += "m" + cur + ": &m" + cur + " {<<: [";
    for (int k = 0; k < 10; ++k) {
      // The first alias has no comma before it; `prev` is appended in both cases.
      lists += (k ? ", *l" : "*l") + prev;
      maps += (k ? ", *m" : "*m") + prev;
    }
    lists += "]\n";
    maps += "], k" + cur + ": " + cur + "}\n";
  }
  // The lists sit under keys the configuration does not know, yet they are still part of the
  // document that is read. The maps are reached through llm's merge.
  auto result = Config::from_yaml(lists + maps + "llm:\n  <<: *m9\n");
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  // Only m0 holds a model, nine merges below m9, so this value shows that the whole chain was
  // followed. The keys k0 to k9 are unknown to llm and ignored.
  EXPECT_EQ(result->llm.model, "deep");
}

// `fragment` need only occur somewhere in the payload, so a row pins the reason but not the full
// wording.
struct ErrorCase {
  const char* name;
  std::string yaml;
  std::string fragment;
};

TEST(ConfigFromYaml, RejectsWithParseError) {
  // Duplicate keys are errors even under unknown keys, unlike bad merges there. 4294967296 is
  // 2^32, one more than u32 holds. The NUL row passes a length of 19 (8 bytes, the NUL, then 10),
  // because a string built from the bare literal would end at the NUL. The last group expects the
  // position of the refused ? itself: in "  - - ? b:" it stands at column 7. Lone CR, LF and CRLF
  // each count as one line end.
  const ErrorCase cases[] = {
      // Duplicates, recognised or not, at several depths.
      {"duplicate section", "server: {}\nserver: {}\n", "duplicate key"},
      {"duplicate key in a section", "llm:\n  model: a\n  model: b\n", "duplicate key"},
      {"duplicate unknown key", "llm:\n  colour: 1\n  colour: 1\n", "duplicate key"},
      {"duplicate deep in an unknown value", "extra:\n  deeper:\n    - {k: 1, k: 2}\n", "duplicate key"},
      {"duplicate inside a merged mapping", "base: &b\n  model: a\n  model: b\nllm:\n  <<: *b\n", "duplicate key"},
      {"two merge keys", "a: &a {}\nllm:\n  <<: *a\n  <<: *a\n", "duplicate key"},
      {"quoted and plain spelling", "server:\n  bind: a\n  \"bind\": b\n", "duplicate key"},
      // Values that do not fit the field.
      {"u8 out of range", "image-pipeline:\n  jpeg-quality: 300\n", "expected u8"},
      {"negative unsigned", "llm:\n  max-context: -1\n", "integer `-1`, expected u64"},
      {"negative reply limit", "server:\n  max-reply-bytes: -1\n", "server.max-reply-bytes: invalid value"},
      {"negative header timeout", "server:\n  request-header-timeout-secs: -1\n",
       "server.request-header-timeout-secs: invalid value"},
      {"body timeout as text", "server:\n  request-body-timeout-secs: soon\n", "expected u64"},
      {"beyond u32", "llm:\n  top-k: 4294967296\n", "expected u32"},
      {"beyond u64", "llm:\n  max-context: 18446744073709551616\n", "expected u64"},
      {"quoted number", "llm:\n  timeout-secs: \"5\"\n", "invalid type: string \"5\", expected u64"},
      {"float for an integer", "llm:\n  max-context: 1.5\n", "floating point `1.5`, expected u64"},
      {"mapping for a number", "llm:\n  max-context: {a: 1}\n", "invalid type: mapping, expected u64"},
      {"text for a list", "routing:\n  fast-local-intents: SHELL\n", "expected a sequence"},
      {"nested list item", "routing:\n  fast-local-intents: [a, [b]]\n", "routing.fast-local-intents[1]"},
      {"null list", "routing:\n  fast-local-intents:\n", "invalid type: null"},
      {"yes is no boolean", "cache:\n  enabled: yes\n", "string \"yes\", expected a boolean"},
      {"null text", "server:\n  bind:\n", "server.bind: invalid type: null, expected a string"},
      {"f32 overflow", "llm:\n  temperature: 1e39\n", "out of range for f32"},
      {"text for a float", "llm:\n  temperature: warm\n", "expected f32"},
      {"scalar section", "server: 5\n", "server: invalid type: integer `5`, expected a mapping"},
      {"sequence root", "- server\n", "expected a mapping"},
      {"scalar root", "server\n", "expected a mapping"},
      {"wrong core tag", "llm:\n  max-context: !!int abc\n", "invalid value \"abc\" for tag !!int"},
      {"custom tag on a value read", "llm:\n  model: !custom x\n", "unsupported tag"},
      // Merge keys that cannot be expanded.
      {"merge of a scalar", "llm:\n  <<: 5\n", "a mapping or a sequence of mappings"},
      {"merge list with a scalar", "a: &a {}\nllm:\n  <<: [*a, x]\n", "a mapping or a sequence of mappings"},
      {"merge cycle", "a: &a\n  <<: *a\nllm:\n  <<: *a\n", "merge key refers to a mapping that contains it"},
      // The text itself.
      {"syntax error", "server: [\n", "line"},
      {"unsupported version", "%YAML 2.0\n---\n{}\n", "unsupport"},
      {"unknown minor version", "%YAML 1.3\n---\n{}\n", "unsupported YAML version 1.3"},
      {"two documents", "llm: {}\n---\nllm: {}\n", "more than one"},
      {"unknown anchor", "llm:\n  model: *nowhere\n", "unknown anchor `nowhere`"},
      {"NUL character", std::string("llm: {}\n\0server: 5\n", 19), "NUL character"},
      {"invalid UTF-8", "llm:\n  model: \xFF\xFE\n", "invalid UTF-8 at line 2"},
      // Shapes that crash libfyaml 0.7 are refused before it sees them.
      {"explicit key with a tab", "routing:\n  ? a:\t? b:\n", "not supported at line 2 column 3"},
      {"explicit key on its own line", "x: 1\n? \n  b:\t- c\n", "not supported at line 2 column 1"},
      {"explicit key after entries", "a:\n  - - ? b:\t? c\n", "not supported at line 2 column 7"},
      {"explicit key after a value indicator", "? a\n: ? b:\t? c\n", "not supported at line 1 column 1"},
      {"explicit key in a value", "a:\n : ? b:\t- c\n", "not supported at line 2 column 4"},
      {"explicit key after CR and CRLF", "a: 1\r\nb:\r ? c:\t? d\n", "not supported at line 3 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Config::from_yaml(c.yaml);
    // ASSERT leaves the test at the first text that is wrongly accepted, so later rows are not
    // run; a wrong message only marks the row as failed.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ConfigError::Kind::Parse);
    // find returns npos when the fragment is absent; the real payload is then printed for
    // comparison.
    EXPECT_NE(result.error().payload().find(c.fragment), std::string::npos) << result.error().payload();
  }
}

// Pins complete messages. Lines and columns count from 1, and the key path is given as the
// document spells it, with hyphens.
TEST(ConfigFromYaml, ErrorsNameTheKeyAndPlace) {
  auto bad = Config::from_yaml("image-pipeline:\n  jpeg-quality: 300\n");
  ASSERT_FALSE(bad.has_value());
  // Two spaces, the 13 characters of "jpeg-quality:" and one space come before 300, so the value
  // starts at column 17.
  EXPECT_EQ(bad.error().payload(),
            "image-pipeline.jpeg-quality: invalid value: integer `300`, expected u8 at line 2 column 17");
  EXPECT_EQ(bad.error().debug(),
            R"(Parse("image-pipeline.jpeg-quality: invalid value: integer `300`, expected u8 at line 2 column 17"))");

  auto dup = Config::from_yaml("llm:\n  model: a\n  model: b\n");
  ASSERT_FALSE(dup.has_value());
  // The place given is that of the second `model`, the one that repeats, and no key path is added.
  EXPECT_EQ(dup.error().payload(), "duplicate key at line 3 column 3");

  // A bad value reached through a merge is reported where it is written.
  auto merged = Config::from_yaml("base: &b\n  top-k: -3\nllm:\n  <<: *b\n");
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().payload(), "llm.top-k: invalid value: integer `-3`, expected u32 at line 2 column 10");
}

TEST(ConfigDefaultFile, LoadsToTheBuiltInDefaults) {
  // CTest passes the source tree; __FILE__ may be relative when ccache
  // rewrites paths, so it is only the fallback for running the binary by hand.
  const char* source_dir = std::getenv("BRENVIK_SOURCE_DIR");
  // The fallback climbs three directories from this source file to the root of the tree.
  const auto path = source_dir ? std::filesystem::path(source_dir) / "config/default.yaml"
                               : std::filesystem::path(__FILE__).parent_path() / "../../../config/default.yaml";
  auto result = Config::load_from_file(path);
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  // load_from_file also validates, so this shows both that the shipped file is valid and that it
  // agrees with the built-in values.
  EXPECT_TRUE(*result == Config{});
  // The comparison above would still pass if the file and the built-in default changed together;
  // this line fixes the list itself.
  EXPECT_EQ(result->tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
}

}  // namespace
}  // namespace brenvik

namespace brenvik {
namespace {

// What --check-config prints reads back to the same configuration.
TEST(ConfigToYaml, ReadsBackToTheSameConfiguration) {
  // The first row writes out plain defaults. The second picks values that are easy to lose in
  // writing: escapes, empty lists, infinity and text outside ASCII.
  const ValueCase cases[] = {
      {"defaults", "", [](Config&) {}},
      {"every kind of value",
       "server: {bind: \"[::1]:9\", shutdown-grace-secs: 7}\n"
       "llm: {model: \"a \\\"quoted\\\" \\\\ name\\t\", temperature: 0.3, top-k: 1, max-context: auto}\n"
       "routing: {fast-local-intents: [], local-only-intents: [SHELL, 'x: y']}\n"
       "image-pipeline: {jpeg-quality: 255}\n"
       "cache: {similarity-threshold: -.inf}\n"
       "logging: {file: \"logs/brenvik\", level: \"é,brenvik=debug\"}\n",
       [](Config& c) {
         c.server.bind = "[::1]:9";
         c.server.shutdown_grace_secs = 7;
         c.llm.model = "a \"quoted\" \\ name\t";
         // The float is compared exactly, so the writer needs enough digits for the same value to
         // come back.
         c.llm.temperature = 0.3f;
         c.llm.top_k = 1;
         // `auto` sets only this flag, and the flag has to survive writing too: a plain number in
         // its place would read back as a different Config.
         c.llm.max_context_auto = true;  // the number stays the default until the server says
         // An empty list has to be written out; if the key were left out, reading would bring the
         // default list back.
         c.routing.fast_local_intents.clear();
         // Written without quotes, x: y would read as a mapping inside the list.
         c.routing.local_only_intents = {"SHELL", "x: y"};
         c.image_pipeline.jpeg_quality = 255;
         c.cache.similarity_threshold = -std::numeric_limits<float>::infinity();
         c.logging.file = "logs/brenvik";
         c.logging.level = "é,brenvik=debug";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config expected;
    c.expect(expected);
    auto read = Config::from_yaml(c.yaml);
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    // The first reading is settled here, so a later mismatch points to the writing or the second
    // reading.
    ASSERT_TRUE(*read == expected);
    const std::string written = read->to_yaml();
    auto again = Config::from_yaml(written);
    ASSERT_TRUE(again.has_value()) << again.error().debug() << "\n" << written;
    EXPECT_TRUE(*again == expected) << written;
    // Reading back cannot notice a key that was left out while it holds its default, as in the
    // first row. So the text itself is searched, and the two leading spaces require the key on an
    // indented line.
    EXPECT_NE(written.find("  shutdown-grace-secs: "), std::string::npos) << written;
  }
}

}  // namespace
}  // namespace brenvik
