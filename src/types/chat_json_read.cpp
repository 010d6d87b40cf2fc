// Strict reading of the chat-completion records.
//
// The body is parsed once by Boost.JSON's push parser, whose events fill the
// records directly: no document tree is built for the parts that have a fixed
// shape. Three places are captured as small generic values first and then
// interpreted, because their meaning is only known once the whole object has
// been seen: a content part (its `type` tag may come after the other keys), a
// `tool_choice` object, and a tool's `parameters` (kept as a value anyway).
//
// Rules enforced on the way:
// - the same key twice in one object is refused everywhere, unknown keys and
//   the inside of `parameters` included, so no two readers of a body can ever
//   disagree about which of two values counts;
// - numbers must fit the field: u32 and u64 reject negative, too large and
//   fractional values; a float field rejects values beyond the 32-bit range
//   rather than turning them into infinity, which JSON cannot carry onwards;
// - nesting is limited (kMaxDepth), and the reader keeps its own explicit
//   stack, so hostile input costs memory proportional to its size and never
//   recursion;
// - when a body fails to fit, it is checked once more for syntax so that a
//   body which is not JSON at all is always reported as a syntax error.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include "error/error.hpp"
#include "types/chat_json.hpp"

namespace brenvik {
namespace {

namespace json = boost::json;

// Deep enough for any sensible tool schema, far from exhausting anything.
constexpr std::size_t kMaxDepth = 128;

constexpr std::string_view kNoContentForm = "data did not match any variant of untagged enum MessageContent";
constexpr std::string_view kNoToolChoiceForm = "data did not match any variant of untagged enum ToolChoice";

// What kind of JSON container a reader frame stands for.
enum class Node : std::uint8_t {
  Root,
  // records (objects with a fixed field list)
  Request,
  Message,
  ToolCall,
  ToolCallFunction,
  Tool,
  ToolFunction,
  StreamOptions,
  Response,
  Choice,
  Usage,
  // lists
  Messages,
  ToolCalls,
  Tools,
  Stop,
  Choices,
  Parts,
  // values read past (unknown keys) and values captured as generic JSON
  Skip,
  Capture,
};

// How one field (or one list element) is read, which also fixes the C++ type
// that FieldDef::place points to.
enum class Slot : std::uint8_t {
  Ignore,         // unknown key
  String,         // std::string
  OptString,      // std::optional<std::string>
  U32,            // std::uint32_t
  OptU32,         // std::optional<std::uint32_t>
  U64,            // std::uint64_t
  OptF32,         // std::optional<float>
  Bool,           // bool
  OptBool,        // std::optional<bool>
  Role,           // MessageRole
  Content,        // MessageContent
  OptToolChoice,  // std::optional<ToolChoice>
  Params,         // boost::json::value
  Record,         // a record, filled by a child frame
  OptRecord,      // std::optional of a record (place() emplaces it)
  List,           // std::vector, filled by a child frame
  OptList,        // std::optional of a std::vector (place() emplaces it)
  StringItem,     // element of a std::vector<std::string>
  PartItem,       // element of a std::vector<ContentPart>
};

struct FieldDef {
  std::string_view name;
  Slot slot = Slot::Ignore;
  Node child = Node::Skip;  // Record and List slots: the frame that fills it
  // Given the enclosing record (or list), where the value goes.
  void* (*place)(void*) = nullptr;
};

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto M>
void* member(void* record) {
  using C = typename MemberOf<decltype(M)>::Class;
  return &(static_cast<C*>(record)->*M);
}
template <auto M>
void* emplace_member(void* record) {
  using C = typename MemberOf<decltype(M)>::Class;
  return &(static_cast<C*>(record)->*M).emplace();
}
template <class T>
void* emplace_item(void* list) {
  return &static_cast<std::vector<T>*>(list)->emplace_back();
}
void* itself(void* p) { return p; }

template <class T>
inline constexpr Node kNodeOf = Node::Skip;
template <> inline constexpr Node kNodeOf<ChatCompletionRequest> = Node::Request;
template <> inline constexpr Node kNodeOf<ChatMessage> = Node::Message;
template <> inline constexpr Node kNodeOf<ToolCall> = Node::ToolCall;
template <> inline constexpr Node kNodeOf<ToolCallFunction> = Node::ToolCallFunction;
template <> inline constexpr Node kNodeOf<Tool> = Node::Tool;
template <> inline constexpr Node kNodeOf<ToolFunction> = Node::ToolFunction;
template <> inline constexpr Node kNodeOf<StreamOptions> = Node::StreamOptions;
template <> inline constexpr Node kNodeOf<ChatCompletionResponse> = Node::Response;
template <> inline constexpr Node kNodeOf<ChatCompletionChoice> = Node::Choice;
template <> inline constexpr Node kNodeOf<Usage> = Node::Usage;
template <> inline constexpr Node kNodeOf<std::vector<ChatMessage>> = Node::Messages;
template <> inline constexpr Node kNodeOf<std::vector<ToolCall>> = Node::ToolCalls;
template <> inline constexpr Node kNodeOf<std::vector<Tool>> = Node::Tools;
template <> inline constexpr Node kNodeOf<std::vector<std::string>> = Node::Stop;
template <> inline constexpr Node kNodeOf<std::vector<ChatCompletionChoice>> = Node::Choices;

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// The field's reading rule follows from its C++ type, so a record and its
// table cannot drift apart.
template <auto M>
constexpr FieldDef field(std::string_view name) {
  using T = typename MemberOf<decltype(M)>::Type;
  if constexpr (kIsOptional<T>) {
    using U = typename T::value_type;
    if constexpr (std::is_same_v<U, std::string>) return {name, Slot::OptString, Node::Skip, member<M>};
    else if constexpr (std::is_same_v<U, std::uint32_t>) return {name, Slot::OptU32, Node::Skip, member<M>};
    else if constexpr (std::is_same_v<U, float>) return {name, Slot::OptF32, Node::Skip, member<M>};
    else if constexpr (std::is_same_v<U, bool>) return {name, Slot::OptBool, Node::Skip, member<M>};
    else if constexpr (std::is_same_v<U, ToolChoice>) return {name, Slot::OptToolChoice, Node::Skip, member<M>};
    else if constexpr (kIsVector<U>) return {name, Slot::OptList, kNodeOf<U>, emplace_member<M>};
    else {
      static_assert(kNodeOf<U> != Node::Skip, "no reading rule for this optional field type");
      return {name, Slot::OptRecord, kNodeOf<U>, emplace_member<M>};
    }
  } else {
    if constexpr (std::is_same_v<T, std::string>) return {name, Slot::String, Node::Skip, member<M>};
    else if constexpr (std::is_same_v<T, std::uint32_t>) return {name, Slot::U32, Node::Skip, member<M>};
    else if constexpr (std::is_same_v<T, std::uint64_t>) return {name, Slot::U64, Node::Skip, member<M>};
    else if constexpr (std::is_same_v<T, bool>) return {name, Slot::Bool, Node::Skip, member<M>};
    else if constexpr (std::is_same_v<T, MessageRole>) return {name, Slot::Role, Node::Skip, member<M>};
    else if constexpr (std::is_same_v<T, MessageContent>) return {name, Slot::Content, Node::Skip, member<M>};
    else if constexpr (std::is_same_v<T, json::value>) return {name, Slot::Params, Node::Skip, member<M>};
    else if constexpr (kIsVector<T>) return {name, Slot::List, kNodeOf<T>, member<M>};
    else {
      static_assert(kNodeOf<T> != Node::Skip, "no reading rule for this field type");
      return {name, Slot::Record, kNodeOf<T>, member<M>};
    }
  }
}

template <class T>
constexpr FieldDef item() {
  if constexpr (std::is_same_v<T, std::string>) return {"", Slot::StringItem, Node::Skip, itself};
  else return {"", Slot::Record, kNodeOf<T>, emplace_item<T>};
}

constexpr bool is_optional(Slot slot) {
  switch (slot) {
    case Slot::OptString:
    case Slot::OptU32:
    case Slot::OptF32:
    case Slot::OptBool:
    case Slot::OptToolChoice:
    case Slot::OptRecord:
    case Slot::OptList:
    case Slot::Ignore: return true;
    default: return false;
  }
}

constexpr FieldDef kRequestFields[] = {
    field<&ChatCompletionRequest::model>("model"),
    field<&ChatCompletionRequest::messages>("messages"),
    field<&ChatCompletionRequest::temperature>("temperature"),
    field<&ChatCompletionRequest::top_p>("top_p"),
    field<&ChatCompletionRequest::max_tokens>("max_tokens"),
    field<&ChatCompletionRequest::stream>("stream"),
    field<&ChatCompletionRequest::stream_options>("stream_options"),
    field<&ChatCompletionRequest::tools>("tools"),
    field<&ChatCompletionRequest::tool_choice>("tool_choice"),
    field<&ChatCompletionRequest::stop>("stop"),
};
constexpr FieldDef kMessageFields[] = {
    field<&ChatMessage::role>("role"),
    field<&ChatMessage::content>("content"),
    field<&ChatMessage::name>("name"),
    field<&ChatMessage::tool_call_id>("tool_call_id"),
    field<&ChatMessage::tool_calls>("tool_calls"),
};
constexpr FieldDef kToolCallFields[] = {
    field<&ToolCall::id>("id"),
    field<&ToolCall::type>("type"),
    field<&ToolCall::function>("function"),
};
constexpr FieldDef kToolCallFunctionFields[] = {
    field<&ToolCallFunction::name>("name"),
    field<&ToolCallFunction::arguments>("arguments"),
};
constexpr FieldDef kToolFields[] = {
    field<&Tool::type>("type"),
    field<&Tool::function>("function"),
};
constexpr FieldDef kToolFunctionFields[] = {
    field<&ToolFunction::name>("name"),
    field<&ToolFunction::description>("description"),
    field<&ToolFunction::parameters>("parameters"),
};
constexpr FieldDef kStreamOptionsFields[] = {
    field<&StreamOptions::include_usage>("include_usage"),
};
constexpr FieldDef kResponseFields[] = {
    field<&ChatCompletionResponse::id>("id"),
    field<&ChatCompletionResponse::object>("object"),
    field<&ChatCompletionResponse::created>("created"),
    field<&ChatCompletionResponse::model>("model"),
    field<&ChatCompletionResponse::choices>("choices"),
    field<&ChatCompletionResponse::usage>("usage"),
};
constexpr FieldDef kChoiceFields[] = {
    field<&ChatCompletionChoice::index>("index"),
    field<&ChatCompletionChoice::message>("message"),
    field<&ChatCompletionChoice::finish_reason>("finish_reason"),
};
constexpr FieldDef kUsageFields[] = {
    field<&Usage::prompt_tokens>("prompt_tokens"),
    field<&Usage::completion_tokens>("completion_tokens"),
    field<&Usage::total_tokens>("total_tokens"),
};

struct NodeDef {
  std::string_view expecting;       // how a value of this node is named in a type mismatch
  std::span<const FieldDef> fields;  // records
  FieldDef item;                     // lists: how each element is read
};

const NodeDef& node_def(Node node) {
  static const NodeDef kDefs[] = {
      /* Root (unused) */ {"", {}, {}},
      /* Request */ {"struct ChatCompletionRequest", kRequestFields, {}},
      /* Message */ {"struct ChatMessage", kMessageFields, {}},
      /* ToolCall */ {"struct ToolCall", kToolCallFields, {}},
      /* ToolCallFunction */ {"struct ToolCallFunction", kToolCallFunctionFields, {}},
      /* Tool */ {"struct Tool", kToolFields, {}},
      /* ToolFunction */ {"struct ToolFunction", kToolFunctionFields, {}},
      /* StreamOptions */ {"struct StreamOptions", kStreamOptionsFields, {}},
      /* Response */ {"struct ChatCompletionResponse", kResponseFields, {}},
      /* Choice */ {"struct ChatCompletionChoice", kChoiceFields, {}},
      /* Usage */ {"struct Usage", kUsageFields, {}},
      /* Messages */ {"a sequence", {}, item<ChatMessage>()},
      /* ToolCalls */ {"a sequence", {}, item<ToolCall>()},
      /* Tools */ {"a sequence", {}, item<Tool>()},
      /* Stop */ {"a sequence", {}, item<std::string>()},
      /* Choices */ {"a sequence", {}, item<ChatCompletionChoice>()},
      /* Parts */ {"a sequence", {}, {"", Slot::PartItem, Node::Skip, itself}},
      /* Skip */ {"", {}, {}},
      /* Capture */ {"", {}, {}},
  };
  static_assert(std::size(kDefs) == static_cast<std::size_t>(Node::Capture) + 1);
  return kDefs[static_cast<std::size_t>(node)];
}

const FieldDef& root_item(Node root) {
  static const FieldDef kRequest{"", Slot::Record, Node::Request, itself};
  static const FieldDef kResponse{"", Slot::Record, Node::Response, itself};
  return root == Node::Request ? kRequest : kResponse;
}

bool is_record(Node node) { return node >= Node::Request && node <= Node::Usage; }

std::string_view expecting(const FieldDef& f) {
  switch (f.slot) {
    case Slot::String:
    case Slot::OptString:
    case Slot::StringItem: return "a string";
    case Slot::U32:
    case Slot::OptU32: return "u32";
    case Slot::U64: return "u64";
    case Slot::OptF32: return "f32";
    case Slot::Bool:
    case Slot::OptBool: return "a boolean";
    case Slot::Role: return "enum MessageRole";
    case Slot::Record:
    case Slot::OptRecord: return node_def(f.child).expecting;
    case Slot::List:
    case Slot::OptList: return "a sequence";
    default: return "any value";
  }
}

std::optional<MessageRole> parse_role(std::string_view s) {
  if (s == "system") return MessageRole::System;
  if (s == "user") return MessageRole::User;
  if (s == "assistant") return MessageRole::Assistant;
  if (s == "tool") return MessageRole::Tool;
  return std::nullopt;
}

// Keys of the objects currently open, for refusing repeated ones. Small
// objects are searched linearly; past kLinearKeys an object gets an ordered
// index, so even an object with a huge number of keys costs n log n and no
// crafted set of keys can make it quadratic.
class KeyStore {
 public:
  static constexpr std::uint32_t kLinearKeys = 16;

  struct Less {
    const KeyStore* store;
    bool operator()(std::uint32_t a, std::uint32_t b) const { return store->key(a) < store->key(b); }
  };
  using Index = std::set<std::uint32_t, Less>;

  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(spans_.size()); }
  std::uint32_t bytes() const noexcept { return static_cast<std::uint32_t>(bytes_.size()); }

  std::string_view key(std::uint32_t i) const {
    return std::string_view(bytes_).substr(spans_[i].first, spans_[i].second);
  }

  // Adds `key` to the object whose keys start at `first`; false if the object
  // already has it.
  bool insert(std::uint32_t first, std::unique_ptr<Index>& index, std::string_view key) {
    const auto i = size();
    spans_.emplace_back(bytes(), static_cast<std::uint32_t>(key.size()));
    bytes_.append(key);
    if (index) return index->insert(i).second;
    for (std::uint32_t k = first; k < i; ++k) {
      if (this->key(k) == key) return false;
    }
    if (i - first + 1 > kLinearKeys) {
      index = std::make_unique<Index>(Less{this});
      for (std::uint32_t k = first; k <= i; ++k) index->insert(k);
    }
    return true;
  }

  void truncate(std::uint32_t keys, std::uint32_t bytes) {
    spans_.resize(keys);
    bytes_.resize(bytes);
  }

 private:
  std::string bytes_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;  // offset, length
};

struct Frame {
  Node node = Node::Root;
  bool object = true;             // object or array
  std::int8_t field = -1;         // records: field being read, -1 for an unknown key
  std::uint32_t seen = 0;         // records: bit per known field already given
  std::uint32_t items = 0;        // arrays: elements begun so far
  std::uint32_t keys_begin = 0;   // objects: first key in the key store
  std::uint32_t bytes_begin = 0;
  void* target = nullptr;         // the record or list being filled
  std::unique_ptr<KeyStore::Index> index;
};

enum class CaptureFor : std::uint8_t { Params, Part, ToolChoice };

std::optional<ContentPart> part_from(const json::value& v) {
  const json::object& o = v.get_object();
  const json::value* type = o.if_contains("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  if (type->get_string() == "text") {
    const json::value* text = o.if_contains("text");
    if (text == nullptr || !text->is_string()) return std::nullopt;
    return TextPart{std::string(text->get_string())};
  }
  if (type->get_string() == "image_url") {
    const json::value* image = o.if_contains("image_url");
    if (image == nullptr || !image->is_object()) return std::nullopt;
    const json::value* url = image->get_object().if_contains("url");
    if (url == nullptr || !url->is_string()) return std::nullopt;
    ImageUrlPart part{ImageUrl{std::string(url->get_string()), std::nullopt}};
    const json::value* detail = image->get_object().if_contains("detail");
    if (detail != nullptr && !detail->is_null()) {
      if (!detail->is_string()) return std::nullopt;
      part.image_url.detail = std::string(detail->get_string());
    }
    return part;
  }
  return std::nullopt;
}

std::optional<ToolChoiceObject> tool_choice_from(const json::value& v) {
  const json::object& o = v.get_object();
  const json::value* type = o.if_contains("type");
  const json::value* function = o.if_contains("function");
  if (type == nullptr || !type->is_string() || function == nullptr || !function->is_object()) {
    return std::nullopt;
  }
  const json::value* name = function->get_object().if_contains("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return ToolChoiceObject{std::string(type->get_string()),
                          ToolChoiceFunction{std::string(name->get_string())}};
}

// Handler of json::basic_parser that fills one record. Every callback returns
// false once the body is known not to fit; the first failure is kept.
class RecordReader {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // With a null `result` the reader only lets the parser check the syntax.
  RecordReader(Node root, void* result) : syntax_only_(result == nullptr), root_(root) {
    frames_.reserve(16);
    push(Node::Root, true, result);
  }

  std::optional<JsonReadError>& error() noexcept { return error_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // On a refusal the parser stops at the start or the last byte of the
  // offending token; the second argument of stop() moves the reported
  // position just past it.
  bool on_object_begin(json::error_code& ec) { return syntax_only_ || open(true) || stop(ec, 1); }
  bool on_array_begin(json::error_code& ec) { return syntax_only_ || open(false) || stop(ec, 1); }
  bool on_object_end(std::size_t n, json::error_code& ec) { return syntax_only_ || close(n) || stop(ec, 1); }
  bool on_array_end(std::size_t n, json::error_code& ec) { return syntax_only_ || close(n) || stop(ec, 1); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (!syntax_only_) gather(key_, key_partial_, s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    return syntax_only_ || key(finish(key_, key_partial_, s)) || stop(ec, 1);
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (!syntax_only_ && !ignoring()) gather(str_, str_partial_, s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    return syntax_only_ || string(finish(str_, str_partial_, s)) || stop(ec, 1);
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    if (!syntax_only_) gather(num_, num_partial_, s);
    return true;
  }
  bool on_int64(std::int64_t v, json::string_view s, json::error_code& ec) {
    return syntax_only_ || signed_int(v, finish(num_, num_partial_, s)) || stop(ec, 0);
  }
  bool on_uint64(std::uint64_t v, json::string_view s, json::error_code& ec) {
    return syntax_only_ || unsigned_int(v, finish(num_, num_partial_, s)) || stop(ec, 0);
  }
  bool on_double(double v, json::string_view s, json::error_code& ec) {
    return syntax_only_ || floating(v, finish(num_, num_partial_, s)) || stop(ec, 0);
  }
  bool on_bool(bool v, json::error_code& ec) { return syntax_only_ || boolean(v) || stop(ec, v ? 4 : 5); }
  bool on_null(json::error_code& ec) { return syntax_only_ || null() || stop(ec, 4); }

  // Bytes from where the parser stopped to the end of the refused token.
  std::size_t stop_offset() const noexcept { return stop_offset_; }

 private:
  static void gather(std::string& buf, bool& partial, std::string_view s) {
    if (!partial) {
      buf.clear();
      partial = true;
    }
    buf.append(s);
  }
  static std::string_view finish(std::string& buf, bool& partial, std::string_view s) {
    if (!partial) return s;
    partial = false;
    buf.append(s);
    return buf;
  }

  bool stop(json::error_code& ec, std::size_t offset) {
    // Any code will do: the parser only needs to stop, the reason is in error_.
    ec = json::make_error_code(json::error::exception);
    stop_offset_ = offset;
    return false;
  }

  bool generic(const Frame& f) const { return f.node == Node::Skip || f.node == Node::Capture; }

  // True while the value being read is thrown away.
  bool ignoring() const {
    const Frame& top = frames_.back();
    return top.node == Node::Skip || (is_record(top.node) && top.field < 0);
  }

  // How the next value of the top frame is read; for arrays this also counts
  // the element, so the path of an error inside it is right.
  const FieldDef& take(Frame& top) {
    static const FieldDef kIgnore{};
    if (top.node == Node::Root) {
      ++top.items;
      return root_item(root_);
    }
    if (!top.object) {
      ++top.items;
      return node_def(top.node).item;
    }
    if (top.field < 0) return kIgnore;
    return node_def(top.node).fields[static_cast<std::size_t>(top.field)];
  }

  void push(Node node, bool object, void* target) {
    Frame f;
    f.node = node;
    f.object = object;
    f.keys_begin = keys_.size();
    f.bytes_begin = keys_.bytes();
    f.target = target;
    frames_.push_back(std::move(f));
  }

  void pop() {
    const Frame& f = frames_.back();
    keys_.truncate(f.keys_begin, f.bytes_begin);
    frames_.pop_back();
  }

  // Counts an element of a generic array.
  static void count(Frame& f) {
    if (!f.object) ++f.items;
  }

  bool open(bool object) {
    Frame& top = frames_.back();
    if (generic(top)) {
      count(top);
      push(top.node, object, nullptr);
      return true;
    }
    const FieldDef& f = take(top);
    switch (f.slot) {
      case Slot::Ignore: push(Node::Skip, object, nullptr); return true;
      case Slot::Record:
      case Slot::OptRecord:
        if (!object) break;
        push(f.child, true, f.place(top.target));
        return true;
      case Slot::List:
      case Slot::OptList:
        if (object) break;
        push(f.child, false, f.place(top.target));
        return true;
      case Slot::Content: {
        if (object) break;
        auto* content = static_cast<MessageContent*>(f.place(top.target));
        *content = MessageContent(std::vector<ContentPart>{});
        push(Node::Parts, false, content->parts());
        return true;
      }
      case Slot::PartItem:
        if (!object) break;
        begin_capture(CaptureFor::Part, top.target, json::storage_ptr(&arena_), true);
        return true;
      case Slot::OptToolChoice:
        if (!object) break;
        begin_capture(CaptureFor::ToolChoice, f.place(top.target), json::storage_ptr(&arena_), true);
        return true;
      case Slot::Params:
        begin_capture(CaptureFor::Params, f.place(top.target), {}, object);
        return true;
      default: break;
    }
    return mismatch(f, object ? "map" : "sequence");
  }

  void begin_capture(CaptureFor purpose, void* target, json::storage_ptr storage, bool object) {
    values_.reset(std::move(storage));
    capture_for_ = purpose;
    capture_target_ = target;
    capture_root_ = frames_.size();
    push(Node::Capture, object, nullptr);
  }

  bool close(std::size_t n) {
    Frame& top = frames_.back();
    if (top.node == Node::Skip) {
      pop();
      return true;
    }
    if (top.node == Node::Capture) {
      if (top.object) values_.push_object(n);
      else values_.push_array(n);
      pop();
      return frames_.size() > capture_root_ || end_capture();
    }
    if (is_record(top.node)) {
      const auto fields = node_def(top.node).fields;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!(top.seen & (1u << i)) && !is_optional(fields[i].slot)) {
          return fail(frames_.size() - 1, "missing field `" + std::string(fields[i].name) + "`");
        }
      }
    }
    pop();
    return true;
  }

  bool end_capture() {
    json::value v = values_.release();
    switch (capture_for_) {
      case CaptureFor::Params: *static_cast<json::value*>(capture_target_) = std::move(v); return true;
      case CaptureFor::Part: {
        std::optional<ContentPart> part = part_from(v);
        if (!part) return fail_value(std::string(kNoContentForm));
        static_cast<std::vector<ContentPart>*>(capture_target_)->push_back(std::move(*part));
        return true;
      }
      case CaptureFor::ToolChoice: {
        std::optional<ToolChoiceObject> choice = tool_choice_from(v);
        if (!choice) return fail_value(std::string(kNoToolChoiceForm));
        static_cast<std::optional<ToolChoice>*>(capture_target_)->emplace(std::move(*choice));
        return true;
      }
    }
    return true;
  }

  bool key(std::string_view k) {
    Frame& top = frames_.back();
    if (is_record(top.node)) {
      const auto fields = node_def(top.node).fields;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != k) continue;
        if (top.seen & (1u << i)) return duplicate(k);
        top.seen |= 1u << i;
        top.field = static_cast<std::int8_t>(i);
        return true;
      }
      top.field = -1;
    }
    if (!keys_.insert(top.keys_begin, top.index, k)) return duplicate(k);
    if (top.node == Node::Capture) values_.push_key(k);
    return true;
  }

  bool duplicate(std::string_view k) {
    return fail(frames_.size() - 1, "duplicate field `" + std::string(k) + "`");
  }

  bool string(std::string_view s) {
    Frame& top = frames_.back();
    if (generic(top)) {
      count(top);
      if (top.node == Node::Capture) values_.push_string(s);
      return true;
    }
    const FieldDef& f = take(top);
    switch (f.slot) {
      case Slot::Ignore: return true;
      case Slot::String: static_cast<std::string*>(f.place(top.target))->assign(s); return true;
      case Slot::OptString: static_cast<std::optional<std::string>*>(f.place(top.target))->emplace(s); return true;
      case Slot::StringItem: static_cast<std::vector<std::string>*>(top.target)->emplace_back(s); return true;
      case Slot::Role:
        if (const auto role = parse_role(s)) {
          *static_cast<MessageRole*>(f.place(top.target)) = *role;
          return true;
        }
        return fail_value("unknown variant `" + std::string(s) +
                          "`, expected one of `system`, `user`, `assistant`, `tool`");
      case Slot::Content:
        *static_cast<MessageContent*>(f.place(top.target)) = MessageContent(std::string(s));
        return true;
      case Slot::OptToolChoice:
        static_cast<std::optional<ToolChoice>*>(f.place(top.target))->emplace(std::string(s));
        return true;
      case Slot::Params: *static_cast<json::value*>(f.place(top.target)) = json::string(s); return true;
      default: return mismatch(f, "string " + debug_quote(s));
    }
  }

  bool signed_int(std::int64_t v, std::string_view text) {
    Frame& top = frames_.back();
    if (generic(top)) {
      count(top);
      if (top.node == Node::Capture) values_.push_int64(v);
      return true;
    }
    const FieldDef& f = take(top);
    switch (f.slot) {
      case Slot::U32:
      case Slot::OptU32:
      case Slot::U64:
        if (v < 0) return out_of_range(f, "integer `" + std::to_string(v) + "`");
        return unsigned_value(f, top, static_cast<std::uint64_t>(v));
      case Slot::OptF32: return float_value(f, top, text, static_cast<double>(v));
      case Slot::Params: *static_cast<json::value*>(f.place(top.target)) = v; return true;
      case Slot::Ignore: return true;
      default: return mismatch(f, "integer `" + std::to_string(v) + "`");
    }
  }

  bool unsigned_int(std::uint64_t v, std::string_view text) {
    Frame& top = frames_.back();
    if (generic(top)) {
      count(top);
      if (top.node == Node::Capture) values_.push_uint64(v);
      return true;
    }
    const FieldDef& f = take(top);
    switch (f.slot) {
      case Slot::U32:
      case Slot::OptU32:
      case Slot::U64: return unsigned_value(f, top, v);
      case Slot::OptF32: return float_value(f, top, text, static_cast<double>(v));
      case Slot::Params: *static_cast<json::value*>(f.place(top.target)) = v; return true;
      case Slot::Ignore: return true;
      default: return mismatch(f, "integer `" + std::to_string(v) + "`");
    }
  }

  bool unsigned_value(const FieldDef& f, Frame& top, std::uint64_t v) {
    if (f.slot == Slot::U64) {
      *static_cast<std::uint64_t*>(f.place(top.target)) = v;
      return true;
    }
    if (v > std::numeric_limits<std::uint32_t>::max()) {
      return out_of_range(f, "integer `" + std::to_string(v) + "`");
    }
    const auto u = static_cast<std::uint32_t>(v);
    if (f.slot == Slot::U32) *static_cast<std::uint32_t*>(f.place(top.target)) = u;
    else static_cast<std::optional<std::uint32_t>*>(f.place(top.target))->emplace(u);
    return true;
  }

  bool floating(double v, std::string_view text) {
    Frame& top = frames_.back();
    if (generic(top)) {
      count(top);
      if (top.node != Node::Capture) return true;
      const auto d = exact_double(text, v);
      if (!d) return fail_value("number out of range");
      values_.push_double(*d);
      return true;
    }
    const FieldDef& f = take(top);
    switch (f.slot) {
      case Slot::OptF32: return float_value(f, top, text, v);
      case Slot::Params: {
        const auto d = exact_double(text, v);
        if (!d) return fail_value("number out of range");
        *static_cast<json::value*>(f.place(top.target)) = *d;
        return true;
      }
      case Slot::Ignore: return true;
      default: return mismatch(f, "floating point `" + std::string(text) + "`");
    }
  }

  // The parser's own conversion may be off by one unit in the last place, so
  // the number's text is converted again, correctly rounded. `approx` tells an
  // overflow from an underflow when the text is out of range.
  static std::optional<double> exact_double(std::string_view text, double approx) {
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc()) return d;
    if (std::fabs(approx) > 1.0) return std::nullopt;
    return std::signbit(approx) ? -0.0 : 0.0;
  }

  bool float_value(const FieldDef& f, Frame& top, std::string_view text, double approx) {
    // Converted from the text directly: going through double first could
    // round twice and land on a neighbouring float.
    float value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
      if (std::fabs(approx) > 1.0) return out_of_range(f, "floating point `" + std::string(text) + "`");
      value = std::signbit(approx) ? -0.0f : 0.0f;
    } else if (r.ec != std::errc()) {
      return out_of_range(f, "floating point `" + std::string(text) + "`");
    }
    static_cast<std::optional<float>*>(f.place(top.target))->emplace(value);
    return true;
  }

  bool boolean(bool v) {
    Frame& top = frames_.back();
    if (generic(top)) {
      count(top);
      if (top.node == Node::Capture) values_.push_bool(v);
      return true;
    }
    const FieldDef& f = take(top);
    switch (f.slot) {
      case Slot::Bool: *static_cast<bool*>(f.place(top.target)) = v; return true;
      case Slot::OptBool: static_cast<std::optional<bool>*>(f.place(top.target))->emplace(v); return true;
      case Slot::Params: *static_cast<json::value*>(f.place(top.target)) = v; return true;
      case Slot::Ignore: return true;
      default: return mismatch(f, v ? "boolean `true`" : "boolean `false`");
    }
  }

  bool null() {
    Frame& top = frames_.back();
    if (generic(top)) {
      count(top);
      if (top.node == Node::Capture) values_.push_null();
      return true;
    }
    const FieldDef& f = take(top);
    // A null optional field is the same as an absent one, and fields start
    // out absent; the key was still noted, so a second one is refused.
    if (is_optional(f.slot)) return true;
    if (f.slot == Slot::Params) {
      *static_cast<json::value*>(f.place(top.target)) = nullptr;
      return true;
    }
    return mismatch(f, "null");
  }

  bool mismatch(const FieldDef& f, std::string_view unexpected) {
    switch (f.slot) {
      case Slot::Content:
      case Slot::PartItem: return fail_value(std::string(kNoContentForm));
      case Slot::OptToolChoice: return fail_value(std::string(kNoToolChoiceForm));
      default:
        return fail_value("invalid type: " + std::string(unexpected) + ", expected " +
                          std::string(expecting(f)));
    }
  }

  bool out_of_range(const FieldDef& f, std::string_view unexpected) {
    return fail_value("invalid value: " + std::string(unexpected) + ", expected " + std::string(expecting(f)));
  }

  // A failure of the value being read in the top frame.
  bool fail_value(std::string reason) { return fail(frames_.size(), std::move(reason)); }

  // Records the failure located by the first `depth` frames. Inside a content
  // parts list or a tool_choice object any failure means that neither form of
  // the two-form value fits, and is reported at the value itself.
  bool fail(std::size_t depth, std::string reason) {
    for (std::size_t i = 1; i < std::min(depth + 1, frames_.size()); ++i) {
      const Frame& f = frames_[i];
      if (f.node == Node::Parts) {
        depth = i;
        reason = kNoContentForm;
        break;
      }
      if (f.node == Node::Capture && i == capture_root_ && capture_for_ == CaptureFor::ToolChoice) {
        depth = i;
        reason = kNoToolChoiceForm;
        break;
      }
    }
    error_ = JsonReadError{JsonReadError::Kind::Data, path(depth), std::move(reason)};
    return false;
  }

  // "messages[0].content": the segment of each of the first `depth` frames.
  std::string path(std::size_t depth) const {
    std::string out;
    for (std::size_t i = 1; i < depth; ++i) {
      const Frame& f = frames_[i];
      if (!f.object) {
        out += '[';
        out += std::to_string(f.items - 1);
        out += ']';
        continue;
      }
      std::string_view name = "?";
      if (is_record(f.node) && f.field >= 0) {
        name = node_def(f.node).fields[static_cast<std::size_t>(f.field)].name;
      } else {
        // The key being read is the last one this object added to the store.
        const std::uint32_t end = i + 1 < frames_.size() ? frames_[i + 1].keys_begin : keys_.size();
        if (end > f.keys_begin) name = keys_.key(end - 1);
      }
      if (!out.empty()) out += '.';
      out += name;
    }
    return out;
  }

  const bool syntax_only_;
  const Node root_;
  std::vector<Frame> frames_;
  KeyStore keys_;
  std::optional<JsonReadError> error_;
  std::size_t stop_offset_ = 0;

  std::string key_, str_, num_;
  bool key_partial_ = false, str_partial_ = false, num_partial_ = false;

  // Generic values being captured; content parts and tool_choice objects use
  // the arena, since they only live until they are interpreted.
  json::monotonic_resource arena_;
  json::value_stack values_;
  CaptureFor capture_for_ = CaptureFor::Params;
  void* capture_target_ = nullptr;
  std::size_t capture_root_ = 0;
};

json::parse_options reader_options() {
  json::parse_options opt;
  opt.max_depth = kMaxDepth;
  return opt;
}

// Line (1-based) and byte column of `pos`; `inclusive` counts the byte at pos
// itself, as when it is the offending character.
void locate(JsonReadError& e, std::string_view body, std::size_t pos, bool inclusive) {
  pos = std::min(pos, body.size());
  const std::string_view before = body.substr(0, pos);
  std::uint32_t line = 1;
  for (char c : before) line += c == '\n';
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  e.line = line;
  e.column = static_cast<std::uint32_t>(pos - line_start + (inclusive && pos < body.size() ? 1 : 0));
}

JsonReadError syntax_error(std::string_view body, std::size_t pos, const json::error_code& ec) {
  JsonReadError e;
  e.kind = JsonReadError::Kind::Syntax;
  if (!ec) e.reason = "trailing characters";
  else if (ec == json::error::incomplete) e.reason = "EOF while parsing a value";
  else if (ec == json::error::too_deep) e.reason = "recursion limit exceeded";
  else if (ec == json::error::exponent_overflow) e.reason = "number out of range";
  else if (ec == json::error::illegal_leading_surrogate || ec == json::error::illegal_trailing_surrogate)
    e.reason = "lone surrogate in hex escape";
  else e.reason = ec.message();
  locate(e, body, pos, true);
  return e;
}

// The syntax error of `body`, if it has one.
std::optional<JsonReadError> check_syntax(std::string_view body) {
  json::basic_parser<RecordReader> parser(reader_options(), Node::Root, nullptr);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (!ec && used == body.size()) return std::nullopt;
  return syntax_error(body, used, ec);
}

template <class Record>
Result<Record, JsonReadError> read_record(std::string_view body, Node root) {
  Record result;
  json::basic_parser<RecordReader> parser(reader_options(), root, &result);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (!ec && used == body.size()) return result;
  std::optional<JsonReadError>& error = parser.handler().error();
  if (!error) return fail(syntax_error(body, used, ec));
  if (auto syntax = check_syntax(body)) return fail(std::move(*syntax));
  locate(*error, body, used + parser.handler().stop_offset(), false);
  return fail(std::move(*error));
}

}  // namespace

std::string JsonReadError::describe() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += reason;
  out += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return out;
}

std::string JsonReadError::rejection_text() const {
  if (kind == Kind::Syntax) {
    return "Failed to parse the request body as JSON: " + reason + " at line " + std::to_string(line) +
           " column " + std::to_string(column);
  }
  return "Failed to deserialize the JSON body into the target type: " + describe();
}

Result<ChatCompletionRequest, JsonReadError> read_chat_request(std::string_view body) {
  return read_record<ChatCompletionRequest>(body, Node::Request);
}

Result<ChatCompletionResponse, JsonReadError> read_chat_response(std::string_view body) {
  return read_record<ChatCompletionResponse>(body, Node::Response);
}

}  // namespace brenvik
