// The local model client against an in-process HTTP server on loopback that
// records every request that reached it.
#include "llm/llm_client.hpp"

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "types/chat_json.hpp"

namespace brenvik {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// The adjacent raw literals join into one JSON document. The assistant's `content` is itself JSON
// with escaped quotes, so after one parse the text reads `{"intent":"SHELL"}`. The usage figures
// 12, 5 and 17 are the ones the first client test expects back.
constexpr std::string_view kGoodReply =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"tiny",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"{\"intent\":\"SHELL\"}"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})";

// Holds its own copies of everything, so a record stays valid after the session has moved on to
// the next request or closed. Headers are a list of pairs and not a map, which keeps repeated
// names and their order.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
};

// The defaults describe a plain JSON success, so a test can name only what differs, as the
// stalled-body test does with `.body` and `.stall_body`.
struct Reply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Only the head and the first half of `body` are sent (with the length of
  // all of it); the connection is then held open until the server stops.
  bool stall_body = false;
};

// One HTTP/1.1 server on 127.0.0.1 with its own thread. `respond` decides the
// answer to each request; nullopt means "never answer" (the connection is
// held open until the server stops).
class MockLlmServer {
 public:
  using Responder = std::function<std::optional<Reply>(const RecordedRequest&)>;

  // Port 0 lets the system pick a free port, which `url()` reads back from the acceptor. The
  // acceptor listens as soon as it is constructed, so a client may connect before the thread runs.
  // The accept loop is spawned before the thread starts, because `run()` returns at once when the
  // context has no work.
  explicit MockLlmServer(Responder respond)
      : respond_(std::move(respond)), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // `stop()` is needed because the accept loop and the 24-hour timers would keep `run()` busy. The
  // join comes before any member is destroyed, since the thread uses all of them. Coroutines still
  // suspended are destroyed with `ioc_`, and that closes the connections they held open.
  ~MockLlmServer() {
    ioc_.stop();
    thread_.join();
  }

  std::string url(std::string_view path = "/v1/chat/completions") const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }
  // Returns a copy made under the lock, because the server thread may append while the test thread
  // is looking. A caller that waits for a request has to call this again to see new entries.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Each connection gets its own coroutine, so a session that holds its socket open does not keep
  // later connections from being accepted.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
    }
  }

  // Serves one connection for as long as the client reuses it, one request per pass. When the
  // client closes, the read throws, which ends the coroutine; `asio::detached` drops that
  // exception.
  asio::awaitable<void> session(tcp::socket socket) {
    // Declared outside the loop because a read may take in bytes beyond the current request, and
    // those must be there for the next pass.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(socket, buffer, req, asio::use_awaitable);
      RecordedRequest rec{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& field : req) {
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      {
        // The request is recorded before `respond_` is asked, so even one that is never answered
        // shows up in `requests()`. The cancellation test relies on this to know that its call is
        // in flight. The lock's scope ends before any `co_await`, so the mutex is not held across
        // a suspension.
        std::lock_guard lock(mutex_);
        requests_.push_back(rec);
      }
      std::optional<Reply> reply = respond_(rec);
      if (!reply) {
        // Waiting keeps this coroutine, and with it `socket`, alive. Returning straight away would
        // close the connection, and the client would see a disconnect instead of silence.
        asio::steady_timer forever(socket.get_executor(), std::chrono::hours(24));
        co_await forever.async_wait(asio::use_awaitable);
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply->status), 11};
      res.set(http::field::content_type, reply->content_type);
      res.body() = reply->body;
      // Sets Content-Length from the body, so it has to follow the assignment of `body()`. For
      // "overloaded" the length is 10. In the stalled case the head therefore announces the full
      // length although only half of it follows.
      res.prepare_payload();
      if (reply->stall_body) {
        // The serializer is used for the head alone. The first half of the body is then written
        // straight to the socket, so the client has a complete head and a Content-Length that the
        // bytes it receives cannot satisfy.
        http::response_serializer<http::string_body> head(res);
        co_await http::async_write_header(socket, head, asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(reply->body.data(), reply->body.size() / 2),
                                   asio::use_awaitable);
        asio::steady_timer forever(socket.get_executor(), std::chrono::hours(24));
        co_await forever.async_wait(asio::use_awaitable);
        co_return;
      }
      co_await http::async_write(socket, res, asio::use_awaitable);
    }
  }

  Responder respond_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Mutable so that the const `requests()` can lock it. It guards `requests_`, which the server
  // thread writes and the test thread reads.
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

// The client's side: one io_context driven by the test thread.
class LlmClientTest : public testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros need a function returning void. On failure the test is
  // marked failed and the result is null, so callers that dereference it depend on `create` having
  // succeeded.
  std::shared_ptr<const LlmClient> make_client(LlmConfig config) {
    auto client = LlmClient::create(std::move(config));
    EXPECT_TRUE(client.has_value());
    return client ? std::move(client).value() : nullptr;
  }

  // Runs one call to completion. The pool keeps idle connections (and their
  // timers), so the loop stops when the call is done, not when work runs out.
  Result<ChatCompletionResponse, Error> call(const LlmClient& client,
                                             std::vector<ChatMessage> messages,
                                             std::optional<std::string> system_prompt) {
    std::optional<Result<ChatCompletionResponse, Error>> out;
    // The coroutine refers to this function's locals, which works because the function stays in
    // `run_until` until `out` is filled. An exception from the call would be dropped by
    // `asio::detached`, leave `out` empty and surface as the 30 s error below.
    asio::co_spawn(
        ioc_,
        [&]() -> asio::awaitable<void> {
          out.emplace(co_await client.chat_completion(std::move(messages), std::move(system_prompt)));
        },
        asio::detached);
    if (!run_until([&] { return out.has_value(); })) {
      throw std::runtime_error("chat_completion did not finish within 30 s");
    }
    return std::move(*out);
  }

  // Runs the client's loop until `done` holds, for at most 30 s.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // Runs at most one handler and then looks at `done` again. The 100 ms limit matters when the
      // condition changes outside this loop, for example when the server thread records a request:
      // without it the wait could block with no handler to run.
      ioc_.run_one_for(std::chrono::milliseconds(100));
    }
    // Asked once more after the loop, so a condition met by the very last handler still counts
    // even if the deadline has passed.
    return done();
  }

  static std::vector<ChatMessage> one_user_message(std::string text) {
    return {ChatMessage{.role = MessageRole::User, .content = std::move(text)}};
  }

  asio::io_context ioc_;
};

TEST_F(LlmClientTest, SendsOnlyTheFiveBodyKeysWithoutAuthorizationAndReturnsTheParsedReply) {
  MockLlmServer server([](const RecordedRequest&) { return Reply{200, "application/json", std::string(kGoodReply)}; });
  LlmConfig config;
  config.endpoint = server.url();
  config.model = "tiny-model";
  // 0.25 and 0.5 have exact binary forms, so the comparisons with the parsed body below can demand
  // equality and need no tolerance.
  config.temperature = 0.25f;
  config.top_p = 0.5f;
  // Never sent, whatever they hold.
  config.top_k = 7;
  config.repeat_penalty = 1.5f;
  config.max_context = 100;
  auto client = make_client(config);

  const auto reply = call(*client, one_user_message("list the files"), "be brief");

  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->id, "chatcmpl-1");
  ASSERT_EQ(reply->choices.size(), 1u);
  EXPECT_EQ(reply->choices[0].message.content.text_content(), R"({"intent":"SHELL"})");
  EXPECT_EQ(reply->usage, (Usage{12, 5, 17}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  std::vector<std::string> names;
  for (const auto& [name, value] : req.headers) {
    names.push_back(name);
    if (name == "content-type") EXPECT_EQ(value, "application/json");
  }
  // Sorting takes the order of the headers out of the comparison. The names keep the case in which
  // they arrived, so the check also demands lower case, and the exact list fails on any additional
  // header.
  std::sort(names.begin(), names.end());
  // No authorization, nothing of the client's own beyond the content type.
  EXPECT_THAT(names, ElementsAre("accept", "accept-encoding", "content-length", "content-type", "host"));

  const boost::json::value body = boost::json::parse(req.body);
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, which for a parsed text is the order of its
  // keys. The check on `keys` thus covers their order in the body as well as their presence.
  for (const auto& member : body.as_object()) keys.emplace_back(member.key());
  EXPECT_THAT(keys, ElementsAre("model", "messages", "temperature", "top_p", "max_tokens", "stream"));
  // The answer to the proxy's own question is bounded (classifier-max-tokens).
  EXPECT_EQ(body.at("max_tokens"), 128);
  EXPECT_EQ(body.at("model"), "tiny-model");
  EXPECT_EQ(body.at("temperature").to_number<double>(), static_cast<double>(0.25f));
  EXPECT_EQ(body.at("top_p").to_number<double>(), static_cast<double>(0.5f));
  EXPECT_EQ(body.at("stream"), false);
  EXPECT_EQ(body.at("messages"), boost::json::parse(
                                     R"([{"role":"system","content":"be brief"},)"
                                     R"({"role":"user","content":"list the files"}])"));
}

// With `nullopt` no system entry is put in front: two messages go in, and the same two come out in
// the same order, an assistant message first included.
TEST_F(LlmClientTest, WithoutSystemInstructionSendsTheMessagesAsGiven) {
  MockLlmServer server([](const RecordedRequest&) { return Reply{200, "application/json", std::string(kGoodReply)}; });
  LlmConfig config;
  config.endpoint = server.url();
  auto client = make_client(config);
  std::vector<ChatMessage> messages = {
      {.role = MessageRole::Assistant, .content = "earlier"},
      {.role = MessageRole::User, .content = "now"},
  };

  ASSERT_TRUE(call(*client, messages, std::nullopt).has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(boost::json::parse(requests[0].body).at("messages"),
            boost::json::parse(R"([{"role":"assistant","content":"earlier"},{"role":"user","content":"now"}])"));
}

TEST_F(LlmClientTest, ErrorStatusBecomesLlmErrorWithStatusTextAndBody) {
  MockLlmServer server([](const RecordedRequest&) { return Reply{500, "text/plain", "overloaded"}; });
  LlmConfig config;
  config.endpoint = server.url();
  auto client = make_client(config);

  // The capture exists before the call starts and is emptied after it ends, so `lines` covers the
  // whole call. The log line and the error carry the same facts in different wording: " - " before
  // the body in the log, ": " in the error.
  test::LogCapture capture;
  const auto reply = call(*client, one_user_message("hi"), std::nullopt);
  const auto lines = capture.take();

  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), ErrorKind::Llm);
  EXPECT_EQ(reply.error().payload_display(), "Request failed with status 500 Internal Server Error: overloaded");
  EXPECT_THAT(test::messages(lines, "ERROR", "brenvik::llm"),
              ElementsAre("LLM request failed: 500 Internal Server Error - overloaded"));
  EXPECT_EQ(server.requests().size(), 1u) << "no retry";
}

// The single byte E9 is é in ISO-8859-1 and would be ill-formed as UTF-8. Decoded by the declared
// charset it becomes U+00E9, which is the two bytes C3 A9 in the error text.
TEST_F(LlmClientTest, ErrorBodyIsDecodedWithItsCharset) {
  // "café" in ISO-8859-1.
  MockLlmServer server(
      [](const RecordedRequest&) { return Reply{503, "text/plain; charset=ISO-8859-1", "caf\xE9"}; });
  LlmConfig config;
  config.endpoint = server.url();
  auto client = make_client(config);

  const auto reply = call(*client, one_user_message("hi"), std::nullopt);

  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().payload_display(), "Request failed with status 503 Service Unavailable: caf\xC3\xA9");
}

TEST_F(LlmClientTest, ReplyThatIsNotACompleteResponseFailsToParseWithoutLogging) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"missing usage",
       R"({"id":"x","object":"chat.completion","created":1,"model":"m","choices":[]})"},
      {"not JSON", "<html>oops</html>"},
      {"empty body", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The responder captures `c` by reference. That holds because this server is destroyed, and
    // its thread joined, at the end of the same loop pass.
    MockLlmServer server([&](const RecordedRequest&) { return Reply{200, "application/json", c.body}; });
    LlmConfig config;
    config.endpoint = server.url();
    auto client = make_client(config);

    test::LogCapture capture;
    const auto reply = call(*client, one_user_message("hi"), std::nullopt);
    const auto lines = capture.take();

    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), ErrorKind::Llm);
    EXPECT_THAT(reply.error().payload_display(), StartsWith("Failed to parse LLM response: "));
    // The text must be longer than its fixed prefix, so some reason has to follow it. The wording
    // is left open because it differs between the three cases.
    EXPECT_GT(reply.error().payload_display().size(), std::string_view("Failed to parse LLM response: ").size());
    EXPECT_TRUE(test::messages(lines, "ERROR", "brenvik::llm").empty());
  }
}

TEST_F(LlmClientTest, MissingUsageNamesTheMissingField) {
  MockLlmServer server([](const RecordedRequest&) {
    return Reply{200, "application/json",
                 R"({"id":"x","object":"chat.completion","created":1,"model":"m","choices":[]})"};
  });
  LlmConfig config;
  config.endpoint = server.url();
  auto client = make_client(config);

  const auto reply = call(*client, one_user_message("hi"), std::nullopt);

  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error().payload_display(), HasSubstr("usage"));
}

// Closing the probe acceptor at the end of its scope frees the port, so connecting to it is
// refused. Unlike a bad reply, this failure carries a wrapped source error and is logged with that
// source's message.
TEST_F(LlmClientTest, RefusedConnectionIsAnHttpErrorWithTheClientsText) {
  // A port that was just free: nothing listens on it.
  unsigned short port = 0;
  {
    asio::io_context probe;
    tcp::acceptor acceptor(probe, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
  }
  LlmConfig config;
  config.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  auto client = make_client(config);

  test::LogCapture capture;
  const auto reply = call(*client, one_user_message("hi"), std::nullopt);
  const auto lines = capture.take();

  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), ErrorKind::Http);
  ASSERT_NE(reply.error().wrapped(), nullptr);
  EXPECT_TRUE(reply.error().wrapped()->is_connect);
  EXPECT_THAT(test::messages(lines, "ERROR", "brenvik::llm"),
              ElementsAre("LLM request error: " + reply.error().wrapped()->message));
}

// Creating the client succeeds with this endpoint, which `make_client` checks. The bad address
// only shows as an error once a call is made.
TEST_F(LlmClientTest, EndpointThatIsNotAnAddressIsAnHttpError) {
  LlmConfig config;
  config.endpoint = "not a url";
  auto client = make_client(config);

  const auto reply = call(*client, one_user_message("hi"), std::nullopt);

  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), ErrorKind::Http);
}

TEST_F(LlmClientTest, ServerThatNeverAnswersTimesOut) {
  MockLlmServer server([](const RecordedRequest&) { return std::optional<Reply>(); });
  LlmConfig config;
  config.endpoint = server.url();
  config.timeout_secs = 1;
  auto client = make_client(config);

  test::LogCapture capture;
  const auto started = std::chrono::steady_clock::now();
  const auto reply = call(*client, one_user_message("hi"), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - started;
  const auto lines = capture.take();

  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(reply.error().payload_display(), "LLM request timed out after 1s");
  EXPECT_THAT(test::messages(lines, "ERROR", "brenvik::llm"), ElementsAre("LLM request timeout after 1s"));
  // The lower bound shows that the call really waited for the one-second limit instead of failing
  // early; 900 ms leaves room for timer granularity. The upper bound is the 30 s limit in `call`.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(LlmClientTest, BodyThatStallsAfterTheHeadFailsAtTheLimitAsAnUnreadableReply) {
  // The head came in time, so the call is not a time-out: the body read
  // ends at the same whole-call limit and fails as an unreadable reply.
  MockLlmServer server([](const RecordedRequest&) {
    return Reply{.body = std::string(kGoodReply), .stall_body = true};
  });
  LlmConfig config;
  config.endpoint = server.url();
  config.timeout_secs = 1;
  auto client = make_client(config);

  test::LogCapture capture;
  const auto reply = call(*client, one_user_message("hi"), std::nullopt);
  const auto lines = capture.take();

  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), ErrorKind::Llm);
  EXPECT_EQ(reply.error().payload_display(), "Failed to parse LLM response: request or response body error");
  EXPECT_TRUE(test::messages(lines, "ERROR", "brenvik::llm").empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(LlmClientTest, CallerThatGoesAwayEndsTheCallAtOnceAsACancelledRequest) {
  MockLlmServer server([](const RecordedRequest&) { return std::optional<Reply>(); });
  LlmConfig config;
  config.endpoint = server.url();
  // Far beyond the test's own bound: only the cancellation can end the call.
  config.timeout_secs = 600;
  auto client = make_client(config);

  test::LogCapture capture;
  asio::cancellation_signal caller_gone;
  std::optional<Result<ChatCompletionResponse, Error>> out;
  // Two layers are needed: an empty optional means the coroutine is still running, while a filled
  // one holding a null pointer means it ended without an exception.
  std::optional<std::exception_ptr> ended;
  // Done by hand instead of through `call` because the completion handler has to carry the
  // cancellation slot. Binding the slot there lets `caller_gone` reach whatever operation the
  // coroutine is suspended on.
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await client->chat_completion(one_user_message("hi"), std::nullopt));
      },
      asio::bind_cancellation_slot(caller_gone.slot(), [&](std::exception_ptr e) { ended = e; }));
  // The request must have arrived first, so that the cancellation hits a call waiting for its
  // answer. The signal is then emitted on this thread, which is also the one that runs `ioc_`, so
  // it cannot race with the client's handlers.
  ASSERT_TRUE(run_until([&] { return server.requests().size() == 1; })) << "the request never reached the server";
  caller_gone.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return ended.has_value(); })) << "the call did not end after the cancellation";
  const auto lines = capture.take();

  ASSERT_FALSE(*ended) << "the call ends with its result, not an exception";
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().kind(), ErrorKind::Http);
  const ErrorSource* error = out->error().wrapped();
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(error->is_timeout);
  // Follows the chain of causes to the innermost error, since the outer message describes the
  // request and only the root tells that it was cancelled.
  const ErrorSource* root = error;
  while (root->cause) root = root->cause.get();
  EXPECT_EQ(root->message, "operation was canceled");
  EXPECT_THAT(test::messages(lines, "ERROR", "brenvik::llm"), ElementsAre("LLM request error: " + error->message));
}

// Sends the same content twice: first as fixed texts plus a tail, then as ordinary messages whose
// user text is `head` and tail joined. `make_client` takes its own copy of `config`, so the
// original can still be given to `write_fixed_request` at the end.
TEST_F(LlmClientTest, FixedTextsGoOutAsTheSameBodyAsTheirMessages) {
  MockLlmServer server([](const RecordedRequest&) { return Reply{200, "application/json", std::string(kGoodReply)}; });
  LlmConfig config;
  config.endpoint = server.url();
  auto client = make_client(config);
  const FixedText system("be \"brief\"");
  const FixedText head("Classify:\n\nUser request:\n");

  std::optional<Result<ChatCompletionResponse, Error>> out;
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> { out.emplace(co_await client->chat_completion_fixed(system, head, "list\tfiles")); },
      asio::detached);
  ASSERT_TRUE(run_until([&] { return out.has_value(); }));
  ASSERT_TRUE(out->has_value()) << out->error().display();
  EXPECT_EQ((*out)->id, "chatcmpl-1");
  ASSERT_TRUE(call(*client, one_user_message("Classify:\n\nUser request:\nlist\tfiles"), "be \"brief\"").has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[0].body, LlmClient::write_fixed_request(config, system, head, "list\tfiles"));
}

// Every combination of the settings and texts below: the body written from
// the fixed texts' JSON forms is the one written from the messages, byte for
// byte, ill-formed UTF-8 and characters split between head and tail included.
TEST(WriteFixedRequest, SameBytesAsTheMessagesBody) {
  // JSON has no notation for NaN or infinity, so these values exercise whatever both writers do in
  // that case. The test asks only that they agree.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::string> models = {
      "qwen2-vl-7b-instruct-q4_k_m", "", "a\"b\\c", R"(m,"messages":[])", "caf\xC3\xA9", "\xFF",
  };
  // Negative zero and values close to the smallest and largest a float can hold are included
  // because number formatting is most likely to differ there.
  const std::vector<std::pair<float, float>> samplings = {
      {0.1f, 0.9f}, {0.0f, -0.0f}, {nan, inf}, {1e-45f, 3.4e38f},
  };
  const std::vector<std::string> systems = {
      "You are a JSON-only response bot.", "", "line\n\"q\"\t\x01", "\xE2\x82", "\xE2\x82\xAC",
  };
  const std::vector<std::string> heads = {
      "",
      "plain head\n",
      "Respond with:\n{\"intent\": \"X\"}\n\nUser request:\n",
      "ends on a character \xC3\xA9",
      "ends inside one \xE2\x82",
      "\xF0\x9F",
      "ill-formed \xFF inside\n",
      "ends on a quote\"",
      "ends on a backslash\\",
      "ends on a control character\x1f",
  };
  std::string long_tail;
  for (int i = 0; i < 40; ++i) long_tail += "word \"q\" \xC3\xA9\n\t";
  // Several tails begin with continuation bytes, which are ill-formed alone but can complete a
  // character begun in a head. The head ending in E2 82 followed by the tail AC gives E2 82 AC,
  // the euro sign, so the two parts cannot simply be converted separately and joined.
  const std::vector<std::string> tails = {
      "",         "plain",          "with \"quotes\", \\ and \n and \x1f", "\xA9 after a lead byte",
      "\x82\xAC",  "\xAC",           "\x9F\x98\x80 rest",                  "\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80",
      "\xFF\xFE", "\xE2\x80\xA8", long_tail,
  };
  // The loops cover 6 models, 4 samplings, 5 systems, 10 heads and 11 tails, which makes 13,200
  // bodies. Each fixed text is built once and reused for all the inner combinations, so writing a
  // body must not change it.
  for (const std::string& model : models) {
    for (const auto& [temperature, top_p] : samplings) {
      LlmConfig config;
      config.model = model;
      config.temperature = temperature;
      config.top_p = top_p;
      for (const std::string& system : systems) {
        const FixedText fixed_system(system);
        for (const std::string& head : heads) {
          const FixedText fixed_head(head);
          for (const std::string& tail : tails) {
            // Head and tail are joined as raw bytes before any JSON is written, which makes this
            // the reference for characters split between them. The vector is built anew for each
            // tail because `build_request` is given it by move.
            std::vector<ChatMessage> messages = {ChatMessage{.role = MessageRole::User, .content = head + tail}};
            const std::string expected =
                write_chat_request(LlmClient::build_request(config, std::move(messages), system));
            ASSERT_EQ(LlmClient::write_fixed_request(config, fixed_system, fixed_head, tail), expected)
                << "model " << model << ", system " << system << ", head " << head << ", tail " << tail;
          }
        }
      }
    }
  }
}

TEST(DecodeBodyText, DecodesByCharsetAndReplacesIllFormedUtf8) {
  struct Case {
    std::string body;
    std::optional<std::string_view> content_type;
    std::string expected;
  };
  // FF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. Literals such as `"a\xFF"
  // "b"` are split because a hex escape takes in every hex digit that follows, and `b` is one.
  const Case cases[] = {
      {"plain", std::nullopt, "plain"},
      {"caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=iso-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain;charset=\"ISO-8859-1\"", "caf\xC3\xA9"},
      {"a\xFF" "b", "text/plain; charset=utf-8", "a\xEF\xBF\xBD" "b"},
      {"a\xFF" "b", std::nullopt, "a\xEF\xBF\xBD" "b"},
      // An unknown charset name falls back to UTF-8.
      {"ok\xC3\xA9", "text/plain; charset=no-such-charset", "ok\xC3\xA9"},
      {"", "application/json", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.expected)
        << c.body << " / " << c.content_type.value_or("(none)");
  }
}

}  // namespace
}  // namespace brenvik
