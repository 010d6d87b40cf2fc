// The HTTP front against a scripted service, over real loopback sockets.
#include "net/http_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/http_client.hpp"

namespace brenvik::net {
namespace {

using testing::Connection;
using testing::make_request;
using namespace std::chrono_literals;

// What the service saw of one request, copied out of the connection's views.
struct Seen {
  // The strings are owned copies because a test reads them after the request, and the buffers its
  // views point into, are gone.
  std::string method, path, target, body;
  bool over_limit = false;
  // Empty when the request had no Authorization header; `headers` below keeps every field in the
  // order the handler iterates them.
  std::optional<std::string> auth;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Stands in for the real service. A test sets `limit`, `hold` and `respond` before sending the
// request that depends on them, then reads the outcome through `seen()` and the counters. The
// mutex covers the recorded requests alone, so the settings must not change while a handler may be
// reading them.
class ScriptedService : public Service {
 public:
  // One limit for every route. At the default of 0 no body bytes reach the handler, and a request
  // that carried some is flagged as over the limit.
  std::size_t limit = 0;
  std::function<Reply(const Request&)> respond = [](const Request&) { return Reply::json(200, "{}"); };
  // Requests for /hold wait this long before they are answered, as a handler
  // waiting on an outbound call does; the counters tell how each wait ended.
  std::chrono::milliseconds hold{0};
  // Atomic because handlers change them while the test thread polls them. `holding` counts waits
  // begun and does not go down; each wait that returns adds one to exactly one of the other two,
  // so their sum equals `holding` once no handler is waiting.
  std::atomic<int> holding{0}, cancelled{0}, held_to_the_end{0};

  std::size_t body_limit(std::string_view, std::string_view) const override { return limit; }

  // Records the request first, then waits if the path is /hold, then builds the reply. The
  // recording therefore exists even for requests that are later cancelled or whose `respond`
  // throws.
  boost::asio::awaitable<Reply> handle(Request& r) override {
    {
      // The lock lives in its own block so that it is released before the co_await below. A
      // std::mutex held across a suspension would block other handlers for the whole wait and
      // might be unlocked on a different thread.
      std::lock_guard lock(mutex_);
      // The braces end after the empty `auth`; `headers` is left to its default and filled from
      // the loop below.
      Seen s{std::string(r.method), std::string(r.path), std::string(r.target), r.body, r.body_over_limit, {}};
      if (auto a = r.header("Authorization")) s.auth = std::string(*a);
      for (const Header& h : r.headers) s.headers.emplace_back(h.name, h.value);
      seen_.push_back(std::move(s));
    }
    if (r.path == "/hold") {
      ++holding;
      // The wait runs on the executor of the coroutine itself, so cancelling the handler reaches
      // the timer.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, hold);
      // as_tuple delivers the error code as a value instead of throwing it, which lets a cancelled
      // wait be counted and answered like any other path.
      auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted) {
        ++cancelled;
        // A reply is returned even after cancellation, on purpose of the tests: a half-closed
        // client can still read, so it would show up there if the server wrote it out.
        co_return Reply::json(200, "cancelled, yet answered");
      }
      ++held_to_the_end;
    }
    co_return respond(r);
  }

  // Returns a snapshot taken under the lock, so a test can index it while other requests are still
  // being recorded.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A reply body that plays a script of pieces, then either ends or repeats
// its last piece forever. It reports its polls and its destruction.
class ScriptedSource : public ChunkSource {
 public:
  // Shared between the test and the source, since the test has to read `destroyed` after the
  // source itself no longer exists.
  struct Probe {
    std::atomic<int> polls{0};
    std::atomic<bool> destroyed{false};
  };
  using Step = Result<std::optional<std::string>, Error>;

  ScriptedSource(std::deque<Step> script, std::shared_ptr<Probe> probe, bool endless = false)
      : script_(std::move(script)), probe_(std::move(probe)), endless_(endless) {}
  ~ScriptedSource() override { probe_->destroyed = true; }

  // A step holding a string is one piece, a step holding nullopt is the end of the body, and a
  // step holding an Error is a failure. An exhausted script keeps answering with the end. Every
  // call counts as a poll, including the one that reports the end or the failure.
  boost::asio::awaitable<Step> next() override {
    ++probe_->polls;
    // In endless mode the script is not consulted: each poll yields 4096 'x' characters and the
    // end is never reported.
    if (endless_) co_return Step(std::optional<std::string>(std::string(4096, 'x')));
    if (script_.empty()) co_return Step(std::optional<std::string>());
    // The step is moved out before pop_front destroys the element it came from.
    Step step = std::move(script_.front());
    script_.pop_front();
    co_return step;
  }

 private:
  std::deque<Step> script_;
  std::shared_ptr<Probe> probe_;
  bool endless_;
};

// Wraps text as a successful step. An empty text still gives an engaged optional, so it is a piece
// of zero bytes and not the end of the stream.
ScriptedSource::Step piece(std::string text) { return ScriptedSource::Step(std::optional<std::string>(std::move(text))); }

// Polls `pred` every 5 ms until it holds or `bound` passes. Waits for events on the server's side
// go through here because the client has no signal for them. `pred` is called repeatedly from the
// test thread, so what it reads has to be atomic or locked.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so that a condition met during the final sleep, or with a
  // zero bound, still counts.
  return pred();
}

// Gives each test its own runtime, service and running server on a fresh port. Tests talk to it
// through `port_` and script it through `service_`; TearDown then also checks that the server can
// stop.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 asks the system for a free port, which keeps tests from colliding; the port actually
    // given is read back from local_address() after the bind.
    auto bound = HttpServer::bind(runtime_, *SocketAddress::parse("127.0.0.1:0"));
    ASSERT_TRUE(bound) << bound.error().debug();
    server_.emplace(std::move(bound).value());
    port_ = server_->local_address().port;
    done_ = server_->start(service_);
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT in SetUp failed, in which case there is no server to stop
    // and `done_` is not a valid future to wait on.
    if (server_) {
      server_->stop();
      // The wait has a bound so that a server that fails to finish shows up as a failed
      // expectation here.
      EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
    }
  }

  // Declared first and so destroyed last: the server, the future and the fixture's reference to
  // the service all go before the runtime does.
  Runtime runtime_{2};
  std::shared_ptr<ScriptedService> service_ = std::make_shared<ScriptedService>();
  // Optional because a server comes out of bind(), which can fail, and so cannot be built with the
  // fixture.
  std::optional<HttpServer> server_;
  std::future<ErrorSource> done_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpServerTest, KeepsTheConnectionForSeveralRequestsIncludingPipelinedOnes) {
  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(make_request("GET", "/a")));
  auto first = c->read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(first->body, "{}");
  EXPECT_EQ(first->header("content-type"), "application/json");
  // Two requests in one write: both answered, in order.
  ASSERT_TRUE(c->send(make_request("GET", "/b") + make_request("POST", "/c", "xyz")));
  auto second = c->read_response();
  auto third = c->read_response();
  ASSERT_TRUE(second && third);
  const auto seen = service_->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/a");
  EXPECT_EQ(seen[1].path, "/b");
  EXPECT_EQ(seen[2].path, "/c");
}

TEST_F(HttpServerTest, HandsTheServiceMethodPathTargetAndHeaders) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The same field twice in different spellings. Both must reach the handler as sent, while a
  // lookup by name must find the first one, whatever its case.
  const Fields two = {{"AUTHORIZATION", "Bearer one"}, {"authorization", "Bearer two"}};
  const std::string pad(3000, 'p');
  const Fields padded = {{"AUTHORIZATION", "Bearer one"}, {"x-pad", pad}, {"authorization", "Bearer two"}};
  struct Case {
    std::string method, target, path;
    Fields sent, seen;  // seen: as the handler gets them, after the host header
  };
  const Case cases[] = {
      {"GET", "/health?verbose=1", "/health", two, two},
      {"DELETE", "/stats", "/stats", two, two},
      {"BREW", "/pot", "/pot", two, two},
      {"GET", "http://127.0.0.1:8080/v1/models?x", "/v1/models", two, two},
      {"GET", "http://127.0.0.1:8080", "/", two, two},
      // Folded values arrive unfolded, each with its own text.
      {"GET",
       "/folded",
       "/folded",
       {{"AUTHORIZATION", "Bearer\r\n one"}, {"x-two", "two\r\n\tlines"}},
       {{"AUTHORIZATION", "Bearer one"}, {"x-two", "two lines"}}},
      // Heads larger than the room first given to their text.
      {"GET", "/long?" + pad, "/long", two, two},
      // Fields of one name come together, in the order sent.
      {"GET", "/padded", "/padded", padded, {padded[0], padded[2], padded[1]}},
  };
  // All cases share one connection, so each head is also parsed right after one of a different
  // size and shape.
  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  for (const Case& k : cases) {
    ASSERT_TRUE(c->send(make_request(k.method, k.target, {}, k.sent)));
    ASSERT_TRUE(c->read_response()) << k.target;
  }
  const auto seen = service_->seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, cases[i].method);
    EXPECT_EQ(seen[i].target, cases[i].target);
    EXPECT_EQ(seen[i].path, cases[i].path) << cases[i].target;
    EXPECT_EQ(seen[i].auth, "Bearer one") << cases[i].path;  // the first of two, any spelling
    // The host field that make_request adds comes before the fields of the case, so it leads the
    // expected list.
    Fields expected = {{"host", "127.0.0.1"}};
    expected.insert(expected.end(), cases[i].seen.begin(), cases[i].seen.end());
    EXPECT_EQ(seen[i].headers, expected) << cases[i].path;
  }
}

TEST_F(HttpServerTest, KeepsAtMostTheRouteLimitOfTheBodyAndStillReadsTheRest) {
  service_->limit = 10;
  struct Case {
    std::string name, request, kept;
    bool over;
  };
  const std::string chunked_head = "POST /x HTTP/1.1\r\nhost: h\r\ntransfer-encoding: chunked\r\n\r\n";
  // With a limit of 10, the 16-byte bodies keep "0123456789" and are flagged, while exactly 10
  // bytes are not. In the chunked case the limit falls inside the second chunk: 8 bytes come from
  // the first and 2 from the second, and the remaining 6 are read and dropped.
  const Case cases[] = {
      {"under", make_request("POST", "/x", "hello"), "hello", false},
      {"exact", make_request("POST", "/x", "0123456789"), "0123456789", false},
      {"over", make_request("POST", "/x", "0123456789abcdef"), "0123456789", true},
      {"chunked over", chunked_head + "8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n", "0123456789", true},
      {"chunked under", chunked_head + "3\r\nabc\r\n0\r\n\r\n", "abc", false},
  };
  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  for (const Case& k : cases) {
    ASSERT_TRUE(c->send(k.request));
    auto reply = c->read_response();
    ASSERT_TRUE(reply) << k.name;  // the same connection serves the next case
  }
  const auto seen = service_->seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].body, cases[i].kept) << cases[i].name;
    EXPECT_EQ(seen[i].over_limit, cases[i].over) << cases[i].name;
  }
}

TEST_F(HttpServerTest, DropsTheBodyOfARouteThatReadsNone) {
  service_->limit = 0;
  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  // 100000 bytes that no one keeps must still be consumed. If they were left unread, they would be
  // parsed as the start of the GET that follows.
  ASSERT_TRUE(c->send(make_request("POST", "/health", std::string(100000, 'b'))));
  ASSERT_TRUE(c->read_response());
  ASSERT_TRUE(c->send(make_request("GET", "/health")));
  ASSERT_TRUE(c->read_response());
  const auto seen = service_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "");
  // With a limit of 0, an empty `body` alone would look like a request without one; the flag is
  // what tells the two apart.
  EXPECT_TRUE(seen[0].over_limit);
  EXPECT_EQ(seen[1].path, "/health");
}

TEST_F(HttpServerTest, HasNoBodySizeLimitOfItsOwn) {
  // Beast's request parser refuses bodies over 8 MB unless told otherwise.
  service_->limit = 12 * 1024 * 1024;
  // 9 MiB lies between the parser's default and the route's 12 MiB, so the request succeeds only
  // if the route's limit is the one that applies.
  const std::string big(9 * 1024 * 1024, 'z');
  auto reply = testing::fetch(port_, "POST", "/big", big);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  const auto seen = service_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), big.size());
  EXPECT_FALSE(seen[0].over_limit);
}

// A body the route keeps whole reaches the handler byte for byte however
// its bytes come: in the head's own write, a byte at a time, or beyond the
// room first given to it; and what follows it starts the next request.
TEST_F(HttpServerTest, KeepsAWholeBodyByteExactHoweverItArrives) {
  service_->limit = 1 << 20;
  std::string large(200000, '\0');
  // A pattern of period 23, which shares no factor with the power-of-two sizes buffers tend to
  // have. A block that is lost, repeated or swapped therefore shifts the letters and makes the
  // comparison fail.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  const std::string small = "{\"messages\":[1,2,3]}";
  struct Case {
    std::string name, body;
    std::vector<std::size_t> cuts;  // write boundaries within the body
    bool pipelined;                 // a request follows in the body's last write
  };
  // The cuts are offsets into the body; the head goes out with whatever precedes the first cut.
  // For {1, 65535, ...} the first write is the head plus one body byte and the second is 65534
  // bytes. The last write is the single byte from 199999 on, with the next request attached.
  const Case cases[] = {
      {"with the head, then the next request", small, {}, true},
      {"a byte at a time", small, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, false},
      {"beyond the first room in one write", large, {}, false},
      {"beyond the first room in uneven writes", large, {1, 65535, 65537, 131073, 199999}, true},
  };
  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  std::size_t requests = 0;
  for (const Case& k : cases) {
    const std::string request = make_request("POST", "/whole", k.body);
    // The body is the tail of the request text, so the difference in size is where it begins.
    const std::size_t head = request.size() - k.body.size();
    std::size_t from = 0;
    for (std::size_t cut : k.cuts) {
      ASSERT_TRUE(c->send(request.substr(from, head + cut - from))) << k.name;
      from = head + cut;
    }
    // The rest after the last cut, or the whole request when there are no cuts, leaves together
    // with the pipelined request in one send.
    ASSERT_TRUE(c->send(request.substr(from) + (k.pipelined ? make_request("GET", "/after") : ""))) << k.name;
    ASSERT_TRUE(c->read_response()) << k.name;
    requests += 1;
    if (k.pipelined) {
      ASSERT_TRUE(c->read_response()) << k.name;
      requests += 1;
    }
    const auto seen = service_->seen();
    ASSERT_EQ(seen.size(), requests) << k.name;
    // The connection is shared and requests add up over the cases. A pipelined GET is recorded
    // after the body under test, which then sits second from the end instead of last.
    const Seen& whole = seen[requests - (k.pipelined ? 2 : 1)];
    EXPECT_EQ(whole.path, "/whole") << k.name;
    // Compared with == inside EXPECT_TRUE so that a mismatch reports a size and does not print
    // 200000 characters.
    EXPECT_TRUE(whole.body == k.body) << k.name << ": " << whole.body.size() << " bytes kept";
    EXPECT_FALSE(whole.over_limit) << k.name;
    if (k.pipelined) {
      EXPECT_EQ(seen.back().path, "/after") << k.name;
      // An empty body here shows that no byte of the previous request leaked past its boundary.
      EXPECT_EQ(seen.back().body, "") << k.name;
    }
  }
}

TEST_F(HttpServerTest, AnswersExpectContinueBeforeTheBodyIsSent) {
  service_->limit = 100;
  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("POST /x HTTP/1.1\r\nhost: h\r\nexpect: 100-continue\r\ncontent-length: 4\r\n\r\n"));
  // The client holds the body back until this arrives. A server that waited for the body first
  // would leave both sides waiting.
  auto interim = c->read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  ASSERT_TRUE(c->send("body"));
  auto final_reply = c->read_response();
  ASSERT_TRUE(final_reply);
  EXPECT_EQ(final_reply->status, 200u);
  ASSERT_EQ(service_->seen().size(), 1u);
  EXPECT_EQ(service_->seen()[0].body, "body");
}

TEST_F(HttpServerTest, AnswersHeadWithTheLengthButNoBody) {
  service_->respond = [](const Request&) { return Reply::json(200, "0123456789"); };
  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(make_request("HEAD", "/health")));
  auto head = c->read_response(/*head_only=*/true);
  ASSERT_TRUE(head);
  // The length is that of the 10-byte body a GET would get, although none of it follows.
  EXPECT_EQ(head->header("content-length"), "10");
  EXPECT_EQ(head->body, "");
  // Had a body been sent, it would be parsed as the next reply's start.
  ASSERT_TRUE(c->send(make_request("GET", "/health")));
  auto get = c->read_response();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "0123456789");
}

TEST_F(HttpServerTest, StreamsPiecesChunkedAndEndsWithTheLastChunk) {
  auto probe = std::make_shared<ScriptedSource::Probe>();
  service_->respond = [probe](const Request&) {
    std::deque<ScriptedSource::Step> script;
    script.push_back(piece("data: one\n\n"));
    script.push_back(piece(""));  // must not end the chunked body early
    script.push_back(piece("data: two\n\n"));
    return Reply::stream(200, {{"content-type", "text/event-stream"}},
                         std::make_unique<ScriptedSource>(std::move(script), probe));
  };
  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(make_request("POST", "/s")));
  auto reply = c->read_response();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->chunked);
  EXPECT_EQ(reply->header("content-type"), "text/event-stream");
  EXPECT_EQ(reply->body, "data: one\n\ndata: two\n\n");
  // The empty piece costs a poll like the others, which shows that it was taken and skipped
  // instead of being read as the end.
  EXPECT_EQ(probe->polls.load(), 4);  // three pieces and the end
  // The connection is still usable after a completed stream.
  ASSERT_TRUE(c->send(make_request("GET", "/after")));
  EXPECT_TRUE(c->read_response());
}

// A reply, and stream pieces, larger than the socket takes at once: what
// is left goes out as the client reads, byte for byte and in its framing.
TEST_F(HttpServerTest, WritesWhatTheSocketCannotTakeAtOnceByteForByte) {
  std::string big(12 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  auto probe = std::make_shared<ScriptedSource::Probe>();
  // `big` is captured by reference, so it has to outlive every request that runs this lambda; the
  // test reads both replies before it goes out of scope.
  service_->respond = [&big, probe](const Request& r) {
    if (r.path == "/bytes") return Reply::json(200, big);
    // Cuts the 12 MiB into pieces of 5,242,881 and 7,340,031 bytes. Both are megabytes long, and
    // the odd offset keeps the boundary off any round buffer size.
    const std::size_t cut = 5 * 1024 * 1024 + 1;
    std::deque<ScriptedSource::Step> script;
    script.push_back(piece(big.substr(0, cut)));
    script.push_back(piece(big.substr(cut)));
    return Reply::stream(200, {}, std::make_unique<ScriptedSource>(std::move(script), probe));
  };
  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  for (const char* path : {"/bytes", "/stream"}) {
    ASSERT_TRUE(c->send(make_request("GET", path)));
    auto reply = c->read_response();
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->chunked, std::string_view(path) == "/stream") << path;
    EXPECT_EQ(reply->body.size(), big.size()) << path;
    EXPECT_TRUE(reply->body == big) << path;
  }
}

TEST_F(HttpServerTest, DelimitsAStreamByClosingForHttp10Clients) {
  auto probe = std::make_shared<ScriptedSource::Probe>();
  service_->respond = [probe](const Request&) {
    std::deque<ScriptedSource::Step> script;
    script.push_back(piece("abc"));
    script.push_back(piece("def"));
    return Reply::stream(200, {}, std::make_unique<ScriptedSource>(std::move(script), probe));
  };
  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  // HTTP/1.0 has no chunked coding, so the end of the connection is the only mark for the end of a
  // stream of unknown length. That is why the test reads until the close.
  ASSERT_TRUE(c->send("GET /s HTTP/1.0\r\n\r\n"));
  auto raw = c->read_until_closed();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("transfer-encoding"), std::string::npos);
  // The two pieces stand directly next to each other at the end, with no chunk sizes between or
  // after them.
  EXPECT_EQ(raw->substr(raw->size() - 6), "abcdef");
}

TEST_F(HttpServerTest, CutsOffAStreamWhoseSourceFails) {
  auto probe = std::make_shared<ScriptedSource::Probe>();
  service_->respond = [probe](const Request&) {
    // The source succeeds once and then fails. The status line and first piece are already out by
    // then, so the failure cannot become an error status; cutting the connection is what is left.
    std::deque<ScriptedSource::Step> script;
    script.push_back(piece("data: partial\n\n"));
    script.push_back(ScriptedSource::Step(Error::upstream("connection reset")));
    script.push_back(piece("never sent"));
    return Reply::stream(200, {}, std::make_unique<ScriptedSource>(std::move(script), probe));
  };
  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(make_request("GET", "/s")));
  auto raw = c->read_until_closed();
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("data: partial"), std::string::npos);
  EXPECT_EQ(raw->find("never sent"), std::string::npos);
  // No terminating zero-size chunk: the client can tell the body is incomplete.
  EXPECT_NE(raw->substr(raw->size() - 5), "0\r\n\r\n");
  // One poll for the piece and one for the error. The third step stays in the script because a
  // failed source is not asked again.
  EXPECT_EQ(probe->polls.load(), 2);
}

TEST_F(HttpServerTest, StopsPollingAndDropsTheSourceWhenTheClientGoesAway) {
  auto probe = std::make_shared<ScriptedSource::Probe>();
  service_->respond = [probe](const Request&) {
    // The script is empty because the last argument makes the source endless: the stream can end
    // only from the client's side.
    return Reply::stream(200, {}, std::make_unique<ScriptedSource>(std::deque<ScriptedSource::Step>{}, probe, true));
  };
  {
    auto c = Connection::open(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(make_request("GET", "/s")));
    // Waits until body bytes have arrived, so that the close below hits a running stream and not a
    // request still being handled.
    ASSERT_TRUE(c->wait_for_bytes("xxxx"));
  }  // closed mid-stream
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
  // Taken after the source is gone; if anything still polled it, the count would move during the
  // next 50 ms.
  const int polls = probe->polls.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probe->polls.load(), polls);
}

TEST_F(HttpServerTest, AnswersTheHttp2PrefaceWithSettingsNotAnHttp1Reply) {
  // The preface must not be misread as an HTTP/1 request: the server's first
  // frame is its SETTINGS (stream 0: at most 100 streams, each with a first
  // window of 16 KiB), then a WINDOW_UPDATE taking the connection's window
  // to 8 MiB; no request is handled.
  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  // The preface is followed by the client's own SETTINGS frame, empty: length 0, type 4, no flags,
  // stream 0. The length 9 is passed explicitly because the literal is full of zero bytes and
  // would otherwise end at the first.
  ASSERT_TRUE(c->send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9)));
  const std::string settings("\0\0\x0c\4\0\0\0\0\0"
                             "\0\x03\0\0\0\x64"
                             "\0\x04\0\0\x40\0",
                             21);
  // The increment is 0x7f0001, or 8,323,073. HTTP/2 starts a connection's window at 65,535, and
  // the two add up to 8,388,608, which is 8 MiB.
  const std::string window_update("\0\0\4\x08\0\0\0\0\0"
                                  "\0\x7f\0\x01",
                                  13);
  EXPECT_TRUE(c->wait_for_bytes(settings));
  // Position 0 means that nothing, an HTTP/1 status line for instance, was written ahead of the
  // SETTINGS.
  EXPECT_EQ(c->pending().find(settings), 0u);
  EXPECT_TRUE(c->wait_for_bytes(window_update));
  c.reset();
  EXPECT_TRUE(service_->seen().empty());
}

TEST_F(HttpServerTest, RefusesMalformedRequestsAndOversizedHeaders) {
  struct Case {
    std::string name, request;
    unsigned status;
  };
  // The 70000-byte field exceeds the 65,536 bytes of 64 KiB and gets 431, while text that does not
  // parse gets 400. In the second case the head is fine and the error comes from the body, where
  // "zz" is not a hexadecimal chunk size.
  const Case cases[] = {
      {"garbage", "this is not http\r\n\r\n", 400},
      {"bad chunk", "POST /x HTTP/1.1\r\nhost: h\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n", 400},
      {"header over 64 KiB", make_request("GET", "/x", {}, {{"x-big", std::string(70000, 'h')}}), 431},
  };
  service_->limit = 100;
  for (const Case& k : cases) {
    // A new connection for each case, since the server closes it after a refusal: the position of
    // a next request can no longer be known.
    auto c = Connection::open(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(k.request));
    auto reply = c->read_response();
    ASSERT_TRUE(reply) << k.name;
    EXPECT_EQ(reply->status, k.status) << k.name;
    EXPECT_TRUE(c->read_until_closed()) << k.name << ": connection left open";
  }
  EXPECT_TRUE(service_->seen().empty());
  // A long header below the limit (a large token, say) is fine.
  auto ok = testing::fetch(port_, "GET", "/x", {}, {{"authorization", "Bearer " + std::string(20000, 't')}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200u);
}

TEST_F(HttpServerTest, AnswersA500AndClosesWhenTheServiceThrows) {
  // The return type is spelled out because a lambda that only throws is deduced to return void,
  // which does not convert to a function returning Reply.
  service_->respond = [](const Request&) -> Reply { throw std::runtime_error("boom"); };
  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(make_request("GET", "/x")));
  auto reply = c->read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500u);
  EXPECT_TRUE(c->read_until_closed());
}

// A client socket the test controls down to how it ends: a plain close, a
// reset, or a half close that still lets it read what the server sends.
class RawClient {
 public:
  enum class Ending { close, reset, half_close };

  // A constructor cannot use ASSERT macros, so the outcome is kept for the test to check through
  // connected().
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test process. A partial write counts as a failure; there is no retry.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // After half_close the descriptor stays open for the read methods and the destructor closes it.
  // After the other two endings there is nothing left to read from.
  void end(Ending how) {
    if (how == Ending::half_close) {
      ::shutdown(fd_, SHUT_WR);
      return;
    }
    if (how == Ending::reset) {
      const linger hard{1, 0};  // close() then sends RST instead of FIN
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd_);
    // Marks the descriptor as closed so that the destructor does not close the same number again,
    // which may by then belong to another socket.
    fd_ = -1;
  }
  // Reads until what arrived ends with `tail`; false if it does not within the bound.
  bool read_until_ending(std::string_view tail, std::chrono::milliseconds bound) {
    std::string got;
    // The tail is checked between reads, after each block of up to 4096 bytes is appended. Bytes
    // arriving in the same block behind the tail therefore make it no match.
    receive(got, bound, [&] { return got.ends_with(tail); });
    return got.ends_with(tail);
  }
  // What arrives until the server closes; nullopt if it does not within the bound.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds bound) {
    std::string got;
    if (!receive(got, bound, [] { return false; })) return std::nullopt;
    return got;
  }

 private:
  // Appends what arrives to `got` until `enough()`, the server closes or the
  // bound passes; whether the server closed.
  template <class Enough>
  bool receive(std::string& got, std::chrono::milliseconds bound, Enough enough) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline && !enough()) {
      pollfd p{fd_, POLLIN, 0};
      // Polls in steps of 20 ms so that the deadline is looked at again even when nothing arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 is an orderly close and a negative value an error such as a reset; both count as the
      // server having ended the connection.
      if (n <= 0) return true;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// Every way a client can leave, for the tests of leaving.
struct ClientEnding {
  const char* name;
  RawClient::Ending ending;
};
constexpr ClientEnding kClientEndings[] = {
    {"close", RawClient::Ending::close},
    {"reset", RawClient::Ending::reset},
    {"half close", RawClient::Ending::half_close},
};

// The hold of 60 s is far beyond the 3 s allowed for each check, so a handler can end in time only
// by being cancelled. The counters run on across the cases, which is why they are compared with
// `started` and not with 1.
TEST_F(HttpServerTest, AClientThatGoesAwayCancelsItsHandlerAndGetsNoReply) {
  service_->hold = 60s;
  int started = 0;
  for (const ClientEnding& k : kClientEndings) {
    RawClient gone(port_);
    ASSERT_TRUE(gone.connected()) << k.name;
    ASSERT_TRUE(gone.send(make_request("POST", "/hold", "{}"))) << k.name;
    ++started;
    // Leaving earlier could end the connection before its request reached the handler, and there
    // would be nothing to cancel.
    ASSERT_TRUE(eventually([&] { return service_->holding == started; })) << k.name;
    gone.end(k.ending);
    EXPECT_TRUE(eventually([&] { return service_->cancelled == started; }, 3s)) << k.name;
    if (k.ending == RawClient::Ending::half_close) {
      // Still able to read: the server closes without writing anything.
      EXPECT_EQ(gone.read_until_closed(3s), "") << k.name;
    }
  }
  EXPECT_EQ(service_->held_to_the_end, 0);
}

// Two handlers wait at the same time on separate connections; closing one must leave the other's
// wait alone until its own client closes.
TEST_F(HttpServerTest, CancelsOnlyTheHandlerOfTheConnectionThatClosed) {
  service_->hold = 60s;
  auto leaving = Connection::open(port_);
  auto staying = Connection::open(port_);
  ASSERT_TRUE(leaving && staying);
  ASSERT_TRUE(leaving->send(make_request("GET", "/hold")));
  ASSERT_TRUE(staying->send(make_request("GET", "/hold")));
  ASSERT_TRUE(eventually([&] { return service_->holding == 2; }));
  leaving->close();
  ASSERT_TRUE(eventually([&] { return service_->cancelled == 1; }, 3s));
  // Other connections are served meanwhile, and the other wait goes on.
  auto other = testing::fetch(port_, "GET", "/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200u);
  EXPECT_EQ(service_->cancelled, 1);
  staying->close();
  EXPECT_TRUE(eventually([&] { return service_->cancelled == 2; }, 3s));
}

// While a handler waits, the server also watches the connection for the client leaving. Bytes that
// arrive meanwhile must be kept for the next request, and must not be taken for a departure.
TEST_F(HttpServerTest, KeepsBytesPipelinedWhileAHandlerWaitsForTheNextRequests) {
  service_->hold = 150ms;
  service_->respond = [](const Request& r) { return Reply::json(200, std::string(r.path)); };
  struct Case {
    std::string name;
    std::string during_hold;  // sent once the /hold request is being handled
    std::string after_reply;  // sent once its reply has arrived
    std::vector<std::string> replies;
  };
  const std::string next = make_request("POST", "/next", "payload");
  // The first reply belongs to the /hold request that every case opens with. The split case
  // delivers 9 bytes during the wait and the rest after the reply, so the parser must join what
  // was kept with what it reads later.
  const Case cases[] = {
      {"one whole request", next, "", {"/hold", "/next"}},
      {"a request split across the wait", next.substr(0, 9), next.substr(9), {"/hold", "/next"}},
      {"two requests", make_request("GET", "/n1") + make_request("GET", "/n2"), "", {"/hold", "/n1", "/n2"}},
      {"another slow one", make_request("GET", "/hold"), "", {"/hold", "/hold"}},
  };
  service_->limit = 100;
  int holds = 0;
  for (const Case& k : cases) {
    auto c = Connection::open(port_);
    ASSERT_TRUE(c) << k.name;
    ASSERT_TRUE(c->send(make_request("GET", "/hold"))) << k.name;
    ++holds;
    // Makes sure the following bytes arrive during the wait and not together with the request
    // itself.
    ASSERT_TRUE(eventually([&] { return service_->holding == holds; })) << k.name;
    ASSERT_TRUE(c->send(k.during_hold)) << k.name;
    std::vector<std::string> bodies;
    auto first = c->read_response();
    ASSERT_TRUE(first) << k.name;
    bodies.push_back(first->body);
    if (!k.after_reply.empty()) {
      ASSERT_TRUE(c->send(k.after_reply)) << k.name;
    }
    for (std::size_t i = 1; i < k.replies.size(); ++i) {
      auto reply = c->read_response();
      ASSERT_TRUE(reply) << k.name << ": reply " << i;
      bodies.push_back(reply->body);
    }
    EXPECT_EQ(bodies, k.replies) << k.name;
    // Adds the /hold requests that came pipelined, skipping the first reply because it was counted
    // above. The last case has two, so `holding` ends at 5 over four cases, and a case added after
    // it would still compare correctly.
    holds += static_cast<int>(std::count(k.replies.begin() + 1, k.replies.end(), "/hold"));
  }
  EXPECT_EQ(service_->cancelled, 0);
  const auto seen = service_->seen();
  ASSERT_FALSE(seen.empty());
  // Entry 1 is the /next of the first case, recorded right after its /hold.
  EXPECT_EQ(seen[1].body, "payload");
}

TEST_F(HttpServerTest, SurvivesClientsLeavingJustAsTheirRepliesAreReady) {
  // Closing races the end of the handler: whichever wins, every handler
  // ends exactly once and the server goes on serving.
  service_->hold = 2ms;
  // The fixed seed gives the same delays on each run. They range from 0 to 3999 microseconds
  // around the 2 ms hold, so some clients leave before the handler is done and some after.
  std::mt19937 random(7);
  constexpr int kClients = 150;
  for (int i = 0; i < kClients; ++i) {
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    // Every third client pipelines a second request, and every second one resets instead of
    // closing. Over six clients each pairing of the two occurs, and 150 clients go through that
    // cycle 25 times.
    ASSERT_TRUE(c.send(make_request("GET", "/hold") + (i % 3 == 0 ? make_request("GET", "/after") : "")));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    c.end(i % 2 == 0 ? RawClient::Ending::close : RawClient::Ending::reset);
  }
  // Compared with `holding` and not with the number of clients, because a client may be gone
  // before its request is handled. The check below rules out that the sums agree merely because no
  // handler ran.
  EXPECT_TRUE(eventually([&] { return service_->cancelled + service_->held_to_the_end == service_->holding; }));
  EXPECT_GE(service_->holding, 1);
  auto reply = testing::fetch(port_, "GET", "/still-serving");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
}

// Between two requests the read that watched the client during the first
// one still waits: the next request arrives through it, whatever its shape.
TEST_F(HttpServerTest, ReadsTheNextRequestOfAKeptConnectionWhateverItsShape) {
  service_->limit = 1 << 20;
  // The reply spells out path, body size and size of x-pad, so one comparison shows whether head
  // and body both came through: "/small:3:0" is a 3-byte body without the pad field.
  service_->respond = [](const Request& r) {
    const auto pad = r.header("x-pad");
    return Reply::json(200, std::string(r.path) + ":" + std::to_string(r.body.size()) + ":" +
                                std::to_string(pad ? pad->size() : 0));
  };
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // the next request, as the client sends it
    std::string reply;
  };
  const std::string big_head = make_request("GET", "/big-head", {}, {{"x-pad", std::string(20000, 'h')}});
  const std::string big_body = make_request("POST", "/big-body", std::string(100000, 'b'));
  const std::string small = make_request("POST", "/small", "abc");
  // `small` ends in the 3-byte body "abc", so cutting it at size minus 3 separates head and body
  // exactly. The three-part case cuts at offsets 3 and 13.
  const Case cases[] = {
      {"one write", {small}, "/small:3:0"},
      {"split inside the head", {small.substr(0, 3), small.substr(3, 10), small.substr(13)}, "/small:3:0"},
      {"split between head and body", {small.substr(0, small.size() - 3), "abc"}, "/small:3:0"},
      {"head larger than the watch's room", {big_head}, "/big-head:0:20000"},
      {"body larger than the watch's room", {big_body}, "/big-body:100000:0"},
      {"two requests in one write", {small + make_request("GET", "/after")}, "/small:3:0"},
  };
  for (const Case& k : cases) {
    auto c = Connection::open(port_);
    ASSERT_TRUE(c) << k.name;
    // The connection must have served one request before the case proper starts, because the read
    // under test is the one left waiting after a reply.
    ASSERT_TRUE(c->send(make_request("GET", "/first"))) << k.name;
    auto first = c->read_response();
    ASSERT_TRUE(first) << k.name;
    EXPECT_EQ(first->body, "/first:0:0") << k.name;
    for (const std::string& w : k.writes) ASSERT_TRUE(c->send(w)) << k.name;
    auto next = c->read_response();
    ASSERT_TRUE(next) << k.name;
    EXPECT_EQ(next->status, 200u) << k.name;
    EXPECT_EQ(next->body, k.reply) << k.name;
    // And the connection goes on.
    ASSERT_TRUE(c->send(make_request("GET", "/last"))) << k.name;
    // Replies come in request order, so the one for the pipelined /after has to be taken off
    // before the reply to /last can be read.
    if (k.name == "two requests in one write") {
      auto after = c->read_response();
      ASSERT_TRUE(after) << k.name;
      EXPECT_EQ(after->body, "/after:0:0") << k.name;
    }
    auto last = c->read_response();
    ASSERT_TRUE(last) << k.name;
    EXPECT_EQ(last->body, "/last:0:0") << k.name;
  }
}

// A client that leaves between requests ends its connection quietly: no
// request is cancelled, nothing is written, the connection is gone.
TEST_F(HttpServerTest, AClientLeavingBetweenRequestsEndsItsConnection) {
  for (const ClientEnding& k : kClientEndings) {
    RawClient c(port_);
    ASSERT_TRUE(c.connected()) << k.name;
    ASSERT_TRUE(c.send(make_request("GET", "/a"))) << k.name;
    // The reply must be read to its end first: the blank line after the head and then the default
    // body "{}". Otherwise the client would leave during a request and not between two.
    ASSERT_TRUE(c.read_until_ending("\r\n\r\n{}", 3s)) << k.name;
    c.end(k.ending);
    if (k.ending == RawClient::Ending::half_close) {
      EXPECT_EQ(c.read_until_closed(3s), "") << k.name;
    }
    // The close is quiet on the wire, so the server's own load figures are what shows that the
    // connection has been given up.
    EXPECT_TRUE(eventually([&] { return totals(*server_->load()).connections == 0; }, 3s)) << k.name;
  }
  EXPECT_EQ(service_->cancelled, 0);
  auto reply = testing::fetch(port_, "GET", "/still-serving");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
}

// A reply body that yields one piece, then goes quiet for `stall` (an
// upstream that stopped sending without closing), then yields a second
// piece and ends. It reports how the quiet wait ended and its destruction.
class StallingSource : public ChunkSource {
 public:
  struct Probe {
    std::atomic<int> polls{0};
    std::atomic<bool> stalling{false}, cancelled{false}, destroyed{false};
  };
  using Step = Result<std::optional<std::string>, Error>;

  StallingSource(std::chrono::milliseconds stall, std::shared_ptr<Probe> probe)
      : stall_(stall), probe_(std::move(probe)) {}
  ~StallingSource() override { probe_->destroyed = true; }

  // The poll number decides: 1 gives the first piece at once, 2 waits for `stall_`, and 3 or more
  // report the end. A cancelled wait returns an error instead of the second piece.
  boost::asio::awaitable<Step> next() override {
    const int poll = ++probe_->polls;
    if (poll == 1) co_return Step(std::optional<std::string>("data: first\n\n"));
    if (poll > 2) co_return Step(std::optional<std::string>());
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, stall_);
    // Set just before the wait and not cleared afterwards. A test that sees it knows that the
    // first piece was taken and the stream is now silent.
    probe_->stalling = true;
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) {
      // Set before the step is returned, so once the source is seen destroyed this flag already
      // has its final value.
      probe_->cancelled = true;
      co_return Step(Error::upstream("wait cancelled"));
    }
    co_return Step(std::optional<std::string>("data: second\n\n"));
  }

 private:
  std::chrono::milliseconds stall_;
  std::shared_ptr<Probe> probe_;
};

// During the stall the server has nothing to write, so a failing write cannot reveal that the
// client left. The source must still be cancelled within 3 s of a 60 s wait.
TEST_F(HttpServerTest, AClientLeavingWhileTheStreamIsSilentCancelsAndDropsTheSource) {
  for (const ClientEnding& k : kClientEndings) {
    auto probe = std::make_shared<StallingSource::Probe>();
    service_->respond = [probe](const Request&) {
      return Reply::stream(200, {{"content-type", "text/event-stream"}},
                           std::make_unique<StallingSource>(60s, probe));
    };
    RawClient gone(port_);
    ASSERT_TRUE(gone.connected()) << k.name;
    ASSERT_TRUE(gone.send(make_request("POST", "/s", "{}"))) << k.name;
    ASSERT_TRUE(eventually([&] { return probe->stalling.load(); })) << k.name;
    gone.end(k.ending);
    EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }, 3s)) << k.name;
    // Tells a wait that was cancelled and returned apart from a source that was destroyed while
    // still suspended in it.
    EXPECT_TRUE(probe->cancelled) << k.name;
    // The first piece and the interrupted wait; a third poll would mean the server went on after
    // the failure.
    EXPECT_EQ(probe->polls, 2) << k.name;
    if (k.ending == RawClient::Ending::half_close) {
      // The body is cut off: the first piece, and no terminating chunk.
      auto raw = gone.read_until_closed(3s);
      ASSERT_TRUE(raw) << k.name;
      EXPECT_NE(raw->find("data: first"), std::string::npos) << k.name;
      EXPECT_EQ(raw->find("0\r\n\r\n"), std::string::npos) << k.name;
    }
  }
}

// The request arrives in the middle of the 300 ms of silence. It must neither cancel the stream
// nor get lost, and its reply must come after the complete stream.
TEST_F(HttpServerTest, KeepsARequestPipelinedDuringASilentStreamAndFinishesTheStream) {
  auto probe = std::make_shared<StallingSource::Probe>();
  service_->respond = [probe](const Request& r) {
    if (r.path != "/s") return Reply::json(200, std::string(r.path));
    return Reply::stream(200, {}, std::make_unique<StallingSource>(300ms, probe));
  };
  auto c = Connection::open(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(make_request("GET", "/s")));
  ASSERT_TRUE(eventually([&] { return probe->stalling.load(); }));
  ASSERT_TRUE(c->send(make_request("GET", "/next")));
  auto streamed = c->read_response();
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->body, "data: first\n\ndata: second\n\n");
  EXPECT_FALSE(probe->cancelled);
  auto next = c->read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "/next");
}

// A connection waiting for its next request when the runtime goes: its
// session is destroyed with the runtime and lets go of what it holds.
TEST(HttpServerShutdown, ATornDownRuntimeReleasesConnectionsWaitingBetweenRequests) {
  auto service = std::make_shared<ScriptedService>();
  // Declared outside the block so that the client end stays open while the runtime is torn down;
  // the session must go without the help of a closing client.
  std::optional<Connection> kept;
  {
    Runtime runtime(2);
    auto bound = HttpServer::bind(runtime, *SocketAddress::parse("127.0.0.1:0"));
    ASSERT_TRUE(bound) << bound.error().debug();
    // Declared after the runtime and so destroyed before it at the end of the block.
    HttpServer server = std::move(bound).value();
    auto done = server.start(service);
    kept = Connection::open(server.local_address().port);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->send(make_request("GET", "/a")));
    ASSERT_TRUE(kept->read_response());
    // Having read the reply does not mean the server has finished with the request. Waiting for
    // the count to reach 0 puts the session into the state between requests that this test is
    // about.
    ASSERT_TRUE(eventually([&] { return totals(*server.load()).requests == 0; }));
    server.stop();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  }
  // The local pointer must be the last owner: a session left behind with its reference to the
  // service would raise the count above 1.
  EXPECT_EQ(service.use_count(), 1) << "a session outlived its runtime";
}

TEST(HttpServerBind, ReportsAnAddressInUseAsAnIoError) {
  Runtime runtime(1);
  auto first = HttpServer::bind(runtime, *SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(first);
  // Binds the port that `first` was given and still holds, which makes the conflict certain
  // without a fixed port number.
  auto second = HttpServer::bind(runtime, first->local_address());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::Io);
  // rfind with position 0 tests for a prefix, which leaves the system's message text open. 98 is
  // EADDRINUSE on Linux.
  EXPECT_EQ(second.error().debug().rfind("Io(Os { code: 98, kind: AddrInUse, message: ", 0), 0u)
      << second.error().debug();
}

TEST(HttpServerBind, ServesOnTheIpv6Loopback) {
  Runtime runtime(1);
  auto bound = HttpServer::bind(runtime, *SocketAddress::parse("[::1]:0"));
  // A host without IPv6 is no failure of the server, so the test is skipped there.
  if (!bound) GTEST_SKIP() << "no IPv6 loopback here: " << bound.error().debug();
  const auto addr = bound->local_address();
  // The address is in brackets to keep its colons apart from the one before the port.
  EXPECT_EQ(addr.to_string(), "[::1]:" + std::to_string(addr.port));
  auto service = std::make_shared<ScriptedService>();
  auto done = bound->start(service);
  auto c = Connection::open(addr.port, /*v6=*/true);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(make_request("GET", "/v6")));
  EXPECT_TRUE(c->read_response());
  // There is no fixture here to do it, so the test stops the server and waits for it itself,
  // before `bound` and then the runtime are destroyed.
  bound->stop();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace brenvik::net
