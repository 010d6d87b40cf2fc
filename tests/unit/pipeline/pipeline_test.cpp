// The pipeline's decisions, with a scripted model in place of the local LLM
// server (and once with the real client against a closed port).
#include "pipeline/pipeline.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "intent/fast_classifier.hpp"
#include "llm/llm_client.hpp"

namespace brenvik {
namespace {

namespace asio = boost::asio;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::SizeIs;

// Holds the arguments of one call as the pipeline passed them. The system prompt stays apart from
// the messages here; it becomes a message of its own only when LlmClient builds the request.
struct ModelCall {
  std::vector<ChatMessage> messages;
  std::optional<std::string> system_prompt;
};

// Answers every call with `reply` and records what it was asked.
class ScriptedModel final : public ModelClient {
 public:
  using Script = std::function<Result<ChatCompletionResponse, Error>()>;
  explicit ScriptedModel(Script reply) : reply_(std::move(reply)) {}

  // The interface method is const, so the recording members have to be mutable. As a coroutine, it
  // records the call and runs the script only once it is awaited.
  asio::awaitable<Result<ChatCompletionResponse, Error>> chat_completion(
      std::vector<ChatMessage> messages, std::optional<std::string> system_prompt) const override {
    {
      // The inner block releases the mutex before the script runs, so a script can itself look at
      // calls() without deadlocking.
      std::lock_guard lock(mutex_);
      calls_.push_back({std::move(messages), std::move(system_prompt)});
    }
    co_return reply_();
  }

  // Returns a copy taken under the lock, so the caller's list stays valid and unchanged if further
  // calls are recorded.
  std::vector<ModelCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Script reply_;
  mutable std::mutex mutex_;
  mutable std::vector<ModelCall> calls_;
};

// Wraps the text in a complete response with a single choice, the place from which the pipeline
// reads the classifier's answer. Tests that need a malformed response start from this one and
// alter it.
ChatCompletionResponse reply_with(std::string text) {
  ChatCompletionResponse r;
  r.id = "chatcmpl-1";
  r.object = "chat.completion";
  r.model = "tiny";
  r.choices.push_back({0, ChatMessage{.role = MessageRole::Assistant, .content = std::move(text)}, "stop"});
  return r;
}

// The text is captured by value because the script outlives this function's parameter; every call
// then builds a fresh response from it.
std::shared_ptr<const ScriptedModel> model_answering(std::string text) {
  return std::make_shared<ScriptedModel>(
      [text]() -> Result<ChatCompletionResponse, Error> { return reply_with(text); });
}

// The error comes back as a Result value, not as an exception, which is how the pipeline sees a
// failed request.
std::shared_ptr<const ScriptedModel> model_failing(Error error) {
  return std::make_shared<ScriptedModel>(
      [error]() -> Result<ChatCompletionResponse, Error> { return fail(error); });
}

ChatMessage message(MessageRole role, MessageContent content) {
  return ChatMessage{.role = role, .content = std::move(content)};
}

// A user message longer than the default line limit (20), so compression
// would change it.
std::string long_listing(std::string_view first_line) {
  std::string text(first_line);
  // One first line plus 30 file names makes 31 lines. The wording that classifiers and command
  // selection look for stays in the first line.
  for (int i = 0; i < 30; ++i) text += "\nfile_" + std::to_string(i) + ".txt";
  return text;
}

// Drives one coroutine to its end on a private io_context and returns its value. The optional
// spares T a default constructor and also shows whether a value arrived: asio::detached discards
// an exception thrown by the coroutine, so that case ends in the runtime_error below. The lambda
// may capture locals by reference because ioc.run() blocks until the work is done.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context ioc;
  std::optional<T> out;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  ioc.run();
  if (!out) throw std::runtime_error("coroutine did not finish");
  return std::move(*out);
}

// Pairs a result with the log lines written while it was produced. The stages a request went
// through are visible only in the log, so tests check pipeline_info() by count and position.
struct Processed {
  Result<PipelineResult, Error> result;
  std::vector<test::LoggedLine> log;
  std::vector<std::string> pipeline_info() const {
    return test::messages(log, "INFO", "brenvik::pipeline");
  }
};

Processed process(const Pipeline& pipeline, ProcessRequest request) {
  // The capture has to exist before the coroutine runs, and its lines are taken only after run()
  // has returned; otherwise stage messages would be missed.
  test::LogCapture capture;
  auto result = run(pipeline.process(std::move(request)));
  return {std::move(result), capture.take()};
}

TEST(Pipeline, ConfidentShellStaysLocalWithMessagesUnchanged) {
  // The confidence equals the threshold, so this also pins that reaching 0.8 is enough to stay
  // local.
  auto model = model_answering(R"({"intent":"SHELL","confidence":0.8,"reasoning":"listing"})");
  const auto pipeline = Pipeline::with_model(Config{}, model);  // threshold 0.8, no lists
  const std::vector<ChatMessage> messages = {
      message(MessageRole::System, "you help"),
      message(MessageRole::User, long_listing("list the files in src")),
  };

  const Processed p = process(*pipeline, {messages, {}, std::nullopt});

  ASSERT_TRUE(p.result.has_value()) << p.result.error().display();
  const PipelineResult& r = *p.result;
  EXPECT_EQ(r.classification, (IntentClassification{Intent::SHELL, 0.8f, "listing", std::nullopt}));
  EXPECT_EQ(r.route, Route::local_only);
  EXPECT_TRUE(r.local_only);
  // The listing is long enough for compression to change it, so equality shows that the local
  // route skipped that step. The two log lines below confirm it, as no compression stage appears
  // between them.
  EXPECT_EQ(r.messages, messages);
  // The command comes from the wording of the user message, not from the model's reply, which
  // names only an intent.
  EXPECT_EQ(r.local_commands, (std::vector<LocalCommand>{{"ls", {"-la", "src"}, std::nullopt, false}}));
  EXPECT_THAT(r.image_results, IsEmpty());
  const auto info = p.pipeline_info();
  ASSERT_THAT(info, SizeIs(2));
  EXPECT_EQ(info[0], "Stage 1: Intent Classification");
  EXPECT_THAT(info[1], MatchesRegex("Pipeline completed in [0-9]+ms, intent=SHELL, route=local_only"));
}

TEST(Pipeline, RoutesThatMayGoRemoteGetCompressedUserMessages) {
  struct Row {
    std::string reply;
    Route route;
    const char* route_name;
  };
  const Row rows[] = {
      {R"({"intent":"ARCHITECTURE","confidence":0.9})", Route::remote_only, "remote_only"},
      {R"({"intent":"DEBUG","confidence":0.95})", Route::local_then_remote, "local_then_remote"},
  };
  const std::vector<ChatMessage> messages = {
      message(MessageRole::User, long_listing("list the files in src")),
      message(MessageRole::Assistant, long_listing("assistant output stays")),
      message(MessageRole::User, long_listing("and design a cache")),
  };
  const Config config;
  // The expected messages come from the compressor itself, so this test does not depend on its
  // output format. The inequality check then makes sure that the fixture is really altered;
  // without it, a pipeline that never compressed would pass.
  const auto expected = ContextCompressor(config.text_compression).compress_context(messages);
  ASSERT_NE(expected, messages);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.route_name);
    const auto pipeline = Pipeline::with_model(config, model_answering(row.reply));

    const Processed p = process(*pipeline, {messages, {}, std::nullopt});

    ASSERT_TRUE(p.result.has_value());
    EXPECT_EQ(p.result->route, row.route);
    EXPECT_FALSE(p.result->local_only);
    EXPECT_EQ(p.result->messages, expected);
    // The assistant message is as long as the user messages, so it would have changed if
    // compression applied to every role.
    EXPECT_EQ(p.result->messages[1], messages[1]);
    EXPECT_THAT(p.result->local_commands, IsEmpty());
    const auto info = p.pipeline_info();
    ASSERT_THAT(info, SizeIs(3));
    EXPECT_EQ(info[1], "Stage 2-4: Context Compression & Prompt Engineering");
    EXPECT_THAT(info[2], MatchesRegex(std::string("Pipeline completed in [0-9]+ms, intent=[A-Z]+, route=") +
                                      row.route_name));
  }
}

TEST(Pipeline, FailedModelClassificationFallsBackToKeywords) {
  struct Row {
    const char* name;
    std::shared_ptr<const ScriptedModel> model;
    std::string warned_error;
  };
  // Two kinds of failure meet here: the call itself returns an error, or it succeeds with a reply
  // from which no classification can be parsed. An empty warned_error marks the second kind, for
  // which only the start of the parser's message is checked, not its details.
  const Row rows[] = {
      {"error status", model_failing(Error::llm("Request failed with status 500 Internal Server Error: overloaded")),
       "LLM inference error: Request failed with status 500 Internal Server Error: overloaded"},
      {"timeout", model_failing(Error::timeout("LLM request timed out after 30s")),
       "Timeout error: LLM request timed out after 30s"},
      {"reply without JSON", model_answering("SHELL"), ""},
      {"fenced reply cut at an array", model_answering("```json\n{\"intent\":\"SHELL\",\"sub_intent\":[\"x\"]}\n```"),
       ""},
      {"no choices", std::make_shared<ScriptedModel>([]() -> Result<ChatCompletionResponse, Error> {
         auto r = reply_with("");
         r.choices.clear();
         return r;
       }),
       ""},
  };
  // The keyword classifier gives this one a confident SHELL; the fallback's
  // route must be decided from that classification.
  const std::vector<ChatMessage> messages = {message(MessageRole::User, "ls -la in the src folder please")};
  // Classification and route are computed directly with the functions the fallback should go
  // through, so the rows need no hard-coded confidence or route.
  const IntentClassification keywords = FastClassifier::classify_fast(messages);
  const Config config;
  const Route keyword_route = decide_route(config.routing, keywords).route;

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto pipeline = Pipeline::with_model(config, row.model);

    const Processed p = process(*pipeline, {messages, {}, std::nullopt});

    ASSERT_TRUE(p.result.has_value());
    // One recorded call means that a failure leads straight to the keywords, without a second
    // attempt at the model.
    EXPECT_EQ(row.model->calls().size(), 1u);
    EXPECT_EQ(p.result->classification, keywords);
    EXPECT_EQ(p.result->route, keyword_route);
    const auto warnings = test::messages(p.log, "WARN", "brenvik::pipeline");
    ASSERT_THAT(warnings, SizeIs(1));
    EXPECT_THAT(warnings[0], testing::StartsWith("LLM classification failed: "));
    EXPECT_THAT(warnings[0], testing::EndsWith(", falling back to fast classifier"));
    if (!row.warned_error.empty()) {
      EXPECT_EQ(warnings[0],
                "LLM classification failed: " + row.warned_error + ", falling back to fast classifier");
    } else {
      EXPECT_THAT(warnings[0], testing::HasSubstr("Failed to parse intent classification: "));
    }
  }
  ASSERT_EQ(keywords.intent, Intent::SHELL) << "the fixture needs a keyword hit to tell the paths apart";
}

TEST(Pipeline, AReplyOfTheWrongShapeIsKeptWithoutFallback) {
  // Parses, but is no object: UNKNOWN 0.0 and no keyword fallback, even
  // though the keywords would say SHELL.
  auto model = model_answering(R"(["SHELL"])");
  const auto pipeline = Pipeline::with_model(Config{}, model);

  const Processed p = process(*pipeline, {{message(MessageRole::User, "ls -la in src")}, {}, std::nullopt});

  ASSERT_TRUE(p.result.has_value());
  // Missing fields get defaults: intent UNKNOWN, confidence 0 and a stock reasoning text. That
  // counts as a valid classification, so no warning is logged and the request goes to the remote
  // route.
  EXPECT_EQ(p.result->classification,
            (IntentClassification{Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt}));
  EXPECT_EQ(p.result->route, Route::remote_only);
  EXPECT_THAT(test::messages(p.log, "WARN", "brenvik::pipeline"), IsEmpty());
}

TEST(Pipeline, WithoutUserTextTheModelIsNotAsked) {
  // An empty string and an empty list of parts both count as no text. A list holding only an image
  // does not, as ImageOnlyUserMessageIsClassifiedWithAnEmptyText shows.
  const std::vector<std::vector<ChatMessage>> cases = {
      {},
      {message(MessageRole::System, "system only"), message(MessageRole::Assistant, "ls")},
      {message(MessageRole::User, "")},
      {message(MessageRole::User, std::vector<ContentPart>{})},
      // The last user message decides, even when an earlier one has text.
      {message(MessageRole::User, "list files"), message(MessageRole::User, "")},
  };
  for (const auto& messages : cases) {
    SCOPED_TRACE(messages.size());
    // The script would answer SHELL with full confidence, so a model that was asked by mistake
    // would show in the classification as well as in the recorded calls.
    auto model = model_answering(R"({"intent":"SHELL","confidence":1.0})");
    const auto pipeline = Pipeline::with_model(Config{}, model);

    const Processed p = process(*pipeline, {messages, {}, std::nullopt});

    ASSERT_TRUE(p.result.has_value());
    EXPECT_THAT(model->calls(), IsEmpty());
    EXPECT_EQ(p.result->classification,
              (IntentClassification{Intent::UNKNOWN, 0.0f, "No user message found", std::nullopt}));
    EXPECT_THAT(test::messages(p.log, "WARN", "brenvik::pipeline"), IsEmpty());
  }
}

TEST(Pipeline, ClassifierRequestCarriesTheInstructionAndTheLastUserText) {
  auto model = model_answering(R"({"intent":"DEBUG","confidence":0.9})");
  const auto pipeline = Pipeline::with_model(Config{}, model);
  // Only the middle message may reach the model: the earlier question and the later assistant
  // reply are left out. Its two texts are joined by a line feed and the image between them is
  // dropped.
  const std::vector<ChatMessage> messages = {
      message(MessageRole::User, "an earlier question"),
      message(MessageRole::User, std::vector<ContentPart>{TextPart{"Why does THIS crash?"},
                                                          ImageUrlPart{{"https://x/shot.png", std::nullopt}},
                                                          TextPart{"Trace below"}}),
      message(MessageRole::Assistant, "a reply after it"),
  };

  ASSERT_TRUE(process(*pipeline, {messages, {}, std::nullopt}).result.has_value());

  const auto calls = model->calls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].system_prompt, std::optional<std::string>(kClassifierSystemPrompt));
  const std::string expected_user = std::string(kClassifierPrompt) +
                                    "\n\nUser request:\nWhy does THIS crash?\nTrace below";
  EXPECT_EQ(calls[0].messages, (std::vector<ChatMessage>{message(MessageRole::User, expected_user)}));
  // Pins the prompt's length in bytes. The comparison above uses the same constant and would
  // follow any edit to it; this check fails when the length changes.
  EXPECT_EQ(kClassifierPrompt.size(), 872u);

  // On the wire the instruction goes first: exactly two messages.
  const ChatCompletionRequest wire =
      LlmClient::build_request(pipeline->config().llm, calls[0].messages, calls[0].system_prompt);
  EXPECT_EQ(wire.messages,
            (std::vector<ChatMessage>{message(MessageRole::System, std::string(kClassifierSystemPrompt)),
                                      message(MessageRole::User, expected_user)}));
}

TEST(Pipeline, ImageOnlyUserMessageIsClassifiedWithAnEmptyText) {
  auto model = model_answering(R"({"intent":"VISION","confidence":0.9})");
  const auto pipeline = Pipeline::with_model(Config{}, model);
  const std::vector<ChatMessage> messages = {message(
      MessageRole::User, std::vector<ContentPart>{ImageUrlPart{{"https://x/shot.png", std::nullopt}}})};

  const Processed p = process(*pipeline, {messages, {}, std::nullopt});

  ASSERT_TRUE(p.result.has_value());
  ASSERT_THAT(model->calls(), SizeIs(1));
  // Having a part is enough for the model to be asked, even though the text is empty, so the
  // prompt ends right after the heading's line feed.
  EXPECT_EQ(model->calls()[0].messages[0].content.text_content(),
            std::string(kClassifierPrompt) + "\n\nUser request:\n");
  EXPECT_EQ(p.result->classification.intent, Intent::VISION);
}

TEST(Pipeline, ImageStageRunsOnlyWhenEnabledAndGivenImages) {
  const std::vector<ImageInput> images = {
      {"https://example.com/assets/logo.png", std::nullopt},
      {"screenshots/crash.png", std::string("the crash")},
  };
  struct Row {
    bool enabled;
    std::vector<ImageInput> images;
    bool stage_runs;
  };
  // Each of the two conditions is switched off once while the other still holds, so neither can be
  // dropped from the pipeline unnoticed.
  const Row rows[] = {{true, images, true}, {false, images, false}, {true, {}, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "enabled=" << row.enabled << " images=" << row.images.size());
    Config config;
    config.image_pipeline.enabled = row.enabled;
    const auto pipeline =
        Pipeline::with_model(config, model_answering(R"({"intent":"VISION","confidence":0.9})"));

    const Processed p = process(*pipeline, {{message(MessageRole::User, "see image")}, row.images, std::nullopt});

    ASSERT_TRUE(p.result.has_value());
    const auto info = p.pipeline_info();
    // The searched line has the image count written into it, so it has to change together with the
    // images fixture.
    const bool logged = std::find(info.begin(), info.end(), "Stage 5-8: Image Processing (2 images)") != info.end();
    EXPECT_EQ(logged, row.stage_runs);
    if (row.stage_runs) {
      // Running the processor directly gives the reference value. The two source_url checks add
      // that results come back in input order.
      const auto expected = ImageProcessor(config.image_pipeline).process_images(images);
      ASSERT_THAT(p.result->image_results, SizeIs(2));
      EXPECT_EQ(p.result->image_results, expected);
      EXPECT_EQ(p.result->image_results[0].source_url, images[0].url);
      EXPECT_EQ(p.result->image_results[1].source_url, images[1].url);
    } else {
      EXPECT_THAT(p.result->image_results, IsEmpty());
    }
    // The route is the same in all three rows: whether the image stage ran has no influence on it.
    EXPECT_THAT(info.back(), MatchesRegex("Pipeline completed in [0-9]+ms, intent=VISION, route=local_then_remote"));
  }
}

TEST(Pipeline, RealClientAgainstAClosedPortFallsBackToKeywords) {
  // Binding to port 0 lets the system pick a free port. The inner scope then closes the acceptor,
  // so the test's own listener is gone before the client connects and the connection is expected
  // to fail.
  unsigned short port = 0;
  {
    asio::io_context probe;
    asio::ip::tcp::acceptor acceptor(probe, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  Config config;
  config.llm.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  asio::io_context ioc;
  auto model = LlmClient::create(config.llm);
  ASSERT_TRUE(model.has_value());
  const auto pipeline = Pipeline::with_model(config, std::move(model).value());
  EXPECT_EQ(pipeline->config(), config);
  const std::vector<ChatMessage> messages = {message(MessageRole::User, "ls -la in the src folder please")};

  test::LogCapture capture;
  // Both out and request are captured by reference in the coroutine below, so they have to stay
  // alive while ioc is being driven.
  std::optional<Result<PipelineResult, Error>> out;
  ProcessRequest request{messages, {}, std::nullopt};
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await pipeline->process(std::move(request))); },
      asio::detached);
  // Real networking could hang, so the context is driven in slices of at most 100 ms instead of
  // with run(). After 30 seconds the loop gives up, and the check on out reports the failure
  // instead of blocking the whole test run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!out && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(std::chrono::milliseconds(100));
  const auto log = capture.take();

  // Two levels are checked: the optional tells whether the coroutine finished in time, the Result
  // inside it whether the pipeline succeeded.
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->classification, FastClassifier::classify_fast(messages));
  // The failure is logged once by the client as an error and once by the pipeline as a warning,
  // since the request as a whole still succeeds through the keywords.
  EXPECT_THAT(test::messages(log, "ERROR", "brenvik::llm"), SizeIs(1));
  const auto warnings = test::messages(log, "WARN", "brenvik::pipeline");
  ASSERT_THAT(warnings, SizeIs(1));
  EXPECT_THAT(warnings[0], testing::StartsWith("LLM classification failed: HTTP request error: "));
}

}  // namespace
}  // namespace brenvik
