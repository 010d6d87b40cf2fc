#pragma once
// Low-level pieces of compact JSON output, appended to a caller's buffer.
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace brenvik {

// Writes `text` as a JSON string literal. Quotation mark, backslash and
// control characters are escaped; everything else goes out as raw UTF-8.
// Byte sequences that are not valid UTF-8 are written as U+FFFD, so the
// output is always valid JSON whatever the string holds.
void append_json_string(std::string& out, std::string_view text);

// Shortest decimal form that reads back to the same 32-bit value (0.7f -> 0.7).
// Returns false, writing nothing, for NaN and infinities, which JSON cannot hold.
bool append_json_float(std::string& out, float value);

// Writes a generic value compactly, members in their stored order. Doubles use
// the shortest round-trip form and keep a fractional part (1.0 stays "1.0",
// not the integer 1); non-finite doubles are written as null.
void append_json_value(std::string& out, const boost::json::value& value);

}  // namespace brenvik
