/*
 * Pins down, byte for byte, how chat request bodies are read into records, written back and
 * refused, along with the reading of a server's replies and the string and float writers
 * underneath. Many of the tests are tables run through one loop. Accepted bodies go through
 * read_chat_request and write_chat_request, and the result is fed in again, so the written form
 * has to be a fixed point. Refused bodies are checked by kind, path and reason: Kind::Syntax for
 * text that is not JSON, Kind::Data for JSON that does not fit the records. Messages and output
 * are compared exactly, so a change of wording or member order fails here. The writers are also
 * tried at offsets and lengths around the edges of the blocks they work in.
 */
#include "types/chat_json.hpp"
#include "types/json_write.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brenvik {
namespace {

using Kind = JsonReadError::Kind;

// Reads a body and writes it again in one step. A refusal comes back as text starting with
// "refused: ", which no written body can equal, so a failing comparison prints the reader's own
// reason beside the expected JSON.
std::string rewrite(std::string_view body) {
  auto r = read_chat_request(body);
  if (!r) return "refused: " + r.error().describe();
  return write_chat_request(*r);
}

// ---------------------------------------------------------------------------
// Accepted bodies and the exact body written from them.

struct Rewrite {
  // Printed when a comparison fails, to tell the table rows apart.
  const char* what;
  std::string body;
  // The exact bytes expected. It also serves as an input, so it must itself be a body that is
  // written back unchanged.
  std::string written;
};

// `depth` arrays around a 1, and `count` members "k0":0, "k1":1, ...
std::string arrays(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }
// Each member starts with a comma, so the result can only be put after a member that is already
// there: members(2) gives ,"k0":0,"k1":1 and members(0) gives nothing.
std::string members(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  return out;
}

// The written order does not depend on the client's order: model, messages, temperature, top_p,
// max_tokens, stream, stream_options, tools, tool_choice, stop, and after those the unknown
// members as they came. A null optional and a missing one end up the same, so null is not written
// back for them.
TEST(ChatJsonRead, AcceptedBodiesAreWrittenBackCompactInDeclaredOrder) {
  // Some rows rest on numbers. 0.95000001 and 0.95 round to the same 32-bit float, whose shortest
  // form is 0.95, while 1.0 and 1.50 inside parameters keep their digits because parameters are
  // kept as text. In the deep row, arrays(40) sits inside five open containers (request, messages,
  // message, content, part), which makes 45 levels, well under the limit of 128 that a later test
  // pins.
  const Rewrite cases[] = {
      {"minimal", R"({"model":"m","messages":[]})", R"({"model":"m","messages":[]})"},
      {"keys in another order, whitespace",
       "{ \"messages\" : [ ] ,\n \"model\" : \"m\" }", R"({"model":"m","messages":[]})"},
      {"unknown keys of any shape follow the named ones, in the client's order",
       R"({"n":2,"user":"u","seed":{"a":[1,{"b":null}]},"model":"m","messages":[],"logit_bias":[[]]})",
       R"({"model":"m","messages":[],"n":2,"user":"u","seed":{"a":[1,{"b":null}]},"logit_bias":[[]]})"},
      {"null optionals are absent",
       R"({"model":"m","messages":[],"stream":null,"temperature":null,"top_p":null,"max_tokens":null,)"
       R"("stream_options":null,"tools":null,"tool_choice":null,"stop":null})",
       R"({"model":"m","messages":[]})"},
      {"every request field",
       R"({"stop":["x"],"tool_choice":"auto","tools":[],"stream_options":{"include_usage":true},)"
       R"("stream":false,"max_tokens":4294967295,"top_p":1,"temperature":0.7,"messages":[],"model":"m"})",
       R"({"model":"m","messages":[],"temperature":0.7,"top_p":1,"max_tokens":4294967295,"stream":false,)"
       R"("stream_options":{"include_usage":true},"tools":[],"tool_choice":"auto","stop":["x"]})"},
      {"floats keep their shortest 32-bit form",
       R"({"model":"m","messages":[],"temperature":0.1,"top_p":0.95000001})",
       R"({"model":"m","messages":[],"temperature":0.1,"top_p":0.95})"},
      {"float given with an exponent, negative zero",
       R"({"model":"m","messages":[],"temperature":2E-1,"top_p":-0.0})",
       R"({"model":"m","messages":[],"temperature":0.2,"top_p":-0})"},
      {"a float too small for 32 bits becomes zero",
       R"({"model":"m","messages":[],"temperature":1e-50})",
       R"({"model":"m","messages":[],"temperature":0})"},
      {"max_tokens zero", R"({"model":"m","messages":[],"max_tokens":0})",
       R"({"model":"m","messages":[],"max_tokens":0})"},
      {"message fields in declared order, null name absent",
       R"({"model":"m","messages":[{"tool_call_id":"c1","name":null,"content":"hi","role":"tool"}]})",
       R"({"model":"m","messages":[{"role":"tool","content":"hi","tool_call_id":"c1"}]})"},
      {"assistant tool calls",
       R"({"model":"m","messages":[{"role":"assistant","content":"","name":"a","tool_calls":)"
       R"([{"function":{"arguments":"{\"x\":1}","name":"f","extra":1},"type":"function","id":"c"}]}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":"","name":"a","tool_calls":)"
       R"([{"id":"c","type":"function","function":{"name":"f","arguments":"{\"x\":1}","extra":1}}]}]})"},
      {"parts: tag after text, image detail kept only when given",
       R"({"model":"m","messages":[{"role":"user","content":[{"text":"a","type":"text"},)"
       R"({"image_url":{"url":"data:x","detail":"low"},"type":"image_url"},)"
       R"({"type":"image_url","image_url":{"url":"u","detail":null,"w":1}},{"type":"text","text":"b"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
       R"({"type":"image_url","image_url":{"url":"data:x","detail":"low"}},)"
       R"({"type":"image_url","image_url":{"url":"u","w":1}},{"type":"text","text":"b"}]}]})"},
      {"the other variant's key is an unknown member of a part",
       R"({"model":"m","messages":[{"role":"user","content":[{"image_url":5,"text":"t","type":"text"},)"
       R"({"text":{"a":1},"type":"image_url","image_url":{"url":"u"}}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t","image_url":5},)"
       R"({"type":"image_url","image_url":{"url":"u"},"text":{"a":1}}]}]})"},
      {"empty parts list stays a list", R"({"model":"m","messages":[{"role":"system","content":[]}]})",
       R"({"model":"m","messages":[{"role":"system","content":[]}]})"},
      {"tool_choice object: named members first, then the others",
       R"({"model":"m","messages":[],"tool_choice":{"function":{"name":"f","x":[]},"type":"function","y":1}})",
       R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f","x":[]},"y":1}})"},
      {"parameters written as given, member order kept",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"parameters":)"
       R"({"type":"object","properties":{"z":{"type":"number","minimum":0.1,"maximum":1.0,"default":-3},)"
       R"("a":{"enum":[true,null,"s",18446744073709551615]}},"required":["z"]},"description":"d","name":"f"}}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d",)"
       R"("parameters":{"type":"object","properties":{"z":{"type":"number","minimum":0.1,"maximum":1.0,)"
       R"("default":-3},"a":{"enum":[true,null,"s",18446744073709551615]}},"required":["z"]}}}]})"},
      {"parameters may be any value, written as the client wrote it; null is absent",
       R"({"model":"m","messages":[],"tools":[{"type":"t","function":{"name":"f","description":"","parameters":null}},)"
       R"({"type":"t","function":{"name":"g","description":"","parameters":[1.5e300, "x\u0041", 1.50]}}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"t","function":{"name":"f","description":""}},)"
       R"({"type":"t","function":{"name":"g","description":"","parameters":[1.5e300,"x\u0041",1.50]}}]})"},
      {"escapes: only quote, backslash and control characters are written escaped",
       R"({"model":"\u00e9\/\ud83d\ude00\u2028","messages":[{"role":"user","content":"a\"b\\c\n\t\u0001\u0000\u007f"}]})",
       "{\"model\":\"\xC3\xA9/\xF0\x9F\x98\x80\xE2\x80\xA8\",\"messages\":[{\"role\":\"user\",\"content\":"
       "\"a\\\"b\\\\c\\n\\t\\u0001\\u0000\x7F\"}]}"},
      {"raw UTF-8 passes unchanged", "{\"model\":\"\xE6\x97\xA5\xE6\x9C\xAC\",\"messages\":[]}",
       "{\"model\":\"\xE6\x97\xA5\xE6\x9C\xAC\",\"messages\":[]}"},
      // More open containers and more keys at once than the reader keeps
      // room for before it takes memory from the heap, with fields on both
      // sides of the deep part.
      {"deep values and many keys around named fields",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","x":)" + arrays(40) +
           R"(}],"name":"n","y":{"z":)" + arrays(20) + members(40) + R"(}}])" + members(20) + R"(,"stop":["s"]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","x":)" + arrays(40) +
           R"(}],"name":"n","y":{"z":)" + arrays(20) + members(40) + R"(}}],"stop":["s"])" + members(20) + "}"},
  };
  for (const Rewrite& c : cases) {
    // The comparison is on bytes rather than on parsed values, so stray whitespace, a changed
    // number form or a moved member fails it.
    EXPECT_EQ(rewrite(c.body), c.written) << c.what;
    // What was written reads back to the same record and is written identically.
    EXPECT_EQ(rewrite(c.written), c.written) << c.what;
  }
}

// What the chat format allows beyond the named members reaches the outside
// servers as the client wrote it: same values, same number and string forms,
// unknown members after the named ones in the client's order.
TEST(ChatJsonRead, ClientShapesAreWrittenBackWithNothingLost) {
  const Rewrite cases[] = {
      {"tool loop: assistant content null stays null, absent stays absent",
       R"({"model":"m","messages":[{"role":"user","content":"q"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
       R"("function":{"name":"f","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c","content":"r"},)"
       R"({"tool_calls":[],"role":"assistant"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"q"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
       R"("function":{"name":"f","arguments":"{}"}}]},{"role":"tool","content":"r","tool_call_id":"c"},)"
       R"({"role":"assistant","tool_calls":[]}]})"},
      {"assistant refusal without content",
       R"({"model":"m","messages":[{"role":"assistant","refusal":"no","annotations":[]}]})",
       R"({"model":"m","messages":[{"role":"assistant","refusal":"no","annotations":[]}]})"},
      {"developer role", R"({"model":"m","messages":[{"role":"developer","content":"d"}]})",
       R"({"model":"m","messages":[{"role":"developer","content":"d"}]})"},
      {"stop as one string", R"({"model":"m","messages":[],"stop":"END"})",
       R"({"model":"m","messages":[],"stop":"END"})"},
      {"tool without description or parameters, strict kept",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","strict":true}},)"
       R"({"function":{"parameters":{},"name":"g"},"type":"function","x":1}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","strict":true}},)"
       R"({"type":"function","function":{"name":"g","parameters":{}},"x":1}]})"},
      {"parts of other types kept whole, their member order too",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
       R"({"input_audio":{"data":"QUJD","format":"wav"},"type":"input_audio"},)"
       R"({"type":"file","file":{"file_id":"f1", "filename":"a\u00e9.pdf"}},{"type":"text","text":"b"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
       R"({"input_audio":{"data":"QUJD","format":"wav"},"type":"input_audio"},)"
       R"({"type":"file","file":{"file_id":"f1","filename":"a\u00e9.pdf"}},{"type":"text","text":"b"}]}]})"},
      {"request members the records do not name: number and string forms kept, whitespace dropped",
       "{\"model\":\"m\",\"response_format\": {\"type\": \"json_schema\", \"json_schema\": {\"name\": \"x\","
       " \"strict\": true, \"schema\": {\"type\": \"object\", \"properties\": {\"p\": {\"minimum\": 1.50}}}}},"
       "\"messages\":[],\"max_completion_tokens\":100,\"logit_bias\":{\"50256\":-100},\"user\":\"\\u00e9\\\"\","
       "\"temperature\":0.5,\"seed\":1e2,\"metadata\":null}",
       R"({"model":"m","messages":[],"temperature":0.5,"response_format":{"type":"json_schema","json_schema":)"
       R"({"name":"x","strict":true,"schema":{"type":"object","properties":{"p":{"minimum":1.50}}}}},)"
       R"("max_completion_tokens":100,"logit_bias":{"50256":-100},"user":"\u00e9\"","seed":1e2,"metadata":null})"},
      {"unknown members at every level",
       R"({"model":"m","messages":[{"role":"user","name":"n","content":[{"type":"text","text":"t",)"
       R"("cache_control":{"type":"ephemeral"}},{"type":"image_url","image_url":{"url":"u","w":[1]},"z":0}],)"
       R"("x":1},{"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","index":0,)"
       R"("function":{"name":"f","arguments":"{}","y":2}}]}],"stream_options":{"include_usage":true,)"
       R"("include_obfuscation":false},"tool_choice":{"type":"function","function":{"name":"f","q":3},"r":4}})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t",)"
       R"("cache_control":{"type":"ephemeral"}},{"type":"image_url","image_url":{"url":"u","w":[1]},"z":0}],)"
       R"("name":"n","x":1},{"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function",)"
       R"("function":{"name":"f","arguments":"{}","y":2},"index":0}]}],"stream_options":{"include_usage":true,)"
       R"("include_obfuscation":false},"tool_choice":{"type":"function","function":{"name":"f","q":3},"r":4}})"},
  };
  for (const Rewrite& c : cases) {
    EXPECT_EQ(rewrite(c.body), c.written) << c.what;
    // The second pass starts from the compact form, so members that were moved on the first pass
    // must now stay where they are.
    EXPECT_EQ(rewrite(c.written), c.written) << c.what;
    // A key written with an escape is not handed over where it stands in
    // the body, so the kept bytes are then found by walking the whole body;
    // both ways must find the same.
    const std::string escaped_key = R"(,"\u0071":0})";
    // The closing brace is cut off and escaped_key brings its own, so each body has to end in a
    // brace with nothing after it. The extra key decodes to "q", an unknown member that comes last
    // in the body, so it must also come last in the output, after the other unknown members and
    // with its escape kept.
    EXPECT_EQ(rewrite(c.body.substr(0, c.body.size() - 1) + escaped_key),
              c.written.substr(0, c.written.size() - 1) + escaped_key)
        << c.what;
  }
}

// Null content and absent content are told apart by is_null and is_absent, because they are
// written differently, yet the text operations treat both as empty text.
TEST(ChatJsonRead, MissingContentAndDeveloperRecords) {
  auto r = read_chat_request(
      R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"assistant","content":null},)"
      R"({"role":"assistant"},{"role":"user","content":[{"type":"input_audio","input_audio":{}},)"
      R"({"type":"text","text":"a"}]}]})");
  // The checks below index the messages and dereference the result, so a refused body has to end
  // the test here.
  ASSERT_TRUE(r) << r.error().describe();
  const auto& m = r->messages;
  EXPECT_EQ(m[0].role, MessageRole::Developer);
  // Developer is a role of its own in the record, but code that asks for system-like messages
  // through acts_as_system must find it too.
  EXPECT_TRUE(acts_as_system(m[0].role));
  EXPECT_TRUE(m[1].content.is_null());
  EXPECT_TRUE(m[2].content.is_absent());
  // Both forms of missing content answer like an empty string: contains("") is true, as it is for
  // ordinary strings, and a search for a real letter is false.
  for (const ChatMessage* message : {&m[1], &m[2]}) {
    EXPECT_EQ(message->content.text_content(), "");
    EXPECT_TRUE(message->content.is_empty());
    EXPECT_TRUE(message->content.contains(""));
    EXPECT_FALSE(message->content.contains("a"));
  }
  // Text operations skip parts of other types as they skip images.
  EXPECT_EQ(m[3].content.text_content(), "a");
  // A part of another type holds its type and the text of the whole object, "type" member
  // included, so it can be written back in the client's member order.
  EXPECT_EQ(std::get<OtherPart>((*m[3].content.parts())[0]),
            (OtherPart{"input_audio", R"({"type":"input_audio","input_audio":{}})"}));
}

// Looks at the records themselves. A mistake made both in reading and in writing could cancel out
// in the rewrite tests, but it would show here.
TEST(ChatJsonRead, FillsTheRecords) {
  auto r = read_chat_request(
      R"({"model":"qwen","messages":[{"role":"system","content":"s"},)"
      R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},)"
      R"({"type":"text","text":"b"}]}],"temperature":0.7,"max_tokens":12,"stream":true,)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"k":[1]}}}],)"
      R"("tool_choice":{"type":"function","function":{"name":"f"}}})");
  ASSERT_TRUE(r) << r.error().describe();
  const ChatCompletionRequest& q = *r;
  EXPECT_EQ(q.model, "qwen");
  ASSERT_EQ(q.messages.size(), 2u);
  EXPECT_EQ(q.messages[0].role, MessageRole::System);
  EXPECT_EQ(q.messages[0].content, MessageContent("s"));
  EXPECT_EQ(q.messages[1].role, MessageRole::User);
  // The text parts are joined by a line feed, and the image between them adds neither text nor a
  // second line feed: "a", image, "b" gives "a\nb".
  EXPECT_EQ(q.messages[1].content.text_content(), "a\nb");
  // parts() gives a pointer that is dereferenced on the next line, so a null one has to stop the
  // test first.
  ASSERT_NE(q.messages[1].content.parts(), nullptr);
  EXPECT_EQ(std::get<ImageUrlPart>((*q.messages[1].content.parts())[1]).image_url, (ImageUrl{"u", std::nullopt}));
  // Compared with 0.7f and not 0.7: the field is a 32-bit float, and widened to double it does not
  // equal the double nearest to 0.7.
  EXPECT_EQ(q.temperature, 0.7f);
  EXPECT_EQ(q.max_tokens, 12u);
  EXPECT_EQ(q.stream, true);
  EXPECT_FALSE(q.top_p.has_value());
  ASSERT_TRUE(q.tools.has_value());
  // The parameters are held as JSON text, not as a parsed tree, which is what lets the writer send
  // back the client's own number and string forms.
  EXPECT_EQ((*q.tools)[0].function.parameters, R"({"k":[1]})");
  EXPECT_EQ(q.tool_choice, (ToolChoice{ToolChoiceObject{"function", {"f"}}}));
}

// A float field holds the float nearest to the number as written, whether
// the reader converts it on its own (a few digits, a small scale) or leaves
// it to the library: cases on both sides of each of those limits.
TEST(ChatJsonRead, FloatFieldsHoldTheNearestFloatToTheText) {
  // A float has 24 bits of precision, so 16777216 (2^24) is where whole numbers stop being exact.
  // 16777217 lies halfway between the floats 16777216 and 16777218 and rounds to the even one,
  // 16777216. The forms with a point or an exponent put the same digits under a scale, where
  // rounding the digits first and scaling afterwards could round twice and miss the nearest float.
  const std::string texts[] = {
      "0.2", "0.1", "0.3", "2E-1", "-0", "-0.0", "7", "-3", "1024", "0.95000001",
      // the digits around 2^24
      "16777215", "16777216", "16777217", "16777218", "1677721.7", "1677721.7e1", "16777215e-10",
      "16777217e-10", "-16777217e10",
      // the scale around ten powers of ten either way
      "1e10", "1e11", "9999999e10", "1e-10", "1e-11", "0.0000000001", "0.00000000001", "1e010", "1e-010",
      "123.4567e-8", "123.4567e-9", "1.5e+9",
      // beyond both
      "0.30000001192092896", "3.4028235e38", "1.17549435e-38", "1e-45", "123456789012345678",
  };
  for (const std::string& text : texts) {
    const auto r = read_chat_request(R"({"model":"m","messages":[],"temperature":)" + text + "}");
    ASSERT_TRUE(r) << text << ": " << r.error().describe();
    float expected = 0;
    // std::from_chars rounds to the nearest float and serves as the reference. It does not take a
    // leading plus sign, but neither does JSON, so the texts can be handed to both unchanged.
    std::from_chars(text.data(), text.data() + text.size(), expected);
    ASSERT_TRUE(r->temperature.has_value()) << text;
    // The bits are compared because -0.0 == 0.0 holds for floats. With a plain comparison, "-0"
    // read as positive zero would pass.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*r->temperature), std::bit_cast<std::uint32_t>(expected)) << text;
  }
}

// ---------------------------------------------------------------------------
// Bodies that are JSON but do not fit.

struct Refusal {
  // Valid JSON throughout. What is wrong is a type, a range, a missing member or a repeated one.
  std::string body;
  // Where the error is reported: member names joined by dots, with array places in brackets, as in
  // messages[0].tool_calls[0].function. Empty stands for the request or reply object itself.
  std::string path;
  // The reason alone, without the path or the line and column that the rejection text adds around
  // it.
  std::string reason;
};

// The message becomes the only element of the list, so the expected paths start with messages[0].
// The text is put in as it stands and must be a complete JSON value.
std::string wrap_message(std::string_view message) {
  return R"({"model":"m","messages":[)" + std::string(message) + "]}";
}
// The argument is the value of "function" alone, so errors inside it are reported under
// tools[0].function.
std::string wrap_tool(std::string_view function) {
  return R"({"model":"m","messages":[],"tools":[{"type":"function","function":)" + std::string(function) + "}]}";
}

// A missing or repeated member is reported at the object it belongs to, a value of the wrong type
// at the value. So {"role":"user"} as a message fails at messages[0], while "name":5 fails at
// messages[0].name.
TEST(ChatJsonRead, RefusesBodiesThatDoNotFitWithPathAndReason) {
  // Content may be a string or a list of parts. When neither fits, the reader reports this one
  // reason at the content itself, whatever went wrong deeper down: a null "text" in the first part
  // is still reported at messages[0].content. A list under "stop" does not work that way and names
  // the element, as in stop[1].
  const std::string no_content = "data did not match any variant of untagged enum MessageContent";
  const std::string no_choice = "data did not match any variant of untagged enum ToolChoice";
  // Integers outside the range are an invalid value, while anything written with a point or an
  // exponent is an invalid type for an integer field, so 1e2 is refused for max_tokens although it
  // equals 100. Null content is refused for user, system and tool messages but allowed for the
  // assistant. In the row where content comes before role, that can only be decided once the role
  // has been read.
  const Refusal cases[] = {
      // request level
      {R"({"messages":[]})", "", "missing field `model`"},
      {R"({"model":"m"})", "", "missing field `messages`"},
      // With several fields missing, the first one declared is named.
      {R"({})", "", "missing field `model`"},
      {R"({"stop":null,"messages":[]})", "", "missing field `model`"},
      {R"({"model":"m","messages":[],"model":"n"})", "", "duplicate field `model`"},
      {R"({"model":"m","messages":[],"user":"a","user":"a"})", "", "duplicate field `user`"},
      {R"({"model":null,"messages":[]})", "model", "invalid type: null, expected a string"},
      {R"({"model":7,"messages":[]})", "model", "invalid type: integer `7`, expected a string"},
      {R"({"model":"m","messages":"x"})", "messages", R"(invalid type: string "x", expected a sequence)"},
      {R"({"model":"m","messages":{}})", "messages", "invalid type: map, expected a sequence"},
      {R"([])", "", "invalid type: sequence, expected struct ChatCompletionRequest"},
      {R"("x")", "", R"(invalid type: string "x", expected struct ChatCompletionRequest)"},
      {R"(null)", "", "invalid type: null, expected struct ChatCompletionRequest"},
      {R"({"model":"m","messages":[],"stream":"true"})", "stream",
       R"(invalid type: string "true", expected a boolean)"},
      // numbers
      {R"({"model":"m","messages":[],"max_tokens":-1})", "max_tokens", "invalid value: integer `-1`, expected u32"},
      {R"({"model":"m","messages":[],"max_tokens":4294967296})", "max_tokens",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"model":"m","messages":[],"max_tokens":18446744073709551615})", "max_tokens",
       "invalid value: integer `18446744073709551615`, expected u32"},
      {R"({"model":"m","messages":[],"max_tokens":1.5})", "max_tokens",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"model":"m","messages":[],"max_tokens":1e2})", "max_tokens",
       "invalid type: floating point `1e2`, expected u32"},
      {R"({"model":"m","messages":[],"max_tokens":1e400})", "max_tokens",
       "invalid type: floating point `1e400`, expected u32"},
      {R"({"model":"m","messages":[],"temperature":"0.7"})", "temperature",
       R"(invalid type: string "0.7", expected f32)"},
      {R"({"model":"m","messages":[],"temperature":1e39})", "temperature",
       "invalid value: floating point `1e39`, expected f32"},
      {R"({"model":"m","messages":[],"top_p":-1e400})", "top_p",
       "invalid value: floating point `-1e400`, expected f32"},
      // messages
      {wrap_message(R"({"role":"bot","content":"x"})"), "messages[0].role",
       "unknown variant `bot`, expected one of `system`, `user`, `assistant`, `tool`, `developer`"},
      {wrap_message(R"({"role":"User","content":"x"})"), "messages[0].role",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`, `developer`"},
      {wrap_message(R"({"role":1,"content":"x"})"), "messages[0].role",
       "invalid type: integer `1`, expected enum MessageRole"},
      {wrap_message(R"({"content":"x"})"), "messages[0]", "missing field `role`"},
      {wrap_message(R"({"role":"user"})"), "messages[0]", "missing field `content`"},
      {wrap_message(R"({"role":"user","content":null})"), "messages[0].content", no_content},
      {wrap_message(R"({"content":null,"role":"tool","tool_call_id":"c"})"), "messages[0].content", no_content},
      {wrap_message(R"({"role":"system"})"), "messages[0]", "missing field `content`"},
      {wrap_message(R"({"role":"user","content":5})"), "messages[0].content", no_content},
      {wrap_message(R"({"role":"user","content":{"type":"text","text":"a"}})"), "messages[0].content", no_content},
      {wrap_message(R"({"role":"user","content":"a","content":"b"})"), "messages[0]", "duplicate field `content`"},
      {wrap_message(R"({"role":"user","content":"a","name":5})"), "messages[0].name",
       "invalid type: integer `5`, expected a string"},
      {wrap_message(R"({"role":"user","content":"a","x":{"k":1,"k":2}})"), "messages[0].x", "duplicate field `k`"},
      {wrap_message(R"({"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function",)"
                    R"("function":{"name":"f"}}]})"),
       "messages[0].tool_calls[0].function", "missing field `arguments`"},
      {wrap_message(R"({"role":"assistant","content":"","tool_calls":[{"id":"c","function":{"name":"f",)"
                    R"("arguments":"{}"}}]})"),
       "messages[0].tool_calls[0]", "missing field `type`"},
      {wrap_message(R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":""}}]})"),
       "messages[0].tool_calls[0]", "missing field `id`"},
      {wrap_message(R"({"role":"assistant","content":"","tool_calls":[{"type":"function"}]})"),
       "messages[0].tool_calls[0]", "missing field `id`"},
      // content parts: every failure inside the list is the untagged one
      {wrap_message(R"({"role":"user","content":[{"text":"a"}]})"), "messages[0].content", no_content},
      {wrap_message(R"({"role":"user","content":[{"type":5,"text":"a"}]})"), "messages[0].content", no_content},
      {wrap_message(R"({"role":"user","content":[{"type":"text","text":null}]})"), "messages[0].content",
       no_content},
      {wrap_message(R"({"role":"user","content":[{"type":"image_url","image_url":{"detail":"low"}}]})"),
       "messages[0].content", no_content},
      {wrap_message(R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u","detail":1}}]})"),
       "messages[0].content", no_content},
      {wrap_message(R"({"role":"user","content":[{"type":"image_url","text":"a"}]})"), "messages[0].content",
       no_content},
      {wrap_message(R"({"role":"user","content":["a"]})"), "messages[0].content", no_content},
      {wrap_message(R"({"role":"user","content":[{"type":"text","text":"a","type":"text"}]})"),
       "messages[0].content", no_content},
      // stop
      {R"({"model":"m","messages":[],"stop":1})", "stop", R"(invalid type: integer `1`, expected a string or a sequence)"},
      {R"({"model":"m","messages":[],"stop":["a",1]})", "stop[1]", "invalid type: integer `1`, expected a string"},
      {R"({"model":"m","messages":[],"stop":[null]})", "stop[0]", "invalid type: null, expected a string"},
      // stream options
      {R"({"model":"m","messages":[],"stream_options":{}})", "stream_options", "missing field `include_usage`"},
      {R"({"model":"m","messages":[],"stream_options":{"include_usage":null}})", "stream_options.include_usage",
       "invalid type: null, expected a boolean"},
      {R"({"model":"m","messages":[],"stream_options":true})", "stream_options",
       "invalid type: boolean `true`, expected struct StreamOptions"},
      // tools
      {wrap_tool(R"({"description":"d"})"), "tools[0].function", "missing field `name`"},
      {wrap_tool(R"({"name":"f","description":5})"), "tools[0].function.description",
       "invalid type: integer `5`, expected a string"},
      {R"({"model":"m","messages":[],"tools":[{"function":{"name":"f","description":"","parameters":{}}}]})",
       "tools[0]", "missing field `type`"},
      {wrap_tool(R"({"name":"f","description":"","parameters":{"properties":{"a":{},"b":{},"a":{}}}})"),
       "tools[0].function.parameters.properties", "duplicate field `a`"},
      {wrap_tool(R"({"name":"f","description":"","parameters":{"anyOf":[{},{"x":1,"x":1}]}})"),
       "tools[0].function.parameters.anyOf[1]", "duplicate field `x`"},
      // tool_choice
      {R"({"model":"m","messages":[],"tool_choice":5})", "tool_choice", no_choice},
      {R"({"model":"m","messages":[],"tool_choice":["auto"]})", "tool_choice", no_choice},
      {R"({"model":"m","messages":[],"tool_choice":{}})", "tool_choice", no_choice},
      {R"({"model":"m","messages":[],"tool_choice":{"type":"function"}})", "tool_choice", no_choice},
      {R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{}}})", "tool_choice", no_choice},
      {R"({"model":"m","messages":[],"tool_choice":{"type":"f","type":"f","function":{"name":"f"}}})",
       "tool_choice", no_choice},
  };
  for (const Refusal& c : cases) {
    auto r = read_chat_request(c.body);
    // error() is used below, so a body that is unexpectedly accepted has to stop the test here.
    ASSERT_FALSE(r) << c.body;
    // The kind decides the status sent to the client, so a data error must not turn up as a syntax
    // error.
    EXPECT_EQ(r.error().kind, Kind::Data) << c.body << "\n" << r.error().describe();
    EXPECT_EQ(r.error().path, c.path) << c.body;
    EXPECT_EQ(r.error().reason, c.reason) << c.body;
  }
}

// ---------------------------------------------------------------------------
// Bodies that are not JSON, or hostile.

struct Broken {
  // Failures are labelled with this and not with the body, since some bodies hold NUL bytes or are
  // 100000 characters long or more.
  const char* what;
  std::string body;
  std::string reason;  // empty: any syntax reason
};

// Writes all the openers and then all the closers, so nested(2, "[", "]") is [[]]. With an opener
// such as {"a": the innermost member gets no value. The reader does not come that far at a depth
// of 200, because the nesting limit stops it on the way in.
std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// A syntax error wins over a data error found earlier in the same body, so the reader cannot stop
// at the first member that does not fit. It has to go on to the end to know which kind to report.
TEST(ChatJsonRead, RefusesBodiesThatAreNotJsonAsSyntaxErrors) {
  using namespace std::string_literals;
  // The s suffix matters for the bodies with a NUL byte. Built from a plain literal, the string
  // would end at the NUL, and the row with a NUL after the value would then be a complete and
  // acceptable body. The rows with 100000 brackets need the depth to be refused before it can use
  // up the stack, and the unterminated one shows that the limit is reported ahead of the missing
  // end.
  const Broken cases[] = {
      {"empty body", "", "EOF while parsing a value"},
      {"white space only", " \n ", "EOF while parsing a value"},
      {"truncated", R"({"model":"m","messages":[)", "EOF while parsing a value"},
      {"trailing garbage", R"({"model":"m","messages":[]} x)", "trailing characters"},
      {"second document", R"({"model":"m","messages":[]}{})", "trailing characters"},
      {"NUL after the value", "{\"model\":\"m\",\"messages\":[]}\0"s, "trailing characters"},
      {"NUL inside a string", "{\"model\":\"a\0b\",\"messages\":[]}"s, ""},
      {"raw control character in a string", "{\"model\":\"a\nb\",\"messages\":[]}", ""},
      {"invalid UTF-8 in a value", "{\"model\":\"\xFF\",\"messages\":[]}", ""},
      {"invalid UTF-8 in an unknown key", "{\"\xC0\xAF\":1,\"model\":\"m\",\"messages\":[]}", ""},
      {"UTF-8 encoded surrogate", "{\"model\":\"\xED\xA0\x80\",\"messages\":[]}", ""},
      {"lone leading surrogate", R"({"model":"\ud800","messages":[]})", ""},
      {"leading surrogate before a non-surrogate", R"({"model":"\ud800\u0041","messages":[]})", ""},
      {"lone trailing surrogate", R"({"model":"\udc00x","messages":[]})", "lone surrogate in hex escape"},
      {"bad escape", R"({"model":"\x","messages":[]})", ""},
      {"single quotes", R"({'model':'m','messages':[]})", ""},
      {"trailing comma", R"({"model":"m","messages":[],})", ""},
      {"comment", R"({"model":"m",/*c*/"messages":[]})", ""},
      {"NaN literal", R"({"model":"m","messages":[],"temperature":NaN})", ""},
      {"leading zero", R"({"model":"m","messages":[],"max_tokens":01})", ""},
      {"exponent beyond any range", R"({"model":"m","messages":[],"x":1e99999999999999999999})",
       "number out of range"},
      {"deep nesting in an unknown key",
       R"({"model":"m","messages":[],"x":)" + nested(200, "[", "]") + "}", "recursion limit exceeded"},
      {"deep nesting in parameters",
       wrap_tool(R"({"name":"f","description":"","parameters":)" + nested(200, R"({"a":)", "}") + "}"),
       "recursion limit exceeded"},
      {"very deep nesting", nested(100000, "[", "]"), "recursion limit exceeded"},
      {"unterminated deep nesting", std::string(100000, '['), "recursion limit exceeded"},
      // The data error comes first in the body, the syntax error later: not JSON wins.
      {"syntax error after a data error", R"({"model":1,"messages":[] x)", ""},
      {"syntax error after a duplicate key", R"({"model":"m","model":"m",)", "EOF while parsing a value"},
  };
  for (const Broken& c : cases) {
    auto r = read_chat_request(c.body);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, Kind::Syntax) << c.what << ": " << r.error().describe();
    // A path only has meaning within a document that parses, so syntax errors leave it empty and
    // are placed by line and column alone.
    EXPECT_TRUE(r.error().path.empty()) << c.what;
    // Rows without a reason leave the wording open, because only the kind matters for them.
    if (!c.reason.empty()) {
      EXPECT_EQ(r.error().reason, c.reason) << c.what;
    }
    EXPECT_FALSE(r.error().reason.empty()) << c.what;
  }
}

TEST(ChatJsonRead, NestingUpToTheLimitIsAccepted) {
  // 128 levels in all: the request object and 127 arrays inside an unknown key.
  EXPECT_TRUE(read_chat_request(R"({"model":"m","messages":[],"x":)" + nested(127, "[", "]") + "}"));
  // One array more makes 129 levels. The pair of checks fixes the limit exactly, so moving it by
  // one in either direction fails.
  EXPECT_FALSE(read_chat_request(R"({"model":"m","messages":[],"x":)" + nested(128, "[", "]") + "}"));
}

// Each kind of stop has its own place: the end of the input, the byte that cannot be read, or the
// last byte of the value that does not fit.
TEST(ChatJsonRead, ReportsWhereReadingStopped) {
  struct Where {
    std::string body;
    // Lines count from 1. Columns count from 1 too, with 0 when nothing has been read, as for the
    // empty body.
    std::uint32_t line, column;
  };
  // In the second row, two spaces, "model" with its quotes, a colon and a space take 11 columns,
  // so the x stands at 12. In the last row "max_tokens": takes 13 columns and -1 ends at 15, which
  // is the column reported for a number out of range. The closing brace at 16 is not counted.
  const Where cases[] = {
      {"", 1, 0},
      {"{\n  \"model\": x", 2, 12},
      {R"({"model":"m","messages":[]}  z)", 1, 30},
      {"{\"model\":\"m\",\n\"messages\":[],\n\"max_tokens\":-1}", 3, 15},
  };
  for (const Where& c : cases) {
    auto r = read_chat_request(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().line, c.line) << c.body;
    EXPECT_EQ(r.error().column, c.column) << c.body;
  }
}

TEST(ChatJsonRead, StringsAndKeysSplitByTheParserAreReadWhole) {
  // Long strings with escapes reach the reader in several pieces.
  std::string text;
  // The JSON form of text, built beside it. Each round adds 6 bytes to text and 12 to escaped, so
  // 5000 rounds give strings of 30000 and 60000 bytes.
  std::string escaped;
  for (int i = 0; i < 5000; ++i) {
    text += "ab\"\xC3\xA9\n";
    escaped += R"(ab\"\u00e9\n)";
  }
  const std::string long_key = escaped;
  // The same long string is put wherever the reader handles strings differently: a plain field,
  // string content, a text part, an unknown key, a list element, and a key and a value inside kept
  // parameters. Joining the pieces wrongly in one of these shows up in its own check below.
  auto r = read_chat_request(R"({"model":")" + escaped + R"(","messages":[{"role":"user","content":")" + escaped +
                             R"("},{"role":"user","content":[{"type":"text","text":")" + escaped + R"("}]}],)" +
                             R"(")" + long_key + R"(":1,"stop":[")" + escaped + R"("],"tools":[{"type":"t",)" +
                             R"("function":{"name":"f","description":"","parameters":{")" + long_key + R"(":")" +
                             escaped + R"("}}}]})");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->model, text);
  EXPECT_EQ(r->messages[0].content.text_content(), text);
  EXPECT_EQ(r->messages[1].content.text_content(), text);
  EXPECT_EQ(std::get<std::vector<std::string>>(*r->stop)[0], text);
  // Kept as written, escapes and all; the unknown member likewise.
  EXPECT_EQ((*r->tools)[0].function.parameters, "{\"" + escaped + "\":\"" + escaped + "\"}");
  // Unknown members are held as the text that stood between the braces, without the braces and
  // without a comma before the first.
  EXPECT_EQ(r->extra, "\"" + long_key + "\":1");
}

// String values with escapes are decoded ahead of the parser; what comes out
// must be exactly what Boost.JSON's own reading of the body gives, and what
// the parser refuses stays refused at the same place.
TEST(ChatJsonRead, EscapedStringsReadAsBoostJsonReadsThem) {
  const std::string contents[] = {
      R"(line\nbreak)",
      R"(\"quoted\" \\ back\/slash \b\f\r\t end)",
      R"(\u0000\u0041\u00e9\u20ac\uFFFF\u07ff\u0800)",
      R"(\ud83d\ude00 pair left to the parser \n)",
      R"(\n)",
      R"(x\\)",
      R"(\\\"\\)",
      "tail \\n " + std::string(40, 'a') + "\\t" + std::string(17, 'b'),
      "caf\xC3\xA9 \\n \xE2\x82\xAC",
  };
  // Short tails after the first escape are left to the parser, long ones not:
  // each text is read both ways.
  const std::string pad(200, '.');
  std::vector<std::string> texts;
  for (const std::string& c : contents) {
    texts.push_back(c);
    texts.push_back(c + pad);
    // Here the first escape comes after 200 plain bytes and the text ends right after a late one,
    // so neither the start nor the end of the string is plain padding.
    texts.push_back(pad + c + pad + c);
  }
  for (const std::string& c : texts) {
    SCOPED_TRACE(c);
    // The spacing around colons, commas and values differs from member to member on purpose, so
    // that finding the end of a decoded string does not depend on compact input. The key x\ny
    // carries an escape as well, so keys are covered along with values.
    const std::string body = R"({"model":"m\n","messages":[{"role":"user","content":")" + c +
                             R"("} ,{"role" : "assistant" , "content" :")" + c + R"(" },)" +
                             R"({"role":"user","content":[{"type":"text","text":")" + c + R"("}]}],"x\ny" : ")" + c +
                             R"(","stop":[")" + c + R"(" , "s"]})";
    auto r = read_chat_request(body);
    ASSERT_TRUE(r) << r.error().describe();
    // Boost.JSON's parse of the whole body is the reference. It throws on a body it cannot read,
    // so a mistake in building the body fails the test instead of passing unseen.
    const boost::json::value v = boost::json::parse(body);
    // The same text stands in each place compared below, so one reading of it is enough for all of
    // them.
    const std::string want(v.at("messages").at(0).at("content").as_string());
    EXPECT_EQ(r->model, "m\n");
    EXPECT_EQ(r->messages[0].content.text_content(), want);
    EXPECT_EQ(r->messages[1].content.text_content(), want);
    EXPECT_EQ(r->messages[2].content.text_content(), want);
    EXPECT_EQ(std::get<std::vector<std::string>>(*r->stop)[0], want);
    // The unknown member is kept as the client wrote it, escapes and all.
    EXPECT_EQ(r->extra, "\"x\\ny\":\"" + c + "\"");
  }

  // Escapes the parser refuses are refused as before, where they are.
  const std::pair<std::string, std::uint32_t> refused[] = {
      {R"({"model":"a\n\x)" + pad + R"(","messages":[]})", 15},
      {R"({"model":"a\n\u12G4)" + pad + R"(","messages":[]})", 17},
      {R"({"model":"a\n\udc00)" + pad + R"(","messages":[]})", 15},
      {"{\"model\":\"a\\n\x01" + pad + "\",\"messages\":[]}", 14},
      {R"({"model":"a\n)" + pad + "\x01" + R"(","messages":[]})", 214},
  };
  for (const auto& [body, column] : refused) {
    SCOPED_TRACE(body);
    auto r = read_chat_request(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Syntax);
    EXPECT_EQ(r.error().column, column);
  }
}

// Keys close to a record's field names (the same length and the same first,
// middle and last bytes, or one byte more or less) are unknown members of
// that record: kept as written, and refused when repeated.
TEST(ChatJsonRead, KeysCloseToFieldNamesAreUnknownMembers) {
  struct Record {
    // Names the object under test in the failure trace.
    const char* what;
    std::string body;  // '@' stands for the member under test
    // The names that object knows. Near misses are made from them, and a near miss that turns out
    // to be one of them is left out.
    std::vector<std::string> fields;
    // A failure inside a two-form value is reported as neither form fitting.
    std::string repeat_reason = "";
  };
  // Opens an assistant message and stops after a comma, so the two records that use it go straight
  // on with "tool_calls" and close everything themselves.
  const std::string message = R"({"model":"m","messages":[{"role":"assistant","content":null,)";
  // Every body is compact, has its named members in declared order, and has the @ at the end of
  // its object, where unknown members are written. Because of that, the body with a key put in
  // must come back byte for byte. A body in another order would fail without saying anything about
  // keys.
  const Record records[] = {
      {"request", R"({"model":"m","messages":[],@})",
       {"model", "messages", "temperature", "top_p", "max_tokens", "stream", "stream_options", "tools",
        "tool_choice", "stop"}},
      {"message", R"({"model":"m","messages":[{"role":"user","content":"c",@}]})",
       {"role", "content", "name", "tool_call_id", "tool_calls"}},
      {"tool call", message + R"("tool_calls":[{"id":"i","type":"function","function":{"name":"f","arguments":"{}"},@}]}]})",
       {"id", "type", "function"}},
      {"tool call function", message + R"("tool_calls":[{"id":"i","type":"function","function":{"name":"f","arguments":"{}",@}}]}]})",
       {"name", "arguments"}},
      {"tool", R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"},@}]})",
       {"type", "function"}},
      {"tool function", R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",@}}]})",
       {"name", "description", "parameters"}},
      {"stream options", R"({"model":"m","messages":[],"stream_options":{"include_usage":true,@}})",
       {"include_usage"}},
      {"image url", R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u",@}}]}]})",
       {"url", "detail"},
       "data did not match any variant of untagged enum MessageContent"},
      {"tool choice", R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"},@}})",
       {"type", "function"},
       "data did not match any variant of untagged enum ToolChoice"},
      {"tool choice function", R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f",@}}})",
       {"name"},
       "data did not match any variant of untagged enum ToolChoice"},
  };
  for (const Record& record : records) {
    // The empty key is legal JSON and is shorter than every field name, so it comes first.
    std::vector<std::string> keys = {""};
    for (const std::string& name : record.fields) {
      for (std::size_t i = 0; i < name.size(); ++i) {  // one byte changed, at every place
        std::string k = name;
        // The cast keeps std::toupper within the values it is defined for. An underscore has no
        // upper case and comes back unchanged, so the next line turns it into a dot: top_p gives
        // Top_p at the first place and top.p at the fourth.
        k[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[i])));
        if (k[i] == name[i]) k[i] = '.';
        keys.push_back(k);
      }
      keys.push_back(name + "_");
      keys.push_back(name.substr(0, name.size() - 1));
      keys.push_back(name.substr(1));
      keys.push_back(name + std::string(256, 'x') + name.back());  // the length wraps a byte
    }
    // Fills the @ of the record's body. The search runs on the template before anything is put in,
    // and a body without an @ would make replace throw, so each record needs one.
    const auto with = [&](const std::string& member) {
      std::string body = record.body;
      body.replace(body.find('@'), 1, member);
      return body;
    };
    for (const std::string& k : keys) {
      // A changed name may happen to be another field of the same record. It would then be read as
      // that field, and neither check below would apply to it.
      if (std::find(record.fields.begin(), record.fields.end(), k) != record.fields.end()) continue;
      SCOPED_TRACE(std::string(record.what) + ": key \"" + k + "\"");
      const std::string kept = with("\"" + k + "\":1");
      // Being equal shows two things at once: the key was not taken for the field it resembles,
      // and it was kept.
      EXPECT_EQ(rewrite(kept), kept);
      // The two values differ, so the refusal must come from the key alone.
      auto r = read_chat_request(with("\"" + k + "\":1,\"" + k + "\":2"));
      ASSERT_FALSE(r);
      // Inside content and tool_choice, a failure is reported as neither form fitting. Those
      // records carry their own text, and the others must name the repeated key.
      EXPECT_EQ(r.error().reason,
                record.repeat_reason.empty() ? "duplicate field `" + k + "`" : record.repeat_reason);
    }
  }
  // In a reply, where unknown members are read past, a near name leaves the
  // field it resembles alone.
  auto r = read_chat_response(
      R"({"id":"i","objecT":"x","object":"o","created":1,"model":"m","choices":[],)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"total_tokenS":9,"Total_tokens":9}})");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->object, "o");
  // total_tokenS and Total_tokens both carry 9, so a match that ignores case or compares only some
  // of the bytes would leave 9 here instead of 3.
  EXPECT_EQ(r->usage, (Usage{1, 2, 3}));
}

TEST(ChatJsonRead, ObjectsWithManyKeysStillRefuseRepeats) {
  std::string keys;
  // Every member ends with a comma, so whatever uses keys has to add one more member before the
  // closing brace.
  for (int i = 0; i < 20000; ++i) keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string ok = R"({"model":"m","messages":[],"x":{)" + keys + R"("end":0}})";
  EXPECT_TRUE(read_chat_request(ok));
  // Repeats of the first key, the last one and one in between, each with 20000 keys already seen,
  // so a store of keys that drops or overwrites entries as it grows would let one through.
  for (const std::string& repeated : {std::string("k0"), std::string("k19999"), std::string("k777")}) {
    const std::string bad = R"({"model":"m","messages":[],"x":{)" + keys + "\"" + repeated + "\":0}}";
    auto r = read_chat_request(bad);
    ASSERT_FALSE(r) << repeated;
    // The path names the object that holds the repeat. The key itself appears only in the reason.
    EXPECT_EQ(r.error().path, "x");
    EXPECT_EQ(r.error().reason, "duplicate field `" + repeated + "`");
  }
  // The same keys in sibling objects are not repeats.
  EXPECT_TRUE(read_chat_request(R"({"model":"m","messages":[],"x":[{)" + keys + R"("e":0},{)" + keys + R"("e":0}]})"));
}

TEST(ChatJsonRead, MutatedBodiesAreRefusedOrRewrittenStably) {
  // Random byte edits of a body that uses every record: whatever the reader
  // accepts must be written as a body that reads back and rewrites identically.
  const std::string seed =
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a\u00e9"},)"
      R"({"type":"image_url","image_url":{"url":"u","detail":"low"}}]},{"role":"assistant","content":"",)"
      R"("tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}],)"
      R"("temperature":0.7,"top_p":1,"max_tokens":5,"stream":true,"stream_options":{"include_usage":false},)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"a":[1,2.5,null]}}}],)"
      R"("tool_choice":{"type":"function","function":{"name":"f"}},"stop":["x"],"n":[{"k":true}]})";
  using namespace std::string_literals;
  // The s suffix keeps the NUL byte and the three bytes after it, at which a plain literal would
  // end. The alphabet leans towards JSON punctuation and the letters of true, false and null, so
  // that edits hit the grammar more often than random bytes would.
  const std::string alphabet = "{}[]\",:0123456789.-eE\\untrlfas \x00\x80\xC3\xFF"s;
  // The fixed seed gives the same bodies on every run. The values are reduced with % and not with
  // a standard distribution, whose results may differ between libraries, so a failure can be
  // repeated elsewhere.
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string body = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Earlier edits may have erased everything. The check on the body comes before the modulo by
    // its size, which would otherwise divide by zero.
    for (int e = 0; e < edits && !body.empty(); ++e) {
      const std::size_t at = rng() % body.size();
      switch (rng() % 3) {
        case 0: body[at] = alphabet[rng() % alphabet.size()]; break;
        // Erases one to eight bytes. std::string::erase stops at the end of the string, so a count
        // that runs past it does no harm.
        case 1: body.erase(at, 1 + rng() % 8); break;
        default: body.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    auto r = read_chat_request(body);
    // A refusal is a good outcome for a broken body as long as it gives a reason. The properties
    // below concern accepted bodies only.
    if (!r) {
      EXPECT_FALSE(r.error().reason.empty());
      continue;
    }
    ++accepted;
    // The written text is not compared with body, which may differ from it in whitespace or member
    // order. Stability is asked for from the first written form onwards.
    const std::string written = write_chat_request(*r);
    auto again = read_chat_request(written);
    ASSERT_TRUE(again) << body << "\n" << written << "\n" << again.error().describe();
    // Equal records show that writing lost nothing. Equal text on the next line shows that the
    // written form no longer changes.
    EXPECT_EQ(*again, *r) << body;
    EXPECT_EQ(write_chat_request(*again), written) << body;
  }
  // If nearly all edits were refused, the loop would pass without testing anything. More than 100
  // accepted bodies out of 20000 are required.
  EXPECT_GT(accepted, 100) << "the property was hardly exercised";
}

// ---------------------------------------------------------------------------
// Texts sent to a client.

TEST(ChatJsonRead, RejectionTextsAndStatus) {
  // Text that is not JSON gives 400. The message has a prefix of its own and no path, and the
  // column is that of the last byte read.
  auto syntax = read_chat_request("{");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().rejection_status(), 400u);
  EXPECT_EQ(syntax.error().rejection_text(),
            "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 1");

  // JSON that does not fit gives 422, with the path and a colon before the reason. Column 38 is
  // the closing quote of "bot": the text up to the opening brace of the message takes 26 columns,
  // "role": takes 7 and "bot" takes 5.
  auto data = read_chat_request(R"({"model":"m","messages":[{"role":"bot","content":""}]})");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().rejection_status(), 422u);
  EXPECT_EQ(data.error().rejection_text(),
            "Failed to deserialize the JSON body into the target type: messages[0].role: unknown variant `bot`, "
            "expected one of `system`, `user`, `assistant`, `tool`, `developer` at line 1 column 38");

  // An error at the request itself has an empty path, so the reason follows the prefix directly
  // without a stray colon. A missing member is known only at the closing brace, here column 15.
  auto top = read_chat_request(R"({"messages":[]})");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().rejection_text(),
            "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 column 15");
}

// ---------------------------------------------------------------------------
// Responses of the local server.

constexpr const char* kResponse =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"qwen",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"{\"intent\":\"SHELL\"}"},)"
    R"("finish_reason":"stop","logprobs":null}],)"
    R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15},"system_fingerprint":"x"})";

// The logprobs and system_fingerprint members are not part of the records and are read past,
// unlike unknown members of a request, which are kept.
TEST(ChatJsonResponse, ReadsAWellFormedReply) {
  auto r = read_chat_response(kResponse);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->id, "chatcmpl-1");
  EXPECT_EQ(r->object, "chat.completion");
  EXPECT_EQ(r->created, 1700000000u);
  EXPECT_EQ(r->model, "qwen");
  ASSERT_EQ(r->choices.size(), 1u);
  // The content is a string that happens to hold JSON. Its escapes are decoded once, and the text
  // inside is not parsed any further.
  EXPECT_EQ(r->choices[0].message.content.text_content(), R"({"intent":"SHELL"})");
  EXPECT_EQ(r->choices[0].message.role, MessageRole::Assistant);
  EXPECT_EQ(r->choices[0].finish_reason, "stop");
  EXPECT_EQ(r->usage, (Usage{10, 5, 15}));

  // The largest values the fields can hold: created takes 2^64 - 1 and a token count takes 2^32 -
  // 1. Empty strings and an empty list of choices are accepted too.
  auto big = read_chat_response(
      R"({"id":"","object":"","created":18446744073709551615,"model":"","choices":[],)"
      R"("usage":{"prompt_tokens":4294967295,"completion_tokens":0,"total_tokens":0}})");
  ASSERT_TRUE(big) << big.error().describe();
  EXPECT_EQ(big->created, 18446744073709551615u);
}

TEST(ChatJsonResponse, RefusesRepliesThatDoNotFit) {
  const std::string base_choice = R"({"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":"stop"})";
  const std::string usage = R"({"prompt_tokens":1,"completion_tokens":1,"total_tokens":2})";
  // usage_member is put in as it stands, so it must bring its own leading comma or be empty, which
  // leaves usage out. created is text and not a number, so that forms like -5 and 1.5 can be
  // tried.
  auto reply = [&](std::string_view choice, std::string_view usage_member, std::string_view created = "1") {
    return R"({"id":"i","object":"o","created":)" + std::string(created) + R"(,"model":"m","choices":[)" +
           std::string(choice) + "]" + std::string(usage_member) + "}";
  };
  // When several members are missing, the first one declared is named: prompt_tokens for an empty
  // usage, and completion_tokens once prompt_tokens is there. A null finish_reason is refused,
  // since the reply needs a string in that place.
  const Refusal cases[] = {
      {reply(base_choice, ""), "", "missing field `usage`"},
      {reply(base_choice, R"(,"usage":null)"), "usage", "invalid type: null, expected struct Usage"},
      {reply(base_choice, R"(,"usage":{"prompt_tokens":1,"total_tokens":2})"), "usage",
       "missing field `completion_tokens`"},
      {reply(base_choice, R"(,"usage":{})"), "usage", "missing field `prompt_tokens`"},
      {reply(base_choice, R"(,"usage":{"total_tokens":2,"x":1})"), "usage", "missing field `prompt_tokens`"},
      {reply(base_choice, R"(,"usage":{"prompt_tokens":1})"), "usage", "missing field `completion_tokens`"},
      {reply(R"({"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":null})", ",\"usage\":" + usage),
       "choices[0].finish_reason", "invalid type: null, expected a string"},
      {reply(R"({"index":0,"message":{"role":"assistant","content":5},"finish_reason":"tool_calls"})",
             ",\"usage\":" + usage),
       "choices[0].message.content", "data did not match any variant of untagged enum MessageContent"},
      {reply(R"({"index":-1,"message":{"role":"assistant","content":"x"},"finish_reason":"stop"})",
             ",\"usage\":" + usage),
       "choices[0].index", "invalid value: integer `-1`, expected u32"},
      {reply(base_choice, ",\"usage\":" + usage, "-5"), "created", "invalid value: integer `-5`, expected u64"},
      {reply(base_choice, ",\"usage\":" + usage, "1.5"), "created", "invalid type: floating point `1.5`, expected u64"},
  };
  for (const Refusal& c : cases) {
    auto r = read_chat_response(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, Kind::Data) << c.body;
    EXPECT_EQ(r.error().path, c.path) << c.body;
    EXPECT_EQ(r.error().reason, c.reason) << c.body;
  }
  // A page of markup sent in place of a reply fails at its first byte, so it counts as text that
  // is not JSON and not as a reply of the wrong shape.
  EXPECT_EQ(read_chat_response("<html>").error().kind, Kind::Syntax);
}

// ---------------------------------------------------------------------------
// Writing records built in code.

TEST(ChatJsonWrite, WritesRecordsBuiltInCode) {
  ChatCompletionRequest q;
  q.model = "m";
  q.messages.push_back({MessageRole::System, MessageContent("sys"), std::nullopt, std::nullopt, std::nullopt});
  q.messages.push_back({MessageRole::User,
                        MessageContent(std::vector<ContentPart>{TextPart{"t"}, ImageUrlPart{{"u", "high"}}}),
                        "n", std::nullopt, std::nullopt});
  q.temperature = 0.3f;
  q.stream = true;
  q.stream_options = StreamOptions{false};
  // The parameters are JSON text that the writer copies. 100.0 keeps its .0, which it would lose
  // if it went through the float writer.
  q.tools = std::vector<Tool>{{"function", {"f", "d", R"({"x":100.0,"y":3})"}}};
  q.tool_choice = ToolChoice{std::string("none")};
  // A list that is present but empty is written as "stop":[], while an absent one is not written
  // at all. The two must not be mixed up.
  q.stop = std::vector<std::string>{};
  EXPECT_EQ(write_chat_request(q),
            R"({"model":"m","messages":[{"role":"system","content":"sys"},)"
            R"({"role":"user","content":[{"type":"text","text":"t"},{"type":"image_url","image_url":)"
            R"({"url":"u","detail":"high"}}],"name":"n"}],"temperature":0.3,"stream":true,)"
            R"("stream_options":{"include_usage":false},"tools":[{"type":"function","function":{"name":"f",)"
            R"("description":"d","parameters":{"x":100.0,"y":3}}}],"tool_choice":"none","stop":[]})");

  // Appending reuses the caller's buffer and leaves what is already there.
  std::string buf = "prefix:";
  // Only the model is given. The messages list is still written, as [], because the reader
  // requires that member.
  append_chat_request(buf, ChatCompletionRequest{"m"});
  EXPECT_EQ(buf, R"(prefix:{"model":"m","messages":[]})");
}

TEST(ChatJsonWrite, OutputIsValidJsonWhateverTheRecordsHold) {
  ChatCompletionRequest q;
  // Text cut in the middle of a character, stray continuation bytes, an
  // overlong form and an encoded surrogate each become one U+FFFD.
  q.model = "ab\xE6\x97";
  // The output below has one replacement character for the stray \x80, two for \xC0\xAF and three
  // for \xED\xA0\x80, since none of those bytes can begin or continue a well-formed character
  // where they stand. The cut character in the model is different: its two bytes are a valid
  // beginning and share a single replacement.
  q.messages.push_back({MessageRole::User, MessageContent("x\x80y\xC0\xAFz\xED\xA0\x80."), std::nullopt, std::nullopt,
                        std::nullopt});
  // JSON has no form for NaN or infinity, so the expected text has neither temperature nor top_p.
  // Writing them out would make the whole body unreadable.
  q.temperature = std::nanf("");
  q.top_p = INFINITY;
  // The description is present but empty and is written as "", while the absent parameters leave
  // no member behind.
  q.tools = std::vector<Tool>{{"t", {"f", "", std::nullopt}}};
  const std::string out = write_chat_request(q);
  EXPECT_EQ(out,
            "{\"model\":\"ab\xEF\xBF\xBD\",\"messages\":[{\"role\":\"user\",\"content\":"
            "\"x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.\"}],"
            "\"tools\":[{\"type\":\"t\",\"function\":{\"name\":\"f\",\"description\":\"\"}}]}");
  // The replaced text must satisfy the reader as well, which refuses ill-formed UTF-8.
  EXPECT_TRUE(read_chat_request(out)) << out;
}

TEST(ChatJsonWrite, FloatsReadBackToTheSameValue) {
  // Shortest form, and reading it gives the very same 32-bit value.
  for (float f : {0.7f, 0.1f, 1.0f / 3.0f, 1e-45f, 3.4028235e38f, 123456.78f, 2.0f, -0.5f}) {
    ChatCompletionRequest q{"m"};
    q.temperature = f;
    auto r = read_chat_request(write_chat_request(q));
    ASSERT_TRUE(r) << write_chat_request(q);
    EXPECT_EQ(*r->temperature, f) << write_chat_request(q);
  }
}

// Floats that are short decimals take a path of their own; every value near
// one (the decimals themselves and their neighbours on both sides), at up to
// four places, is written as std::to_chars writes it.
TEST(ChatJsonWrite, FloatsAreWrittenAsToCharsWritesThem) {
  constexpr double kScale[] = {1, 10, 100, 1000, 10000};
  for (int places = 0; places < 5; ++places) {
    // Every step is taken up to 2000 and every seventh after that, which gives 2000 + 14000 =
    // 16000 decimals per scale. With five scales and four floats for each decimal, 320000 values
    // are compared.
    for (std::uint32_t k = 0; k < 100000; k += (k < 2000 ? 1 : 7)) {
      // The division is done in double and then rounded once to float: k = 7 at one place gives
      // 0.7f.
      const float decimal = static_cast<float>(k / kScale[places]);
      // The neighbours differ from the decimal in the last bit and mostly need many more digits,
      // so taking them for the short decimal would change their value. For k = 0 the list also
      // holds negative zero and the smallest subnormal float.
      for (float f : {decimal, std::nextafter(decimal, 0.0f), std::nextafter(decimal, INFINITY), -decimal}) {
        char expected[32];
        const auto end = std::to_chars(expected, expected + sizeof expected, f).ptr;
        std::string out;
        // The true result means the value was written. ASSERT is used because one mistake in the
        // short path would otherwise be reported many thousands of times.
        ASSERT_TRUE(append_json_float(out, f));
        ASSERT_EQ(out, std::string_view(expected, static_cast<std::size_t>(end - expected))) << k << " / 10^" << places;
      }
    }
  }
}

// Pieces the writer does not count when it sizes its output (names, stop
// strings, kept members, dense escapes) make it grow; nothing is lost on the way.
TEST(ChatJsonWrite, OutputLongerThanItsSizingComesOutWhole) {
  ChatCompletionRequest q{"m"};
  // Missing::Null is content that is written as null, in contrast to content that is left out.
  ChatMessage m{MessageRole::Assistant, MessageContent(MessageContent::Missing::Null), std::string(3000, 'n'),
                std::nullopt, std::vector<ToolCall>{}};
  std::string calls;
  for (int i = 0; i < 20; ++i) {
    m.tool_calls->push_back({std::string(100, 'i'), "function", {std::string(400, 'f'), "{}", ""}, ""});
    // Builds the expected text beside the records. The empty strings at the end of the record
    // above are its kept members, and they must add nothing, not even a comma.
    calls += std::string(i ? "," : "") + R"({"id":")" + std::string(100, 'i') +
             R"(","type":"function","function":{"name":")" + std::string(400, 'f') + R"(","arguments":"{}"}})";
  }
  // Kept members are given without a leading comma. The writer puts in the comma that separates
  // them from the named ones.
  m.extra = R"("k":")" + std::string(2000, 'e') + '"';
  q.messages.push_back(m);
  // Each quote becomes two bytes, so a string of 200 takes 400 plus its own two quotes. The thirty
  // strings and the 29 commas between them come to 12089 bytes, about twice what the records hold.
  q.stop = std::vector<std::string>(30, std::string(200, '"'));
  q.tool_choice = ToolChoice{ToolChoiceObject{"function", {std::string(5000, 'c'), ""}, ""}};
  q.extra = R"("z":)" + std::string(3000, '1');
  std::string stop;
  for (int i = 0; i < 30; ++i) {
    stop += i ? ",\"" : "\"";
    for (int j = 0; j < 200; ++j) stop += "\\\"";
    stop += '"';
  }
  // The message's kept member stands at the end of the message and the request's at the very end,
  // after stop, although both were set in another order above.
  const std::string expected = R"({"model":"m","messages":[{"role":"assistant","content":null,"name":")" +
                               std::string(3000, 'n') + R"(","tool_calls":[)" + calls + "]," + m.extra + "}]," +
                               R"("tool_choice":{"type":"function","function":{"name":")" + std::string(5000, 'c') +
                               R"("}},"stop":[)" + stop + "]," + q.extra + "}";
  EXPECT_EQ(write_chat_request(q), expected);
  std::string buf = "prefix";
  // Growing the buffer in the middle of writing must also carry over what the caller already had
  // in it.
  append_chat_request(buf, q);
  EXPECT_EQ(buf, "prefix" + expected);
}

// ---------------------------------------------------------------------------
// The text operations on content read from a body.

TEST(MessageContentText, TextOperationsOnReadContent) {
  auto r = read_chat_request(
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"ab"},)"
      R"({"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"cd"}]},)"
      R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]},)"
      R"({"role":"user","content":""},{"role":"user","content":"plain"}]})");
  ASSERT_TRUE(r) << r.error().describe();
  const auto& m = r->messages;
  // The image between the two texts leaves only the one joining line feed.
  EXPECT_EQ(m[0].content.text_content(), "ab\ncd");
  EXPECT_TRUE(m[0].content.contains("b\nc"));  // across the joining line feed
  EXPECT_FALSE(m[0].content.contains("bc"));
  // A list without text parts has empty text, although it does have a part.
  EXPECT_EQ(m[1].content.text_content(), "");
  // An empty search text is found in every message, including those whose text is empty, as
  // std::string would have it.
  for (const ChatMessage& message : m) EXPECT_TRUE(message.content.contains(""));
  // Formatting a content gives the same joined text as text_content, so the empty content leaves
  // nothing between the bars.
  EXPECT_EQ(fmt::format("[{}|{}|{}]", m[0].content, m[2].content, m[3].content), "[ab\ncd||plain]");
}

}  // namespace
}  // namespace brenvik

namespace brenvik {
namespace {

// Strings of plain runs with every kind of byte that needs care dropped in
// at every offset of the eight-byte blocks: the output is JSON that reads
// back to the input, and plain bytes are never escaped.
TEST(JsonString, EveryByteThatNeedsCareIsFoundAtAnyOffset) {
  // The NUL is built by count, because the literal "\0" would give an empty string and the case
  // would test nothing.
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
                                  "\xf0\x9f\x98\x80"};
  for (const std::string& special : specials) {
    // 24 offsets put the special byte at each place of three eight-byte blocks in turn. The 17
    // bytes after it leave two more full blocks and one odd byte to be copied.
    for (std::size_t at = 0; at < 24; ++at) {
      std::string text(at, 'a');
      text += special;
      text += std::string(17, 'z');
      std::string out;
      append_json_string(out, text);
      // With an error code the parser reports bad output as a failed check that shows the offset,
      // instead of throwing out of the test.
      boost::system::error_code ec;
      const boost::json::value back = boost::json::parse(out, ec);
      ASSERT_FALSE(ec) << "offset " << at << ": " << out;
      ASSERT_TRUE(back.is_string());
      EXPECT_EQ(std::string_view(back.get_string()), text) << "offset " << at;
      EXPECT_EQ(out.find("\\u0061"), std::string::npos);
    }
  }
  // An ill-formed byte cannot go through the loop above, because it comes back as U+FFFD and not
  // as itself. Its output is compared directly.
  std::string bad = std::string(13, 'a') + "\xff" + std::string(9, 'b');
  std::string out;
  append_json_string(out, bad);
  EXPECT_EQ(out, "\"" + std::string(13, 'a') + "\xef\xbf\xbd" + std::string(9, 'b') + "\"");
}

// The exact output for each byte that needs care, twice with two plain bytes
// between (the second one in the same block as the first), at every offset
// of the sixteen-byte blocks and with nothing after it.
TEST(JsonString, ExactOutputAtEveryOffsetOfABlock) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL, which a view made from the plain literal would drop. 0x7f goes
  // out as it is, since JSON only requires escapes below 0x20. The bytes e2 82 begin a character
  // and become one replacement, while ed a0 80 becomes three, because a0 cannot follow ed.
  const Case cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\t", "\\t"},
      {"\0"sv, "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      // Ill-formed: each maximal part becomes one U+FFFD.
      {"\xff", "\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at < 40; ++at) {
      // The plain "bc" between the two makes the writer go back to copying after the first special
      // byte and stop again shortly afterwards.
      const std::string text = std::string(at, 'a') + std::string(c.text) + "bc" + std::string(c.text);
      const std::string expected =
          std::string(at, 'a') + std::string(c.expected) + "bc" + std::string(c.expected);
      std::string out;
      append_json_string(out, text + std::string(20, 'z'));
      EXPECT_EQ(out, '"' + expected + std::string(20, 'z') + '"') << "offset " << at << ", " << c.expected;
      // append_json_string adds to what is there, so the first result has to be cleared before the
      // second call.
      out.clear();
      // Without the 20 letters the text ends in the special byte, so a character cut short there
      // meets the end of the input and not a following letter.
      append_json_string(out, text);
      EXPECT_EQ(out, '"' + expected + '"') << "offset " << at << ", " << c.expected << " at the end";
    }
  }
}

// Text where most bytes need care makes the output several times longer than
// the input: every length up to a few blocks, appended after what the buffer
// already holds, comes out whole.
TEST(JsonString, DenseEscapesAtEveryLengthAfterExistingOutput) {
  struct Case {
    std::string_view byte;
    std::string_view expected;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"\x01", "\\u0001"},       // six bytes for one
      {"\"", "\\\""},            // two for one
      {"\xff", "\xef\xbf\xbd"},  // three for one
  };
  for (const Case& c : cases) {
    for (std::size_t n = 1; n < 300; ++n) {
      // Starts with what the buffer already holds, the opening quote, and the x that is put in
      // front of the text further down.
      std::string text, expected = "prefix\"x";
      // For the control byte, 299 input bytes need 1794 bytes of output, so room counted from the
      // input length alone runs out in the middle of the string.
      for (std::size_t i = 0; i < n; ++i) {
        text += c.byte;
        expected += c.expected;
        if (i % 7 == 6) {  // a plain byte now and then
          text += 'x';
          expected += 'x';
        }
      }
      // The plain byte in front makes the first escape come after some copying, not at the very
      // start.
      text = "x" + text;
      expected += '"';
      std::string out = "prefix";
      append_json_string(out, text);
      ASSERT_EQ(out, expected) << "length " << n << ", " << c.expected;
    }
  }
}

// The copy of plain bytes behind every string, for each instruction set the
// processor has: at every length up to a few vector blocks, with a byte that
// needs care at each place (and another in the last byte), it stops at the
// first one, has copied everything before it and writes nothing past the
// length it was given.
TEST(JsonString, PlainCopyStopsAtTheFirstByteThatNeedsCare) {
  using Copy = std::size_t (*)(char*, const unsigned char*, std::size_t);
  // The list begins with the variant that is tested wherever this is built. The wider one joins it
  // below.
  std::vector<Copy> copies{&json_write_detail::copy_plain_sse2};
#if defined(__x86_64__)
  // Asked at run time, because a 64-bit x86 processor need not have AVX2, and running those
  // instructions without it ends the process.
  if (json_write_detail::copy_plain_has_avx2()) copies.push_back(&json_write_detail::copy_plain_avx2);
#endif
  // Bytes from 0x80 up stop the copy even when they belong to well-formed UTF-8, since deciding
  // that is not the copy's job. 0x7f is not listed, as it counts as plain.
  const unsigned char specials[] = {'"', '\\', '\n', 0x00, 0x1f, 0x80, 0xc3, 0xff};
  for (const Copy copy : copies) {
    for (std::size_t n = 0; n <= 200; ++n) {
      for (std::size_t at = 0; at <= n; ++at) {  // at == n: every byte is plain
        for (const unsigned char special : specials) {
          std::vector<unsigned char> src(n);
          // Gives 0x20 to 0x7e. As 7 and 95 have no common factor, 95 bytes in a row pass through
          // every printable character, and a shifted copy would differ from its source. The loop
          // below takes out the quote and the backslash, which would stop the copy too early.
          for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<unsigned char>(0x20 + (i * 7) % 0x5f);
          for (unsigned char& c : src) {
            if (c == '"' || c == '\\') c = 'q';
          }
          if (at < n) src[at] = special;
          // A second special byte at the end catches a copy that reports the last match in a block
          // instead of the first. When the tested place is already the last byte there is nothing
          // to add.
          if (at + 1 < n) src[n - 1] = special;
          // 64 extra bytes of a known value follow the space the copy may use. They are wider than
          // a vector block, so a store that runs over the end shows up.
          std::vector<char> dst(n + 64, '#');
          const std::size_t copied = copy(dst.data(), src.data(), n);
          ASSERT_EQ(copied, at) << "length " << n << ", byte " << int(special);
          // (No memcmp with an empty source: its data() may be null.)
          ASSERT_TRUE(copied == 0 || std::memcmp(dst.data(), src.data(), copied) == 0)
              << "length " << n << " at " << at;
          // The guard bytes must all be untouched. Bytes between the stop and n are not looked at,
          // because the copy may store a whole block and then report only the part that counts.
          ASSERT_EQ(std::count(dst.begin() + static_cast<long>(n), dst.end(), '#'), 64) << "length " << n;
          // When no special byte was put in, the other values would repeat the same run.
          if (at == n) break;
        }
      }
    }
  }
}

// Every ASCII byte, alone and inside text of every length around the vector
// blocks, at its start, middle and end.
TEST(JsonString, EveryAsciiByteIsWrittenAsJsonWantsIt) {
  const std::string_view controls[32] = {"\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006",
                                         "\\u0007", "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",
                                         "\\u000e", "\\u000f", "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014",
                                         "\\u0015", "\\u0016", "\\u0017", "\\u0018", "\\u0019", "\\u001a", "\\u001b",
                                         "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (int c = 0; c < 0x80; ++c) {
    // Built by count, so that byte 0 gives a string of length one.
    const std::string byte(1, static_cast<char>(c));
    // Above the control characters only the quote and the backslash change. Everything else, 0x7f
    // included, is expected as itself.
    const std::string written = c < 0x20 ? std::string(controls[c]) : c == '"' ? "\\\"" : c == '\\' ? "\\\\" : byte;
    // The lengths lie on and beside 8, 16, 32, 64 and 128. The tested byte adds one, so 15, 31 and
    // 127 plain bytes make a text that exactly fills its blocks.
    for (std::size_t n : {0, 1, 3, 4, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65, 95, 127, 128, 129}) {
      const std::string plain(n, 'p');
      // For length 0 the three places are the same, which only repeats a check.
      for (std::size_t at : {std::size_t{0}, n / 2, n}) {
        std::string out;
        append_json_string(out, plain.substr(0, at) + byte + plain.substr(at));
        ASSERT_EQ(out, '"' + plain.substr(0, at) + written + plain.substr(at) + '"') << "byte " << c << " at " << at;
      }
    }
  }
}

// Well-formed UTF-8 goes out unchanged wherever its characters fall, across
// the edges of the vector blocks, with an escape before, between or after.
TEST(JsonString, Utf8PassesThroughAtEveryOffset) {
  // Eleven bytes holding characters of two, three and four bytes, so while the text shifts, each
  // length of character gets split across a block edge at some offset.
  const std::string letters = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xd0\x96";  // é € 😀 Ж
  for (std::size_t before = 0; before < 80; ++before) {
    for (std::size_t after : {0, 1, 5, 17, 40, 70}) {
      // The second copy ends the text, so the last character is complete exactly where the input
      // stops. A look ahead for more bytes must not turn it into a replacement.
      const std::string text = std::string(before, 'a') + letters + std::string(after, 'b') + letters;
      std::string out;
      append_json_string(out, text);
      ASSERT_EQ(out, '"' + text + '"') << before << " before, " << after << " after";
      out.clear();
      // The tab in front becomes two bytes, so input and output offsets no longer agree, and the
      // quote interrupts the run of UTF-8 just before the last letters.
      append_json_string(out, "\t" + text + "\"" + letters);
      ASSERT_EQ(out, "\"\\t" + text + "\\\"" + letters + '"') << before << " before, " << after << " after";
    }
  }
}

}  // namespace
}  // namespace brenvik
