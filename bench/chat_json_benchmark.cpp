// Reading and writing a chat-completion request, against a plain
// boost::json::parse + serialize of the same bytes measured in the same run.
//
//   BM_ReadWrite/<size>   read_chat_request + append_chat_request (reused buffer)
//   BM_Reference/<size>   boost::json::parse + boost::json::serialize
//
// Sizes: 0 = a typical 1.5 KB request, 1 = a 200 KB conversation, 2 = a
// request of a newer client carrying many members the records do not name
// (structured output schema, sampling extras, strict tools, part options),
// which are kept as raw bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "types/chat_json.hpp"
#include "types/json_write.hpp"

namespace {

using brenvik::append_json_string;

// A complete object with no trailing comma, so it can be spliced in as the sole element of a
// "tools" array. Adjacent raw literals join without whitespace, which keeps the JSON compact.
const char* const kTool =
    R"({"type":"function","function":{"name":"run_shell","description":"Run a shell command in the workspace and return its output.",)"
    R"("parameters":{"type":"object","properties":{"command":{"type":"string","description":"The command line"},)"
    R"("timeout":{"type":"number","minimum":0.5,"maximum":600}},"required":["command"]}}})";

// The role is copied in unescaped, so it must not contain characters that JSON escapes. The
// content literal stops before the opening quote because append_json_string writes the whole
// quoted string. Callers put the commas between messages.
std::string message(std::string_view role, std::string_view content) {
  std::string m = R"({"role":")";
  m += role;
  m += R"(","content":)";
  append_json_string(m, content);
  m += "}";
  return m;
}

// Source-like text with quotes, backslashes, tabs and new lines, as code
// assistants send it.
std::string code_block(int lines, int seed) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    // The C++ escapes leave a real tab, plain quotes and a backslash followed by n in the text, so
    // the JSON writer has to escape each of them again. Only the final \n is a real line break.
    out += "\tif (value_" + std::to_string(seed + i) + " == \"text\\n\") { return compute(x, " +
           std::to_string(i * 7) + "); }  // é\n";
  }
  return out;
}

std::string typical_request() {
  std::string body = R"({"model":"gpt-4o","messages":[)";
  body += message("system", "You are a helpful coding assistant. Answer briefly and show code when useful.");
  body += ",";
  body += message("user", "Why does this loop never end?\n" + code_block(6, 1));
  body += ",";
  body += message("assistant", "The counter is never incremented inside the loop; add `i++` at the end of the body.");
  body += ",";
  // Three lines from seed 40 name value_40 to value_42 and pass 0, 7 and 14 to compute, as the
  // multiplier follows the line index and not the seed.
  body += message("user", "Thanks. Now list the files changed in the last commit and check this too:\n" +
                              code_block(3, 40));
  body += R"(],"temperature":0.7,"max_tokens":1024,"stream":false,"tools":[)";
  body += kTool;
  body += R"(],"tool_choice":"auto","user":"dev-42"})";
  return body;
}

std::string conversation(std::size_t target) {
  std::string body = R"({"model":"gpt-4o","messages":[)";
  body += message("system", "You are a helpful coding assistant.");
  // The target is a lower bound: size is tested only between turns, so the result overshoots by up
  // to one turn plus the tail. Stopping on whole turns keeps each call_<turn> id paired with its
  // tool reply.
  for (int turn = 0; body.size() < target; ++turn) {
    body += ",";
    // Stepping the seed by the block length keeps names distinct across user turns: turn 0 uses
    // value_0 to value_19, turn 1 value_20 to value_39.
    body += message("user", "Please review this function:\n" + code_block(20, turn * 20));
    body += ",";
    body += R"({"role":"assistant","content":[{"type":"text","text":)";
    append_json_string(body, "Here is the reviewed version:\n" + code_block(12, turn));
    // The arguments value is JSON inside a JSON string. The raw literal keeps its backslashes, so
    // a reader meets escaped quotes here.
    body += R"(}],"tool_calls":[{"id":"call_)" + std::to_string(turn) +
            R"(","type":"function","function":{"name":"run_shell","arguments":"{\"command\":\"make test\"}"}}]})";
    body += ",";
    body += R"({"role":"tool","tool_call_id":"call_)" + std::to_string(turn) + R"(","content":)";
    append_json_string(body, "make: all 12 tests passed\n");
    body += "}";
  }
  body += R"(],"temperature":0.2,"top_p":0.95,"stream":true,"stream_options":{"include_usage":true},"tools":[)";
  body += kTool;
  body += "]}";
  return body;
}

std::string unknown_members_request() {
  std::string body = R"({"model":"gpt-4o","messages":[)";
  body += message("developer", "You are a helpful coding assistant. Answer in the given JSON shape.");
  for (int turn = 0; turn < 6; ++turn) {
    // Each turn starts with its own comma and ends without one, so the array stays valid after the
    // last turn.
    body += R"(,{"role":"user","content":[{"type":"text","text":)";
    append_json_string(body, "Check this:\n" + code_block(4, turn * 4));
    body += R"(,"cache_control":{"type":"ephemeral"}}]},)";
    body += R"({"role":"assistant","content":null,"refusal":null,"annotations":[],"tool_calls":[{"id":"call_)" +
            std::to_string(turn) +
            R"(","type":"function","function":{"name":"run_shell","arguments":"{\"command\":\"make test\"}"}}]},)";
    body += R"({"role":"tool","tool_call_id":"call_)" + std::to_string(turn) + R"(","content":"ok"})";
  }
  // The leading bracket closes the messages array; everything after it is a top-level member.
  body += R"(],"response_format":{"type":"json_schema","json_schema":{"name":"review","strict":true,"schema":)";
  body += R"({"type":"object","properties":{"summary":{"type":"string"},"score":{"type":"number","minimum":0.0,)";
  body += R"("maximum":10.0},"issues":{"type":"array","items":{"type":"object","properties":{"line":{"type":"integer"},)";
  body += R"("text":{"type":"string"}},"required":["line","text"],"additionalProperties":false}}},)";
  body += R"("required":["summary","score","issues"],"additionalProperties":false}}},)";
  body += R"("max_completion_tokens":2048,"seed":42,"user":"dev-42","parallel_tool_calls":false,)";
  body += R"("reasoning_effort":"low","logprobs":false,"presence_penalty":0.0,"frequency_penalty":0.25,)";
  body += R"("metadata":{"session":"abc","editor":"vim"},"store":false,"service_tier":"auto","n":1,)";
  body += R"("tools":[{"type":"function","function":{"name":"run_shell","strict":true,"description":"Run a command.",)";
  body += R"("parameters":{"type":"object","properties":{"command":{"type":"string"}},"required":["command"],)";
  body += R"("additionalProperties":false}}}],"tool_choice":"auto"})";
  return body;
}

// The first call builds all three bodies, whichever size is asked for, so callers fetch the body
// before their timed loop. The statics keep the returned reference valid for the whole run. Any
// size other than 0 or 1 selects the third body.
const std::string& body_for(int size) {
  static const std::string typical = typical_request();
  static const std::string large = conversation(200 * 1024);
  static const std::string unknown = unknown_members_request();
  return size == 0 ? typical : size == 1 ? large : unknown;
}

void BM_ReadWrite(benchmark::State& state) {
  const std::string& body = body_for(static_cast<int>(state.range(0)));
  // The timed loop dereferences the result unchecked, so an unreadable body has to stop the run
  // here.
  if (!brenvik::read_chat_request(body)) std::abort();
  std::string out;
  for (auto _ : state) {
    auto request = brenvik::read_chat_request(body);
    // Clearing keeps the buffer's capacity, so later passes mostly avoid allocating for the
    // output.
    out.clear();
    brenvik::append_chat_request(out, *request);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts input bytes only, as in the other two benchmarks, so their rates compare
  // directly even if the written text differs in length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_Reference(benchmark::State& state) {
  const std::string& body = body_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The value and the output string are created and destroyed inside each pass, so their
    // allocation and release are part of the measured time.
    boost::json::value v = boost::json::parse(body);
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Reading alone, to show where the time goes.
void BM_Read(benchmark::State& state) {
  const std::string& body = body_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Destroying the parsed request is timed too, as it is in BM_ReadWrite, so the gap between the
    // two roughly shows the cost of writing.
    auto request = brenvik::read_chat_request(body);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Each Arg reaches body_for through state.range(0) and becomes the name's suffix: BM_ReadWrite/1
// runs the long conversation. A new size also needs a branch in body_for.
BENCHMARK(BM_ReadWrite)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Reference)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Read)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
