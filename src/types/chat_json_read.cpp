// Strict reading of the chat-completion records.
//
// The body is parsed once by Boost.JSON's push parser, whose events fill the
// records directly: no document tree is built. A content part is read into a
// scratch record first and interpreted when it closes, since its `type` tag
// may come after the other keys.
//
// What a request record does not name is kept as the client's own bytes: a
// member the records do not know, a tool's `parameters`, a part of a type
// they do not know. The push parser does not say where in the body an event
// happened, but a key without escapes is handed over as a view into the body
// itself, which pins the member down: its value is then found by scanning
// just that value. A want whose key had escapes is noted by the ordinal of
// its object in document order and the member's index in that object, and
// one walk over the raw bytes, counting objects the same way, finds it.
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
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

#include "error/error.hpp"
#include "types/chat_json.hpp"
#include "types/json_push.hpp"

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
  Part,
  ImageUrl,
  ToolChoiceObject,
  ToolChoiceFunction,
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
  // values read past (unknown keys, or kept as raw bytes)
  Skip,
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
  OptStop,        // std::optional<std::variant<std::string, std::vector<std::string>>>
  Params,         // std::optional<std::string>, the value's raw bytes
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
// A conversation has a system and a user message at least, often a few
// more: its list starts with room for this many instead of growing 1, 2, 4.
constexpr std::size_t kFirstMessages = 4;
// One with a history has tens of messages, each costly to move: up to
// this many the list grows four times over at once, so it moves its
// messages fewer times; past it, it doubles as any vector does.
constexpr std::size_t kQuickGrowthUntil = 64;

template <class T>
[[gnu::noinline]] void make_room(std::vector<T>& items) {
  if (items.capacity() < kQuickGrowthUntil) items.reserve(4 * items.capacity());
}

template <class T>
void* emplace_item(void* list) {
  auto& items = *static_cast<std::vector<T>*>(list);
  if constexpr (std::is_same_v<T, ChatMessage>) {
    if (items.empty()) items.reserve(kFirstMessages);
    else if (items.size() == items.capacity()) [[unlikely]] make_room(items);
  }
  return &items.emplace_back();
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
template <> inline constexpr Node kNodeOf<ImageUrl> = Node::ImageUrl;
template <> inline constexpr Node kNodeOf<ToolChoiceFunction> = Node::ToolChoiceFunction;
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
    else if constexpr (std::is_same_v<U, std::variant<std::string, std::vector<std::string>>>)
      return {name, Slot::OptStop, Node::Stop, member<M>};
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
    else if constexpr (kIsVector<T>) return {name, Slot::List, kNodeOf<T>, member<M>};
    else {
      static_assert(kNodeOf<T> != Node::Skip, "no reading rule for this field type");
      return {name, Slot::Record, kNodeOf<T>, member<M>};
    }
  }
}

// A value kept as the client's bytes.
template <auto M>
constexpr FieldDef raw_field(std::string_view name) {
  return {name, Slot::Params, Node::Skip, member<M>};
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
    case Slot::OptStop:
    case Slot::Params:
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
    raw_field<&ToolFunction::parameters>("parameters"),
};
constexpr FieldDef kStreamOptionsFields[] = {
    field<&StreamOptions::include_usage>("include_usage"),
};
// A content part is read into this scratch record; its `type` decides, once
// the part closes, which of the other fields make the part.
struct PartFields {
  std::optional<std::string> type;
  std::optional<std::string> text;
  std::optional<ImageUrl> image_url;
  std::string extra;
  // Where `text` and `image_url` stood among the members, and whether their
  // values had the wrong shape: either is an unknown member of a part whose
  // type does not use it, and only an error in a part that does.
  std::int32_t text_member = -1, image_member = -1;
  std::size_t text_at = std::string_view::npos, image_at = std::string_view::npos;
  bool text_misfit = false, image_misfit = false;
};
template <> inline constexpr Node kNodeOf<PartFields> = Node::Part;
constexpr FieldDef kPartFields[] = {
    field<&PartFields::type>("type"),
    field<&PartFields::text>("text"),
    field<&PartFields::image_url>("image_url"),
};
constexpr int kPartText = 1, kPartImageUrl = 2;
static_assert(kPartFields[kPartText].name == "text" && kPartFields[kPartImageUrl].name == "image_url");
constexpr FieldDef kImageUrlFields[] = {
    field<&ImageUrl::url>("url"),
    field<&ImageUrl::detail>("detail"),
};
constexpr FieldDef kToolChoiceObjectFields[] = {
    field<&ToolChoiceObject::type>("type"),
    field<&ToolChoiceObject::function>("function"),
};
constexpr FieldDef kToolChoiceFunctionFields[] = {
    field<&ToolChoiceFunction::name>("name"),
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

// Finds a record's field by name with one probe. A multiplicative hash of the
// name's length and its first, middle and last bytes picks the one field that
// can match, and only that name is compared in full. The multiplier is
// searched for at compile time, per record, so that no two fields of the
// record share a slot; a record whose names defeat every multiplier fails to
// compile rather than to read.
class FieldIndex {
 public:
  static constexpr unsigned kBits = 5;

  constexpr explicit FieldIndex(std::span<const FieldDef> fields) : fields_(fields) {
    if (fields.empty()) return;
    for (std::uint32_t m = 1; m < (1u << 20); m += 2) {
      if (fill(m)) {
        multiplier_ = m;
        return;
      }
    }
    throw "no collision-free multiplier for these field names";  // not a constant expression: a compile error
  }

  // The index of the field named `k`, or -1. A slot holds its field's name
  // itself; an unused one (every one of a node without fields) has size 0,
  // which no key that gets that far has.
  int find(std::string_view k) const {
    if (k.size() - 1 >= kMaxName) return -1;  // empty, or longer than any name
    const Entry& s = slots_[slot(k, multiplier_)];
    return s.size == k.size() && same_bytes(s.name, k.data(), k.size()) ? s.field : -1;
  }

 private:
  // Names are a few bytes long: compared a word at a time (the last word
  // overlapping the one before), without a call.
  static bool same_bytes(const char* a, const char* b, std::size_t n) {
    const auto word = [](const char* p) {
      std::uint64_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    };
    const auto half = [](const char* p) {
      std::uint32_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    };
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 < n; i += 8) {
        if (word(a + i) != word(b + i)) return false;
      }
      return word(a + n - 8) == word(b + n - 8);
    }
    if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  static constexpr std::size_t slot(std::string_view k, std::uint32_t m) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(k[i])); };
    const std::uint32_t x = byte(0) << 24 | byte(k.size() / 2) << 16 | byte(k.size() - 1) << 8 |
                            static_cast<std::uint32_t>(k.size() & 0xff);
    return static_cast<std::uint32_t>(x * m) >> (32 - kBits);
  }

  constexpr bool fill(std::uint32_t m) {
    for (auto& s : slots_) s = Entry{};
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const std::string_view name = fields_[i].name;
      if (name.empty() || name.size() > kMaxName) throw "field names are 1 to kMaxName bytes long";
      auto& s = slots_[slot(name, m)];
      if (s.size != 0) return false;
      s = Entry{name.data(), static_cast<std::uint8_t>(name.size()), static_cast<std::int8_t>(i)};
    }
    return true;
  }

  static constexpr std::size_t kMaxName = 255;
  struct Entry {
    const char* name = nullptr;
    std::uint8_t size = 0;
    std::int8_t field = -1;
  };

  std::span<const FieldDef> fields_;
  std::uint32_t multiplier_ = 0;
  std::array<Entry, std::size_t{1} << kBits> slots_{};
};

// Bit per field of a record that a body must give (a message's content is
// judged on its own, once the role is known).
constexpr std::uint32_t required_fields(std::span<const FieldDef> fields) {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!is_optional(fields[i].slot) && fields[i].slot != Slot::Content) mask |= 1u << i;
  }
  return mask;
}

struct NodeDef {
  std::string_view expecting;       // how a value of this node is named in a type mismatch
  std::span<const FieldDef> fields;  // records
  FieldDef item;                     // lists: how each element is read
  FieldIndex index{fields};
  std::uint32_t required = required_fields(fields);
};

constexpr NodeDef kNodeDefs[] = {
    /* Root (unused) */ {"", {}, {}},
    /* Request */ {"struct ChatCompletionRequest", kRequestFields, {}},
    /* Message */ {"struct ChatMessage", kMessageFields, {}},
    /* ToolCall */ {"struct ToolCall", kToolCallFields, {}},
    /* ToolCallFunction */ {"struct ToolCallFunction", kToolCallFunctionFields, {}},
    /* Tool */ {"struct Tool", kToolFields, {}},
    /* ToolFunction */ {"struct ToolFunction", kToolFunctionFields, {}},
    /* StreamOptions */ {"struct StreamOptions", kStreamOptionsFields, {}},
    /* Part */ {"struct ContentPart", kPartFields, {}},
    /* ImageUrl */ {"struct ImageUrl", kImageUrlFields, {}},
    /* ToolChoiceObject */ {"struct ToolChoiceObject", kToolChoiceObjectFields, {}},
    /* ToolChoiceFunction */ {"struct ToolChoiceFunction", kToolChoiceFunctionFields, {}},
    /* Response */ {"struct ChatCompletionResponse", kResponseFields, {}},
    /* Choice */ {"struct ChatCompletionChoice", kChoiceFields, {}},
    /* Usage */ {"struct Usage", kUsageFields, {}},
    /* Messages */ {"a sequence", {}, item<ChatMessage>()},
    /* ToolCalls */ {"a sequence", {}, item<ToolCall>()},
    /* Tools */ {"a sequence", {}, item<Tool>()},
    /* Stop */ {"a sequence", {}, item<std::string>()},
    /* Choices */ {"a sequence", {}, item<ChatCompletionChoice>()},
    /* Parts */ {"a sequence", {}, {"", Slot::PartItem, Node::Part, itself}},
    /* Skip */ {"", {}, {}},
};
static_assert(std::size(kNodeDefs) == static_cast<std::size_t>(Node::Skip) + 1);

const NodeDef& node_def(Node node) { return kNodeDefs[static_cast<std::size_t>(node)]; }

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
    case Slot::OptStop: return "a string or a sequence";
    default: return "any value";
  }
}

// The float nearest to `text` (a JSON number) when its digits make at most
// 2^24 and its scale is within ten powers of ten either way: both are then
// exact floats, and one rounded division or multiplication gives the nearest
// float to the decimal, as a correctly rounding conversion of the text does.
// Anything else is left to that conversion.
std::optional<float> short_float(std::string_view text) {
  static constexpr float kPowersOfTen[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                           1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
  constexpr std::size_t kMaxDigits = 18;  // no overflow before the check below
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  std::uint64_t mant = 0;
  std::size_t digits = 0;
  int scale = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p, ++digits) mant = mant * 10 + static_cast<unsigned>(*p - '0');
  if (p != end && *p == '.') {
    for (++p; p != end && *p >= '0' && *p <= '9'; ++p, ++digits, --scale) {
      mant = mant * 10 + static_cast<unsigned>(*p - '0');
    }
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool minus = false;
    if (p != end && (*p == '+' || *p == '-')) minus = *p++ == '-';
    int e = 0;
    const char* const exp = p;
    for (; p != end && *p >= '0' && *p <= '9' && p - exp < 3; ++p) e = e * 10 + (*p - '0');
    if (p == exp) return std::nullopt;
    scale += minus ? -e : e;
  }
  if (p != end || digits == 0 || digits > kMaxDigits || mant > (std::uint64_t{1} << 24) || scale < -10 ||
      scale > 10) {
    return std::nullopt;
  }
  float v = static_cast<float>(mant);
  v = scale < 0 ? v / kPowersOfTen[-scale] : v * kPowersOfTen[scale];
  return negative ? -v : v;
}

std::optional<MessageRole> parse_role(std::string_view s) {
  if (s == "system") return MessageRole::System;
  if (s == "user") return MessageRole::User;
  if (s == "assistant") return MessageRole::Assistant;
  if (s == "tool") return MessageRole::Tool;
  if (s == "developer") return MessageRole::Developer;
  return std::nullopt;
}

// Room for the first `N` elements of one vector, kept beside it: a vector
// given an InlineAllocator on it and `reserve(N)` costs no allocation until
// it grows past N, when its elements move to the heap like any vector's.
// The arena must outlive the vector and stay where it is.
template <class T, std::size_t N>
struct InlineArena {
  alignas(T) std::byte bytes[N * sizeof(T)];
  bool used = false;
};

template <class T, std::size_t N>
class InlineAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = InlineAllocator<U, N>;
  };

  explicit InlineAllocator(InlineArena<T, N>& arena) noexcept : arena_(&arena) {}

  T* allocate(std::size_t n) {
    if (n <= N && !arena_->used) {
      arena_->used = true;
      return reinterpret_cast<T*>(arena_->bytes);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (reinterpret_cast<std::byte*>(p) == arena_->bytes) {
      arena_->used = false;
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }

  bool operator==(const InlineAllocator& other) const noexcept { return arena_ == other.arena_; }

 private:
  InlineArena<T, N>* arena_;
};

// Keys of the objects currently open, for refusing repeated ones. Small
// objects are searched linearly; past kLinearKeys an object gets an ordered
// index, so even an object with a huge number of keys costs n log n and no
// crafted set of keys can make it quadratic. A key that lies in the body is
// kept as a place in it; only a key the parser decoded or pieced together
// elsewhere is copied.
class KeyStore {
 public:
  static constexpr std::uint32_t kLinearKeys = 16;

  struct Less {
    const KeyStore* store;
    bool operator()(std::uint32_t a, std::uint32_t b) const { return store->key(a) < store->key(b); }
  };
  using Index = std::set<std::uint32_t, Less>;

  explicit KeyStore(std::string_view body) : body_(body) {}
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(spans_.size()); }
  std::uint32_t bytes() const noexcept { return static_cast<std::uint32_t>(bytes_.size()); }

  std::string_view key(std::uint32_t i) const {
    const Span& s = spans_[i];
    return std::string_view(s.copied ? bytes_.data() : body_.data(), s.copied ? bytes_.size() : body_.size())
        .substr(s.at, s.size);
  }

  // Adds `key` to the object whose keys start at `first`; false if the object
  // already has it.
  bool insert(std::uint32_t first, std::unique_ptr<Index>& index, std::string_view key) {
    const auto i = size();
    if (spans_.capacity() == 0) spans_.reserve(kInlineKeys);
    const auto at = reinterpret_cast<std::uintptr_t>(key.data());
    const auto body = reinterpret_cast<std::uintptr_t>(body_.data());
    const auto size = static_cast<std::uint32_t>(key.size());
    if (at >= body && at - body <= body_.size() && key.size() <= body_.size() - (at - body)) {
      spans_.push_back(Span{at - body, size, false});
    } else {
      spans_.push_back(Span{bytes_.size(), size, true});
      bytes_.append(key);
    }
    if (index) return index->insert(i).second;
    for (std::uint32_t k = first; k < i; ++k) {
      if (spans_[k].size == size && this->key(k) == key) return false;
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
  struct Span {
    std::size_t at;  // in the body, or in bytes_ when copied
    std::uint32_t size;
    bool copied;
  };

  // Keys of all the objects open at once: as many as a small object has
  // fit beside the store.
  static constexpr std::size_t kInlineKeys = kLinearKeys;

  std::string_view body_;
  std::string bytes_;
  InlineArena<Span, kInlineKeys> span_arena_;
  std::vector<Span, InlineAllocator<Span, kInlineKeys>> spans_{InlineAllocator<Span, kInlineKeys>(span_arena_)};
};

struct Frame {
  Node node = Node::Root;
  bool object = true;             // object or array
  std::int8_t field = -1;         // records: field being read, -1 for an unknown key
  std::uint32_t seen = 0;         // records: bit per known field already given
  std::uint32_t items = 0;        // arrays: elements begun so far
  std::uint32_t keys_begin = 0;   // objects: first key in the key store
  std::uint32_t bytes_begin = 0;
  std::uint32_t ordinal = 0;      // objects: place among all objects, in document order
  std::uint32_t members = 0;      // objects: keys read so far
  std::uint32_t wants_begin = 0;  // content parts: wants noted before the part began
  std::size_t first_key_at = std::string_view::npos;  // content parts: where the first key stands
  void* target = nullptr;         // the record or list being filled
  std::unique_ptr<KeyStore::Index> index;
};

// Where a wanted span of raw bytes goes once it is found: which record (by
// its indices in the request) and how.
enum class Dest : std::uint8_t {
  Request,
  Message,
  ToolCall,
  ToolCallFunction,
  Part,
  ImageUrl,
  Tool,
  ToolFunction,
  Parameters,
  ToolChoice,
  ToolChoiceFunction,
  StreamOptions,
};

struct Want {
  enum class Kind : std::uint8_t {
    Member,  // `"key":value`, appended to the record's extra
    Value,   // the member's value alone
    Whole,   // the whole object
  };
  std::uint32_t object = 0;  // ordinal of the object in document order
  std::uint32_t member = 0;  // index of the member within it
  Kind kind = Kind::Member;
  Dest dest = Dest::Request;
  std::uint32_t i = 0, j = 0;  // message / tool / tool call / part indices
  // Offset of the member's key (its opening quote) in the body; for a whole
  // object, of its first key. npos when the key is not known to sit there.
  std::size_t anchor = std::string_view::npos;
  std::string text;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string whose opening quote is at `i`.
std::size_t string_end(std::string_view s, std::size_t i) {
  ++i;
  for (;;) {
    const char* p = static_cast<const char*>(std::memchr(s.data() + i, '"', s.size() - i));
    if (p == nullptr) return s.size();
    std::size_t q = static_cast<std::size_t>(p - s.data());
    // The quote closes the string unless an odd run of backslashes escapes it.
    std::size_t backslashes = 0;
    while (q - backslashes > i && s[q - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return q + 1;
    i = q + 1;
  }
}

// Appends `raw` (valid JSON text) without the whitespace between tokens;
// strings, numbers and escapes stay as written.
void append_compact(std::string& out, std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '"') {
      const std::size_t end = string_end(raw, i);
      out.append(raw.substr(i, end - i));
      i = end;
    } else {
      if (!is_space(c)) out.push_back(c);
      ++i;
    }
  }
}

// Index just past the JSON value that starts at `i`, in a body known to be
// valid.
std::size_t value_end(std::string_view s, std::size_t i) {
  const char c = s[i];
  if (c == '"') return string_end(s, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    do {
      const char d = s[i];
      if (d == '"') {
        i = string_end(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      else if (d == '}' || d == ']') --depth;
      ++i;
    } while (depth > 0 && i < s.size());
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_space(s[i])) ++i;
  return i;
}

// Fills an anchored want's text straight from where its key stands.
void take_anchored(std::string_view s, Want& want) {
  std::size_t i = want.anchor;
  if (want.kind == Want::Kind::Whole) {
    while (i > 0 && s[i] != '{') --i;
    append_compact(want.text, s.substr(i, value_end(s, i) - i));
    return;
  }
  const std::size_t key_start = i;
  i = string_end(s, i);
  while (is_space(s[i])) ++i;
  ++i;  // ':'
  while (is_space(s[i])) ++i;
  const std::size_t end = value_end(s, i);
  const std::size_t from = want.kind == Want::Kind::Member ? key_start : i;
  append_compact(want.text, s.substr(from, end - from));
}

// One walk over a body that has already been parsed successfully, filling
// every want's text. Objects are counted as the push parser counted them.
class RawWalker {
 public:
  RawWalker(std::string_view body, std::vector<Want>& wants) : s_(body), wants_(wants) {}

  void run() {
    std::size_t remaining = wants_.size();
    struct Level {
      bool object;
      bool expect_key;
      std::uint32_t member;  // members begun so far
      std::size_t next, end;  // this object's wants not yet met
    };
    std::vector<Level> stack;
    while (remaining > 0) {
      skip_space();
      if (i_ >= s_.size()) return;
      const char c = s_[i_];
      if (c == '{') {
        const std::uint32_t ordinal = objects_;
        auto [next, end] = wants_of(ordinal);
        if (next != end && wants_[next].kind == Want::Kind::Whole) {
          const std::size_t start = i_;
          skip_value();
          append_compact(wants_[next].text, s_.substr(start, i_ - start));
          --remaining;
          continue;
        }
        ++objects_;
        ++i_;
        stack.push_back(Level{true, true, 0, next, end});
      } else if (c == '[') {
        ++i_;
        stack.push_back(Level{false, false, 0, 0, 0});
      } else if (c == '}' || c == ']') {
        ++i_;
        if (!stack.empty()) stack.pop_back();
        if (stack.empty()) return;
      } else if (c == ',') {
        ++i_;
        if (!stack.empty() && stack.back().object) stack.back().expect_key = true;
      } else if (c == '"' && !stack.empty() && stack.back().expect_key) {
        Level& level = stack.back();
        const std::size_t key_start = i_;
        i_ = string_end(s_, i_);
        skip_space();
        ++i_;  // ':'
        skip_space();
        level.expect_key = false;
        const std::uint32_t member = level.member++;
        if (level.next != level.end && wants_[level.next].member == member) {
          Want& want = wants_[level.next++];
          const std::size_t value_start = i_;
          skip_value();
          if (want.kind == Want::Kind::Member) {
            if (!want.text.empty()) want.text.push_back(',');
            append_compact(want.text, s_.substr(key_start, i_ - key_start));
          } else {
            append_compact(want.text, s_.substr(value_start, i_ - value_start));
          }
          --remaining;
        }
      } else {
        skip_value();
      }
    }
  }

 private:
  // The wants of object `ordinal`: they are sorted by object, then member.
  std::pair<std::size_t, std::size_t> wants_of(std::uint32_t ordinal) const {
    const auto by_object = [](const Want& w, std::uint32_t o) { return w.object < o; };
    const auto first = std::lower_bound(wants_.begin(), wants_.end(), ordinal, by_object);
    auto last = first;
    while (last != wants_.end() && last->object == ordinal) ++last;
    return {static_cast<std::size_t>(first - wants_.begin()), static_cast<std::size_t>(last - wants_.begin())};
  }

  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }

  // Moves past the value at i_, counting the objects inside it.
  void skip_value() {
    const char c = s_[i_];
    if (c == '"') {
      i_ = string_end(s_, i_);
      return;
    }
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      do {
        const char d = s_[i_];
        if (d == '"') {
          i_ = string_end(s_, i_);
          continue;
        }
        if (d == '{') {
          ++objects_;
          ++depth;
        } else if (d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          --depth;
        }
        ++i_;
      } while (depth > 0 && i_ < s_.size());
      return;
    }
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && !is_space(s_[i_])) ++i_;
  }

  std::string_view s_;
  std::vector<Want>& wants_;
  std::size_t i_ = 0;
  std::uint32_t objects_ = 0;
};

// ---- string values with escapes ----------------------------------------------
//
// Once a string holds an escape, Boost.JSON's parser copies the rest of it one
// byte at a time; in a chat body (code with its line breaks, quoted text) that
// was a third of all the work of reading a request. So before parsing, string
// values with escapes are decoded here in bulk, and the parser gets a copy of
// the body in which each of their escapes is blanked out with spaces: the
// same length and offsets, the same bytes otherwise (so the parser still
// checks them as before), and no escape to slow it down. The reader then takes
// the decoded text for those strings. Keys are left alone (a key's position in
// the body is used), and so is any string whose escapes are not plainly valid
// or hold a surrogate: the parser reads and judges those itself.
struct Decoded {
  std::size_t at;   // offset of the first byte after the opening quote
  std::size_t len;  // raw length up to the closing quote
  std::size_t text_at, text_len;  // the decoded text in DecodedStrings::text
};

// Escaped tails shorter than this are left to the parser.
constexpr std::size_t kDecodeFrom = 128;

struct DecodedStrings {
  std::string blanked;  // the body with the decoded strings' escapes blanked; empty when none
  std::string text;
  std::vector<Decoded> strings;  // in body order
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the escape at raw[i] (a backslash) onto out; the number of raw bytes
// it spans, or 0 when it is one this pass leaves to the parser.
std::size_t decode_escape(std::string_view raw, std::size_t i, std::string& out) {
  if (i + 1 >= raw.size()) return 0;
  switch (raw[i + 1]) {
    case '"': out += '"'; return 2;
    case '\\': out += '\\'; return 2;
    case '/': out += '/'; return 2;
    case 'b': out += '\b'; return 2;
    case 'f': out += '\f'; return 2;
    case 'n': out += '\n'; return 2;
    case 'r': out += '\r'; return 2;
    case 't': out += '\t'; return 2;
    case 'u': break;
    default: return 0;
  }
  if (i + 6 > raw.size()) return 0;
  unsigned cp = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = hex_value(raw[k]);
    if (d < 0) return 0;
    cp = cp * 16 + static_cast<unsigned>(d);
  }
  if (cp >= 0xd800 && cp <= 0xdfff) return 0;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return 6;
}

DecodedStrings decode_escaped_strings(std::string_view body) {
  DecodedStrings d;
  if (body.find('\\') == std::string_view::npos) return d;  // nothing to decode (memchr)
  std::vector<std::pair<std::size_t, std::size_t>> blanks;  // offset and width of each decoded escape
  const std::size_t n = body.size();
  for (std::size_t i = 0; (i = body.find('"', i)) != std::string_view::npos;) {
    // In valid JSON a quote outside a string opens one; invalid JSON the
    // parser refuses whatever is decoded here.
    const std::size_t start = i + 1;
    i = string_end(body, i);
    if (i >= n) break;  // unclosed, or closing the body: no request or reply
    const std::size_t end = i - 1;  // the closing quote
    const std::size_t escape = body.substr(start, end - start).find('\\');
    if (escape == std::string_view::npos) continue;
    const std::size_t first_escape = start + escape;
    std::size_t after = i;
    while (after < n && (body[after] == ' ' || body[after] == '\t' || body[after] == '\n' || body[after] == '\r')) {
      ++after;
    }
    if (after < n && body[after] == ':') continue;  // a key
    // A short tail after the first escape costs the parser little; the copy
    // of the body pays off only for long ones.
    if (end - first_escape < kDecodeFrom) continue;

    const std::string_view raw = body.substr(start, end - start);
    const std::size_t text_at = d.text.size();
    const std::size_t blanks_at = blanks.size();
    std::size_t k = first_escape - start;
    d.text.append(raw.data(), k);
    bool decodable = true;
    while (k < raw.size()) {  // raw[k] is a backslash
      const std::size_t used = decode_escape(raw, k, d.text);
      if (used == 0) {
        decodable = false;
        break;
      }
      blanks.emplace_back(start + k, used);
      k += used;
      const std::size_t next = std::min(raw.find('\\', k), raw.size());
      d.text.append(raw.data() + k, next - k);
      k = next;
    }
    if (!decodable) {
      d.text.resize(text_at);
      blanks.resize(blanks_at);
      continue;
    }
    d.strings.push_back(Decoded{start, raw.size(), text_at, d.text.size() - text_at});
  }
  if (!blanks.empty()) {
    d.blanked.assign(body);
    for (const auto& [at, width] : blanks) std::memset(d.blanked.data() + at, ' ', width);
  }
  return d;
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
  RecordReader(Node root, void* result, std::string_view body, const DecodedStrings* decoded = nullptr)
      : syntax_only_(result == nullptr), root_(root), body_(body), decoded_(decoded), keys_(body) {
    frames_.reserve(kInlineFrames);
    push(Node::Root, true, result);
  }
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  std::optional<JsonReadError>& error() noexcept { return error_; }
  std::vector<Want>& wants() noexcept { return wants_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // On a refusal the parser stops at the start or the last byte of the
  // offending token; the second argument of stop() moves the reported
  // position just past it.
  bool on_object_begin(json::error_code& ec) {
    ++objects_;
    return syntax_only_ || open(true) || stop(ec, 1);
  }
  bool on_array_begin(json::error_code& ec) { return syntax_only_ || open(false) || stop(ec, 1); }
  bool on_object_end(std::size_t n, json::error_code& ec) { return syntax_only_ || close(n) || stop(ec, 1); }
  bool on_array_end(std::size_t n, json::error_code& ec) { return syntax_only_ || close(n) || stop(ec, 1); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (!syntax_only_) gather(key_, key_partial_, s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (syntax_only_) return true;
    // Where a key stands matters only for keeping unknown members, and is
    // worked out only for those (see key_at()).
    last_key_ = key_partial_ ? std::string_view() : std::string_view(s);
    return key(finish(key_, key_partial_, s)) || stop(ec, 1);
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (!syntax_only_ && !ignoring()) gather(str_, str_partial_, s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (syntax_only_) return true;
    const std::string_view whole = finish(str_, str_partial_, s);
    if (const std::optional<std::string_view> text = decoded_text(s)) return string(*text) || stop(ec, 1);
    return string(whole) || stop(ec, 1);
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
  // Where the last key read starts (its opening quote) when that matters,
  // that is for a request, and is known.
  std::size_t key_at() const { return keeping() ? position_of(last_key_) : std::string_view::npos; }

  // Where the key handed over as `s` starts (its opening quote), when the
  // view points into the body rather than into the parser's own buffer.
  std::size_t position_of(std::string_view s) const {
    if (s.data() <= body_.data() || s.data() > body_.data() + body_.size()) return std::string_view::npos;
    const auto at = static_cast<std::size_t>(s.data() - body_.data());
    if (body_[at - 1] != '"' || at + s.size() >= body_.size() || body_[at + s.size()] != '"') {
      return std::string_view::npos;
    }
    return at - 1;
  }

  // The text decoded before parsing for the string value that ends with `s`
  // (the parser's last view of it, which lies in the body when the parser
  // read it without copying, as it does for blanked strings).
  std::optional<std::string_view> decoded_text(std::string_view s) {
    if (decoded_ == nullptr || next_decoded_ >= decoded_->strings.size()) return std::nullopt;
    if (s.data() < body_.data() || s.data() > body_.data() + body_.size()) return std::nullopt;
    const auto end = static_cast<std::size_t>(s.data() - body_.data()) + s.size();
    const Decoded& next = decoded_->strings[next_decoded_];
    if (end != next.at + next.len) return std::nullopt;
    ++next_decoded_;
    return std::string_view(decoded_->text).substr(next.text_at, next.text_len);
  }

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

  [[gnu::cold, gnu::noinline]] bool stop(json::error_code& ec, std::size_t offset) {
    // Any code will do: the parser only needs to stop, the reason is in error_.
    ec = json::make_error_code(json::error::exception);
    stop_offset_ = offset;
    return false;
  }

  bool generic(const Frame& f) const { return f.node == Node::Skip; }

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
    f.ordinal = objects_ - 1;
    f.wants_begin = static_cast<std::uint32_t>(wants_.size());
    f.target = target;
    frames_.push_back(std::move(f));
  }

  [[gnu::always_inline]] void pop() {
    const Frame& f = frames_.back();
    // Records keep only their unknown keys in the store: mostly none.
    if (keys_.size() != f.keys_begin) keys_.truncate(f.keys_begin, f.bytes_begin);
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
        part_ = PartFields{};
        push(Node::Part, true, &part_);
        return true;
      case Slot::OptToolChoice: {
        if (!object) break;
        auto& choice = static_cast<std::optional<ToolChoice>*>(f.place(top.target))->emplace(ToolChoiceObject{});
        push(Node::ToolChoiceObject, true, &std::get<ToolChoiceObject>(choice));
        return true;
      }
      case Slot::OptStop: {
        if (object) break;
        auto& stop = static_cast<std::optional<std::variant<std::string, std::vector<std::string>>>*>(
                         f.place(top.target))
                         ->emplace(std::vector<std::string>{});
        push(Node::Stop, false, &std::get<std::vector<std::string>>(stop));
        return true;
      }
      case Slot::Params:
        want_value(top);
        push(Node::Skip, object, nullptr);
        return true;
      default: break;
    }
    if (part_misfit(top, f)) {
      push(Node::Skip, object, nullptr);
      return true;
    }
    return mismatch(f, object ? "map" : "sequence");
  }

  // A misfit `text` or `image_url` in a content part is judged when the part
  // closes and its type is known.
  bool part_misfit(const Frame& top, const FieldDef& f) {
    if (top.node != Node::Part) return false;
    if (f.name == "text") return part_.text_misfit = true;
    if (f.name == "image_url") return part_.image_misfit = true;
    return false;
  }

  bool close(std::size_t) {
    Frame& top = frames_.back();
    if (top.node == Node::Skip) {
      pop();
      return true;
    }
    if (is_record(top.node)) {
      const NodeDef& def = node_def(top.node);
      // The first field missing in declaration order is the one reported.
      if (const std::uint32_t missing = def.required & ~top.seen; missing != 0) {
        const std::string_view name = def.fields[static_cast<std::size_t>(std::countr_zero(missing))].name;
        return fail(frames_.size() - 1, "missing field `" + std::string(name) + "`");
      }
      if (top.node == Node::Message && !message_content_fits(top)) return false;
      if (top.node == Node::Part) {
        const bool ok = end_part(top);
        pop();
        return ok;
      }
    }
    pop();
    return true;
  }

  // Only an assistant message may leave its content out or set it to null
  // (it then carries tool calls or a refusal); the role may come after the
  // content, so this is decided when the message closes.
  bool message_content_fits(Frame& top) {
    constexpr std::size_t kContent = 1;
    static_assert(kMessageFields[kContent].slot == Slot::Content);
    auto* message = static_cast<ChatMessage*>(top.target);
    const bool given = top.seen & (1u << kContent);
    if (given && !message->content.is_null()) return true;
    if (message->role == MessageRole::Assistant) {
      if (!given) message->content = MessageContent(MessageContent::Missing::Absent);
      return true;
    }
    if (!given) return fail(frames_.size() - 1, "missing field `content`");
    top.field = static_cast<std::int8_t>(kContent);
    return fail(frames_.size(), std::string(kNoContentForm));
  }

  // Turns the scratch part into the list's next element.
  bool end_part(const Frame& top) {
    auto& parts = *static_cast<std::vector<ContentPart>*>(frames_[frames_.size() - 2].target);
    if (!part_.type) return fail(frames_.size() - 1, std::string(kNoContentForm));
    // The member of the other variant, if any, is kept as an unknown one.
    const auto keep_member = [&](std::int32_t member, std::size_t at) {
      if (member >= 0 && keeping()) {
        note(top.ordinal, static_cast<std::uint32_t>(member), Want::Kind::Member, Dest::Part, at);
      }
    };
    if (*part_.type == "text") {
      if (!part_.text || part_.text_misfit) return fail(frames_.size() - 1, std::string(kNoContentForm));
      // What was noted inside an `image_url` object belongs to its bytes now.
      const auto inside = wants_.begin() + top.wants_begin;
      wants_.erase(std::remove_if(inside, wants_.end(), [](const Want& w) { return w.dest == Dest::ImageUrl; }),
                   wants_.end());
      keep_member(part_.image_member, part_.image_at);
      parts.emplace_back(TextPart{std::move(*part_.text), {}});
    } else if (*part_.type == "image_url") {
      if (!part_.image_url || part_.image_misfit) return fail(frames_.size() - 1, std::string(kNoContentForm));
      keep_member(part_.text_member, part_.text_at);
      parts.emplace_back(ImageUrlPart{std::move(*part_.image_url), {}});
    } else {
      // Kept whole: whatever was noted inside it is part of those bytes.
      if (keeping()) {
        wants_.resize(top.wants_begin);
        note(top.ordinal, 0, Want::Kind::Whole, Dest::Part, top.first_key_at);
      }
      parts.emplace_back(OtherPart{std::move(*part_.type), {}});
    }
    return true;
  }

  bool key(std::string_view k) {
    Frame& top = frames_.back();
    // Only a content part's first key is ever looked for (see end_part).
    if (++top.members == 1 && top.node == Node::Part) top.first_key_at = key_at();
    const int i = is_record(top.node) ? node_def(top.node).index.find(k) : -1;
    if (i < 0 || (top.seen & (1u << i)) != 0) return other_key(top, k, i);
    top.seen |= 1u << i;
    top.field = static_cast<std::int8_t>(i);
    if (top.node == Node::Part) part_member(top, i);
    return true;
  }

  // Where a content part's `text` and `image_url` stand, for keeping the
  // one its type does not use.
  [[gnu::noinline]] void part_member(const Frame& top, int i) {
    if (i == kPartText) {
      part_.text_member = static_cast<std::int32_t>(top.members - 1);
      part_.text_at = key_at();
    }
    if (i == kPartImageUrl) {
      part_.image_member = static_cast<std::int32_t>(top.members - 1);
      part_.image_at = key_at();
    }
  }

  // A key of a generic object, one its record does not name, or (`i`, the
  // field it names, at least 0) one the record has had already.
  [[gnu::noinline]] bool other_key(Frame& top, std::string_view k, int i) {
    if (i >= 0) return duplicate(k);
    if (is_record(top.node)) {
      top.field = -1;
      if (keeping()) note(top.ordinal, top.members - 1, Want::Kind::Member, dest_of(top.node), key_at());
    }
    if (!keys_.insert(top.keys_begin, top.index, k)) return duplicate(k);
    return true;
  }

  // Unknown members are kept for requests only: replies are read, never
  // written back.
  bool keeping() const { return root_ == Node::Request; }

  static Dest dest_of(Node node) {
    switch (node) {
      case Node::Message: return Dest::Message;
      case Node::ToolCall: return Dest::ToolCall;
      case Node::ToolCallFunction: return Dest::ToolCallFunction;
      case Node::Part: return Dest::Part;
      case Node::ImageUrl: return Dest::ImageUrl;
      case Node::Tool: return Dest::Tool;
      case Node::ToolFunction: return Dest::ToolFunction;
      case Node::ToolChoiceObject: return Dest::ToolChoice;
      case Node::ToolChoiceFunction: return Dest::ToolChoiceFunction;
      case Node::StreamOptions: return Dest::StreamOptions;
      default: return Dest::Request;
    }
  }

  // Notes a want, with the indices of the records that hold it.
  void note(std::uint32_t object, std::uint32_t member, Want::Kind kind, Dest dest, std::size_t anchor) {
    Want w;
    w.anchor = anchor;
    w.object = object;
    w.member = member;
    w.kind = kind;
    w.dest = dest;
    for (const Frame& f : frames_) {
      if (f.object) continue;
      switch (f.node) {
        case Node::Messages:
        case Node::Tools: w.i = f.items - 1; break;
        case Node::ToolCalls:
        case Node::Parts: w.j = f.items - 1; break;
        default: break;
      }
    }
    wants_.push_back(std::move(w));
  }

  // The value of the top frame's current field is kept as raw bytes.
  void want_value(const Frame& top) {
    // No key has been read since this value's own.
    if (keeping()) note(top.ordinal, top.members - 1, Want::Kind::Value, Dest::Parameters, key_at());
  }

  [[gnu::cold, gnu::noinline]] bool duplicate(std::string_view k) {
    return fail(frames_.size() - 1, "duplicate field `" + std::string(k) + "`");
  }

  bool string(std::string_view s) {
    Frame& top = frames_.back();
    if (generic(top)) {
      count(top);
      return true;
    }
    const FieldDef& f = take(top);
    switch (f.slot) {
      case Slot::Ignore: return true;
      // A string field is still empty here (a second value for it is refused
      // as a duplicate key), and mostly short: appended, with no check for
      // overlap as an assignment makes.
      case Slot::String: static_cast<std::string*>(f.place(top.target))->append(s); return true;
      case Slot::OptString: static_cast<std::optional<std::string>*>(f.place(top.target))->emplace(s); return true;
      case Slot::StringItem: static_cast<std::vector<std::string>*>(top.target)->emplace_back(s); return true;
      case Slot::Role:
        if (const auto role = parse_role(s)) {
          *static_cast<MessageRole*>(f.place(top.target)) = *role;
          return true;
        }
        return unknown_role(s);
      case Slot::Content: {
        // A content starts out as empty text, so the text is moved into it
        // where it stands, in a buffer made to its size.
        auto* content = static_cast<MessageContent*>(f.place(top.target));
        if (std::string* text = content->text()) *text = std::string(s);
        else *content = MessageContent(std::string(s));
        return true;
      }
      case Slot::OptToolChoice:
        static_cast<std::optional<ToolChoice>*>(f.place(top.target))->emplace(std::string(s));
        return true;
      case Slot::OptStop:
        static_cast<std::optional<std::variant<std::string, std::vector<std::string>>>*>(f.place(top.target))
            ->emplace(std::string(s));
        return true;
      case Slot::Params: want_value(top); return true;
      default: return string_mismatch(f, s);
    }
  }

  bool signed_int(std::int64_t v, std::string_view text) {
    Frame& top = frames_.back();
    if (generic(top)) {
      count(top);
      return true;
    }
    const FieldDef& f = take(top);
    switch (f.slot) {
      case Slot::U32:
      case Slot::OptU32:
      case Slot::U64:
        if (v < 0) return integer_out_of_range(f, v);
        return unsigned_value(f, top, static_cast<std::uint64_t>(v));
      case Slot::OptF32: return float_value(f, top, text, static_cast<double>(v));
      case Slot::Params: want_value(top); return true;
      case Slot::Ignore: return true;
      default: return integer_mismatch(f, v);
    }
  }

  bool unsigned_int(std::uint64_t v, std::string_view text) {
    Frame& top = frames_.back();
    if (generic(top)) {
      count(top);
      return true;
    }
    const FieldDef& f = take(top);
    switch (f.slot) {
      case Slot::U32:
      case Slot::OptU32:
      case Slot::U64: return unsigned_value(f, top, v);
      case Slot::OptF32: return float_value(f, top, text, static_cast<double>(v));
      case Slot::Params: want_value(top); return true;
      case Slot::Ignore: return true;
      default: return integer_mismatch(f, v);
    }
  }

  bool unsigned_value(const FieldDef& f, Frame& top, std::uint64_t v) {
    if (f.slot == Slot::U64) {
      *static_cast<std::uint64_t*>(f.place(top.target)) = v;
      return true;
    }
    if (v > std::numeric_limits<std::uint32_t>::max()) {
      return integer_out_of_range(f, v);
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
      return true;
    }
    const FieldDef& f = take(top);
    switch (f.slot) {
      case Slot::OptF32: return float_value(f, top, text, v);
      case Slot::Params: want_value(top); return true;
      case Slot::Ignore: return true;
      default: return float_mismatch(f, text);
    }
  }

  bool float_value(const FieldDef& f, Frame& top, std::string_view text, double approx) {
    // Converted from the text directly: going through double first could
    // round twice and land on a neighbouring float.
    if (const std::optional<float> value = short_float(text)) {
      static_cast<std::optional<float>*>(f.place(top.target))->emplace(*value);
      return true;
    }
    float value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
      if (std::fabs(approx) > 1.0) return float_out_of_range(f, text);
      value = std::signbit(approx) ? -0.0f : 0.0f;
    } else if (r.ec != std::errc()) {
      return float_out_of_range(f, text);
    }
    static_cast<std::optional<float>*>(f.place(top.target))->emplace(value);
    return true;
  }

  bool boolean(bool v) {
    Frame& top = frames_.back();
    if (generic(top)) {
      count(top);
      return true;
    }
    const FieldDef& f = take(top);
    switch (f.slot) {
      case Slot::Bool: *static_cast<bool*>(f.place(top.target)) = v; return true;
      case Slot::OptBool: static_cast<std::optional<bool>*>(f.place(top.target))->emplace(v); return true;
      case Slot::Params: want_value(top); return true;
      case Slot::Ignore: return true;
      default: return mismatch(f, v ? "boolean `true`" : "boolean `false`");
    }
  }

  bool null() {
    Frame& top = frames_.back();
    if (generic(top)) {
      count(top);
      return true;
    }
    const FieldDef& f = take(top);
    // A null optional field is the same as an absent one, and fields start
    // out absent; the key was still noted, so a second one is refused.
    if (is_optional(f.slot)) return true;
    // A null content is allowed on assistant messages, checked once the role
    // is known.
    if (f.slot == Slot::Content) {
      *static_cast<MessageContent*>(f.place(top.target)) = MessageContent(MessageContent::Missing::Null);
      return true;
    }
    return mismatch(f, "null");
  }

  // The texts of a failure are built out of the way of the callbacks that
  // run for every value.
  [[gnu::cold, gnu::noinline]] bool string_mismatch(const FieldDef& f, std::string_view s) {
    return mismatch(f, "string " + debug_quote(s));
  }
  template <class Integer>
  [[gnu::cold, gnu::noinline]] bool integer_mismatch(const FieldDef& f, Integer v) {
    return mismatch(f, "integer `" + std::to_string(v) + "`");
  }
  template <class Integer>
  [[gnu::cold, gnu::noinline]] bool integer_out_of_range(const FieldDef& f, Integer v) {
    return out_of_range(f, "integer `" + std::to_string(v) + "`");
  }
  [[gnu::cold, gnu::noinline]] bool float_mismatch(const FieldDef& f, std::string_view text) {
    return mismatch(f, "floating point `" + std::string(text) + "`");
  }
  [[gnu::cold, gnu::noinline]] bool float_out_of_range(const FieldDef& f, std::string_view text) {
    return out_of_range(f, "floating point `" + std::string(text) + "`");
  }
  [[gnu::cold, gnu::noinline]] bool unknown_role(std::string_view s) {
    return fail_value("unknown variant `" + std::string(s) +
                      "`, expected one of `system`, `user`, `assistant`, `tool`, `developer`");
  }

  [[gnu::cold, gnu::noinline]] bool mismatch(const FieldDef& f, std::string_view unexpected) {
    if (part_misfit(frames_.back(), f)) return true;
    switch (f.slot) {
      case Slot::Content:
      case Slot::PartItem: return fail_value(std::string(kNoContentForm));
      case Slot::OptToolChoice: return fail_value(std::string(kNoToolChoiceForm));
      default:
        return fail_value("invalid type: " + std::string(unexpected) + ", expected " +
                          std::string(expecting(f)));
    }
  }

  [[gnu::cold, gnu::noinline]] bool out_of_range(const FieldDef& f, std::string_view unexpected) {
    return fail_value("invalid value: " + std::string(unexpected) + ", expected " + std::string(expecting(f)));
  }

  // A failure of the value being read in the top frame.
  [[gnu::cold, gnu::noinline]] bool fail_value(std::string reason) { return fail(frames_.size(), std::move(reason)); }

  // Records the failure located by the first `depth` frames. Inside a content
  // parts list or a tool_choice object any failure means that neither form of
  // the two-form value fits, and is reported at the value itself.
  [[gnu::cold, gnu::noinline]] bool fail(std::size_t depth, std::string reason) {
    for (std::size_t i = 1; i < std::min(depth + 1, frames_.size()); ++i) {
      const Frame& f = frames_[i];
      if (f.node == Node::Parts) {
        depth = i;
        reason = kNoContentForm;
        break;
      }
      if (f.node == Node::ToolChoiceObject) {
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
  const std::string_view body_;
  const DecodedStrings* decoded_;
  std::size_t next_decoded_ = 0;
  // The last key as the parser handed it over (empty when it came in
  // pieces): a view into the body, or into a buffer whose contents may have
  // changed since, which position_of() tells apart by its address alone.
  std::string_view last_key_;
  // Records nest a few levels deep; only a deeper body (a tool schema, a
  // value kept as raw bytes) takes frames from the heap.
  static constexpr std::size_t kInlineFrames = 16;
  InlineArena<Frame, kInlineFrames> frame_arena_;
  std::vector<Frame, InlineAllocator<Frame, kInlineFrames>> frames_{
      InlineAllocator<Frame, kInlineFrames>(frame_arena_)};
  KeyStore keys_;
  std::optional<JsonReadError> error_;
  std::size_t stop_offset_ = 0;

  std::string key_, str_, num_;
  bool key_partial_ = false, str_partial_ = false, num_partial_ = false;

  std::uint32_t objects_ = 0;  // objects begun so far
  std::vector<Want> wants_;
  PartFields part_;  // the content part being read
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
  json::basic_parser<RecordReader> parser(reader_options(), Node::Root, nullptr, body);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (!ec && used == body.size()) return std::nullopt;
  return syntax_error(body, used, ec);
}

// Hands each found span to the record it belongs to.
void place_wants(std::vector<Want>& wants, ChatCompletionRequest& r) {
  for (Want& w : wants) {
    std::string* extra = nullptr;
    switch (w.dest) {
      case Dest::Request: extra = &r.extra; break;
      case Dest::Message: extra = &r.messages[w.i].extra; break;
      case Dest::ToolCall: extra = &(*r.messages[w.i].tool_calls)[w.j].extra; break;
      case Dest::ToolCallFunction: extra = &(*r.messages[w.i].tool_calls)[w.j].function.extra; break;
      case Dest::Part:
      case Dest::ImageUrl: {
        ContentPart& part = (*r.messages[w.i].content.parts())[w.j];
        if (auto* text = std::get_if<TextPart>(&part)) extra = &text->extra;
        else if (auto* image = std::get_if<ImageUrlPart>(&part))
          extra = w.dest == Dest::Part ? &image->extra : &image->image_url.extra;
        else extra = &std::get<OtherPart>(part).raw;
        break;
      }
      case Dest::Tool: extra = &(*r.tools)[w.i].extra; break;
      case Dest::ToolFunction: extra = &(*r.tools)[w.i].function.extra; break;
      case Dest::Parameters: (*r.tools)[w.i].function.parameters = std::move(w.text); continue;
      case Dest::ToolChoice: extra = &std::get<ToolChoiceObject>(*r.tool_choice).extra; break;
      case Dest::ToolChoiceFunction: extra = &std::get<ToolChoiceObject>(*r.tool_choice).function.extra; break;
      case Dest::StreamOptions: extra = &r.stream_options->extra; break;
    }
    if (!extra->empty()) extra->push_back(',');
    extra->append(w.text);
  }
}

template <class Record>
void keep_raw(std::string_view, std::vector<Want>&, Record&) {}

template <>
void keep_raw(std::string_view body, std::vector<Want>& wants, ChatCompletionRequest& r) {
  if (wants.empty()) return;
  std::stable_sort(wants.begin(), wants.end(), [](const Want& a, const Want& b) {
    return a.object != b.object ? a.object < b.object : a.member < b.member;
  });
  const bool anchored = std::all_of(wants.begin(), wants.end(),
                                    [](const Want& w) { return w.anchor != std::string_view::npos; });
  if (anchored) {
    for (Want& w : wants) take_anchored(body, w);
  } else {
    RawWalker(body, wants).run();
  }
  place_wants(wants, r);
}

// Reads `body` with Boost.JSON's parser into `out`, which holds a fresh
// record, or sets `out` to the error.
template <class Record>
[[gnu::noinline]] void read_again(std::string_view body, Node root, Result<Record, JsonReadError>& out) {
  const DecodedStrings decoded = decode_escaped_strings(body);
  // Same length and offsets as the body; only escapes already decoded differ.
  const std::string_view parsed = decoded.blanked.empty() ? body : std::string_view(decoded.blanked);
  json::basic_parser<RecordReader> parser(reader_options(), root, &*out, parsed, &decoded);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, parsed.data(), parsed.size(), ec);
  if (!ec && used == body.size()) {
    keep_raw(body, parser.handler().wants(), *out);
    return;
  }
  std::optional<JsonReadError>& error = parser.handler().error();
  if (!error) {
    out = fail(syntax_error(body, used, ec));
  } else if (auto syntax = check_syntax(body)) {
    out = fail(std::move(*syntax));
  } else {
    locate(*error, body, used + parser.handler().stop_offset(), false);
    out = fail(std::move(*error));
  }
}

template <class Record>
Result<Record, JsonReadError> read_record(std::string_view body, Node root) {
  // The record is read where the caller takes it from, and never moved.
  Result<Record, JsonReadError> out{Record{}};
  // The usual case: a body that is valid JSON and fits the record, read by
  // the fast push parser. Anything else is read again, into a fresh record,
  // by Boost.JSON's parser, which gives the same record or the error as it
  // stands.
  bool done = false;
  {
    RecordReader reader(root, &*out, body);
    if (json_push::parse(reader, body, kMaxDepth) == json_push::Outcome::Done) {
      keep_raw(body, reader.wants(), *out);
      done = true;
    }
  }
  if (!done) {
    *out = Record{};
    read_again(body, root, out);
  }
  return out;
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
