#include "pipeline/local_route.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "types/chat_json.hpp"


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

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

}  // namespace

std::uint64_t local_token_budget(std::uint64_t max_context) noexcept {
  return max_context / 4 * 3 + max_context % 4 * 3 / 4;
}

const boost::json::value* extra_member(const boost::json::object& members, std::string_view key) {
  const boost::json::value* value = members.if_contains(boost::json::string_view(key.data(), key.size()));
  return value != nullptr && !value->is_null() ? value : nullptr;
}

std::optional<boost::json::object> extra_members(std::string_view extra, std::string_view key) {
  // Read only when the key's text is there at all: most requests have none.
  if (extra.find(key) == std::string_view::npos) return std::nullopt;
  std::string object;
  object.reserve(extra.size() + 2);
  object.append("{").append(extra).append("}");
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(object, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  return std::move(parsed.as_object());
}

bool extra_names(std::string_view extra, std::string_view key) {
  const auto members = extra_members(extra, key);
  return members && extra_member(*members, key) != nullptr;
}

std::uint64_t answer_room(const ChatCompletionRequest& request, const LlmConfig& llm) {
  if (request.max_tokens) return *request.max_tokens;
  if (const auto members = extra_members(request.extra, "max_completion_tokens")) {
    const boost::json::value* value = extra_member(*members, "max_completion_tokens");
    if (value && value->is_uint64()) return value->as_uint64();
    if (value && value->is_int64() && value->as_int64() >= 0) return static_cast<std::uint64_t>(value->as_int64());
  }
  return llm.default_answer_tokens;
}

std::uint64_t members_bytes(const ChatCompletionRequest& request) {
  // The request as written with no message and no model name.
  ChatCompletionRequest shell;
  shell.temperature = request.temperature;
  shell.top_p = request.top_p;
  shell.max_tokens = request.max_tokens;
  shell.stream = request.stream;
  shell.stream_options = request.stream_options;
  shell.tools = request.tools;
  shell.tool_choice = request.tool_choice;
  shell.stop = request.stop;
  shell.extra = request.extra;
  std::string written;
  append_chat_request(written, shell);
  // What every request has (`{"model":"","messages":[]}`) is in the cost of
  // its messages already.
  constexpr std::size_t kSkeleton = 26;
  return written.size() > kSkeleton ? written.size() - kSkeleton : 0;
}

std::uint64_t local_message_budget(const ChatCompletionRequest& request, const LlmConfig& llm) {
  return local_message_budget(request, llm, llm.max_context);
}

std::uint64_t local_message_budget(const ChatCompletionRequest& request, const LlmConfig& llm,
                                   std::uint64_t max_context) {
  const std::uint64_t budget = local_token_budget(max_context);
  const std::uint64_t members = (members_bytes(request) + kBytesPerToken - 1) / kBytesPerToken;
  const std::uint64_t taken = saturating_add(members, answer_room(request, llm));
  return taken >= budget ? 0 : budget - taken;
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

}  // namespace

LocalCut local_cut(const ChatCompletionRequest& request, const LlmConfig& llm) {
  return local_cut(request, llm, llm.max_context);
}

LocalCut local_cut(const ChatCompletionRequest& request, const LlmConfig& llm, std::uint64_t max_context) {
  const std::vector<ChatMessage>& messages = request.messages;
  LocalCut cut;
  cut.first_kept = first_kept_for_local(messages, local_message_budget(request, llm, max_context));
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

namespace {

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

std::optional<ChatCompletionRequest> request_for_local(const ChatCompletionRequest& request,
                                                       const LlmConfig& llm) {
  if (local_cut(request, llm).kept == 0) return std::nullopt;
  return take_for_local(ChatCompletionRequest(request), llm);
}

ChatCompletionRequest take_for_local(ChatCompletionRequest&& request, const LlmConfig& llm) {
  ChatCompletionRequest local = std::move(request);
  const std::size_t first_kept = local_cut(local, llm).first_kept;
  local.messages = kept_for_local(std::move(local.messages), first_kept);
  local.model = llm.model;
  return local;
}

ChatCompletionRequest lend_to_local(ChatCompletionRequest&& request, LocalCut cut, const LlmConfig& llm,
                                   LocalLoan& loan) {
  loan.first_kept = cut.first_kept;
  loan.messages = std::move(request.messages);
  loan.model = std::move(request.model);
  ChatCompletionRequest local = std::move(request);
  // Moves the kept messages out of the loan, which keeps every other one
  // (and the emptied places, roles intact) in its order.
  local.messages = kept_for_local(std::move(loan.messages), loan.first_kept);
  local.model = llm.model;
  return local;
}

ChatCompletionRequest give_back_from_local(ChatCompletionRequest&& local, LocalLoan&& loan) {
  // The lent messages come back to their places: the system ones, first in
  // the local request, to theirs in order, then the rest from the cut on.
  std::size_t next_system = 0;
  std::size_t next_other = 0;
  for (const ChatMessage& m : local.messages) next_other += acts_as_system(m.role);
  for (std::size_t i = 0; i < loan.messages.size(); ++i) {
    if (acts_as_system(loan.messages[i].role)) {
      loan.messages[i] = std::move(local.messages[next_system++]);
    } else if (i >= loan.first_kept) {
      loan.messages[i] = std::move(local.messages[next_other++]);
    }
  }
  ChatCompletionRequest client = std::move(local);
  client.messages = std::move(loan.messages);
  client.model = std::move(loan.model);
  return client;
}

std::uint64_t text_bytes(const std::vector<ChatMessage>& messages) noexcept {
  std::uint64_t total = 0;
  for (const ChatMessage& m : messages) total += text_size(m.content);
  return total;
}

std::string modified_model_name(std::string_view model) { return std::string(model); }

}  // namespace brenvik
