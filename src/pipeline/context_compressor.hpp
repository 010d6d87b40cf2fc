#pragma once
// Shortens long output pasted into user messages before a request may go to
// the remote upstream.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"

namespace brenvik {

class ContextCompressor {
 public:
  // Of the section only `max-files-in-listing` is read: it is the line limit.
  explicit ContextCompressor(TextCompressionConfig config) : config_(std::move(config)) {}

  // A text of at most the line limit comes back unchanged. A longer one
  // becomes the notice "[Output truncated: N lines -> showing first L]"
  // followed by its first L lines, each ending in a plain "\n".
  std::string compress(std::string_view text) const;

  // The list in the same length and order; only user messages change.
  // Text form: compress() of the text. Parts form: unchanged while the text
  // parts joined with "\n" need no cut; otherwise one text part holding the
  // cut text, followed by all non-text parts in their order. A message with
  // no content at all passes unchanged. A list that is no longer needed can
  // be moved in and is then changed in place.
  std::vector<ChatMessage> compress_context(std::vector<ChatMessage> messages) const;

 private:
  TextCompressionConfig config_;
};

}  // namespace brenvik
