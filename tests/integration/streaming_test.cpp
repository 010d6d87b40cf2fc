// Streaming chat requests end to end: the real binary between a test client
// and mock servers that send scripted server-sent-event chunks with pauses.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "harness.hpp"
#include "support/mock_server.hpp"
#include "support/stats_check.hpp"

namespace brenvik::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The default for post and open_stream. A test that sends more headers passes a full list of its
// own, content type included.
const Headers kJson{{"content-type", "application/json"}};
// With no intent listed, no request takes the fast route, so only the model's name decides between
// upstream and local server. The two-space indent matters: start() puts this text directly under
// the "routing:" key.
const std::string kNoFastRoute = "  fast-local-intents: []\n";
// Every intent qualifies for the fast local route.
const std::string kAlwaysFastRoute =
    "  fast-local-intents: [SHELL, SIMPLE_CODE, DEBUG, ARCHITECTURE, EXPLORATION, REVIEW, META, VISION, UNKNOWN]\n"
    "  confidence-threshold: 0.0\n";

// Counts as 3 prompt and 4 completion tokens, as its name says. It has no "choices" member, and
// the tests below expect it to reach even clients that didn't ask for usage, unlike a usage event
// with an empty "choices" list.
const std::string kUsageEvent34 = "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n\n";

// A client that reads a reply piece by piece: the chunk framing is decoded
// as bytes arrive, so a test can wait for body bytes however brenvik framed them.
class StreamClient {
 public:
  StreamClient() {
    // Without eager parsing, put() stops at the end of the header and leaves the body for a later
    // call. Lifting the body limit keeps the parser from rejecting a long stream.
    parser_.eager(true);
    parser_.body_limit(boost::none);
  }
  // The object owns its socket and closes it on destruction, so a copy would close the same
  // descriptor twice.
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;
  ~StreamClient() { close(); }

  // Connects over IPv4 loopback and sends the whole request, reading nothing yet. Call it once per
  // object, since it overwrites fd_. After a failure the destructor still closes a socket that was
  // created.
  bool open(std::uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    std::string_view rest = request;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a connection closed by the peer into an error result; otherwise SIGPIPE
      // would end the whole test program. send() may take only part of the data, hence the loop.
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // May be called repeatedly: resetting fd_ to -1 makes the destructor's call do nothing after an
  // explicit one.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until the body holds at least `n` bytes; false on close or time-out.
  bool body_at_least(std::size_t n, std::chrono::milliseconds bound = 5s) {
    // The deadline is fixed once, so the bound covers the whole wait and a slow trickle of bytes
    // can't extend it.
    const auto deadline = Clock::now() + bound;
    while (!parser_.is_header_done() || parser_.get().body().size() < n) {
      if (read_more(deadline) <= 0) return false;
    }
    return true;
  }
  // Reads until the reply is complete; false on close or time-out first.
  bool until_done(std::chrono::milliseconds bound = 10s) {
    const auto deadline = Clock::now() + bound;
    // The parser is done only when the reply's own framing says so, for a chunked body with its
    // final chunk. A connection closed earlier makes this return false.
    while (!parser_.is_done()) {
      if (read_more(deadline) <= 0) return false;
    }
    return true;
  }
  // Reads until brenvik closes the connection; false on time-out.
  bool until_closed(std::chrono::milliseconds bound = 10s) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
      // Keeps reading whether or not the reply is complete. Body bytes that arrive before the
      // close are still parsed, so body() can be checked afterwards.
      const int got = read_more(deadline);
      if (got == 0) return true;
      if (got < 0) return false;
    }
  }

  // put_eof() is never called on the parser, so the end of the connection alone doesn't complete a
  // reply. That lets a test tell a cut stream from a finished one.
  bool done() const { return parser_.is_done(); }
  unsigned status() const { return parser_.get().result_int(); }
  // Returns an empty string for a missing header, so a test can't tell a missing header from an
  // empty one.
  std::string header(std::string_view name) const {
    auto it = parser_.get().find(boost::beast::string_view(name.data(), name.size()));
    return it == parser_.get().end() ? std::string{} : std::string(it->value());
  }
  const std::string& body() const { return parser_.get().body(); }

 private:
  // >0 bytes parsed, 0 closed (or bytes no parser accepts), -1 time-out.
  int read_more(Clock::time_point deadline) {
    // Rounds down to whole milliseconds, so less than one left counts as a time-out. Returning
    // here also keeps a negative value from reaching poll(), which would then wait without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return -1;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An orderly close and a reset are both reported as closed; the callers don't need to tell
    // them apart.
    if (n <= 0) return 0;
    raw_.append(buf, static_cast<std::size_t>(n));
    boost::system::error_code ec;
    // One received piece can hold several chunks or just part of one. Parsing goes on until the
    // parser wants more input or is done, and whatever it didn't consume stays in raw_ for the
    // next read.
    while (!raw_.empty() && !parser_.is_done()) {
      const std::size_t used = parser_.put(boost::asio::buffer(raw_), ec);
      // put() may consume bytes even when it also reports an error, so they are removed before ec
      // is looked at. need_more is the normal end of a round, not a failure.
      raw_.erase(0, used);
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) return 0;
    }
    return static_cast<int>(n);
  }

  int fd_ = -1;
  // Received bytes the parser hasn't consumed yet, such as half of a chunk's size line.
  std::string raw_;
  // Collects the decoded body as one string, without chunk framing, so its size can be compared
  // with the sizes of the events sent.
  boost::beast::http::response_parser<boost::beast::http::string_body> parser_;
};

// The script runs while the mock server answers, after this function has returned. What it
// captures by reference must therefore outlive the server, which is why tests declare gates and
// flags before it.
MockReply event_stream(std::function<void(MockStream&)> script, unsigned status = 200) {
  MockReply reply;
  reply.status = status;
  reply.headers = {{"content-type", "text/event-stream"}};
  reply.script = std::move(script);
  return reply;
}

// Each test creates its mock servers first, because start() needs their ports for the
// configuration. run_ is declared after dir_, so it is destroyed first and the directory outlives
// the process that uses it.
class Streaming : public ::testing::Test {
 protected:
  // Filled by position in the tests, so the order of the fields matters. routing_yaml and
  // server_yaml are pasted in as they are and must be lines indented by two spaces, each ending in
  // a line feed.
  struct Setup {
    std::string upstream_url;
    std::string llm_endpoint;
    std::string routing_yaml = kNoFastRoute;
    std::string server_yaml;
  };

  // Returns void because the ASSERT macros demand it. The file is written before the process is
  // launched, which reads it at start-up.
  void start(const Setup& s) {
    port_ = free_port();
    std::string extra = "llm:\n  endpoint: \"" + s.llm_endpoint + "\"\n  model: local-model\n";
    extra += "routing:\n" + s.routing_yaml;
    const std::string server = "  upstream-url: \"" + s.upstream_url + "\"\n" + s.server_yaml;
    write_file(dir_.path() / "brenvik.yaml", config_yaml("127.0.0.1:" + std::to_string(port_), extra, server));
    run_.emplace(dir_.path(), RunOptions{});
    ASSERT_TRUE(run_->wait_for_port(port_)) << "did not come up: " << run_->err();
  }

  // Gives no path. Tests add "/v1" for the upstream, to which brenvik appends "/chat/completions",
  // and the full path for the local endpoint, which is used as it stands.
  static std::string url_of(const MockServer& m) { return "http://127.0.0.1:" + std::to_string(m.port()); }

  // The parts are pasted in without JSON escaping, so content must hold no quotes, backslashes or
  // control characters. A non-empty extra has to start with a comma, since it follows the messages
  // array.
  static std::string chat(std::string_view model, std::string_view content = "hello there",
                          std::string_view extra = {}) {
    return R"({"model":")" + std::string(model) + R"(","stream":true,"messages":[{"role":"user","content":")" +
           std::string(content) + "\"}]" + std::string(extra) + "}";
  }

  // Returns once the exchange is over, for tests that don't care when the pieces arrive.
  // open_stream returns with the reply still unread.
  std::optional<HttpResponse> post(std::string_view body, Headers headers = kJson) {
    return fetch(port_, "POST", "/v1/chat/completions", body, headers);
  }

  // A client with the request sent.
  std::unique_ptr<StreamClient> open_stream(std::string_view body, Headers headers = kJson) {
    // Held by pointer because StreamClient can be neither copied nor moved. Null means that
    // connecting or sending failed; destroying the object is how a test makes the client go away.
    auto c = std::make_unique<StreamClient>();
    if (!c->open(port_, make_request("POST", "/v1/chat/completions", body, headers))) return nullptr;
    return c;
  }

  boost::json::value stats() { return stats_of(port_); }

  static std::int64_t at(const boost::json::value& v, std::string_view dotted) { return json_at(v, dotted); }

  // Waits for a line with this text and returns it. The tests compare the result with an empty
  // string to see whether it came.
  std::string log_line(std::string_view text, std::chrono::milliseconds bound = 5s) {
    return run_->wait_for_line(text, bound);
  }

  // Looks at the output so far without waiting, so it suits lines that must be absent. Use
  // log_line for one that is still to come.
  bool logged(std::string_view text) { return run_->out().find(text) != std::string::npos; }

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<Brenvik> run_;
};

// A port on which nothing listens.
std::string refused_url() { return "http://127.0.0.1:" + std::to_string(free_port()); }

TEST_F(Streaming, RelaysEachChunkByteExactBeforeTheNextIsSentAndCountsUsageAsItArrives) {
  // Usage split inside its JSON, two usage events in one piece, CR-LF lines,
  // a zero usage, a "data:" without its space and the end marker.
  const std::vector<std::string> pieces = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"he\"}}]}\r\n\r\n",
      ": comment\r\ndata: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,",
      "\"completion_tokens\":20}}\r\n\r\n" + kUsageEvent34 + kUsageEvent34,
      "data:{\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":100}}\n\n"
      "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n\ndata: [DONE]\n\n",
  };
  // Ties the two sides together: the client opens step k+1 after it has received piece k, and the
  // script waits for step k before it sends piece k.
  Gate gate;
  std::atomic<bool> held_up{false};
  MockServer upstream([&](const Recorded&) {
    return event_stream([&](MockStream& out) {
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        // Piece k goes out only once the client holds piece k-1.
        if (k > 0 && !gate.wait(static_cast<int>(k))) held_up = true;
        // The piece is sent even after a failed wait, so a held-back stream still runs to its end
        // and is reported through held_up.
        out.send_chunk(pieces[k]);
      }
    });
  });
  start({url_of(upstream) + "/v1", refused_url()});

  const Headers headers{{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}};
  auto c = open_stream(chat("gpt-x", "hello there", R"(,"stream_options":{"include_usage":true})"), headers);
  ASSERT_TRUE(c);
  std::size_t expected = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    // A running total, because the client's body grows over the whole stream and is never reset.
    expected += pieces[k].size();
    ASSERT_TRUE(c->body_at_least(expected)) << "piece " << k << " did not arrive on its own";
    if (k == 2) {
      // Usage is counted when its line is complete, not at the end.
      const auto s = stats();
      // The totals are 10 + 3 + 3 = 16 prompt and 20 + 4 + 4 = 28 completion tokens. The gate for
      // the last piece is still shut, so they can't come from the end of the stream.
      expect_stats(s, {
          {"remote.stream_input_tokens", 16},
          {"remote.stream_output_tokens", 28},
      });
    }
    // Opened only after the checks above; opening it earlier would let the next piece arrive while
    // the counts are being read.
    gate.open(static_cast<int>(k) + 1);
  }
  ASSERT_TRUE(c->until_done());
  EXPECT_FALSE(held_up) << "brenvik held a piece back until the next one came";

  std::string all;
  for (const auto& p : pieces) all += p;
  EXPECT_EQ(c->status(), 200u);
  EXPECT_EQ(c->body(), all);
  EXPECT_EQ(c->header("content-type"), "text/event-stream");
  // The mock's reply sets just a content type, so this header and the next come from brenvik. The
  // second tells proxies such as nginx not to buffer the stream.
  EXPECT_EQ(c->header("cache-control"), "no-cache");
  EXPECT_EQ(c->header("x-accel-buffering"), "no");

  ASSERT_EQ(upstream.requests().size(), 1u);
  const Recorded sent = upstream.requests()[0];
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-1");
  const auto body = boost::json::parse(sent.body);
  EXPECT_EQ(body.at("model").as_string(), "gpt-x");
  EXPECT_EQ(body.at("stream").as_bool(), true);
  EXPECT_EQ(body.at("stream_options").at("include_usage").as_bool(), true);

  EXPECT_NE(log_line("Stream complete (model=gpt-x elapsed="), "");
  // The elapsed time varies, so the line is matched in two parts around it. The byte count is that
  // of the body the client received.
  EXPECT_NE(log_line("s bytes=" + std::to_string(all.size()) + ")"), "");
  const auto s = stats();
  // Still 16 and 28 after the last piece: the event whose "data:" has no space after it, with 100
  // tokens on each side, isn't counted, and the zero usage adds nothing.
  expect_stats(s, {
      {"remote.stream_requests", 1},
      {"remote.stream_input_tokens", 16},
      {"remote.stream_output_tokens", 28},
      {"remote.stream_mid_errors", 0},
      {"per_model.gpt-x.stream_requests", 1},
      {"per_model.gpt-x.input_tokens", 16},
      {"per_model.gpt-x.output_tokens", 28},
      {"llm.stream_requests", 0},
  });
}

// A client that sent no stream_options asked for no usage event: brenvik
// asks for one on its behalf, counts it, and leaves it out of the client's
// stream; every other byte arrives unchanged, and the events before it
// without waiting for it. A client that asked gets the stream whole.
TEST_F(Streaming, UsageEventReachesOnlyClientsThatAskedForItAndIsCountedEitherWay) {
  const std::string text = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\r\n\r\n";
  const std::string usage =
      "data: {\"id\":\"c\",\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":9}}\r\n\r\n";
  const std::string done = "data: [DONE]\r\n\r\n";
  // The usage event is cut inside its JSON and again inside its blank line.
  const std::vector<std::string> pieces = {text + usage.substr(0, 40), usage.substr(40, usage.size() - 41),
                                           usage.substr(usage.size() - 1) + done};
  Gate gate;
  // Shared by both mock servers, so the request number keeps rising across them and stays equal to
  // the test's own step. That holds because the cases run one after another.
  std::atomic<int> served{0};
  std::atomic<bool> held_up{false};
  auto script = [&](const Recorded&) {
    const int step = ++served;
    return event_stream([&, step](MockStream& out) {
      // Carries the complete first event plus the first 40 bytes of the usage event. The client
      // must get the complete event although an unfinished one follows it in the same piece.
      out.send_chunk(pieces[0]);
      // The rest only once the client holds the first event.
      if (!gate.wait(step)) held_up = true;
      for (std::size_t k = 1; k < pieces.size(); ++k) {
        std::this_thread::sleep_for(20ms);  // keeps the pieces apart on the wire
        out.send_chunk(pieces[k]);
      }
    });
  };
  MockServer upstream(script);
  MockServer local(script);
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions"});

  struct Case {
    const char* name;
    const char* model;
    const char* options;
    std::string expected;
  };
  const Case cases[] = {
      {"no stream_options", "gpt-x", "", text + done},
      {"usage asked for", "gpt-x", R"(,"stream_options":{"include_usage":true})", text + usage + done},
      // Asked for all the same, to be counted, and left out.
      {"usage declined", "gpt-x", R"(,"stream_options":{"include_usage":false})", text + done},
      {"local server, no stream_options", "local-model", "", text + done},
  };
  int step = 0;
  for (const Case& k : cases) {
    auto c = open_stream(chat(k.model, "hello there", k.options));
    ASSERT_TRUE(c) << k.name;
    // Expects rather than asserts, so the gate is still opened after a failure and the script
    // isn't left waiting.
    EXPECT_TRUE(c->body_at_least(text.size())) << k.name << ": the first event was held back";
    gate.open(++step);
    ASSERT_TRUE(c->until_done()) << k.name;
    EXPECT_EQ(c->status(), 200u) << k.name;
    EXPECT_EQ(c->body(), k.expected) << k.name;
  }
  EXPECT_FALSE(held_up);

  // brenvik asks for usage of every stream, whatever the client asked.
  ASSERT_EQ(upstream.requests().size(), 3u);
  ASSERT_EQ(local.requests().size(), 1u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto body = boost::json::parse(upstream.requests()[i].body);
    EXPECT_EQ(body.at("stream_options").at("include_usage").as_bool(), true) << cases[i].name;
  }
  EXPECT_EQ(boost::json::parse(local.requests()[0].body).at("stream_options").at("include_usage").as_bool(), true);

  const auto s = stats();
  // Each upstream stream adds 7 and 9, so three give 21 and 27, whether or not the client saw the
  // event. The local stream is kept apart, under llm.
  expect_stats(s, {
      {"remote.stream_input_tokens", 3 * 7},
      {"remote.stream_output_tokens", 3 * 9},
      {"llm.stream_input_tokens", 7},
      {"llm.stream_output_tokens", 9},
      {"per_model.gpt-x.input_tokens", 3 * 7},
  });
}

TEST_F(Streaming, OverlongLineIsRelayedWholeButItsUsageNotCounted) {
  const std::string long_line = "data: {\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":9},\"pad\":\"" +
                                std::string(70000, 'x') + "\"}\n\n";
  MockServer upstream([&](const Recorded&) {
    return event_stream([&](MockStream& out) {
      // Pauses keep the pieces apart, so more than the carry-over cap of the
      // unfinished line is held before its line feed comes.
      const std::string_view unfinished = std::string_view(long_line).substr(0, long_line.size() - 4);
      // The unfinished line is 70064 bytes long, so it goes out as eight pieces of 8000 bytes and
      // one of 6064, without a line feed in any of them.
      for (std::size_t at = 0; at < unfinished.size(); at += 8000) {
        out.send_chunk(unfinished.substr(at, 8000));
        std::this_thread::sleep_for(20ms);
      }
      // Ends the long line and adds a normal usage event in the same piece, to show that counting
      // resumes right after an overlong line.
      out.send_chunk("\"}\n\n" + kUsageEvent34);
    });
  });
  start({url_of(upstream) + "/v1", refused_url()});
  auto r = post(chat("gpt-x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, long_line + kUsageEvent34);
  EXPECT_NE(log_line("bytes=" + std::to_string(r->body.size()) + ")"), "");
  const auto s = stats();
  // Only the short event's 3 and 4 are counted. Had the long line been parsed too, the totals
  // would be 12 and 13.
  expect_stats(s, {
      {"remote.stream_input_tokens", 3},
      {"remote.stream_output_tokens", 4},
  });
}

TEST_F(Streaming, StreamOptionsDecliningUsageAreOverruledAndBypassRoutesAlike) {
  MockServer upstream([](const Recorded&) { return event_stream([](MockStream& out) { out.send_chunk("data: [DONE]\n\n"); }); });
  start({url_of(upstream) + "/v1", refused_url()});
  // The upper-case value shows that the header's value needn't be in lower case to be accepted
  // along with a stream.
  const Headers bypass{{"content-type", "application/json"}, {"x-brenvik-bypass", "TRUE"}};
  auto r = post(chat("gpt-x", "hi", R"(,"stream_options":{"include_usage":false})"), bypass);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("content-type"), "text/event-stream");
  ASSERT_EQ(upstream.requests().size(), 1u);
  // The stream's usage is asked for, to be counted; the client still gets
  // no usage event.
  const auto body = boost::json::parse(upstream.requests()[0].body);
  EXPECT_EQ(body.at("stream_options").at("include_usage").as_bool(), true);
  // The client sent no credentials, so none may appear in the forwarded request.
  EXPECT_FALSE(upstream.requests()[0].header("authorization"));
  const auto s = stats();
  // A stream with the bypass header counts as an ordinary stream, which leaves the bypass counter
  // at zero.
  expect_stats(s, {
      {"remote.stream_requests", 1},
      {"remote.bypass_requests", 0},
      {"requests_processed", 1},
  });
}

TEST_F(Streaming, LocalModelByNameAndFastRouteGoToTheLocalServerWithoutCredentials) {
  // Answers 500, so a request sent to the wrong server would show in the status as well as in the
  // request count.
  MockServer upstream([](const Recorded&) { return json_reply(500, "{}"); });
  MockServer local([](const Recorded&) {
    return event_stream([](MockStream& out) { out.send_chunk(kUsageEvent34 + "data: [DONE]\n\n"); });
  });
  start({url_of(upstream) + "/v1", url_of(local) + "/llm/chat", kAlwaysFastRoute});
  const Headers headers{{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}};

  // By name: all messages, however long, and the local model's own entry.
  const std::string big(40000, 'a');
  // 40000 bytes is more than the fast route's local budget of 24576, yet nothing is cut when the
  // client itself names the local model.
  auto r = post(chat("local-model", big), headers);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  // The client gets this usage event without having asked for one, because it lacks the empty
  // "choices" list of a separate usage event.
  EXPECT_EQ(r->body, kUsageEvent34 + "data: [DONE]\n\n");
  // Fast route: renamed to the local model; the client's name keeps the tokens.
  r = post(R"({"model":"gpt-x","stream":true,"messages":[{"role":"system","content":"be brief"},)"
           R"({"role":"user","content":"list files"}]})",
           headers);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);

  ASSERT_TRUE(local.wait_for_requests(2));
  EXPECT_EQ(upstream.requests().size(), 0u);
  // The order of the records is certain, since the first post had its full reply before the second
  // was sent.
  const auto by_name = local.requests()[0];
  const auto fast = local.requests()[1];
  for (const Recorded& rec : {by_name, fast}) {
    EXPECT_EQ(rec.target, "/llm/chat");
    EXPECT_FALSE(rec.header("authorization"));
    EXPECT_EQ(boost::json::parse(rec.body).at("model").as_string(), "local-model");
  }
  EXPECT_NE(by_name.body.find(big), std::string::npos);
  EXPECT_EQ(boost::json::parse(fast.body).at("messages").as_array().size(), 2u);
  const std::string line = log_line("Fast routing: intent=");
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(intent=[A-Z_]+ conf=\d\.\d\d → )"))) << line;
  EXPECT_NE(line.find("→ local LLM, messages 2/2"), std::string::npos) << line;
  // The log line keeps the name the client asked for, even though the request was sent, and its
  // tokens are counted, under local-model.
  EXPECT_NE(log_line("Stream complete (model=gpt-x "), "");

  const auto s = stats();
  // Two streams with one 3 and 4 event each give 6 and 8. kAbsent demands that gpt-x has no token
  // entry at all, not an entry of zero.
  expect_stats(s, {
      {"llm.stream_requests", 2},
      {"llm.stream_input_tokens", 6},
      {"llm.stream_output_tokens", 8},
      // Both streams' requests and tokens count under the model that answered.
      {"per_model.local-model.stream_requests", 2},
      {"per_model.local-model.input_tokens", 6},
      {"per_model.local-model.output_tokens", 8},
      {"per_model.gpt-x.input_tokens", kAbsent},
      {"remote.stream_requests", 0},
      {"remote.stream_input_tokens", 0},
  });
}

TEST_F(Streaming, FastRouteCutToSystemMessagesAloneGoesToTheUpstreamUnchanged) {
  MockServer upstream([](const Recorded&) { return event_stream([](MockStream& out) { out.send_chunk("data: [DONE]\n\n"); }); });
  MockServer local([](const Recorded&) { return json_reply(500, "{}"); });
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions", kAlwaysFastRoute});
  // The newest message alone is over the local budget (6144 tokens = 24576 bytes).
  const std::string question(30000, 'q');
  auto r = post(R"({"model":"gpt-x","stream":true,"messages":[{"role":"system","content":"be brief"},)"
                R"({"role":"user","content":")" + question + "\"}]}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  // The user message is 30000 bytes, about 7500 tokens, so cutting to the budget would leave just
  // the system message. The local server must not even be tried with that.
  EXPECT_EQ(local.requests().size(), 0u);
  ASSERT_EQ(upstream.requests().size(), 1u);
  // The fallback has to send the original request: the client's model name, not the local one, and
  // both messages with the question uncut.
  const auto body = boost::json::parse(upstream.requests()[0].body);
  EXPECT_EQ(body.at("model").as_string(), "gpt-x");
  ASSERT_EQ(body.at("messages").as_array().size(), 2u);
  EXPECT_EQ(body.at("messages").as_array()[1].at("content").as_string(), question);
  EXPECT_NE(log_line("— all 2 messages exceed local budget, falling back to remote"), "");
  EXPECT_EQ(at(stats(), "remote.stream_requests"), 1);
}

TEST_F(Streaming, StreamBrokenOffMidwayCutsTheClientsReplyAndIsCountedForBothSides) {
  auto broken = [](const Recorded&) {
    return event_stream([](MockStream& out) {
      // These are 22 bytes, the number the log line must report below. cut() then drops the
      // connection without the end of the chunked body.
      out.send_chunk("data: {\"choices\":[]}\n\n");
      out.cut();
    });
  };
  MockServer upstream(broken);
  MockServer local(broken);
  start({url_of(upstream) + "/v1", url_of(local) + "/v1/chat/completions"});

  int expected_errors = 0;
  for (const std::string model : {"gpt-x", "local-model"}) {
    auto c = open_stream(chat(model));
    ASSERT_TRUE(c);
    // Waits for the close, not for a complete reply, since the reply must never become complete.
    // brenvik has to pass the break on to the client.
    ASSERT_TRUE(c->until_closed()) << model;
    EXPECT_EQ(c->status(), 200u) << model;
    EXPECT_EQ(c->body(), "data: {\"choices\":[]}\n\n") << model;
    EXPECT_FALSE(c->done()) << model << ": the reply must not look complete";
    ++expected_errors;
    const std::string line = log_line("Stream mid-response disconnect (model=" + model + " elapsed=");
    EXPECT_NE(line.find("s bytes=22 connect=false timeout=false): "), std::string::npos) << line;
    // The counter sits under remote but also takes the local server's failures: it is 1 after the
    // first round and 2 after the second.
    EXPECT_EQ(at(stats(), "remote.stream_mid_errors"), expected_errors);
  }
  EXPECT_FALSE(logged("Stream complete"));
}

TEST_F(Streaming, ClientThatGoesAwayClosesTheServersConnectionWithoutLineOrCount) {
  std::atomic<bool> server_saw_close{false};
  MockServer upstream([&](const Recorded&) {
    return event_stream([&](MockStream& out) {
      out.send_chunk("data: first\n\n");
      // Keep generating until brenvik hangs up (bounded).
      const auto deadline = Clock::now() + 8s;
      while (Clock::now() < deadline) {
        // The mock notices the hang-up either by a failed send or by the closed connection. The 20
        // ms wait also sets the pace of the stream.
        if (!out.send_chunk("data: more\n\n") || out.wait_peer_closed(20ms)) {
          server_saw_close = true;
          return;
        }
      }
    });
  });
  start({url_of(upstream) + "/v1", refused_url()});
  {
    // The inner scope is what ends the connection: leaving it destroys the client, which closes
    // the socket in the middle of the stream.
    auto c = open_stream(chat("gpt-x"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->body_at_least(std::string_view("data: first\n\n").size()));
  }  // the client goes away
  EXPECT_TRUE(eventually([&] { return server_saw_close.load(); }, 8s));
  // A client that leaves is not a server failure, so the error count stays zero, while the request
  // itself still counts.
  const auto s = stats();
  expect_stats(s, {
      {"remote.stream_mid_errors", 0},
      {"remote.stream_requests", 1},
  });
  EXPECT_FALSE(logged("Stream complete"));
  EXPECT_FALSE(logged("Stream mid-response disconnect"));
}

TEST_F(Streaming, ClientThatGoesAwayWhileTheServerIsSilentClosesItsConnectionAtOnce) {
  std::atomic<bool> server_saw_close{false};
  MockServer upstream([&](const Recorded&) {
    return event_stream([&](MockStream& out) {
      // After this the mock sends nothing, so brenvik can't learn of the departure from a failed
      // write to the client. It has to notice the closed client connection itself.
      out.send_chunk("data: first\n\n");
      // Then nothing more, with the connection left open: a model thinking.
      server_saw_close = out.wait_peer_closed(10s);
    });
  });
  start({url_of(upstream) + "/v1", refused_url()});
  {
    auto c = open_stream(chat("gpt-x"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->body_at_least(std::string_view("data: first\n\n").size()));
    EXPECT_EQ(c->body(), "data: first\n\n");
  }  // the client goes away
  // The limit is well below the mock's own 10 s wait, so the test passes only if brenvik hangs up
  // soon after the client has left.
  EXPECT_TRUE(eventually([&] { return server_saw_close.load(); }, 3s));
  const auto s = stats();
  expect_stats(s, {
      {"remote.stream_mid_errors", 0},
      {"remote.stream_requests", 1},
  });
  EXPECT_FALSE(logged("Stream complete"));
  EXPECT_FALSE(logged("Stream mid-response disconnect"));
}

// An error answer to a stream is no event stream: it keeps the server's
// content type, under the stream's other headers.
TEST_F(Streaming, NonSuccessStatusIsRelayedWithTheServersContentType) {
  const std::string body = R"({"error":{"message":"bad key"}})";
  MockServer upstream([&](const Recorded&) { return json_reply(401, body); });
  start({url_of(upstream) + "/v1", refused_url()});
  auto r = post(chat("gpt-x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401u);
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(r->header("content-type"), "application/json");
  // Set by brenvik on every streamed reply, errors included, whereas the content type is passed
  // through.
  EXPECT_EQ(r->header("cache-control"), "no-cache");
  EXPECT_NE(log_line("Stream upstream returned non-2xx: 401 Unauthorized (model=gpt-x local=false)"), "");
  // An error answer that was relayed to its end is still logged as a complete stream, after the
  // line about its status.
  EXPECT_NE(log_line("Stream complete (model=gpt-x"), "");
}

TEST_F(Streaming, FailedConnectionsAnswer502AndOnlyTheUpstreamOneIsProbed) {
  // Kept in a variable because the expected probe line names this very port. The local endpoint
  // gets another unused port, which no test line needs to know.
  const std::uint16_t closed = free_port();
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed);
  start({closed_url + "/v1", refused_url() + "/v1/chat/completions"});

  auto r = post(chat("gpt-x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502u);
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_NE(r->body.find(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"),
            std::string::npos)
      << r->body;
  const std::string line = log_line("Stream connect failed (model=gpt-x elapsed=");
  // The 11 is the length of the message text "hello there", not of the whole JSON body. The four
  // flags tell what kind of failure it was.
  EXPECT_NE(line.find("s body_bytes=~11 connect=true timeout=false body=false decode=false): "), std::string::npos)
      << line;
  EXPECT_NE(line.find("Connection refused"), std::string::npos) << line;
  EXPECT_NE(line.find(" | debug: "), std::string::npos) << line;
  // The URL carries its own port: that port is probed, not "port:443".
  const std::string probe = log_line("TCP probe 127.0.0.1:" + std::to_string(closed) + " → unreachable: ");
  EXPECT_NE(probe.find("ERROR"), std::string::npos) << probe;
  // Code 111 is ECONNREFUSED on Linux. A failed probe is logged as an error, a successful one as
  // information, as the next test shows.
  EXPECT_NE(probe.find("→ unreachable: Connection refused (os error 111)"), std::string::npos) << probe;

  r = post(chat("local-model"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502u);
  // The client is told which server failed.
  EXPECT_NE(r->body.find(R"("message":"Upstream error: Failed to call local LLM: )"), std::string::npos) << r->body;
  const std::string local_line = log_line("Local LLM stream failed (model=local-model elapsed=");
  EXPECT_NE(local_line.find("s connect=true timeout=false): "), std::string::npos) << local_line;

  const auto s = stats();
  // A stream that never connected still counts as one request on the side it was meant for.
  expect_stats(s, {
      {"remote.stream_requests", 1},
      {"llm.stream_requests", 1},
  });
  const auto out = run_->out();
  std::size_t probes = 0;
  // Advancing by one after each hit keeps find() from returning the same place again. One probe
  // for two failures shows that the local one triggered none.
  for (std::size_t at = 0; (at = out.find("TCP probe", at)) != std::string::npos; ++at) ++probes;
  EXPECT_EQ(probes, 1u) << out;
}

TEST_F(Streaming, ProbeReportsAReachableHostAfterATimeOut) {
  // Accepts connections but never answers: the request runs into the
  // one-second limit while the port itself is reachable.
  PortHolder silent;
  // The routing text equals the default and is spelled out just to reach the fourth field, which
  // sets the time limit.
  start({"http://127.0.0.1:" + std::to_string(silent.port()) + "/v1", refused_url(), kNoFastRoute,
         "  upstream-timeout-secs: 1\n"});
  auto r = post(chat("gpt-x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502u);
  const std::string line = log_line("Stream connect failed (model=gpt-x");
  // The connection was made but the reply never came, so the failure is logged as a time-out. The
  // probe then finds the port open.
  EXPECT_NE(line.find("timeout=true"), std::string::npos) << line;
  const std::string probe = log_line("TCP probe 127.0.0.1:" + std::to_string(silent.port()) + " → reachable");
  EXPECT_NE(probe.find("INFO"), std::string::npos) << probe;
}

TEST_F(Streaming, ProbeOfAnUnresolvableNameReportsTheResolversText) {
  // Names under .invalid are reserved and never resolve. The URL has no port, so the probe takes
  // 443 from the https scheme.
  start({"https://brenvik-test.invalid/v1", refused_url()});
  auto r = post(chat("gpt-x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502u);
  // Waits 8 s because the probe's own limit is 5 s; the usual bound could run out just before its
  // line appears.
  const std::string probe = log_line("TCP probe brenvik-test.invalid:443 → ", 8s);
  ASSERT_NE(probe, "");
  // Without any name service the lookup may also run into the deadline.
  EXPECT_TRUE(probe.find("→ unreachable: failed to lookup address information: ") != std::string::npos ||
              probe.find("→ timed out (5s)") != std::string::npos)
      << probe;
  EXPECT_NE(probe.find("ERROR"), std::string::npos) << probe;
}

}  // namespace
}  // namespace brenvik::testing
