// Reading a YAML document into Config: every key optional, unknown keys
// ignored, merge keys (<<) expanded, scalars typed by the YAML 1.2 core
// schema.
#include <libfyaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/utf8.hpp"
#include "config/yaml_document.hpp"

namespace brenvik {
namespace {

using Status = Result<Ok, std::string>;

// Maps YAML to Config and back through tables of fields, each row tying a key to a function that
// reads one member and one that writes it. from_yaml() refuses text the library would cut short,
// parses the rest and gives the root to Reader, which expands merge keys, follows aliases, types
// scalars and goes down into the sections by the same tables that Writer walks for to_yaml().
// Failures come back up as text with a key path and a position. Reader and its expander keep
// pointers to the document's nodes, so the document must outlive them.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// ---- scalars ---------------------------------------------------------------

enum class ScalarKind { Null, Bool, Int, Float, String };

// The empty text counts as null, which is how a key with nothing after its colon reads. Other
// mixes of case, such as nULL, are strings.
bool is_null_form(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}
bool is_bool_form(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// False for an empty text, so that a bare "0x" or a lone sign is not taken for a number.
bool all_of(std::string_view s, auto pred) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A sign goes with decimal digits only: "-0x10" fails here and ends up a string. Leading zeros do
// not mean octal, so "010" is ten.
bool is_int_form(std::string_view s) {
  if (s.starts_with("0x")) return all_of(s.substr(2), is_hex);
  if (s.starts_with("0o")) return all_of(s.substr(2), is_oct);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return all_of(s, is_dec);
}

// Infinity may carry a sign, but not-a-number may not: "-.nan" is a string.
bool is_special_float_form(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_form(std::string_view s) {
  if (is_special_float_form(s)) return true;
  // The cursor that digits() moves on; it returns how many digits it passed, so 0 means a required
  // run is missing.
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && is_dec(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The count is ignored since digits after the point are optional here: "5." is a float,
      // while "." alone was refused above.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  // Anything left over makes the text a string: "1.2.3" stops at index 3 of 5.
  return i == s.size();
}

// The order matters: "42" fits the float form too, so the integer test has to come first for it to
// be an Int.
ScalarKind plain_kind(std::string_view s) {
  if (is_null_form(s)) return ScalarKind::Null;
  if (is_bool_form(s)) return ScalarKind::Bool;
  if (is_int_form(s)) return ScalarKind::Int;
  if (is_float_form(s)) return ScalarKind::Float;
  return ScalarKind::String;
}

// The sign is kept apart so that the whole unsigned 64-bit range fits, and so that a negative
// number can be told from -0.
struct IntValue {
  bool negative;
  std::uint64_t magnitude;
};

// Nothing when the magnitude does not fit 64 bits.
std::optional<IntValue> parse_int(std::string_view s) {
  // Expects text that is_int_form() accepted; s[0] below relies on it not being empty. "-12" gives
  // {true, 12} and "0x1F" gives {false, 31}.
  int base = 10;
  bool negative = false;
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // 18446744073709551616, one above the largest 64-bit value, ends here with an out-of-range
  // error.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return IntValue{negative, magnitude};
}

// Nothing when a finite value is too large for a double.
std::optional<double> parse_float(std::string_view s) {
  // The YAML spellings start with a point, which from_chars() does not know, so they are turned
  // into values by hand.
  if (is_special_float_form(s)) {
    if (s.ends_with("nan") || s.ends_with("NaN") || s.ends_with("NAN")) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // from_chars() for a double reads decimal by default and would stop after the 0 of "0x10"; going
  // through parse_int() gives 16.
  if (is_int_form(s) && (s.starts_with("0x") || s.starts_with("0o"))) {
    auto v = parse_int(s);
    if (!v) return std::nullopt;
    return static_cast<double>(v->magnitude);
  }
  // from_chars() accepts a leading minus but no plus.
  if (s[0] == '+') s.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars() reports the same error for both ends of the range, and strtod() tells them apart:
  // "1e400" gives infinity and is refused, "1e-400" gives zero or something near it and is kept.
  // strtod() needs a terminated string, hence the copy.
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent is zero; too large is an error.
    const double approx = std::strtod(std::string(s).c_str(), nullptr);
    if (std::isinf(approx)) return std::nullopt;
    return approx;
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// ---- values --------------------------------------------------------------

// A value to read, with what is needed to say where it came from.
struct Value {
  fy_node* node;  // never an alias
  // The way from the root, as keys joined by points with list indexes, such as
  // "routing.fast-local-intents[1]"; empty at the root.
  std::string path;
  std::optional<yaml::Position> position;
};

// Builds the form shared by the reading errors: path, text, then the position. At the root the
// path and its colon are left out.
std::string problem(const Value& v, std::string_view text) {
  std::string out = v.path.empty() ? std::string(text) : fmt::format("{}: {}", v.path, text);
  out += yaml::where(v.position);
  return out;
}

// An untagged node gives an empty view, which type_scalar() takes as leave to go by style and
// form.
std::string_view tag_of(fy_node* node) {
  size_t len = 0;
  const char* tag = fy_node_get_tag(node, &len);
  return tag ? std::string_view(tag, len) : std::string_view();
}

// A scalar typed by the core schema: quoted and block scalars are strings,
// plain ones are resolved by their form, and the core tags (!!str, !!int,
// !!float, !!bool, !!null) force a type.
struct Scalar {
  ScalarKind kind;
  // The text as the document gives it, whatever the kind, so that readers can parse it and errors
  // can quote it.
  std::string_view text;
};

Result<Scalar, std::string> type_scalar(const Value& v) {
  const std::string_view text = yaml::scalar_text(v.node);
  const std::string_view tag = tag_of(v.node);
  if (tag.empty()) {
    // The style decides before the form does: a quoted "true" is a string, a bare true is a
    // boolean.
    if (fy_node_get_style(v.node) != FYNS_PLAIN) return Scalar{ScalarKind::String, text};
    return Scalar{plain_kind(text), text};
  }
  // A lone "!" tag makes even a plain scalar a string, so "! 12" is text.
  if (tag == "!") return Scalar{ScalarKind::String, text};
  if (!tag.starts_with(kTagPrefix)) return fail(problem(v, fmt::format("unsupported tag {}", tag)));
  const std::string_view name = tag.substr(kTagPrefix.size());
  bool fits = false;
  ScalarKind kind = ScalarKind::String;
  if (name == "str") {
    // Whatever the text, it fits, the empty one included: !!str with nothing after it is an empty
    // string, not null.
    fits = true;
  } else if (name == "null") {
    kind = ScalarKind::Null;
    fits = is_null_form(text);
  } else if (name == "bool") {
    kind = ScalarKind::Bool;
    fits = is_bool_form(text);
  } else if (name == "int") {
    kind = ScalarKind::Int;
    fits = is_int_form(text);
  } else if (name == "float") {
    // "!!float 3" stays an Int. The reader for float takes both kinds, and parse_float() handles
    // the hexadecimal and octal forms as well.
    kind = is_int_form(text) ? ScalarKind::Int : ScalarKind::Float;
    fits = is_int_form(text) || is_float_form(text);
  } else {
    return fail(problem(v, fmt::format("unsupported tag !!{}", name)));
  }
  // A tag cannot convert: "!!int abc" is an error rather than a string.
  if (!fits) return fail(problem(v, fmt::format("invalid value {} for tag !!{}", debug_quote(text), name)));
  return Scalar{kind, text};
}

// A scalar with a bad tag counts as not null, so callers go on to their other checks, which then
// fail on it.
bool is_null(const Value& v) {
  if (!fy_node_is_scalar(v.node)) return false;
  auto s = type_scalar(v);
  return s && s->kind == ScalarKind::Null;
}

// How a value shows up in an error: `invalid type: <this>, expected ...`.
std::string describe(const Value& v) {
  switch (fy_node_get_type(v.node)) {
    case FYNT_SEQUENCE: return "sequence";
    case FYNT_MAPPING: return "mapping";
    case FYNT_SCALAR: break;
  }
  // A bad tag must not replace the error being described, so the value is just called a scalar.
  auto s = type_scalar(v);
  if (!s) return "scalar";
  switch (s->kind) {
    case ScalarKind::Null: return "null";
    case ScalarKind::Bool: return fmt::format("boolean `{}`", s->text);
    case ScalarKind::Int: return fmt::format("integer `{}`", s->text);
    case ScalarKind::Float: return fmt::format("floating point `{}`", s->text);
    case ScalarKind::String: return fmt::format("string {}", debug_quote(s->text));
  }
  return "scalar";
}

std::string type_problem(const Value& v, std::string_view expected) {
  return problem(v, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// Reader::read() evaluates this at compile time, so using another unsigned width in a section does
// not compile until it gets a name here.
template <class T>
constexpr std::string_view type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
}

// ---- mappings and merge keys -------------------------------------------------

struct Entry {
  std::string_view key;
  // Kept so that an error can point at the key when the value has no position of its own.
  fy_node* key_node;
  fy_node* value;  // as written: may be an alias
};

// A quoted "<<" is an ordinary key unless it carries the merge tag. A plain one with some other
// tag is ordinary too.
bool is_merge_key(fy_node* key) {
  if (!fy_node_is_scalar(key) || yaml::scalar_text(key) != "<<") return false;
  const std::string_view tag = tag_of(key);
  if (tag.empty()) return fy_node_get_style(key) == FYNS_PLAIN;
  return tag == "tag:yaml.org,2002:merge";
}

// The entries of mappings, with merge keys expanded: a key written in the
// mapping itself wins over a merged one, and of several merged mappings the
// earlier wins. Expansions are remembered per mapping, so a mapping merged
// from many places is expanded once.
class MappingExpander {
 public:
  // The pointer returned stays good while later mappings are added, because an unordered_map does
  // not move its elements when it grows. Expansion and entries() call each other for nested
  // merges, so a result may be asked for while others are still being built.
  Result<const std::vector<Entry>*, std::string> entries(const Value& mapping) {
    if (auto it = done_.find(mapping.node); it != done_.end()) return &it->second;
    // active_ holds the chain of mappings now being expanded. Meeting one of them again, as in "a:
    // &a {<<: *a}", would recurse without end.
    if (std::find(active_.begin(), active_.end(), mapping.node) != active_.end()) {
      return fail(problem(mapping, "merge key refers to a mapping that contains it"));
    }
    active_.push_back(mapping.node);
    auto result = expand(mapping);
    // Popped before the result is looked at, so a failed expansion leaves no stale entry in the
    // chain.
    active_.pop_back();
    if (!result) return fail(std::move(result).error());
    auto [it, inserted] = done_.emplace(mapping.node, std::move(*result));
    return &it->second;
  }

 private:
  // Works in two passes: the first takes the keys written here and only collects the merge
  // sources, the second adds what the sources offer. A written key therefore wins even when "<<"
  // stands above it.
  Result<std::vector<Entry>, std::string> expand(const Value& mapping) {
    std::vector<Entry> own;
    std::unordered_set<std::string_view> seen;
    std::vector<Value> sources;
    void* iter = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(mapping.node, &iter)) {
      fy_node* key = yaml::resolve(fy_node_pair_key(pair));
      fy_node* value = fy_node_pair_value(pair);
      if (key == nullptr || !fy_node_is_scalar(key)) continue;  // a complex key is never one of ours
      if (is_merge_key(key)) {
        // Merged entries belong to the mapping they land in, so errors carry its path and not that
        // of the anchor.
        Value merge{yaml::resolve(value), mapping.path, merge_position(value, key)};
        if (auto added = add_sources(merge, sources); !added) return fail(std::move(added).error());
        // Skips the duplicate test below, so a mapping may hold several "<<" keys; their sources
        // queue up in the order written.
        continue;
      }
      const std::string_view text = yaml::scalar_text(key);
      // Keys are compared by their text, so name and "name" are duplicates. Unknown keys are held
      // to this as well, though a mapping below an unknown key is not expanded and so not checked.
      if (!seen.insert(text).second) {
        return fail(problem(Value{key, mapping.path, yaml::position_of(key)},
                            fmt::format("duplicate key {}", debug_quote(text))));
      }
      own.push_back({text, key, value});
    }
    for (const Value& source : sources) {
      // A source may have merge keys itself; entries() returns it already flattened.
      auto source_entries = entries(source);
      if (!source_entries) return fail(std::move(source_entries).error());
      for (const Entry& e : **source_entries) {
        // A key already seen is passed over without an error. If base1 and base2 both set bind,
        // "<<: [*base1, *base2]" takes it from base1.
        if (seen.insert(e.key).second) own.push_back(e);
      }
    }
    return own;
  }

  static std::optional<yaml::Position> merge_position(fy_node* value, fy_node* key) {
    // The value is passed as written, so for an alias this is meant to show the place of use; the
    // key stands in when the value has no position.
    if (auto p = yaml::position_of(value)) return p;
    return yaml::position_of(key);
  }

  // Accepts one mapping or a list of them and appends to sources. An empty list adds nothing; a
  // null, another scalar or a list within the list is an error.
  static Status add_sources(const Value& merge, std::vector<Value>& sources) {
    constexpr std::string_view kExpected = "a mapping or a sequence of mappings to merge";
    if (fy_node_is_mapping(merge.node)) {
      sources.push_back(merge);
      return Ok{};
    }
    if (!fy_node_is_sequence(merge.node)) return fail(type_problem(merge, kExpected));
    void* iter = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(merge.node, &iter)) {
      Value source{yaml::resolve(item), merge.path, yaml::position_of(item)};
      if (!source.position) source.position = merge.position;
      if (!fy_node_is_mapping(source.node)) return fail(type_problem(source, kExpected));
      sources.push_back(source);
    }
    return Ok{};
  }

  // Keyed by the resolved node, so aliases of one anchor share a single expansion. Failures are
  // not stored.
  std::unordered_map<fy_node*, std::vector<Entry>> done_;
  std::vector<fy_node*> active_;
};

// ---- typed reading -----------------------------------------------------------

class Reader;

// Writes the values back as YAML that reads to the same configuration:
// block mappings for sections, flow lists, strings double-quoted.
class Writer {
 public:
  // Defined below the tables, since it has to look up the one that belongs to S.
  template <class S>
  void section(std::string_view key, const S& value);
  // One overload per member type lets field() call write() without knowing what it holds; the
  // section types all lead to section().
  void write(std::string_view key, const ServerConfig& v) { section(key, v); }
  void write(std::string_view key, const LlmConfig& v) { section(key, v); }
  void write(std::string_view key, const RoutingConfig& v) { section(key, v); }
  void write(std::string_view key, const TextCompressionConfig& v) { section(key, v); }
  void write(std::string_view key, const ImagePipelineConfig& v) { section(key, v); }
  void write(std::string_view key, const ToolExecutionConfig& v) { section(key, v); }
  void write(std::string_view key, const CacheConfig& v) { section(key, v); }
  void write(std::string_view key, const LoggingConfig& v) { section(key, v); }

  // Quoted whatever the content, so that a string such as "true", "12" or "" does not come back as
  // another type.
  void write(std::string_view key, const std::string& v) { scalar(key, quoted(v)); }
  // A missing value is a bare null, while a string that spells null is quoted; the two read back
  // differently.
  void write(std::string_view key, const std::optional<std::string>& v) { scalar(key, v ? quoted(*v) : "null"); }
  void write(std::string_view key, bool v) { scalar(key, v ? "true" : "false"); }
  void write(std::string_view key, std::uint64_t v) { scalar(key, fmt::format("{}", v)); }
  void write(std::string_view key, std::uint32_t v) { scalar(key, fmt::format("{}", v)); }
  void write(std::string_view key, std::uint8_t v) { scalar(key, fmt::format("{}", static_cast<unsigned>(v))); }
  void write(std::string_view key, float v) {
    // fmt spells these nan and inf, which the core schema would read as strings.
    if (std::isnan(v)) return scalar(key, ".nan");
    if (std::isinf(v)) return scalar(key, v > 0 ? ".inf" : "-.inf");
    // fmt prints the shortest digits that give the same float back, so 0.1f is written 0.1. A
    // whole value may come out without a point, which the float reader accepts as an Int.
    scalar(key, fmt::format("{}", v));
  }
  void write(std::string_view key, const std::vector<std::string>& v) {
    std::string list = "[";
    // The separator goes before each item but the first, and an empty list comes out as [], which
    // is a sequence and not null.
    for (std::size_t i = 0; i < v.size(); ++i) list += (i > 0 ? ", " : "") + quoted(v[i]);
    scalar(key, list + "]");
  }

  // Moves the text out, so it belongs at the end of the writing.
  std::string take() { return std::move(out_); }

 private:
  void scalar(std::string_view key, std::string_view text) {
    out_.append(indent_, ' ').append(key).append(": ").append(text).append("\n");
  }
  // A YAML double-quoted scalar: quotes, backslashes and control
  // characters escaped, the rest as it is (valid UTF-8, checked when read).
  static std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
      // As a signed char, the bytes of a multi-byte character would be negative and pass for
      // control characters below 0x20.
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20 || u == 0x7F) {
        // Two hexadecimal digits, as a YAML \x escape needs: a newline becomes \x0A and the value
        // stays on one line.
        out += fmt::format("\\x{:02X}", u);
      } else {
        out += c;
      }
    }
    return out + "\"";
  }

  std::string out_;
  // In spaces; section() adds two on the way in and takes them off on the way out.
  std::size_t indent_ = 0;
};

// One row of a table for the record S. Plain function pointers let the tables be built at compile
// time.
template <class S>
struct Field {
  std::string_view key;
  Status (*read)(Reader&, const Value&, S&);
  void (*write)(Writer&, std::string_view, const S&);
};

// Finds the class a member pointer belongs to: &ServerConfig::bind gives ServerConfig. field()
// uses it to work out which record its row is for.
template <class>
struct member_of;
template <class S, class T>
struct member_of<T S::*> {
  using type = S;
};

// Turns nodes into typed members, with one read() overload per member type. The overloads set
// their output only once the value has been accepted, so a failure leaves the default in place;
// fields() is the exception and fills its record as it goes.
class Reader {
 public:
  // Whether a scalar is exactly this word (a plain string).
  bool is_word(const Value& v, std::string_view word) {
    if (!fy_node_is_scalar(v.node)) return false;
    auto s = type_scalar(v);
    // Quoted or bare makes no difference here, as only the text and a kind other than null count.
    return s && s->kind != ScalarKind::Null && s->text == word;
  }

  Status read(const Value& v, std::string& out) {
    if (!fy_node_is_scalar(v.node)) return fail(type_problem(v, "a string"));
    auto s = type_scalar(v);
    if (!s) return fail(std::move(s).error());
    // A key with nothing after it is therefore an error for a string; an empty string has to be
    // written as "".
    if (s->kind == ScalarKind::Null) return fail(type_problem(v, "a string"));
    // A number or a boolean where text belongs is taken as written.
    out.assign(s->text);
    return Ok{};
  }

  Status read(const Value& v, std::optional<std::string>& out) {
    // Null has to be caught first, because the string overload refuses it.
    if (is_null(v)) {
      out.reset();
      return Ok{};
    }
    std::string text;
    if (auto st = read(v, text); !st) return st;
    out = std::move(text);
    return Ok{};
  }

  Status read(const Value& v, bool& out) {
    if (!fy_node_is_scalar(v.node)) return fail(type_problem(v, "a boolean"));
    auto s = type_scalar(v);
    if (!s) return fail(std::move(s).error());
    // The core schema has no yes, no, on or off: they are strings and are refused here.
    if (s->kind != ScalarKind::Bool) return fail(type_problem(v, "a boolean"));
    // The accepted forms start with t, T, f or F, so the first letter settles the value.
    out = s->text.front() == 't' || s->text.front() == 'T';
    return Ok{};
  }

  // Serves the three widths in use. bool also counts as an unsigned integral type and is shut out
  // so that it keeps its own overload.
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Status read(const Value& v, T& out) {
    constexpr std::string_view name = type_name<T>();
    if (!fy_node_is_scalar(v.node)) return fail(type_problem(v, name));
    auto s = type_scalar(v);
    if (!s) return fail(std::move(s).error());
    // The kind is strict: 5.0 is a Float and is refused even though its value is whole.
    if (s->kind != ScalarKind::Int) return fail(type_problem(v, name));
    const auto value = parse_int(s->text);
    // -0 is let through as 0 and other negatives are refused. The limit is that of the target, so
    // 300 fails for a u8, where the cast below would turn it into 44.
    if (!value || (value->negative && value->magnitude != 0) ||
        value->magnitude > std::numeric_limits<T>::max()) {
      return fail(problem(v, fmt::format("invalid value: integer `{}`, expected {}", s->text, name)));
    }
    out = static_cast<T>(value->magnitude);
    return Ok{};
  }

  Status read(const Value& v, float& out) {
    if (!fy_node_is_scalar(v.node)) return fail(type_problem(v, "f32"));
    auto s = type_scalar(v);
    if (!s) return fail(std::move(s).error());
    if (s->kind != ScalarKind::Float && s->kind != ScalarKind::Int) return fail(type_problem(v, "f32"));
    const auto value = parse_float(s->text);
    // Tested as a double before narrowing: 1e39 is finite but above the largest float, so it is
    // refused. Infinity and not-a-number are let through on purpose of the isfinite() test, and
    // the ranges are left to validate().
    if (!value || (std::isfinite(*value) && std::fabs(*value) > std::numeric_limits<float>::max())) {
      return fail(problem(v, fmt::format("invalid value: `{}` is out of range for f32", s->text)));
    }
    out = static_cast<float>(*value);
    return Ok{};
  }

  Status read(const Value& v, std::vector<std::string>& out) {
    if (!fy_node_is_sequence(v.node)) return fail(type_problem(v, "a sequence of strings"));
    // Collected aside, then moved over the output: a list given in the document replaces the
    // default list instead of adding to it.
    std::vector<std::string> items;
    void* iter = nullptr;
    for (std::size_t i = 0; fy_node* item = fy_node_sequence_iterate(v.node, &iter); ++i) {
      Value element{yaml::resolve(item), fmt::format("{}[{}]", v.path, i), yaml::position_of(item)};
      // An item without a position of its own is reported at the list's.
      if (!element.position) element.position = v.position;
      // The new element is filled at once, before the next emplace_back() can move the vector's
      // storage.
      if (auto st = read(element, items.emplace_back()); !st) return st;
    }
    out = std::move(items);
    return Ok{};
  }

  // A section given at all starts from its key defaults, which for
  // tool-execution differ from the value a missing section takes.
  Status read(const Value& v, ServerConfig& out);
  Status read(const Value& v, LlmConfig& out);
  Status read(const Value& v, RoutingConfig& out);
  Status read(const Value& v, TextCompressionConfig& out);
  Status read(const Value& v, ImagePipelineConfig& out);
  Status read(const Value& v, ToolExecutionConfig& out);
  Status read(const Value& v, CacheConfig& out);
  Status read(const Value& v, LoggingConfig& out);

  // The whole document. An empty document or a null root reads like an
  // empty mapping: every section takes its section default.
  Status read_root(fy_node* root, Config& out);

 private:
  // S is deduced from the record alone; type_identity_t keeps the table out of deduction, so a
  // plain array can convert to the span.
  template <class S>
  Status section(const Value& v, S& out, std::type_identity_t<std::span<const Field<S>>> table) {
    // Starts from the key defaults and not from what the output holds. For tool-execution the
    // output already lists "rm"; a section that does not name require-confirmation-for must end
    // with that list empty.
    S fresh{};
    if (auto st = fields(v, fresh, table); !st) return st;
    out = std::move(fresh);
    return Ok{};
  }

  // Reads the entries of a mapping (null counts as an empty one) into the
  // fields of a record, in the order they are written; keys without a field
  // are skipped whatever their value.
  template <class S>
  Status fields(const Value& v, S& out, std::type_identity_t<std::span<const Field<S>>> table) {
    // Leaves the record as it came in, so a section with no value gets its defaults.
    if (is_null(v)) return Ok{};
    if (!fy_node_is_mapping(v.node)) return fail(type_problem(v, "a mapping"));
    auto entries = expander_.entries(v);
    if (!entries) return fail(std::move(entries).error());
    // The entries come with merges already flattened and without repeated keys, so a field is set
    // at most once.
    for (const Entry& e : **entries) {
      for (const Field<S>& f : table) {
        // A key that matches no row falls out of the loop with its value untouched, so a value of
        // any type may stand there.
        if (f.key != e.key) continue;
        // The alias is followed for the node, while the position is asked of the value as written.
        // The path grows by one key: "server" and "bind" give "server.bind".
        Value child{yaml::resolve(e.value),
                    v.path.empty() ? std::string(e.key) : fmt::format("{}.{}", v.path, e.key),
                    yaml::position_of(e.value)};
        if (!child.position) child.position = yaml::position_of(e.key_node);
        if (auto st = f.read(*this, child, out); !st) return st;
        break;
      }
    }
    return Ok{};
  }

  // One expander for the whole document, so a mapping merged into several sections is expanded
  // once.
  MappingExpander expander_;
};

// Builds a row from a member pointer. The pointer is a template argument, so the lambdas capture
// nothing and can become plain function pointers; the member's type then picks the read() and
// write() overloads.
template <auto Member>
constexpr auto field(std::string_view key) {
  using S = typename member_of<decltype(Member)>::type;
  return Field<S>{key, [](Reader& r, const Value& v, S& s) { return r.read(v, s.*Member); },
                  [](Writer& w, std::string_view k, const S& s) { w.write(k, s.*Member); }};
}

// The order of the rows is the order to_yaml() writes them in; reading goes by key. A new member
// needs a row here, or it is neither read nor written.
constexpr Field<ServerConfig> kServer[] = {
    field<&ServerConfig::bind>("bind"),
    field<&ServerConfig::upstream_url>("upstream-url"),
    field<&ServerConfig::upstream_timeout_secs>("upstream-timeout-secs"),
    field<&ServerConfig::max_reply_bytes>("max-reply-bytes"),
    field<&ServerConfig::sanitize_tools>("sanitize-tools"),
    field<&ServerConfig::shutdown_grace_secs>("shutdown-grace-secs"),
    field<&ServerConfig::max_passthrough_body_bytes>("max-passthrough-body-bytes"),
    field<&ServerConfig::request_header_timeout_secs>("request-header-timeout-secs"),
    field<&ServerConfig::request_body_timeout_secs>("request-body-timeout-secs"),
};
constexpr Field<LlmConfig> kLlm[] = {
    field<&LlmConfig::endpoint>("endpoint"),
    field<&LlmConfig::model>("model"),
    Field<LlmConfig>{"max-context",
                     [](Reader& r, const Value& v, LlmConfig& s) -> Status {
                       // Set in both cases, so a number also switches the automatic mode off.
                       s.max_context_auto = r.is_word(v, "auto");
                       // With "auto" the number is not touched and keeps its default of 8192 as
                       // the value to use meanwhile.
                       return s.max_context_auto ? Status(Ok{}) : r.read(v, s.max_context);
                     },
                     [](Writer& w, std::string_view k, const LlmConfig& s) {
                       // The std::string is needed: a bare literal would convert to bool more
                       // readily than to a string, and "true" would be written.
                       if (s.max_context_auto) return w.write(k, std::string("auto"));
                       w.write(k, s.max_context);
                     }},
    field<&LlmConfig::temperature>("temperature"),
    field<&LlmConfig::top_p>("top-p"),
    field<&LlmConfig::top_k>("top-k"),
    field<&LlmConfig::repeat_penalty>("repeat-penalty"),
    field<&LlmConfig::timeout_secs>("timeout-secs"),
    field<&LlmConfig::supports_tools>("supports-tools"),
    field<&LlmConfig::default_answer_tokens>("default-answer-tokens"),
    field<&LlmConfig::classifier_max_tokens>("classifier-max-tokens"),
};
constexpr Field<RoutingConfig> kRouting[] = {
    field<&RoutingConfig::local_only_intents>("local-only-intents"),
    field<&RoutingConfig::remote_only_intents>("remote-only-intents"),
    field<&RoutingConfig::fast_local_intents>("fast-local-intents"),
    field<&RoutingConfig::confidence_threshold>("confidence-threshold"),
    field<&RoutingConfig::uncertain_fallback_to_remote>("uncertain-fallback-to-remote"),
    field<&RoutingConfig::fallback_to_remote>("fallback-to-remote"),
    field<&RoutingConfig::local_then_remote>("local-then-remote"),
};
constexpr Field<TextCompressionConfig> kTextCompression[] = {
    field<&TextCompressionConfig::max_files_in_listing>("max-files-in-listing"),
    field<&TextCompressionConfig::max_lines_per_file>("max-lines-per-file"),
    field<&TextCompressionConfig::max_diff_hunks>("max-diff-hunks"),
    field<&TextCompressionConfig::include_file_sizes>("include-file-sizes"),
    field<&TextCompressionConfig::include_timestamps>("include-timestamps"),
};
constexpr Field<ImagePipelineConfig> kImagePipeline[] = {
    field<&ImagePipelineConfig::enabled>("enabled"),
    field<&ImagePipelineConfig::max_dimension>("max-dimension"),
    field<&ImagePipelineConfig::jpeg_quality>("jpeg-quality"),
    field<&ImagePipelineConfig::strip_metadata>("strip-metadata"),
    field<&ImagePipelineConfig::ocr_engine>("ocr-engine"),
    field<&ImagePipelineConfig::ocr_fallback_threshold>("ocr-fallback-threshold"),
    field<&ImagePipelineConfig::vision_caption_max_tokens>("vision-caption-max-tokens"),
    field<&ImagePipelineConfig::drop_decorative>("drop-decorative"),
    field<&ImagePipelineConfig::allowed_extensions>("allowed-extensions"),
    field<&ImagePipelineConfig::ignored_directories>("ignored-directories"),
};
constexpr Field<ToolExecutionConfig> kToolExecution[] = {
    field<&ToolExecutionConfig::enabled>("enabled"),
    field<&ToolExecutionConfig::allowed_commands>("allowed-commands"),
    field<&ToolExecutionConfig::command_timeout_sec>("command-timeout-sec"),
    field<&ToolExecutionConfig::max_output_bytes>("max-output-bytes"),
    field<&ToolExecutionConfig::require_confirmation_for>("require-confirmation-for"),
};
constexpr Field<CacheConfig> kCache[] = {
    field<&CacheConfig::enabled>("enabled"),
    field<&CacheConfig::ttl_minutes>("ttl-minutes"),
    field<&CacheConfig::similarity_threshold>("similarity-threshold"),
    field<&CacheConfig::image_hash_cache>("image-hash-cache"),
    field<&CacheConfig::cache_dir>("cache-dir"),
};
constexpr Field<LoggingConfig> kLogging[] = {
    field<&LoggingConfig::level>("level"),
    field<&LoggingConfig::format>("format"),
    field<&LoggingConfig::file>("file"),
    field<&LoggingConfig::include_request_id>("include-request-id"),
};
// The members here are sections, so their rows lead to the section overloads, and those walk the
// tables above.
constexpr Field<Config> kRoot[] = {
    field<&Config::server>("server"),
    field<&Config::llm>("llm"),
    field<&Config::routing>("routing"),
    field<&Config::text_compression>("text-compression"),
    field<&Config::image_pipeline>("image-pipeline"),
    field<&Config::tool_execution>("tool-execution"),
    field<&Config::cache>("cache"),
    field<&Config::logging>("logging"),
};

// Left without a definition, so a record that has no table fails the build. The specialisations
// below are told apart by their return type.
template <class S>
constexpr std::span<const Field<S>> table_of();
template <> constexpr std::span<const Field<ServerConfig>> table_of() { return kServer; }
template <> constexpr std::span<const Field<LlmConfig>> table_of() { return kLlm; }
template <> constexpr std::span<const Field<RoutingConfig>> table_of() { return kRouting; }
template <> constexpr std::span<const Field<TextCompressionConfig>> table_of() { return kTextCompression; }
template <> constexpr std::span<const Field<ImagePipelineConfig>> table_of() { return kImagePipeline; }
template <> constexpr std::span<const Field<ToolExecutionConfig>> table_of() { return kToolExecution; }
template <> constexpr std::span<const Field<CacheConfig>> table_of() { return kCache; }
template <> constexpr std::span<const Field<LoggingConfig>> table_of() { return kLogging; }

template <class S>
void Writer::section(std::string_view key, const S& value) {
  out_.append(indent_, ' ').append(key).append(":\n");
  indent_ += 2;
  // Calls back into the write() overloads, so the members land two spaces deeper, as in "server:"
  // followed by "  bind: ...".
  for (const Field<S>& f : table_of<S>()) f.write(*this, f.key, value);
  indent_ -= 2;
}

// The overloads from here on just pair each record with its table; they stand outside the class
// because the tables need Reader declared first.
Status Reader::read(const Value& v, ServerConfig& out) { return section(v, out, kServer); }
Status Reader::read(const Value& v, LlmConfig& out) { return section(v, out, kLlm); }
Status Reader::read(const Value& v, RoutingConfig& out) { return section(v, out, kRouting); }
Status Reader::read(const Value& v, TextCompressionConfig& out) { return section(v, out, kTextCompression); }
Status Reader::read(const Value& v, ImagePipelineConfig& out) { return section(v, out, kImagePipeline); }
Status Reader::read(const Value& v, ToolExecutionConfig& out) { return section(v, out, kToolExecution); }
Status Reader::read(const Value& v, CacheConfig& out) { return section(v, out, kCache); }
Status Reader::read(const Value& v, LoggingConfig& out) { return section(v, out, kLogging); }

Status Reader::read_root(fy_node* root, Config& out) {
  // Sets the section defaults, which stay for sections the document does not mention; this is
  // where a missing tool-execution gets its "rm".
  out = Config{};
  if (root == nullptr) return Ok{};
  // Goes to fields() directly, as the fresh Config is already in place. The empty path makes the
  // first keys appear without a leading point.
  return fields(Value{yaml::resolve(root), "", yaml::position_of(root)}, out, kRoot);
}

// libfyaml reads a NUL as the end of the text and drops bytes it cannot
// decode, so both are refused before it sees them rather than silently
// losing the rest of the file.
std::optional<std::string> unreadable_text(std::string_view text) {
  // Counts lines and columns from 1, and columns in characters, not bytes.
  auto position_at = [&](std::size_t offset) {
    int line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        // Continuation bytes, 10xxxxxx in binary, are not counted: a bad byte at offset 4, after a
        // two-byte letter, a colon and a space, is at column 4.
        ++column;
      }
    }
    return yaml::Position{line, column};
  };
  // Tested before the NUL, so text with both faults is reported for its encoding, even if the NUL
  // comes first.
  if (auto bad = find_invalid_utf8(text)) {
    return "invalid UTF-8" + yaml::where(position_at(*bad));
  }
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return "NUL character in the text" + yaml::where(position_at(nul));
  }
  return std::nullopt;
}

}  // namespace

std::string Config::to_yaml() const {
  Writer writer;
  // The rows of the root are written with no indent; each one opens a section of its own.
  for (const Field<Config>& f : kRoot) f.write(writer, f.key, *this);
  return writer.take();
}

Result<Config, ConfigError> Config::from_yaml(std::string_view text) {
  // Has to come before the parse, since afterwards the lost part of the text could no longer be
  // noticed.
  if (auto bad = unreadable_text(text)) return fail(ConfigError::parse(ErrorSource::from_text(std::move(*bad))));
  auto document = yaml::Document::parse(text);
  if (!document) return fail(ConfigError::parse(ErrorSource::from_text(std::move(document).error())));
  // The document declared above lives until the return, past the last use of its nodes; the Config
  // keeps copies of its strings and no views.
  Config config;
  Reader reader;
  if (auto st = reader.read_root(document->root(), config); !st) {
    return fail(ConfigError::parse(ErrorSource::from_text(std::move(st).error())));
  }
  return config;
}

}  // namespace brenvik
