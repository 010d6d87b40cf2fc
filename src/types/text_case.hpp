#pragma once
// Full Unicode lower- and upper-case mapping of UTF-8 text (root locale, so
// the result never depends on the machine's locale settings).
//
// Mappings may change the length: 'ß' upper-cases to "SS" and 'İ' lower-cases
// to "i̇" (i plus a combining dot); a capital sigma at the end of a word
// lower-cases to 'ς'. Ill-formed UTF-8 is copied through unchanged.
#include <cstddef>
#include <string>
#include <string_view>

namespace brenvik {

class MessageContent;

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Append the mapped text to `out`. `text` must not point into `out`.
void append_lower(std::string& out, std::string_view text);
void append_upper(std::string& out, std::string_view text);

// The content's text as MessageContent::text_content() gives it (text parts
// joined with "\n", image parts left out), with every text part lower-cased
// on its own. Built in one buffer without an intermediate copy.
std::string lowercase_text_content(const MessageContent& content);

namespace detail {
// The ICU call behind the functions above, without the ASCII shortcut.
// Input longer than `max_chunk` bytes is mapped in pieces that end on a
// character boundary; exposed so that the piecing can be tested with small
// sizes.
void append_case_icu(std::string& out, std::string_view text, bool upper, std::size_t max_chunk);
}  // namespace detail

}  // namespace brenvik
