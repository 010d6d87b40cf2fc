// SIGTERM and SIGINT on the real binary: what is in flight finishes, nothing
// new gets in, the grace period bounds the wait, the log file keeps every
// line, and the exit status is 0.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <regex>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/http_client.hpp"
#include "support/mock_server.hpp"

namespace brenvik::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kJson{{"content-type", "application/json"}};
const std::string kFirst = "data: {\"choices\":[{\"delta\":{\"content\":\"he\"}}]}\n\n";
const std::string kRest = "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n\ndata: [DONE]\n\n";

std::string stream_body(std::string_view model) {
  return R"({"model":")" + std::string(model) +
         R"(","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"hello there"}]})";
}

// An upstream whose streams send kFirst, then wait for the gate before kRest.
MockReply held_stream(Gate& gate, int step, std::chrono::milliseconds hold) {
  MockReply reply;
  reply.headers = {{"content-type", "text/event-stream"}};
  reply.script = [&gate, step, hold](MockStream& out) {
    out.send_chunk(kFirst);
    if (gate.wait(step, hold)) out.send_chunk(kRest);
  };
  return reply;
}

class Shutdown : public ::testing::Test {
 protected:
  void start(const std::string& upstream_url, const std::string& server_yaml, const std::string& extra = {}) {
    port_ = free_port();
    const std::string sections = "routing:\n  fast-local-intents: []\n" + extra;
    write_file(dir_.path() / "brenvik.yaml",
               config_yaml("127.0.0.1:" + std::to_string(port_), sections,
                           "  upstream-url: \"" + upstream_url + "\"\n" + server_yaml));
    run_.emplace(dir_.path(), RunOptions{});
    ASSERT_TRUE(run_->wait_for_port(port_)) << run_->err();
  }

  // A streamed chat request sent, with its first piece received.
  std::optional<Connection> stream_started() {
    auto c = Connection::open(port_);
    if (!c || !c->send(make_request("POST", "/v1/chat/completions", stream_body("gpt-x"), kJson))) return std::nullopt;
    if (!c->wait_for_bytes(kFirst.substr(0, 20))) return std::nullopt;
    return c;
  }

  void signal(int number) { ASSERT_EQ(::kill(run_->pid(), number), 0); }

  bool refuses_connections() const { return !Connection::open(port_).has_value(); }

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<Brenvik> run_;
};

// A reply not yet begun at the signal says `connection: close`; one already
// streaming finishes as it began. Both connections then close.
TEST_F(Shutdown, RequestsInFlightCompleteByteExactWhileNewConnectionsAreRefused) {
  const std::string answer = R"({"id":"c","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})";
  Gate gate;
  MockServer upstream([&](const Recorded& r) {
    if (r.body.find("\"stream\":true") != std::string::npos) return held_stream(gate, 1, 20s);
    MockReply reply;
    reply.headers = {{"content-type", "application/json"}};
    reply.script = [&](MockStream& out) {
      if (gate.wait(1, 20s)) out.send_chunk(answer);
    };
    return reply;
  });
  start("http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1", "  shutdown-grace-secs: 60\n");

  // An idle keep-alive connection, one request already answered on it.
  auto idle = Connection::open(port_);
  ASSERT_TRUE(idle && idle->send(make_request("GET", "/health")));
  auto health = idle->read_response();
  ASSERT_TRUE(health && health->status == 200);
  ASSERT_FALSE(health->header("connection"));

  auto stream = stream_started();
  ASSERT_TRUE(stream);
  auto plain = Connection::open(port_);
  const std::string body = R"({"model":"gpt-x","messages":[{"role":"user","content":"hello there"}]})";
  ASSERT_TRUE(plain && plain->send(make_request("POST", "/v1/chat/completions", body,
                                                {{"content-type", "application/json"}, {"x-brenvik-bypass", "true"}})));
  ASSERT_TRUE(upstream.wait_for_requests(2));
  signal(SIGTERM);

  EXPECT_NE(run_->wait_for_line("Shutting down: 2 requests in flight (1 streams), waiting up to 60s"), "")
      << run_->out();
  // The idle connection is closed without a word; new ones are refused.
  EXPECT_EQ(idle->read_until_closed(), "");
  EXPECT_TRUE(eventually([&] { return refuses_connections(); }));
  EXPECT_FALSE(run_->exit_code()) << "ended with a stream still in flight";

  gate.open(1);
  auto reply = stream->read_response();
  ASSERT_TRUE(reply) << "the stream was cut";
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, kFirst + kRest);
  EXPECT_EQ(stream->read_until_closed(), "");
  auto plain_reply = plain->read_response();
  ASSERT_TRUE(plain_reply);
  EXPECT_EQ(plain_reply->status, 200u);
  EXPECT_EQ(plain_reply->body, answer);
  EXPECT_EQ(plain_reply->header("connection"), "close");
  EXPECT_EQ(plain->read_until_closed(), "");

  EXPECT_EQ(run_->wait_exit(), 0) << run_->err();
  EXPECT_NE(run_->out().find("Shutdown complete"), std::string::npos);
  EXPECT_EQ(run_->out().find("grace period over"), std::string::npos);
}

TEST_F(Shutdown, GraceLimitCutsAStreamThatOutlivesIt) {
  Gate gate;  // never opened before the end of the test
  MockServer upstream([&](const Recorded&) { return held_stream(gate, 1, 60s); });
  start("http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1", "  shutdown-grace-secs: 1\n");

  auto stream = stream_started();
  ASSERT_TRUE(stream);
  signal(SIGINT);

  // Cut off: the connection closes without the chunked body's last chunk.
  EXPECT_FALSE(stream->read_response(false, 20s));
  EXPECT_EQ(run_->wait_exit(20s), 0) << run_->err();
  EXPECT_NE(run_->out().find("Shutdown grace period over: cancelling 1 requests (1 streams) still in flight"),
            std::string::npos)
      << run_->out();
  gate.open(1);
}

TEST_F(Shutdown, SecondSignalExitsAtOnce) {
  Gate gate;
  MockServer upstream([&](const Recorded&) { return held_stream(gate, 1, 60s); });
  start("http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1", "  shutdown-grace-secs: 600\n",
        "logging:\n  file: logs/brenvik\n");

  auto stream = stream_started();
  ASSERT_TRUE(stream);
  signal(SIGTERM);
  ASSERT_NE(run_->wait_for_line("Shutting down: 1 requests in flight"), "");
  signal(SIGTERM);
  EXPECT_EQ(run_->wait_exit(), 128 + SIGTERM);
  gate.open(1);

  // The file log was flushed on the way out.
  std::string file;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "logs")) file += read_file(entry.path());
  EXPECT_NE(file.find("Signal 15 during shutdown: exiting now"), std::string::npos) << file;
}

// Every line the console got is in the log file too: the queue of the file
// writer is emptied before the process ends. Debug level and a burst of
// requests right before the signal fill the queue.
TEST_F(Shutdown, LogFileHoldsEveryLineWrittenBeforeTheSignal) {
  MockServer upstream([](const Recorded&) {
    return json_reply(200, R"({"id":"c","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})");
  });
  start("http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1", "",
        "logging:\n  level: debug\n  file: logs/brenvik\n");
  const std::string body = R"({"model":"gpt-x","messages":[{"role":"user","content":"explain this code"}]})";
  Headers headers = kJson;
  headers.emplace_back("x-brenvik-bypass", "true");
  for (int i = 0; i < 200; ++i) {
    auto reply = fetch(port_, "POST", "/v1/chat/completions", body, headers);
    ASSERT_TRUE(reply && reply->status == 200);
  }
  signal(SIGTERM);
  ASSERT_EQ(run_->wait_exit(), 0) << run_->err();

  // The console line is the file line with the thread id added.
  const std::regex thread_id(" ThreadId\\(\\d+\\)");
  std::vector<std::string> console;
  for (const auto& line : lines_of(run_->out())) console.push_back(std::regex_replace(line, thread_id, ""));
  std::vector<std::string> file;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "logs")) {
    for (auto& line : lines_of(read_file(entry.path()))) file.push_back(std::move(line));
  }
  ASSERT_GT(console.size(), 200u);
  std::sort(console.begin(), console.end());
  std::sort(file.begin(), file.end());
  EXPECT_EQ(file, console);
}

}  // namespace
}  // namespace brenvik::testing
