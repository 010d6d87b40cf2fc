#include "pipeline/local_route.hpp"

#include <algorithm>
#include <limits>
#include <utility>


namespace brenvik {
namespace {

// The byte length of MessageContent::text_content() without building it.
std::uint64_t text_size(const MessageContent& content) noexcept {
  if (const std::string* text = content.text()) return text->size();
  const std::vector<ContentPart>* parts = content.parts();
  if (parts == nullptr) return 0;  // no content at all
  std::uint64_t size = 0;
  std::uint64_t text_parts = 0;
  for (const ContentPart& part : *parts) {
    if (const TextPart* tp = std::get_if<TextPart>(&part)) {
      size += tp->text.size();
      ++text_parts;
    }
  }
  return text_parts == 0 ? 0 : size + text_parts - 1;  // one "\n" between neighbours
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

}  // namespace

std::uint64_t local_token_budget(std::uint64_t max_context) noexcept {
  return max_context / 4 * 3 + max_context % 4 * 3 / 4;
}

namespace {

// The cut of truncate_for_local: every system (or developer) message, and the
// others from the index returned on.
std::size_t first_kept_for_local(const std::vector<ChatMessage>& messages, std::uint64_t max_tokens) {
  std::uint64_t system_size = 0;
  for (const ChatMessage& m : messages) {
    if (acts_as_system(m.role)) system_size += text_size(m.content);
  }
  const std::uint64_t total = saturating_mul(max_tokens, kBytesPerToken);
  const std::uint64_t budget = system_size > total ? 0 : total - system_size;

  // Walk from the newest message that is not a system (or developer) one; everything from `first_kept`
  // on is kept.
  std::size_t first_kept = messages.size();
  std::uint64_t used = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const ChatMessage& m = messages[i];
    if (acts_as_system(m.role)) continue;
    const std::uint64_t cost = text_size(m.content) + kMessageOverheadBytes;
    if (cost > budget - used) break;
    used += cost;
    first_kept = i;
  }
  return first_kept;
}

// Where the cut for the local model starts, and how many messages it keeps
// (0 when it holds no conversation: no message that is not a system one).
struct LocalCut {
  std::size_t first_kept = 0;
  std::size_t kept = 0;
};

LocalCut local_cut(const std::vector<ChatMessage>& messages, const LlmConfig& llm) {
  LocalCut cut;
  cut.first_kept = first_kept_for_local(messages, local_token_budget(llm.max_context));
  // Every message from the first kept one on that is no system message is
  // kept: the cut holds a conversation when there is one.
  std::size_t systems = 0;
  std::size_t others = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (acts_as_system(messages[i].role)) {
      ++systems;
    } else if (i >= cut.first_kept) {
      ++others;
    }
  }
  cut.kept = others == 0 ? 0 : systems + others;
  return cut;
}

// The messages of the cut, in its order (system messages first), moved out
// of `messages`.
std::vector<ChatMessage> kept_for_local(std::vector<ChatMessage>&& messages, std::size_t first_kept) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) count += acts_as_system(messages[i].role) || i >= first_kept;
  std::vector<ChatMessage> out;
  out.reserve(count);
  for (ChatMessage& m : messages) {
    if (acts_as_system(m.role)) out.push_back(std::move(m));
  }
  for (std::size_t i = first_kept; i < messages.size(); ++i) {
    if (!acts_as_system(messages[i].role)) out.push_back(std::move(messages[i]));
  }
  return out;
}

}  // namespace

std::vector<ChatMessage> truncate_for_local(const std::vector<ChatMessage>& messages,
                                            std::uint64_t max_tokens) {
  const std::size_t first_kept = first_kept_for_local(messages, max_tokens);
  std::vector<ChatMessage> kept;
  kept.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (acts_as_system(messages[i].role) || i >= first_kept) kept.push_back(messages[i]);
  }
  return kept_for_local(std::move(kept), 0);
}

bool holds_conversation(const std::vector<ChatMessage>& messages) noexcept {
  return std::any_of(messages.begin(), messages.end(), [](const ChatMessage& m) { return !acts_as_system(m.role); });
}

std::size_t local_cut_size(const std::vector<ChatMessage>& messages, const LlmConfig& llm) {
  return local_cut(messages, llm).kept;
}

std::optional<ChatCompletionRequest> request_for_local(const ChatCompletionRequest& request,
                                                       const LlmConfig& llm) {
  if (local_cut(request.messages, llm).kept == 0) return std::nullopt;
  return take_for_local(ChatCompletionRequest(request), llm);
}

ChatCompletionRequest take_for_local(ChatCompletionRequest&& request, const LlmConfig& llm) {
  ChatCompletionRequest local = std::move(request);
  local.messages = kept_for_local(std::move(local.messages), local_cut(local.messages, llm).first_kept);
  local.model = llm.model;
  return local;
}

std::uint64_t text_bytes(const std::vector<ChatMessage>& messages) noexcept {
  std::uint64_t total = 0;
  for (const ChatMessage& m : messages) total += text_size(m.content);
  return total;
}

std::string modified_model_name(std::string_view model) { return std::string(model); }

}  // namespace brenvik
