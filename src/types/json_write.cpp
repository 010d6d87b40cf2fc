#include "types/json_write.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <charconv>
#include <cmath>

#include <boost/json/value.hpp>

#include "types/json_push.hpp"

namespace brenvik {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence that starts at p, or, negated, the
// length of its longest ill-formed prefix (which is replaced by one U+FFFD, as
// Unicode recommends for maximal subparts).
int utf8_step(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  int length = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;       // no overlong forms
    else if (lead == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;       // no overlong forms
    else if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (p + i == end || p[i] < lo || p[i] > hi) return -i;
    lo = 0x80;
    hi = 0xBF;
  }
  return length;
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
  // A double that happens to be integral stays a fractional number on the wire.
  if (std::string_view(buf, end - buf).find_first_of(".e") == std::string_view::npos) out += ".0";
}

// The first byte from p on that needs a look of its own, or end.
const unsigned char* skip_plain(const unsigned char* p, const unsigned char* end) noexcept {
  return p + json_push::plain_run(p, end);
}

// The two-byte escapes; a byte that needs escaping and has none here is
// written as \u00XX.
constexpr std::array<char, 256> make_short_escapes() {
  std::array<char, 256> letters{};
  letters['"'] = '"';
  letters['\\'] = '\\';
  letters['\b'] = 'b';
  letters['\f'] = 'f';
  letters['\n'] = 'n';
  letters['\r'] = 'r';
  letters['\t'] = 't';
  return letters;
}
constexpr std::array<char, 256> kShortEscape = make_short_escapes();

// A string with a byte that needs care (`p`, the first of them), written
// straight into room made at the end of `out` rather than appended piece by
// piece. The room always holds the rest of the text as it is plus the
// closing quote; before an escape or a replacement makes the output longer
// than its input, the room is checked for the difference.
[[gnu::noinline]] void append_json_string_slow(std::string& out, const unsigned char* const begin,
                                               const unsigned char* p, const unsigned char* const end) {
  const auto rest = [&] { return static_cast<std::size_t>(end - p); };
  std::size_t used = out.size();
  // Chat text with escapes mostly has a few in a hundred bytes, each a byte
  // longer than its source.
  out.resize(used + 1 + static_cast<std::size_t>(p - begin) + rest() + 1 + rest() / 16 + 16);
  char* w = out.data() + used;
  char* limit = out.data() + out.size();
  *w++ = '"';
  std::memcpy(w, begin, static_cast<std::size_t>(p - begin));
  w += p - begin;
  const auto ensure = [&](std::size_t longer) {
    const std::size_t need = rest() + 1 + longer;
    if (static_cast<std::size_t>(limit - w) >= need) return;
    used = static_cast<std::size_t>(w - out.data());
    out.resize(used + need + need / 2 + 16);
    w = out.data() + used;
    limit = out.data() + out.size();
  };
  for (;;) {
    const unsigned char* const run = p;
    p = skip_plain(p, end);
    const auto n = static_cast<std::size_t>(p - run);
    std::memcpy(w, run, n);
    w += n;
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const int step = utf8_step(p, end);
      if (step > 0) {
        for (int i = 0; i < step; ++i) *w++ = static_cast<char>(p[i]);
        p += step;
        continue;
      }
      ensure(kReplacement.size() - 1);
      std::memcpy(w, kReplacement.data(), kReplacement.size());
      w += kReplacement.size();
      p -= step;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    ensure(5);
    w[0] = '\\';
    if (const char letter = kShortEscape[c]) {
      w[1] = letter;
      w += 2;
    } else {
      w[1] = 'u';
      w[2] = '0';
      w[3] = '0';
      w[4] = kHex[c >> 4];
      w[5] = kHex[c & 0xF];
      w += 6;
    }
    ++p;
  }
  *w++ = '"';
  out.resize(static_cast<std::size_t>(w - out.data()));
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const auto* const p = skip_plain(begin, end);
  if (p != end) {
    append_json_string_slow(out, begin, p, end);
    return;
  }
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

bool append_json_float(std::string& out, float value) {
  if (!std::isfinite(value)) return false;
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
  return true;
}

void append_json_value(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64:
    case boost::json::kind::uint64: {
      char buf[24];
      const auto end = value.is_int64() ? std::to_chars(buf, buf + sizeof buf, value.get_int64()).ptr
                                        : std::to_chars(buf, buf + sizeof buf, value.get_uint64()).ptr;
      out.append(buf, end);
      return;
    }
    case boost::json::kind::double_: append_double(out, value.get_double()); return;
    case boost::json::kind::string: {
      const boost::json::string& s = value.get_string();
      append_json_string(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const boost::json::value& item : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, std::string_view(member.key().data(), member.key().size()));
        out.push_back(':');
        append_json_value(out, member.value());
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace brenvik
