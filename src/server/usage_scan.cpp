#include "server/usage_scan.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>
#include <string>

#include <boost/json/basic_parser_impl.hpp>

#include "types/json_push.hpp"

namespace brenvik {
namespace {

namespace json = boost::json;

// Replies and events nest deeper than Boost.JSON's default of 32 levels now
// and then (tool schemas echoed back); such a body is still JSON and still
// counted.
constexpr std::size_t kMaxDepth = 512;

json::parse_options scan_options() {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

// What both usage scans share of a parser handler: no size limits, and
// every scalar turned into `Scan::value` (a count when it is a non-negative
// integer, nothing otherwise). Keys come whole, as json_push gives them;
// Boost.JSON's parser takes a scan wrapped in JoinedKeys.
template <class Scan>
class ScanHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_key(json::string_view key, std::size_t, json::error_code&) {
    scan().key(std::string_view(key.data(), key.size()));
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  // A string value counts as nothing, whatever its text: json_push need not
  // decode it.
  static constexpr bool kIgnoresStringValues = true;
  bool on_string(json::string_view, std::size_t, json::error_code&) { return scan().value(std::nullopt); }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, json::error_code&) {
    return v >= 0 ? scan().value(static_cast<std::uint64_t>(v)) : scan().value(std::nullopt);
  }
  bool on_uint64(std::uint64_t v, json::string_view, json::error_code&) { return scan().value(v); }
  bool on_double(double, json::string_view, json::error_code&) { return scan().value(std::nullopt); }
  bool on_bool(bool, json::error_code&) { return scan().value(std::nullopt); }
  bool on_null(json::error_code&) { return scan().value(std::nullopt); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  Scan& scan() { return static_cast<Scan&>(*this); }
};

// A scan as Boost.JSON's parser drives it: a key that arrives in parts is
// joined before the scan sees it.
template <class Scan>
class JoinedKeys : public Scan {
 public:
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t size, json::error_code& ec) {
    if (key_.empty()) return Scan::on_key(part, size, ec);
    key_.append(part.data(), part.size());
    Scan::on_key(json::string_view(key_.data(), key_.size()), key_.size(), ec);
    key_.clear();
    return true;
  }

 private:
  std::string key_;  // a key that arrived in parts
};

// The chat reply's top-level `usage` and `choices`. Every body of a reply
// passes through here, and most of its members are neither `usage` nor
// `choices` nor inside `usage`: such a key or value is turned away with one
// test.
class UsageScan : public ScanHandler<UsageScan> {
 public:
  UsageFields fields;
  // Kept apart from `fields`, which a later `usage` replaces whole.
  bool empty_choices = false;

  bool on_object_begin(json::error_code&) {
    if (slot_ != Slot::None) [[unlikely]] {
      if (slot_ == Slot::Usage) {
        // A later `usage` replaces an earlier one whole.
        fields = {};
        fields.usage_object = true;
        usage_depth_ = depth_ + 1;
        slot_ = Slot::None;
      } else {
        take(std::nullopt);
      }
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    if (depth_ == usage_depth_) usage_depth_ = 0;
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    if (slot_ != Slot::None) [[unlikely]] {
      if (slot_ == Slot::Choices) {
        choices_depth_ = depth_ + 1;
        slot_ = Slot::None;
      } else {
        take(std::nullopt);
      }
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

  // Every key is followed by its value, which leaves slot_ at None again.
  // A key one level down is a member of the top-level value, an object.
  void key(std::string_view key) {
    if (depth_ == 1) {
      if (key == "usage") slot_ = Slot::Usage;
      if (key == "choices") slot_ = Slot::Choices;
    } else if (depth_ == 2 && usage_depth_ == 2) {
      if (key == "prompt_tokens") slot_ = Slot::Prompt;
      if (key == "completion_tokens") slot_ = Slot::Completion;
    }
  }

  // A value other than an object opening `usage` or an array opening
  // `choices`.
  bool value(std::optional<std::uint64_t> count) {
    if (slot_ != Slot::None) [[unlikely]] take(count);
    return true;
  }

 private:
  enum class Slot { None, Usage, Prompt, Completion, Choices };

  // A value in a slot: a `usage` of another type leaves no usage, a
  // `choices` of another type no empty one, a count of another type leaves
  // that count absent.
  void take(std::optional<std::uint64_t> count) {
    if (slot_ == Slot::Usage) fields = {};
    if (slot_ == Slot::Choices) empty_choices = false;
    if (slot_ == Slot::Prompt) fields.prompt = count;
    if (slot_ == Slot::Completion) fields.completion = count;
    slot_ = Slot::None;
  }

  std::size_t depth_ = 0;
  std::size_t usage_depth_ = 0;  // depth inside the current `usage` object, 0 outside
  std::size_t choices_depth_ = 0;  // depth inside the current top-level `choices` array, 0 outside
  Slot slot_ = Slot::None;
};

// Finds `usage` at the top level or inside a top-level `response` object
// and reads its counts. A later `usage` at the same place replaces an
// earlier one whole.
class ApiUsageScan : public ScanHandler<ApiUsageScan> {
 public:
  std::optional<ApiUsage> usage;

  bool on_object_begin(json::error_code&) {
    if (slot_ == Slot::Usage) {
      usage = ApiUsage{};
      usage_depth_ = depth_ + 1;
    } else if (slot_ == Slot::Response) {
      response_depth_ = depth_ + 1;
    }
    slot_ = Slot::None;
    if (depth_ == 0) root_object_ = true;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    if (depth_ == usage_depth_) usage_depth_ = 0;
    if (depth_ == response_depth_) response_depth_ = 0;
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    value(std::nullopt);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  void key(std::string_view key) {
    slot_ = Slot::None;
    const bool top = depth_ == 1 && root_object_;
    const bool in_response = response_depth_ != 0 && depth_ == response_depth_;
    if ((top || in_response) && key == "usage") slot_ = Slot::Usage;
    if (top && key == "response") slot_ = Slot::Response;
    if (usage_depth_ != 0 && depth_ == usage_depth_) {
      if (key == "input_tokens" || key == "prompt_tokens") slot_ = Slot::Input;
      if (key == "output_tokens" || key == "completion_tokens") slot_ = Slot::Output;
      if (key == "total_tokens") slot_ = Slot::Total;
    }
  }

  bool value(std::optional<std::uint64_t> count) {
    if (slot_ == Slot::Usage) usage.reset();
    if (usage && slot_ == Slot::Input) usage->input = count;
    if (usage && slot_ == Slot::Output) usage->output = count;
    if (usage && slot_ == Slot::Total) usage->total = count;
    slot_ = Slot::None;
    return true;
  }

 private:
  enum class Slot { None, Usage, Response, Input, Output, Total };

  std::size_t depth_ = 0;
  std::size_t usage_depth_ = 0;
  std::size_t response_depth_ = 0;
  bool root_object_ = false;
  Slot slot_ = Slot::None;
};

constexpr std::string_view kDataPrefix = "data: ";

constexpr std::string_view kUsageKey = "\"usage\"";

#if defined(__SSE2__)
// Where the first block of thirty-two bytes from `from` on starts that holds
// a candidate (a quote followed by `u`) or, with `StopAtBackslash`, a
// backslash; where the whole blocks end (from + 33 > n) when none does. Most
// blocks hold neither, one test for all of a block's bytes; kept apart from
// the calls on candidates, so that its constants stay in registers.
template <bool StopAtBackslash>
[[gnu::noinline]] std::size_t skip_quiet_blocks_sse2(const char* text, std::size_t from, std::size_t n) noexcept {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i u = _mm_set1_epi8('u');
  const __m128i backslash = _mm_set1_epi8('\\');
  const auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)); };
  // Whether the sixteen bytes at `at` hold anything.
  const auto marks = [&](std::size_t at) {
    const __m128i a = load(at);
    const __m128i found = _mm_and_si128(_mm_cmpeq_epi8(a, quote), _mm_cmpeq_epi8(load(at + 1), u));
    if constexpr (StopAtBackslash) return _mm_or_si128(found, _mm_cmpeq_epi8(a, backslash));
    return found;
  };
  // Two blocks a step while they last: one test for both.
  for (; from + 65 <= n; from += 64) {
    const __m128i any =
        _mm_or_si128(_mm_or_si128(marks(from), marks(from + 16)), _mm_or_si128(marks(from + 32), marks(from + 48)));
    if (_mm_movemask_epi8(any) == 0) continue;
    if (_mm_movemask_epi8(_mm_or_si128(marks(from), marks(from + 16))) == 0) from += 32;
    return from;
  }
  if (from + 33 <= n && _mm_movemask_epi8(_mm_or_si128(marks(from), marks(from + 16))) == 0) from += 32;
  return from;
}

#if defined(__x86_64__)
// The same with thirty-two bytes a compare, on processors that have AVX2
// (chosen at run time: the build itself targets any x86-64). A stream's
// events are walked whole, so this is most of what reading its usage costs.
// Whether the thirty-two bytes at `at` hold a candidate (or a backslash).
template <bool StopAtBackslash>
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i avx2_marks(const char* text, std::size_t at) noexcept {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
  const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at + 1));
  const __m256i found =
      _mm256_and_si256(_mm256_cmpeq_epi8(a, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(next, _mm256_set1_epi8('u')));
  if constexpr (StopAtBackslash) return _mm256_or_si256(found, _mm256_cmpeq_epi8(a, _mm256_set1_epi8('\\')));
  return found;
}

template <bool StopAtBackslash>
[[gnu::noinline, gnu::target("avx2")]] std::size_t skip_quiet_blocks_avx2(const char* text, std::size_t from,
                                                                          std::size_t n) noexcept {
  for (; from + 65 <= n; from += 64) {
    const __m256i first = avx2_marks<StopAtBackslash>(text, from);
    if (_mm256_movemask_epi8(_mm256_or_si256(first, avx2_marks<StopAtBackslash>(text, from + 32))) == 0) continue;
    if (_mm256_movemask_epi8(first) == 0) from += 32;
    return from;
  }
  if (from + 33 <= n && _mm256_movemask_epi8(avx2_marks<StopAtBackslash>(text, from)) == 0) from += 32;
  return from;
}
#endif

template <bool StopAtBackslash>
using BlockSkipper = std::size_t (*)(const char*, std::size_t, std::size_t) noexcept;

template <bool StopAtBackslash>
BlockSkipper<StopAtBackslash> choose_block_skipper() noexcept {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return &skip_quiet_blocks_avx2<StopAtBackslash>;
#endif
  return &skip_quiet_blocks_sse2<StopAtBackslash>;
}

template <bool StopAtBackslash>
std::size_t skip_quiet_blocks(const char* text, std::size_t from, std::size_t n) noexcept {
  static const BlockSkipper<StopAtBackslash> skip = choose_block_skipper<StopAtBackslash>();
  return skip(text, from, n);
}
#endif

// Calls `at_candidate(i)` for every i from `from` on where a quote is
// followed by `u` (where a `"usage"` may start) until it returns false; with
// `StopAtBackslash`, a backslash ends the walk too. Every event of a stream
// is searched, and a plain search stops at each of its many quotes, so the
// text is looked at many bytes at a time. Whether the walk reached the end.
template <bool StopAtBackslash, class AtCandidate>
bool each_usage_candidate(std::string_view text, std::size_t from, AtCandidate&& at_candidate) {
  const std::size_t n = text.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i u = _mm_set1_epi8('u');
  const __m128i backslash = _mm_set1_epi8('\\');
  const auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at)); };
  const auto each = [&](std::size_t at, unsigned mask) {
    for (; mask != 0; mask &= mask - 1) {
      if (!at_candidate(at + static_cast<std::size_t>(__builtin_ctz(mask)))) return false;
    }
    return true;
  };
  // Thirty-two bytes at a time while they last, the quiet ones skipped.
  for (; (from = skip_quiet_blocks<StopAtBackslash>(text.data(), from, n)) + 33 <= n; from += 32) {
    const __m128i a0 = load(from);
    const __m128i a1 = load(from + 16);
    if constexpr (StopAtBackslash) {
      if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(a0, backslash), _mm_cmpeq_epi8(a1, backslash))) != 0) {
        return false;
      }
    }
    const __m128i c0 = _mm_and_si128(_mm_cmpeq_epi8(a0, quote), _mm_cmpeq_epi8(load(from + 1), u));
    const __m128i c1 = _mm_and_si128(_mm_cmpeq_epi8(a1, quote), _mm_cmpeq_epi8(load(from + 17), u));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(c0)) |
                      static_cast<unsigned>(_mm_movemask_epi8(c1)) << 16;
    if (!each(from, mask)) return false;
  }
  for (; from + 17 <= n; from += 16) {
    const __m128i a = load(from);
    const __m128i b = load(from + 1);
    const __m128i candidates = _mm_and_si128(_mm_cmpeq_epi8(a, quote), _mm_cmpeq_epi8(b, u));
    if constexpr (StopAtBackslash) {
      const __m128i backslashes = _mm_cmpeq_epi8(a, backslash);
      if (_mm_movemask_epi8(_mm_or_si128(candidates, backslashes)) == 0) continue;
      if (_mm_movemask_epi8(backslashes) != 0) return false;
    }
    if (!each(from, static_cast<unsigned>(_mm_movemask_epi8(candidates)))) return false;
  }
  if (n >= 17 && from < n) {
    // The rest, fewer than seventeen bytes, as the last block of the text:
    // its first `skip` places were looked at above (a candidate needs the
    // byte after it, so the block's second load reaches the last byte).
    const std::size_t at = n - 17;
    const auto skip = static_cast<unsigned>(from - at);
    const __m128i a = load(at);
    const __m128i b = load(at + 1);
    if (StopAtBackslash &&
        (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, backslash))) >> (skip - 1)) != 0) {
      return false;
    }
    const auto candidates =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, quote), _mm_cmpeq_epi8(b, u))));
    return each(at, candidates >> skip << skip);
  }
#endif
  for (; from < n; ++from) {
    if (StopAtBackslash && text[from] == '\\') return false;
    if (text[from] == '"' && from + 1 < n && text[from + 1] == 'u' && !at_candidate(from)) return false;
  }
  return true;
}

// Whether the `"usage"` at `at` (if that is what is there) is no key or a
// key whose value is null.
bool null_if_usage_key(std::string_view payload, std::size_t at) {
  // Compared a fixed number of bytes at a time, which takes no call.
  const auto is_at = [&](std::string_view text) {
    return payload.size() - at >= text.size() && std::memcmp(payload.data() + at, text.data(), text.size()) == 0;
  };
  // The form most events of a stream carry, without white space.
  if (is_at("\"usage\":null")) return true;
  if (!is_at(kUsageKey)) return true;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t pos = at + kUsageKey.size();
  while (pos < payload.size() && blank(payload[pos])) ++pos;
  if (pos == payload.size() || payload[pos] != ':') return true;
  ++pos;
  while (pos < payload.size() && blank(payload[pos])) ++pos;
  return payload.substr(pos).starts_with("null");
}

// Whether an event cannot hold a usage object: in a payload without
// backslashes every `"usage"` followed by a colon is a key (a string value
// is never followed by one), so when each of them holds null, or there is
// none, no reading is needed. Most events of a stream are like that. Every
// event goes through here (twice when usage events are also filtered), so
// the backslashes and the candidate keys are found in one pass.
bool holds_no_usage_object(std::string_view payload) {
  return each_usage_candidate<true>(payload, 0, [&](std::size_t at) { return null_if_usage_key(payload, at); });
}

UsageFields fields_of(const UsageScan& scan) {
  UsageFields fields = scan.fields;
  fields.empty_choices = scan.empty_choices;
  return fields;
}

}  // namespace

std::optional<UsageFields> scan_usage(std::string_view text) {
  {
    UsageScan scan;
    if (json_push::parse(scan, text, kMaxDepth) == json_push::Outcome::Done) return fields_of(scan);
  }
  // Not JSON, or a form the fast parser leaves to Boost.JSON's.
  json::basic_parser<JoinedKeys<UsageScan>> parser(scan_options());
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size()) return std::nullopt;
  return fields_of(parser.handler());
}

std::optional<TokenUsage> reply_usage(std::string_view body) {
  const auto fields = scan_usage(body);
  if (!fields) return std::nullopt;
  return TokenUsage{fields->prompt.value_or(0), fields->completion.value_or(0)};
}

std::size_t find_usage_key(std::string_view text, std::size_t from) noexcept {
  std::size_t found = std::string_view::npos;
  each_usage_candidate<false>(text, from, [&](std::size_t at) {
    if (text.compare(at, kUsageKey.size(), kUsageKey) != 0) return true;
    found = at;
    return false;
  });
  return found;
}

SseLineFacts sse_data_line_facts(std::string_view line) {
  // An event-stream reader takes a data line with or without the space
  // after the colon; the counts are read from the spaced form only.
  constexpr std::string_view kData = "data:";
  // The space, when there is one, is white space before the JSON value: it
  // changes neither the check nor the reading.
  const std::string_view payload = line.substr(kData.size());
  if (holds_no_usage_object(payload)) return {};
  const auto fields = scan_usage(payload);
  if (!fields || !fields->usage_object) return {};
  SseLineFacts facts;
  facts.usage_event = fields->empty_choices;
  if (line.starts_with(kDataPrefix) && fields->prompt && fields->completion &&
      (*fields->prompt != 0 || *fields->completion != 0)) {
    facts.usage = TokenUsage{*fields->prompt, *fields->completion};
  }
  return facts;
}

std::optional<TokenUsage> sse_line_usage(std::string_view line) { return sse_line_facts(line).usage; }

bool sse_line_is_usage_event(std::string_view line) { return sse_line_facts(line).usage_event; }

struct ApiUsageReader::Impl {
  json::basic_parser<JoinedKeys<ApiUsageScan>> parser{scan_options()};
  bool failed = false;
};

ApiUsageReader::ApiUsageReader() : impl_(std::make_unique<Impl>()) {}
ApiUsageReader::~ApiUsageReader() = default;
ApiUsageReader::ApiUsageReader(ApiUsageReader&&) noexcept = default;
ApiUsageReader& ApiUsageReader::operator=(ApiUsageReader&&) noexcept = default;

void ApiUsageReader::feed(std::string_view piece) {
  if (impl_->failed || piece.empty()) return;
  json::error_code ec;
  const std::size_t used = impl_->parser.write_some(true, piece.data(), piece.size(), ec);
  if (ec || used != piece.size()) impl_->failed = true;
}

std::optional<ApiUsage> ApiUsageReader::finish() {
  if (impl_->failed) return std::nullopt;
  json::error_code ec;
  impl_->parser.write_some(false, nullptr, 0, ec);
  if (ec || !impl_->parser.done()) return std::nullopt;
  return impl_->parser.handler().usage;
}

std::optional<ApiUsage> scan_api_usage(std::string_view json) {
  {
    ApiUsageScan scan;
    if (json_push::parse(scan, json, kMaxDepth) == json_push::Outcome::Done) return scan.usage;
  }
  // Not JSON, or a form the fast parser leaves to Boost.JSON's.
  ApiUsageReader reader;
  reader.feed(json);
  return reader.finish();
}

void SseUsageReader::feed(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t feed_at = piece.find('\n');
    const std::string_view part = piece.substr(0, feed_at);
    if (feed_at != std::string_view::npos && carry_.empty() && !skipping_ && part.size() <= max_line_) {
      // A whole line in the piece: read where it stands.
      line(part.ends_with('\r') ? part.substr(0, part.size() - 1) : part);
      piece.remove_prefix(feed_at + 1);
      continue;
    }
    if (!skipping_) {
      if (carry_.size() + part.size() > max_line_) {
        skipping_ = true;
        carry_.clear();
      } else {
        carry_.append(part);
      }
    }
    if (feed_at == std::string_view::npos) return;
    if (!skipping_) {
      std::string_view text = carry_;
      if (text.ends_with('\r')) text.remove_suffix(1);
      line(text);
    }
    carry_.clear();
    skipping_ = false;
    piece.remove_prefix(feed_at + 1);
  }
}

std::optional<ApiUsage> SseUsageReader::finish() {
  if (!skipping_ && !carry_.empty()) line(carry_);
  carry_.clear();
  return found_;
}

void SseUsageReader::line(std::string_view text) {
  if (!text.starts_with("data:")) return;
  text.remove_prefix(5);
  const std::string_view value = text.starts_with(' ') ? text.substr(1) : text;
  if (value == "[DONE]") {
    final_ = true;
    return;
  }
  // The Responses API names its event first in the data it carries.
  for (std::string_view last : {R"({"type":"response.completed")", R"({"type":"response.failed")",
                                R"({"type":"response.incomplete")"}) {
    if (value.starts_with(last)) final_ = true;
  }
  // Most events hold no usage at all; only those naming it are read.
  if (find_usage_key(text) == std::string_view::npos) return;
  if (auto usage = scan_api_usage(text)) found_ = std::move(usage);
}

namespace detail {

bool usage_walk_has_avx2() noexcept {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

std::size_t skip_quiet_blocks_with(bool avx2, bool stop_at_backslash, std::string_view text,
                                   std::size_t from) noexcept {
#if defined(__SSE2__)
#if defined(__x86_64__)
  if (avx2) {
    return stop_at_backslash ? skip_quiet_blocks_avx2<true>(text.data(), from, text.size())
                             : skip_quiet_blocks_avx2<false>(text.data(), from, text.size());
  }
#endif
  (void)avx2;
  return stop_at_backslash ? skip_quiet_blocks_sse2<true>(text.data(), from, text.size())
                           : skip_quiet_blocks_sse2<false>(text.data(), from, text.size());
#else
  (void)avx2;
  (void)stop_at_backslash;
  (void)text;
  return from;
#endif
}

}  // namespace detail

}  // namespace brenvik
