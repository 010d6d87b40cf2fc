/*
 * Checks how a streaming chat request becomes a plan: sent to the local model or to the upstream,
 * at which URL, under which model name, and with which messages and usage options. Small builders
 * make a config and a request; a wrapper gets a route from decide_chat_route and passes it to the
 * plan function, so each test covers the two steps together. For a request moved to the local
 * side, the loan kept in the plan is also used to rebuild the request for the upstream.
 */
#include "server/stream_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvik {
namespace {

// The plan for the stream's own decision.
StreamPlan plan_stream(const Config& config, const ChatCompletionRequest& request) {
  // The qualified name goes to the three-argument function, not to this wrapper of the same name.
  return brenvik::plan_stream(config, decide_chat_route(config, request, false), request);
}

ChatMessage message(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent{std::move(text)};
  return m;
}

ChatCompletionRequest streaming(std::string model, std::vector<ChatMessage> messages) {
  ChatCompletionRequest r;
  r.model = std::move(model);
  r.stream = true;
  r.messages = std::move(messages);
  return r;
}

Config config_with(std::vector<std::string> fast_intents, float threshold) {
  Config c;
  c.llm.model = "local-model";
  c.llm.endpoint = "http://127.0.0.1:8081/v1/chat/completions";
  // The plan appends "/chat/completions" to this base without trimming it, so the slash at its end
  // gives the double slash in the URLs expected below.
  c.server.upstream_url = "https://api.example.com/v1/";
  c.routing.fast_local_intents = std::move(fast_intents);
  c.routing.confidence_threshold = threshold;
  return c;
}

// With all of these listed, the intent given to a message does not keep it off the fast route; the
// threshold and the budget are left to decide.
const std::vector<std::string> kEveryIntent = {"shell",  "simple_code", "debug",  "architecture", "exploration",
                                               "review", "meta",        "vision", "unknown"};

TEST(StreamPlan, RemoteRequestKeepsItsMessagesAndGetsUsageReportingOnlyWhenItAskedForNone) {
  const Config config = config_with({}, 0.0f);
  const auto request =
      streaming("gpt-x", {message(MessageRole::System, "sys"), message(MessageRole::User, "héllo")});
  const StreamPlan plan = plan_stream(config, request);
  EXPECT_FALSE(plan.local);
  EXPECT_EQ(plan.model, "gpt-x");
  EXPECT_EQ(plan.url, "https://api.example.com/v1//chat/completions");  // the base is used as configured
  EXPECT_EQ(plan.outgoing.messages, request.messages);
  EXPECT_EQ(plan.outgoing.model, "gpt-x");
  EXPECT_EQ(plan.outgoing.stream_options, StreamOptions{.include_usage = true});
  EXPECT_TRUE(plan.usage_added);
  // "sys" is 3 bytes and "héllo" is 6, since é takes two bytes in UTF-8.
  EXPECT_EQ(plan.body_estimate, 3u + 6u);  // text bytes, not characters

  // Usage is asked for whatever the client said; only a client that asked
  // for it gets the event.
  for (const bool include : {false, true}) {
    auto asked = request;
    asked.stream_options = StreamOptions{.include_usage = include, .extra = R"("x":1)"};
    const StreamPlan kept = plan_stream(config, asked);
    EXPECT_EQ(kept.outgoing.stream_options, (StreamOptions{.include_usage = true, .extra = R"("x":1)"}));
    EXPECT_EQ(kept.usage_added, !include) << include;
  }
}

TEST(StreamPlan, LocalModelByNameIsSentWholeToTheEndpoint) {
  // No fast-route intent would match, and the messages are far over the budget.
  const Config config = config_with({}, 1.0f);
  const auto request = streaming("local-model", {message(MessageRole::User, std::string(100000, 'a'))});
  const StreamPlan plan = plan_stream(config, request);
  EXPECT_TRUE(plan.local);
  EXPECT_EQ(plan.model, "local-model");
  EXPECT_EQ(plan.url, config.llm.endpoint);
  // Nothing is cut, although 100000 letters are well past the 24576 (6144 * 4) that the next test
  // treats as over the budget: the cut belongs to the fast route.
  EXPECT_EQ(plan.outgoing.messages, request.messages);
}

TEST(StreamPlan, FastRouteCutsToTheBudgetUnlessOnlySystemMessagesWouldRemain) {
  const Config config = config_with(kEveryIntent, 0.0f);
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    bool local;
    std::size_t sent;  // messages in the outgoing request
  };
  const std::string over_budget(6144 * 4, 'x');  // over the default budget on its own
  // In the second case the first of three messages is dropped and the last two are sent locally.
  // In the third, cutting would leave just "s", so the request goes upstream whole, with both
  // messages.
  const Case cases[] = {
      {"fits", {message(MessageRole::System, "s"), message(MessageRole::User, "list files")}, true, 2},
      {"older turns dropped",
       {message(MessageRole::User, over_budget), message(MessageRole::Assistant, "a"),
        message(MessageRole::User, "and now?")},
       true, 2},
      {"only the system message would remain",
       {message(MessageRole::System, "s"), message(MessageRole::User, over_budget)}, false, 2},
      {"nothing fits", {message(MessageRole::User, over_budget)}, false, 1},
  };
  for (const Case& c : cases) {
    const auto request = streaming("gpt-x", c.messages);
    const StreamPlan plan = plan_stream(config, request);
    EXPECT_EQ(plan.local, c.local) << c.name;
    EXPECT_EQ(plan.outgoing.model, c.local ? "local-model" : "gpt-x") << c.name;
    EXPECT_EQ(plan.url, c.local ? config.llm.endpoint : "https://api.example.com/v1//chat/completions") << c.name;
    EXPECT_EQ(plan.outgoing.messages.size(), c.sent) << c.name;
    EXPECT_EQ(plan.model, "gpt-x") << c.name << ": statistics stay under the client's name";
    if (!c.local) EXPECT_EQ(plan.outgoing.messages, request.messages) << c.name;
    // Should the local side fail, the upstream gets the client's own request
    // back from the loan, usage asked for.
    ASSERT_EQ(plan.loan != nullptr, c.local) << c.name;
    if (plan.loan) {
      ChatCompletionRequest local = plan.outgoing;
      const ChatCompletionRequest back = give_back_from_local(std::move(local), LocalLoan(*plan.loan));
      auto expected = request;
      // Apart from this option the rebuilt request must equal the client's: the model is "gpt-x"
      // again, and for "older turns dropped" the first message is back, though the outgoing
      // request lacked it.
      expected.stream_options = StreamOptions{.include_usage = true};
      EXPECT_EQ(back, expected) << c.name;
    }
  }
}

TEST(StreamPlan, FastRouteNeedsAListedIntentAndEnoughConfidence) {
  const auto request = streaming("gpt-x", {message(MessageRole::User, "list files")});
  EXPECT_FALSE(plan_stream(config_with({}, 0.0f), request).local);
  // As a float, 1.0f + 1e-6f is still above 1, so even a confidence of exactly 1 falls short and
  // the threshold alone refuses.
  EXPECT_FALSE(plan_stream(config_with(kEveryIntent, 1.0f + 1e-6f), request).local);
  EXPECT_TRUE(plan_stream(config_with(kEveryIntent, 0.0f), request).local);
}

}  // namespace
}  // namespace brenvik
