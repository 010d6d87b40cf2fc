// Compact writing of ChatCompletionRequest: keys in declared order, absent
// optional fields left out, never written as null; then each record's kept
// unknown members, as the client wrote them.
#include <array>
#include <iterator>
#include <string_view>

#include "types/chat_json.hpp"
#include "types/json_write.hpp"

namespace brenvik {
namespace {

// `{"role":"<name>"`, the opening of each role's message, in a block of a
// fixed size so that it goes out as one copy whichever the role.
struct RoleOpening {
  std::array<char, 24> text{};
  std::size_t size = 0;
};
constexpr RoleOpening role_opening(MessageRole role) {
  RoleOpening opening;
  const auto add = [&opening](std::string_view part) {
    for (const char c : part) opening.text[opening.size++] = c;
  };
  add(R"({"role":")");
  add(role_name(role));
  add(R"(")");
  return opening;
}
constexpr RoleOpening kRoleOpenings[] = {role_opening(MessageRole::System), role_opening(MessageRole::User),
                                         role_opening(MessageRole::Assistant), role_opening(MessageRole::Tool),
                                         role_opening(MessageRole::Developer)};
static_assert(static_cast<std::size_t>(MessageRole::Developer) + 1 == std::size(kRoleOpenings));

class Writer {
 public:
  explicit Writer(JsonSink& out) : out_(out) {}

  void request(const ChatCompletionRequest& r) {
    out_.raw(R"({"model":)");
    out_.string(r.model);
    out_.raw(R"(,"messages":)");
    list(r.messages, [this](const ChatMessage& m) { message(m); });
    if (r.temperature) float_member(R"(,"temperature":)", *r.temperature);
    if (r.top_p) float_member(R"(,"top_p":)", *r.top_p);
    if (r.max_tokens) {
      out_.raw(R"(,"max_tokens":)");
      out_.number(*r.max_tokens);
    }
    if (r.stream) {
      if (*r.stream) {
        out_.raw(R"(,"stream":true)");
      } else {
        out_.raw(R"(,"stream":false)");
      }
    }
    if (r.stream_options) {
      if (r.stream_options->include_usage) {
        out_.raw(R"(,"stream_options":{"include_usage":true)");
      } else {
        out_.raw(R"(,"stream_options":{"include_usage":false)");
      }
      extra(r.stream_options->extra);
      out_.put('}');
    }
    if (r.tools) {
      out_.raw(R"(,"tools":)");
      list(*r.tools, [this](const Tool& t) { tool(t); });
    }
    if (r.tool_choice) {
      out_.raw(R"(,"tool_choice":)");
      tool_choice(*r.tool_choice);
    }
    if (r.stop) {
      out_.raw(R"(,"stop":)");
      if (const std::string* one = std::get_if<std::string>(&*r.stop)) {
        out_.string(*one);
      } else {
        list(std::get<std::vector<std::string>>(*r.stop), [this](const std::string& s) { out_.string(s); });
      }
    }
    extra(r.extra);
    out_.put('}');
  }

 private:
  // Keys are fixed ASCII names, so they need no escaping: each member's key
  // goes out with the comma before it, its quotes and its colon as one piece
  // of fixed text.

  // The members a record keeps unread, after its named ones.
  void extra(const std::string& members) {
    if (members.empty()) return;
    out_.put(',');
    out_.raw(members);
  }

  template <std::size_t N>
  void string_member(const char (&key)[N], std::string_view value) {
    out_.raw(key);
    out_.string(value);
  }

  template <std::size_t N>
  void float_member(const char (&key)[N], float value) {
    // NaN and infinities cannot be written as JSON numbers; such a value can
    // only come from code, never from a client, and is left out like an
    // absent one rather than corrupting the body.
    const std::size_t mark = out_.mark();
    out_.raw(key);
    if (!out_.number(value)) out_.back_to(mark);
  }

  template <class T, class F>
  void list(const std::vector<T>& items, F&& each) {
    out_.put('[');
    bool first = true;
    for (const T& item : items) {
      if (!first) out_.put(',');
      first = false;
      each(item);
    }
    out_.put(']');
  }

  void message(const ChatMessage& m) {
    // A value outside the roles is written as role_name writes it, "user".
    const auto role = static_cast<std::size_t>(m.role);
    const RoleOpening& opening =
        kRoleOpenings[role < std::size(kRoleOpenings) ? role : static_cast<std::size_t>(MessageRole::User)];
    out_.raw(opening.text, opening.size);
    if (!m.content.is_absent()) {
      out_.raw(R"(,"content":)");
      content(m.content);
    }
    if (m.name) string_member(R"(,"name":)", *m.name);
    if (m.tool_call_id) string_member(R"(,"tool_call_id":)", *m.tool_call_id);
    if (m.tool_calls) {
      out_.raw(R"(,"tool_calls":)");
      list(*m.tool_calls, [this](const ToolCall& c) { tool_call(c); });
    }
    extra(m.extra);
    out_.put('}');
  }

  void content(const MessageContent& c) {
    if (const std::string* text = c.text()) {
      out_.string(*text);
      return;
    }
    if (const std::vector<ContentPart>* parts = c.parts()) {
      list(*parts, [this](const ContentPart& p) { part(p); });
      return;
    }
    out_.raw("null");
  }

  void part(const ContentPart& p) {
    if (const OtherPart* other = std::get_if<OtherPart>(&p)) {
      out_.raw(other->raw);
      return;
    }
    if (const TextPart* text = std::get_if<TextPart>(&p)) {
      string_member(R"({"type":"text","text":)", text->text);
      extra(text->extra);
    } else {
      const ImageUrlPart& part = std::get<ImageUrlPart>(p);
      const ImageUrl& image = part.image_url;
      string_member(R"({"type":"image_url","image_url":{"url":)", image.url);
      if (image.detail) string_member(R"(,"detail":)", *image.detail);
      extra(image.extra);
      out_.put('}');
      extra(part.extra);
    }
    out_.put('}');
  }

  void tool_call(const ToolCall& c) {
    string_member(R"({"id":)", c.id);
    string_member(R"(,"type":)", c.type);
    string_member(R"(,"function":{"name":)", c.function.name);
    string_member(R"(,"arguments":)", c.function.arguments);
    extra(c.function.extra);
    out_.put('}');
    extra(c.extra);
    out_.put('}');
  }

  void tool(const Tool& t) {
    string_member(R"({"type":)", t.type);
    string_member(R"(,"function":{"name":)", t.function.name);
    if (t.function.description) string_member(R"(,"description":)", *t.function.description);
    if (t.function.parameters) {
      out_.raw(R"(,"parameters":)");
      out_.raw(*t.function.parameters);
    }
    extra(t.function.extra);
    out_.put('}');
    extra(t.extra);
    out_.put('}');
  }

  void tool_choice(const ToolChoice& choice) {
    if (const std::string* mode = std::get_if<std::string>(&choice)) {
      out_.string(*mode);
      return;
    }
    const ToolChoiceObject& object = std::get<ToolChoiceObject>(choice);
    string_member(R"({"type":)", object.type);
    string_member(R"(,"function":{"name":)", object.function.name);
    extra(object.function.extra);
    out_.put('}');
    extra(object.extra);
    out_.put('}');
  }

  JsonSink& out_;
};

// About the length of the request's JSON form: its texts and kept members
// as they are, plus room for the keys and punctuation around them. Bodies
// are mostly message text, so the buffer is sized once instead of growing
// through every power of two on the way.
std::size_t size_hint(const ChatCompletionRequest& r) {
  constexpr std::size_t kPerItem = 64;  // a message's, part's or tool's keys and punctuation
  std::size_t n = 256 + r.model.size() + r.extra.size();
  for (const ChatMessage& m : r.messages) {
    n += kPerItem + m.extra.size();
    if (const std::string* text = m.content.text()) n += text->size();
    if (const std::vector<ContentPart>* parts = m.content.parts()) {
      for (const ContentPart& p : *parts) {
        n += kPerItem;
        if (const TextPart* text = std::get_if<TextPart>(&p)) n += text->text.size() + text->extra.size();
        if (const ImageUrlPart* image = std::get_if<ImageUrlPart>(&p)) n += image->image_url.url.size();
        if (const OtherPart* other = std::get_if<OtherPart>(&p)) n += other->raw.size();
      }
    }
    if (m.tool_calls) {
      for (const ToolCall& c : *m.tool_calls) n += kPerItem + c.id.size() + c.function.arguments.size();
    }
  }
  if (r.tools) {
    for (const Tool& t : *r.tools) {
      n += kPerItem + t.function.name.size();
      if (t.function.description) n += t.function.description->size();
      if (t.function.parameters) n += t.function.parameters->size();
    }
  }
  // Escapes (a newline is written as two bytes) take a little more.
  return n + n / 16;
}

}  // namespace

void append_chat_request(std::string& out, const ChatCompletionRequest& request) {
  JsonSink sink(out, size_hint(request));
  Writer(sink).request(request);
}

std::string write_chat_request(const ChatCompletionRequest& request) {
  std::string out;
  append_chat_request(out, request);
  return out;
}

}  // namespace brenvik
