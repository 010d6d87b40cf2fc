// Compact writing of ChatCompletionRequest: keys in declared order, absent
// optional fields left out, never written as null; then each record's kept
// unknown members, as the client wrote them.
#include <charconv>
#include <cstring>

#include "types/chat_json.hpp"
#include "types/json_write.hpp"

namespace brenvik {
namespace {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void request(const ChatCompletionRequest& r) {
    out_.push_back('{');
    key("model", true);
    append_json_string(out_, r.model);
    key("messages");
    list(r.messages, [this](const ChatMessage& m) { message(m); });
    if (r.temperature) float_member("temperature", *r.temperature);
    if (r.top_p) float_member("top_p", *r.top_p);
    if (r.max_tokens) {
      key("max_tokens");
      integer(*r.max_tokens);
    }
    if (r.stream) {
      key("stream");
      boolean(*r.stream);
    }
    if (r.stream_options) {
      key("stream_options");
      out_.push_back('{');
      key("include_usage", true);
      boolean(r.stream_options->include_usage);
      extra(r.stream_options->extra);
      out_.push_back('}');
    }
    if (r.tools) {
      key("tools");
      list(*r.tools, [this](const Tool& t) { tool(t); });
    }
    if (r.tool_choice) {
      key("tool_choice");
      tool_choice(*r.tool_choice);
    }
    if (r.stop) {
      key("stop");
      if (const std::string* one = std::get_if<std::string>(&*r.stop)) {
        append_json_string(out_, *one);
      } else {
        list(std::get<std::vector<std::string>>(*r.stop),
             [this](const std::string& s) { append_json_string(out_, s); });
      }
    }
    extra(r.extra);
    out_.push_back('}');
  }

 private:
  // Writes `"name":`, preceded by a comma unless it opens the object. Keys are
  // fixed ASCII names, so they need no escaping; each goes out in one append.
  template <std::size_t N>
  void key(const char (&name)[N], bool first = false) {
    char member[N + 3];
    member[0] = ',';
    member[1] = '"';
    std::memcpy(member + 2, name, N - 1);
    member[N + 1] = '"';
    member[N + 2] = ':';
    out_.append(member + (first ? 1 : 0), first ? N + 2 : N + 3);
  }

  // The members a record keeps unread, after its named ones.
  void extra(const std::string& members) {
    if (members.empty()) return;
    out_.push_back(',');
    out_ += members;
  }

  template <std::size_t N>
  void string_member(const char (&name)[N], std::string_view value, bool first = false) {
    key(name, first);
    append_json_string(out_, value);
  }

  template <std::size_t N>
  void float_member(const char (&name)[N], float value) {
    // NaN and infinities cannot be written as JSON numbers; such a value can
    // only come from code, never from a client, and is left out like an
    // absent one rather than corrupting the body.
    const std::size_t mark = out_.size();
    key(name);
    if (!append_json_float(out_, value)) out_.resize(mark);
  }

  void integer(std::uint32_t value) {
    char buf[16];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  }

  void boolean(bool value) { out_ += value ? "true" : "false"; }

  template <class T, class F>
  void list(const std::vector<T>& items, F&& each) {
    out_.push_back('[');
    bool first = true;
    for (const T& item : items) {
      if (!first) out_.push_back(',');
      first = false;
      each(item);
    }
    out_.push_back(']');
  }

  void message(const ChatMessage& m) {
    out_.push_back('{');
    string_member("role", role_name(m.role), true);
    if (!m.content.is_absent()) {
      key("content");
      content(m.content);
    }
    if (m.name) string_member("name", *m.name);
    if (m.tool_call_id) string_member("tool_call_id", *m.tool_call_id);
    if (m.tool_calls) {
      key("tool_calls");
      list(*m.tool_calls, [this](const ToolCall& c) { tool_call(c); });
    }
    extra(m.extra);
    out_.push_back('}');
  }

  void content(const MessageContent& c) {
    if (const std::string* text = c.text()) {
      append_json_string(out_, *text);
      return;
    }
    if (const std::vector<ContentPart>* parts = c.parts()) {
      list(*parts, [this](const ContentPart& p) { part(p); });
      return;
    }
    out_ += "null";
  }

  void part(const ContentPart& p) {
    if (const OtherPart* other = std::get_if<OtherPart>(&p)) {
      out_ += other->raw;
      return;
    }
    out_.push_back('{');
    if (const TextPart* text = std::get_if<TextPart>(&p)) {
      out_ += R"("type":"text")";
      string_member("text", text->text);
      extra(text->extra);
    } else {
      const ImageUrlPart& part = std::get<ImageUrlPart>(p);
      const ImageUrl& image = part.image_url;
      out_ += R"("type":"image_url","image_url":{)";
      string_member("url", image.url, true);
      if (image.detail) string_member("detail", *image.detail);
      extra(image.extra);
      out_.push_back('}');
      extra(part.extra);
    }
    out_.push_back('}');
  }

  void tool_call(const ToolCall& c) {
    out_.push_back('{');
    string_member("id", c.id, true);
    string_member("type", c.type);
    key("function");
    out_.push_back('{');
    string_member("name", c.function.name, true);
    string_member("arguments", c.function.arguments);
    extra(c.function.extra);
    out_.push_back('}');
    extra(c.extra);
    out_.push_back('}');
  }

  void tool(const Tool& t) {
    out_.push_back('{');
    string_member("type", t.type, true);
    key("function");
    out_.push_back('{');
    string_member("name", t.function.name, true);
    if (t.function.description) string_member("description", *t.function.description);
    if (t.function.parameters) {
      key("parameters");
      out_ += *t.function.parameters;
    }
    extra(t.function.extra);
    out_.push_back('}');
    extra(t.extra);
    out_.push_back('}');
  }

  void tool_choice(const ToolChoice& choice) {
    if (const std::string* mode = std::get_if<std::string>(&choice)) {
      append_json_string(out_, *mode);
      return;
    }
    const ToolChoiceObject& object = std::get<ToolChoiceObject>(choice);
    out_.push_back('{');
    string_member("type", object.type, true);
    key("function");
    out_.push_back('{');
    string_member("name", object.function.name, true);
    extra(object.function.extra);
    out_.push_back('}');
    extra(object.extra);
    out_.push_back('}');
  }

  std::string& out_;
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
  out.reserve(out.size() + size_hint(request));
  Writer(out).request(request);
}

std::string write_chat_request(const ChatCompletionRequest& request) {
  std::string out;
  append_chat_request(out, request);
  return out;
}

}  // namespace brenvik
