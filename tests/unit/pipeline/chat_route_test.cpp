/*
 * Tests decide_chat_route, which picks the side, the request form and the failure handling for a
 * chat request from the configuration and the request. Called without a classification it makes
 * the entry decision from a quick keyword reading; called with a pointer to one it makes the full
 * path's decision. The tables build a Config through config_of and compare each ChatDecision with
 * an Expect through check. Later tests cover tool use in an agent's loop and what counts against
 * the local token budget.
 */
#include "pipeline/chat_route.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "intent/fast_classifier.hpp"

namespace brenvik {
namespace {

// Builds a message with role and text alone; the optional members stay empty and tests that need
// one set it afterwards.
ChatMessage msg(MessageRole role, std::string text) {
  return ChatMessage{role, MessageContent{std::move(text)}, std::nullopt, std::nullopt, std::nullopt};
}

// Texts the quick classification reads as one intent each.
const std::string kShell = "run ls -la in the shell";               // SHELL 0.80
// Not in the default fast list, so this text goes local at the entry only when a row lists DEBUG
// as local-only.
const std::string kDebug = "this crash has a stack trace";         // DEBUG 0.75
// Neither a fast intent nor listed anywhere in these tests, so it stands for a request the entry
// has no local route for.
const std::string kDesign = "design the architecture of a cache";  // ARCHITECTURE 0.70
// Over the default local budget (6144 tokens) on its own.
const std::string kHuge(6144 * 4, 'x');

// The routing options a row may vary. Rows name just the members they change, and the defaults
// here give fallback on, upstream first, and SHELL and META as fast intents.
struct Settings {
  std::vector<std::string> local_only;
  std::vector<std::string> remote_only;
  bool fallback = true;
  bool local_first = false;
  std::vector<std::string> fast = {"SHELL", "META"};
};

// Turns Settings into a Config. Members not set here, such as the context size and tool support,
// keep Config's own defaults, and the agent and budget tests change them on the returned copy. A
// request whose model is "local-model" names the local model set here.
Config config_of(const Settings& s) {
  Config c;
  c.llm.model = "local-model";
  c.routing.local_only_intents = s.local_only;
  c.routing.remote_only_intents = s.remote_only;
  c.routing.fallback_to_remote = s.fallback;
  // The bool becomes the option's text value: true gives "local-first", false gives "remote".
  c.routing.local_then_remote = s.local_first ? "local-first" : "remote";
  c.routing.fast_local_intents = s.fast;
  return c;
}

constexpr auto kLocal = Side::local;
constexpr auto kUpstream = Side::upstream;
constexpr auto kAsSent = RequestForm::as_sent;
constexpr auto kBudget = RequestForm::local_budget;
constexpr auto kCompressed = RequestForm::compressed;
constexpr auto kError = OnLocalFailure::error;
constexpr auto kFallBack = OnLocalFailure::upstream;
constexpr auto kUnusable = OnLocalFailure::upstream_if_unusable;

// The expected decision. Rows fill it by position, so reordering or inserting a member silently
// changes what they mean. The defaults describe a plain decision: {ChatRoute::bypass, kUpstream,
// kAsSent} also expects no fallback, no classification, a request that is not marked as too big,
// and nothing saved. A tail of false, false, true sets just saves.
struct Expect {
  ChatRoute route;
  Side side;
  RequestForm form;
  OnLocalFailure on_failure = kError;
  RequestForm fallback_form = kAsSent;
  // Expected true where a JSON request must still go on to the model's classification.
  bool classify = false;
  // Expected true where the messages exceed the local budget. The route then tells the outcome:
  // remote sends the request upstream, while local_only with no_fit means it is refused.
  bool no_fit = false;
  // True in the rows where the router chose the local side for a fast or confident intent, or
  // tries it first; false where a local-only listing or the model's name forces it.
  bool saves = false;
};

// Compares a decision with its expectation member by member. The trace adds the row's description
// to each failure, since the failing line is the same for every row.
void check(const char* what, const ChatDecision& d, const Expect& e) {
  SCOPED_TRACE(what);
  // Compared by name so that a failure prints the routes as text.
  EXPECT_EQ(route_name(d.route), route_name(e.route));
  EXPECT_EQ(d.side, e.side);
  EXPECT_EQ(d.form, e.form);
  EXPECT_EQ(d.on_local_failure, e.on_failure);
  // With kError there is no second attempt, so the fallback form carries no meaning and is not
  // compared.
  if (e.on_failure != kError) EXPECT_EQ(d.fallback_form, e.fallback_form);
  EXPECT_EQ(d.classify, e.classify);
  EXPECT_EQ(d.no_fit, e.no_fit);
  EXPECT_EQ(d.saves_upstream, e.saves);
}

// The entry's decision, before any model classification: JSON and streams
// take the same rules, streams never wait for the full path.
TEST(ChatRoute, EntryDecisionForJsonAndStreams) {
  // Each row runs twice, as JSON and as a stream, and has an expectation for each, because the two
  // differ when bypass is set or when a classification would be needed.
  struct Row {
    const char* what;
    Settings settings;
    std::string model;
    std::vector<ChatMessage> messages;
    bool bypass;
    Expect json;
    Expect stream;
  };
  const Settings defaults;
  // Lower case on purpose: the listed name has to match Intent::DEBUG whatever its letter case.
  const Settings debug_private{.local_only = {"debug"}};
  const Settings no_fallback{.fallback = false};
  // The shell text reads as SHELL 0.80, a fast intent, so it goes local within the budget and
  // falls back as sent. With kHuge in front it no longer fits: JSON goes on to classification, a
  // stream goes upstream at once, both with no_fit set. A local-only intent that does not fit
  // keeps the local side, because its text must not leave. The bypass flag counts for JSON alone;
  // the stream expectations in those rows are what the text gets without it.
  const std::vector<Row> rows = {
      {"bypass: the upstream as written; a stream decides for itself", defaults, "gpt-x", {msg(MessageRole::User, kShell)},
       true, {ChatRoute::bypass, kUpstream, kAsSent},
       {ChatRoute::fast_local, kLocal, kBudget, kFallBack, kAsSent, false, false, true}},
      {"local model by name: whole, never falls back", defaults, "local-model", {msg(MessageRole::User, kHuge)}, false,
       {ChatRoute::local_model, kLocal, kAsSent}, {ChatRoute::local_model, kLocal, kAsSent}},
      {"fast local, falling back as sent", defaults, "gpt-x", {msg(MessageRole::User, kShell)}, false,
       {ChatRoute::fast_local, kLocal, kBudget, kFallBack, kAsSent, false, false, true},
       {ChatRoute::fast_local, kLocal, kBudget, kFallBack, kAsSent, false, false, true}},
      {"fast local without fallback", no_fallback, "gpt-x", {msg(MessageRole::User, kShell)}, false,
       {ChatRoute::fast_local, kLocal, kBudget, kError, kAsSent, false, false, true},
       {ChatRoute::fast_local, kLocal, kBudget, kError, kAsSent, false, false, true}},
      {"fast local, nothing fits: the full path, or a stream upstream", defaults, "gpt-x",
       {msg(MessageRole::User, kHuge + " run ls")}, false,
       {ChatRoute::remote, kUpstream, kAsSent, kError, kAsSent, true, true},
       {ChatRoute::remote, kUpstream, kAsSent, kError, kAsSent, false, true}},
      {"nothing fits, fallback off: still not refused", no_fallback, "gpt-x",
       {msg(MessageRole::User, kHuge + " run ls")}, false,
       {ChatRoute::remote, kUpstream, kAsSent, kError, kAsSent, true, true},
       {ChatRoute::remote, kUpstream, kAsSent, kError, kAsSent, false, true}},
      {"not a fast intent: the full path, or a stream upstream", defaults, "gpt-x", {msg(MessageRole::User, kDesign)},
       false, {ChatRoute::remote, kUpstream, kAsSent, kError, kAsSent, true},
       {ChatRoute::remote, kUpstream, kAsSent}},
      {"local-only intent below the threshold stays local", debug_private, "gpt-x", {msg(MessageRole::User, kDebug)},
       false, {ChatRoute::local_only, kLocal, kBudget}, {ChatRoute::local_only, kLocal, kBudget}},
      {"local-only intent that does not fit is refused, never sent out", debug_private, "gpt-x",
       {msg(MessageRole::User, kHuge + " stack trace")}, false,
       {ChatRoute::local_only, kLocal, kBudget, kError, kAsSent, false, true},
       {ChatRoute::local_only, kLocal, kBudget, kError, kAsSent, false, true}},
      {"bypass keeps its meaning for a local-only intent", debug_private, "gpt-x", {msg(MessageRole::User, kDebug)},
       true, {ChatRoute::bypass, kUpstream, kAsSent}, {ChatRoute::local_only, kLocal, kBudget}},
      {"local-only over fast-local: no fallback", Settings{.local_only = {"SHELL"}}, "gpt-x",
       {msg(MessageRole::User, kShell)}, false, {ChatRoute::local_only, kLocal, kBudget},
       {ChatRoute::local_only, kLocal, kBudget}},
  };
  // The same request object serves both checks, with the stream flag as the one difference between
  // them.
  for (const Row& row : rows) {
    const Config config = config_of(row.settings);
    ChatCompletionRequest request;
    request.model = row.model;
    request.messages = row.messages;
    check(row.what, decide_chat_route(config, request, row.bypass), row.json);
    request.stream = true;
    const ChatDecision streamed = decide_chat_route(config, request, row.bypass);
    check(row.what, streamed, row.stream);
    // The keyword reading is optional in a decision, so it is compared only when present. It must
    // equal what the classifier gives for the same messages, which shows that the decision reports
    // its reading unchanged.
    if (streamed.keyword) EXPECT_EQ(*streamed.keyword, FastClassifier::classify_fast(request.messages)) << row.what;
  }
}

// The full path's decision, from the model's classification.
TEST(ChatRoute, FullPathDecisionFromTheClassification) {
  // The classification is given directly, so the text matters for its size alone: "hello" fits the
  // local budget, kHuge does not.
  struct Row {
    const char* what;
    Settings settings;
    IntentClassification classification;
    std::string text;
    Expect expect;
  };
  const Settings defaults;
  // The rows fix the order of the rules: the local-only list wins over the remote-only list, and
  // both win over confidence. REVIEW in both lists stays local, and DEBUG at 0.1 stays local when
  // listed. Unlisted, SHELL at 0.9 goes local and at 0.5 goes remote. Fallbacks from here use the
  // compressed form, unlike the entry's as-sent ones. Switching fallback off refuses a confident
  // SHELL that does not fit, but leaves local_first its upstream retry.
  const std::vector<Row> rows = {
      {"confident SHELL: local, falling back compressed", defaults, {Intent::SHELL, 0.9f, "", {}}, "hello",
       {ChatRoute::local_only, kLocal, kBudget, kFallBack, kCompressed, false, false, true}},
      {"confident META without fallback: local, errors are the client's", Settings{.fallback = false},
       {Intent::META, 0.9f, "", {}}, "hello", {ChatRoute::local_only, kLocal, kBudget, kError, kAsSent, false, false,
                                               true}},
      {"confident SHELL, nothing fits: upstream compressed", defaults, {Intent::SHELL, 0.9f, "", {}}, kHuge,
       {ChatRoute::remote, kUpstream, kCompressed, kError, kAsSent, false, true}},
      {"confident SHELL, nothing fits, fallback off: refused", Settings{.fallback = false},
       {Intent::SHELL, 0.9f, "", {}}, kHuge,
       {ChatRoute::local_only, kLocal, kBudget, kError, kAsSent, false, true, true}},
      {"listed local-only: local, never falls back", Settings{.local_only = {"debug"}}, {Intent::DEBUG, 0.1f, "", {}},
       "hello", {ChatRoute::local_only, kLocal, kBudget}},
      {"listed local-only and remote-only: local", Settings{.local_only = {"REVIEW"}, .remote_only = {"REVIEW"}},
       {Intent::REVIEW, 0.9f, "", {}}, "hello", {ChatRoute::local_only, kLocal, kBudget}},
      {"listed remote-only beats confidence", Settings{.remote_only = {"SHELL"}}, {Intent::SHELL, 0.9f, "", {}},
       "hello", {ChatRoute::remote, kUpstream, kCompressed}},
      {"local then remote: the upstream by default", defaults, {Intent::DEBUG, 0.9f, "", {}}, "hello",
       {ChatRoute::remote, kUpstream, kCompressed}},
      {"local then remote, local first", Settings{.local_first = true}, {Intent::DEBUG, 0.9f, "", {}}, "hello",
       {ChatRoute::local_first, kLocal, kBudget, kUnusable, kCompressed, false, false, true}},
      {"local first, nothing fits: upstream compressed", Settings{.local_first = true},
       {Intent::SIMPLE_CODE, 0.9f, "", {}}, kHuge, {ChatRoute::remote, kUpstream, kCompressed, kError, kAsSent,
                                                     false, true}},
      {"local first even with fallback off", Settings{.fallback = false, .local_first = true},
       {Intent::REVIEW, 0.9f, "", {}}, "hello",
       {ChatRoute::local_first, kLocal, kBudget, kUnusable, kCompressed, false, false, true}},
      {"low confidence: remote", Settings{.local_first = true}, {Intent::SHELL, 0.5f, "", {}}, "hello",
       {ChatRoute::remote, kUpstream, kCompressed}},
      {"remote intent", defaults, {Intent::ARCHITECTURE, 0.95f, "", {}}, "hello",
       {ChatRoute::remote, kUpstream, kCompressed}},
  };
  for (const Row& row : rows) {
    ChatCompletionRequest request;
    request.model = "gpt-x";
    request.messages = {msg(MessageRole::User, row.text)};
    // The last argument selects the full path. It points into the row, which outlives the call,
    // while the Config is a temporary that is gone once the statement ends.
    const ChatDecision d = decide_chat_route(config_of(row.settings), request, false, &row.classification);
    check(row.what, d, row.expect);
    // The given classification takes the place of the keyword reading, so none may be reported.
    EXPECT_FALSE(d.keyword) << row.what;
    ASSERT_TRUE(d.rule) << row.what;
  }
}

// Agents: what a code assistant sends through its loop. Tool turns go local
// only to a local model that takes tools, or where the client or the user
// asked for the local side; a loop keeps the side of its user turn.
TEST(ChatRoute, AgentTurns) {
  // One tool definition shared by the rows that offer tools; its parameters are JSON text, not a
  // parsed object.
  const Tool tool{"function", {"run_shell", "runs a command", std::string(R"({"type":"object"})")}};
  const auto asked = [](std::string text) { return msg(MessageRole::User, std::move(text)); };
  ChatMessage call = msg(MessageRole::Assistant, "");
  // The id "call-1" is repeated in the result message below, which ties the tool's output to this
  // call as in a real loop.
  call.tool_calls = std::vector<ToolCall>{ToolCall{"call-1", "function", {"run_shell", R"({"cmd":"ls -la"})"}}};
  ChatMessage result = msg(MessageRole::Tool, "README.md\nsrc");
  result.tool_call_id = "call-1";
  const std::string reminder = "<system-reminder>Commands: run the build, test locally, ls</system-reminder>";
  // Two text parts in one user message: a reminder wrapped in tags, then the real question. The
  // reminder holds shell-like words such as "run" and "ls", so reading it as the question would
  // send the row to fast_local instead of the expected remote.
  ChatMessage tagged;
  tagged.role = MessageRole::User;
  tagged.content = std::vector<ContentPart>{TextPart{reminder}, TextPart{"Read README.md and summarise it"}};

  // held_back says whether the request would have gone fast_local but for its tools; route is
  // where it goes instead.
  struct Row {
    const char* what;
    std::vector<ChatMessage> messages;
    bool tools;         // the request offers tools
    std::string extra;  // members the record keeps as written
    bool supports_tools;
    ChatRoute route;
    bool held_back;
  };
  // Most rows ask the same shell question, so the keyword reading stays the same and the
  // tool-related members alone move the route. Offered tools, a tool result in the history, or the
  // older functions member each hold the request back while supports_tools is false.
  const std::vector<Row> rows = {
      {"a title request without tools", {asked("list the files with ls -la")}, false, "", false,
       ChatRoute::fast_local, false},
      {"the turn offering tools", {asked("list the files with ls -la")}, true, "", false, ChatRoute::remote, true},
      {"the turn carrying the tool's result", {asked("list the files with ls -la"), call, result}, true, "", false,
       ChatRoute::remote, true},
      {"a result without tools offered", {asked("list the files with ls -la"), call, result}, false, "", false,
       ChatRoute::remote, true},
      {"legacy functions", {asked("list the files with ls -la")}, false,
       R"("functions":[{"name":"f","parameters":{}}])", false, ChatRoute::remote, true},
      {"tools, and a local model that takes them", {asked("list the files with ls -la")}, true, "", true,
       ChatRoute::fast_local, false},
      {"its loop stays local too", {asked("list the files with ls -la"), call, result}, true, "", true,
       ChatRoute::fast_local, false},
      {"a reminder the client injected is not the question", {tagged}, false, "", false, ChatRoute::remote, false},
  };
  for (const Row& row : rows) {
    // Empty braces mean a default Settings, so SHELL is a fast intent in each row.
    Config config = config_of({});
    config.llm.supports_tools = row.supports_tools;
    ChatCompletionRequest request;
    request.model = "gpt-x";
    request.messages = row.messages;
    if (row.tools) request.tools = std::vector<Tool>{tool};
    // Raw JSON members without enclosing braces, as the functions row shows.
    request.extra = row.extra;
    for (const bool stream : {false, true}) {
      request.stream = stream;
      const ChatDecision d = decide_chat_route(config, request, false);
      EXPECT_EQ(route_name(d.route), route_name(row.route)) << row.what << (stream ? ", stream" : "");
      // The optional keeps the route that was given up, so it is empty both when the request went
      // local and when the keywords never pointed there.
      EXPECT_EQ(d.tools_held_back.has_value(), row.held_back) << row.what;
      if (d.tools_held_back) EXPECT_EQ(*d.tools_held_back, ChatRoute::fast_local) << row.what;
      // The last user message decides: the loop's turns classify as its user turn.
      EXPECT_EQ(d.keyword->intent, FastClassifier::classify_fast({row.messages.front()}).intent) << row.what;
      // A JSON request the fast route did not take goes on to the full path.
      if (d.route == ChatRoute::remote) EXPECT_EQ(d.classify, !stream) << row.what;
    }
    // The full path holds a confident SHELL back the same way; a local-only
    // intent and the local model by name go local, tools and all.
    const IntentClassification shell{Intent::SHELL, 0.9f, "", {}};
    // The loop above ends with stream set to true; the full path is tested with a JSON request.
    request.stream = false;
    const ChatDecision full = decide_chat_route(config, request, false, &shell);
    // Rows that are not held back expect local_only because the given SHELL at 0.9 decides,
    // whatever the text says. That includes the reminder row, which went remote at the entry.
    EXPECT_EQ(route_name(full.route), route_name(row.held_back ? ChatRoute::remote : ChatRoute::local_only))
        << row.what;
    // A copy, so that the local-only listing does not reach the check by model name below.
    Config private_shell = config;
    private_shell.routing.local_only_intents = {"SHELL"};
    EXPECT_EQ(decide_chat_route(private_shell, request, false, &shell).route, ChatRoute::local_only) << row.what;
    // Changed last, since naming the local model decides the route by itself and would hide the
    // rules checked above.
    request.model = "local-model";
    EXPECT_EQ(decide_chat_route(config, request, false).route, ChatRoute::local_model) << row.what;
  }
}

// The local budget counts what the local server reads besides the messages
// and the room of its answer.
TEST(ChatRoute, TheBudgetCountsToolSchemasAndTheAnswer) {
  // One request is reused and changed step by step, so each check depends on the state left by the
  // previous ones.
  Config config = config_of({});
  config.llm.max_context = 8192;  // 6144 tokens
  ChatCompletionRequest request;
  request.model = "gpt-x";
  // 11 + 16,000 characters make about 4,000 tokens at four characters each, which leaves roughly
  // 2,100 of the 6,144 free.
  request.messages = {msg(MessageRole::User, "run ls -la " + std::string(4000 * 4, 'x'))};
  // Without this the offered tools would hold the request back, and the schema check below would
  // no longer be about size.
  config.llm.supports_tools = true;
  // The baseline: the messages alone fit, so a later no_fit comes from what was added.
  EXPECT_EQ(decide_chat_route(config, request, false).route, ChatRoute::fast_local);
  // 20 KB of schemas: about 5,000 tokens more than the messages' 4,000.
  request.tools = std::vector<Tool>{
      Tool{"function", {"big", std::string(20000, 'd'), std::string(R"({"type":"object"})")}}};
  // About 4,000 + 5,000 = 9,000 tokens against 6,144.
  EXPECT_TRUE(decide_chat_route(config, request, false).no_fit);
  request.tools.reset();
  // An answer of 4096 tokens leaves too little for the messages.
  request.max_tokens = 4096;
  EXPECT_TRUE(decide_chat_route(config, request, false).no_fit);
  request.max_tokens = 512;
  // The same messages fit again with a short answer, so it was the size of the answer and not the
  // presence of max_tokens that mattered.
  EXPECT_FALSE(decide_chat_route(config, request, false).no_fit);
}

}  // namespace
}  // namespace brenvik
