#include "net/http_client.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_test_support.hpp"

namespace brenvik::net::test {
namespace {

using ::testing::ElementsAre;
using Stage = ErrorSource::HttpStage;

struct Whole {
  unsigned status = 0;
  std::string reason;
  ReplyFields headers;
  std::string body;
  std::string url;
};

asio::awaitable<Result<Whole, ErrorSource>> fetch(std::shared_ptr<HttpClient> client, ClientRequest request) {
  auto response = co_await client->send(std::move(request));
  if (!response) co_return fail(std::move(response).error());
  auto body = co_await response->read_all();
  if (!body) co_return fail(std::move(body).error());
  co_return Whole{response->status(), response->reason(), response->headers(), std::move(*body), response->url()};
}

ClientRequest get(std::string url) { return ClientRequest{"GET", std::move(url), {}, {}}; }

class HttpClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> client(HttpClientSettings settings = {}) {
    auto made = HttpClient::create(settings);
    EXPECT_TRUE(made) << made.error().message;
    return std::move(made).value();
  }
  Result<Whole, ErrorSource> fetch_with(const std::shared_ptr<HttpClient>& c, ClientRequest request,
                                        std::chrono::milliseconds limit = 10s) {
    return rt_.run(fetch(c, std::move(request)), limit);
  }

  EnvGuard env_ = no_proxy_env();  // before any client reads the environment
  ClientRuntime rt_;
};

TEST_F(HttpClientTest, SendsExactlyTheRequestItWasGiven) {
  MockServer server(answer_each([](const RecordedRequest&) { return ok_response("done"); }));
  auto c = client();

  auto posted =
      fetch_with(c, ClientRequest::post(server.url("/v1/chat/completions?x=1"), R"({"a":1})",
                                        {{"content-type", "application/json"}, {"authorization", "Bearer k"}}));
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->body, "done");

  // The caller's accept and accept-encoding replace the defaults; host and
  // framing stay ours.
  ASSERT_TRUE(fetch_with(c, ClientRequest{"GET",
                                          server.url("/models"),
                                          {{"accept", "text/event-stream"},
                                           {"accept-encoding", "gzip"},
                                           {"host", "evil"},
                                           {"content-length", "99"}},
                                          {}}));
  ASSERT_TRUE(fetch_with(c, ClientRequest::post(server.url("/empty"), "")));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(requests[0].head, "POST /v1/chat/completions?x=1 HTTP/1.1\r\nhost: " + host +
                                  "\r\naccept: */*\r\naccept-encoding: identity\r\ncontent-type: application/json\r\n"
                                  "authorization: Bearer k\r\ncontent-length: 7\r\n\r\n");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[1].head, "GET /models HTTP/1.1\r\nhost: " + host +
                                  "\r\naccept: text/event-stream\r\naccept-encoding: gzip\r\n\r\n");
  EXPECT_EQ(requests[2].head, "POST /empty HTTP/1.1\r\nhost: " + host +
                                  "\r\naccept: */*\r\naccept-encoding: identity\r\ncontent-length: 0\r\n\r\n");
}

// A server that answers one request with `raw` and then, if asked, closes.
MockServer::Handler answer_once(std::string raw, bool close_after) {
  return [raw = std::move(raw), close_after](MockConnection& conn) {
    if (!conn.read_request()) return;
    conn.write(raw);
    if (close_after) conn.close();
    conn.wait_closed();
  };
}

TEST_F(HttpClientTest, ReadsWholeBodiesOfEveryFraming) {
  struct Case {
    std::string name;
    std::string raw;
    bool close_after;
    unsigned status;
    std::string reason;
    std::string body;
  };
  const Case cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Request-Id: abc\r\n\r\nhello", false, 200, "OK",
       "hello"},
      {"chunked with extension and trailer",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n"
       "Trailer-Field: t\r\n\r\n",
       false, 201, "Created", "hello world"},
      {"close-delimited", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close", true, 200, "OK",
       "until close"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nold server", true, 200, "OK", "old server"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "No Content", ""},
      {"own reason phrase", "HTTP/1.1 503 Overloaded Now\r\ncontent-length: 2\r\n\r\nno", false, 503, "Overloaded Now",
       "no"},
  };
  auto c = client();
  for (const auto& row : cases) {
    MockServer server(answer_once(row.raw, row.close_after));
    auto got = fetch_with(c, get(server.url("/")));
    ASSERT_TRUE(got) << row.name << ": " << got.error().message;
    EXPECT_EQ(got->status, row.status) << row.name;
    EXPECT_EQ(got->reason, row.reason) << row.name;
    EXPECT_EQ(got->body, row.body) << row.name;
    for (const auto& [name, value] : got->headers) {
      EXPECT_NE(name, "trailer-field") << row.name;
      EXPECT_THAT(name, ::testing::MatchesRegex("[a-z-]+")) << row.name;
    }
  }
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(799), "799 <unknown status code>");
}

// A connection's reads start small and grow as they fill: heads and bodies
// far larger than its first reads arrive whole, and a head past the limit
// is refused however it was read.
TEST_F(HttpClientTest, ReadsHeadsAndBodiesLargerThanManyReads) {
  const std::string long_value(40000, 'v');
  const std::string body(100000, 'b');
  std::string chunked;
  for (std::size_t at = 0; at < body.size();) {
    // One chunk larger than the largest read, then chunks of a few bytes.
    const std::size_t n = at == 0 ? 50000 : std::min<std::size_t>(7, body.size() - at);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + body.substr(at, n) + "\r\n";
    at += n;
  }
  chunked += "0\r\n\r\n";
  struct Case {
    std::string name;
    std::string raw;
    bool ok;
    std::string header;  // the value of x-long, when ok
  };
  const Case cases[] = {
      {"long head, content-length",
       "HTTP/1.1 200 OK\r\nx-long: " + long_value + "\r\ncontent-length: 100000\r\n\r\n" + body, true, long_value},
      {"chunked", "HTTP/1.1 200 OK\r\nx-long: v\r\ntransfer-encoding: chunked\r\n\r\n" + chunked, true, "v"},
      {"close-delimited", "HTTP/1.1 200 OK\r\nx-long: v\r\n\r\n" + body, true, "v"},
      {"head past the limit", "HTTP/1.1 200 OK\r\nx-long: " + std::string(70000, 'v') + "\r\ncontent-length: 0\r\n\r\n",
       false, ""},
  };
  auto c = client();
  for (const auto& row : cases) {
    MockServer server(answer_once(row.raw, row.name == "close-delimited"));
    auto got = fetch_with(c, get(server.url("/")));
    if (!row.ok) {
      EXPECT_FALSE(got) << row.name;
      continue;
    }
    ASSERT_TRUE(got) << row.name << ": " << got.error().message;
    EXPECT_EQ(got->body, body) << row.name;
    std::string seen;
    for (const auto& [name, value] : got->headers) {
      if (name == "x-long") seen = value;
    }
    EXPECT_EQ(seen, row.header) << row.name;
  }
}

TEST_F(HttpClientTest, HandsOutEachPieceBeforeTheServerSendsTheNext) {
  struct Case {
    std::string name;
    std::string first;  // head and the first piece
    std::string rest;   // sent only once the client has the first piece
    bool close_after;
  };
  const Case cases[] = {
      // The first write ends inside a chunk: its bytes must still come out.
      {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n10\r\ndata: 1\n\n", "data: 2\r\n0\r\n\r\n",
       false},
      {"content-length", "HTTP/1.1 200 OK\r\ncontent-length: 16\r\n\r\ndata: 1\n\n", "data: 2", false},
      {"close-delimited", "HTTP/1.1 200 OK\r\n\r\ndata: 1\n\n", "data: 2", true},
  };
  auto c = client();
  for (const auto& row : cases) {
    Gate client_has_first;
    MockServer server([&](MockConnection& conn) {
      if (!conn.read_request()) return;
      conn.write(row.first);
      client_has_first.wait();
      conn.write(row.rest);
      if (row.close_after) conn.close();
      conn.wait_closed();
    });
    struct Seen {
      std::string first;
      std::string rest;
      bool ended = false;
    };
    auto task = [&]() -> asio::awaitable<Seen> {
      Seen seen;
      auto response = co_await c->send(get(server.url("/stream")));
      if (!response) co_return seen;
      auto first = co_await response->next_chunk();
      if (first && *first) seen.first = **first;
      client_has_first.open();
      for (;;) {
        auto piece = co_await response->next_chunk();
        if (!piece) break;
        if (!*piece) {
          seen.ended = true;
          break;
        }
        seen.rest += **piece;
      }
      co_return seen;
    };
    const Seen seen = rt_.run(task());
    EXPECT_EQ(seen.first, "data: 1\n\n") << row.name;
    EXPECT_EQ(seen.rest, "data: 2") << row.name;
    EXPECT_TRUE(seen.ended) << row.name;
  }
}

TEST_F(HttpClientTest, ReusesAConnectionOnlyAfterItsReplyWasReadToTheEnd) {
  MockServer server(answer_each([](const RecordedRequest& r) {
    if (r.method == "HEAD") return std::string("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n");
    return ok_response("hello");
  }));
  auto c = client();

  ASSERT_TRUE(fetch_with(c, get(server.url("/whole"))));
  auto streamed = rt_.run([&]() -> asio::awaitable<bool> {
    auto response = co_await c->send(ClientRequest::post(server.url("/streamed"), "x"));
    if (!response) co_return false;
    for (;;) {
      auto piece = co_await response->next_chunk();
      if (!piece) co_return false;
      if (!*piece) co_return true;
    }
  }());
  EXPECT_TRUE(streamed);
  auto head = fetch_with(c, ClientRequest{"HEAD", server.url("/head"), {}, {}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->body, "");

  // A reply dropped before its body was read closes its connection.
  auto dropped = rt_.run([&]() -> asio::awaitable<unsigned> {
    auto response = co_await c->send(get(server.url("/dropped")));
    co_return response ? response->status() : 0;
  }());
  EXPECT_EQ(dropped, 200u);
  EXPECT_TRUE(server.wait_until([&] { return server.closed_by_client() == 1; }));
  ASSERT_TRUE(fetch_with(c, get(server.url("/after"))));

  std::vector<int> used;
  for (const auto& r : server.requests()) used.push_back(r.connection);
  EXPECT_THAT(used, ElementsAre(0, 0, 0, 0, 1));
}

// A chunked reply's connection is reused once its body ended, unless its
// trailers asked for the connection to close or bytes came after the end;
// on HTTP/1.0 a trailer can ask for it to be kept.
TEST_F(HttpClientTest, ReusesAConnectionAfterAChunkedReplyAsItsTrailersSay) {
  struct Case {
    std::string name;
    std::string raw;
    bool reused;
  };
  const std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"no trailers", head + "3\r\nabc\r\n0\r\n\r\n", true},
      {"trailers", head + "3\r\nabc\r\n0\r\nx-t: 1\r\n\r\n", true},
      {"trailer Connection: close", head + "3\r\nabc\r\n0\r\nConnection: close\r\n\r\n", false},
      {"bytes after the end", head + "3\r\nabc\r\n0\r\n\r\nHTTP/1.1", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
      {"HTTP/1.0, trailer Connection: keep-alive",
       "HTTP/1.0 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nConnection: keep-alive\r\n\r\n",
       true},
  };
  for (const auto& row : cases) {
    MockServer server(answer_each([&](const RecordedRequest& r) {
      return r.target == "/first" ? row.raw : ok_response("second");
    }));
    auto c = client();
    auto first = fetch_with(c, get(server.url("/first")));
    ASSERT_TRUE(first) << row.name << ": " << first.error().message;
    EXPECT_EQ(first->body, "abc") << row.name;
    auto second = fetch_with(c, get(server.url("/second")));
    ASSERT_TRUE(second) << row.name << ": " << second.error().message;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << row.name;
    EXPECT_EQ(requests[1].connection, row.reused ? 0 : 1) << row.name;
  }
}

TEST_F(HttpClientTest, ReplacesAPooledConnectionTheServerClosedWhileIdle) {
  Gate closed;
  MockServer server([&](MockConnection& conn) {
    if (!conn.read_request()) return;
    conn.write(ok_response("one"));
    if (conn.index() == 0) {
      conn.close();  // a keep-alive reply, then the server changes its mind
      closed.open();
    }
    conn.wait_closed();
  });
  auto c = client();
  ASSERT_TRUE(fetch_with(c, get(server.url("/first"))));
  ASSERT_TRUE(closed.wait());

  auto second = fetch_with(c, ClientRequest::post(server.url("/second"), "not to be lost"));
  ASSERT_TRUE(second) << second.error().message;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 1);
  EXPECT_EQ(requests[1].body, "not to be lost");
}

TEST_F(HttpClientTest, ClosesConnectionsIdleLongerThanTheLimit) {
  MockServer server(answer_each([](const RecordedRequest&) { return ok_response("ok"); }));
  auto c = client({.pool_idle_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(fetch_with(c, get(server.url("/a"))));
  const auto idle_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.wait_until([&] { return server.closed_by_client() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - idle_from, std::chrono::milliseconds(150));
  ASSERT_TRUE(fetch_with(c, get(server.url("/b"))));
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpClientTest, ResendsARequestThatCouldNotBeWrittenOnAReusedConnection) {
  MockServer server([](MockConnection& conn) {
    if (conn.index() == 0) {
      if (!conn.read_request()) return;
      conn.write(ok_response("first"));
      // The second request: take its head, then drop the connection hard
      // while the client is still writing the body.
      conn.read_head_only();
      conn.reset();
      return;
    }
    while (auto r = conn.read_request(10s)) conn.write(ok_response(std::to_string(r->body.size())));
  });
  auto c = client();
  ASSERT_TRUE(fetch_with(c, get(server.url("/first"))));

  const std::string big(32 * 1024 * 1024, 'x');
  // Up to 64 MiB through the client and the mock: seconds under the thread
  // sanitizer, and more on a busy machine. The limit is there for a hang.
  auto second = fetch_with(c, ClientRequest::post(server.url("/big"), big), 60s);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->body, std::to_string(big.size()));
  EXPECT_EQ(server.connections(), 2);
}

// A server may close a connection it keeps idle at any moment (some do after
// every streamed reply, while announcing keep-alive). A request that crossed
// that close on a pooled connection, with no byte of an answer back, goes
// again once on a new connection. Anything else written in full is never
// sent again: the server may have acted on it.
TEST_F(HttpClientTest, ResendsOnlyARequestThatAPooledConnectionDroppedUnanswered) {
  enum class Drop { close, reset, after_part_of_a_head };
  struct Case {
    std::string name;
    Drop drop;
    bool pooled;        // the dropped request goes out on a pooled connection
    bool drop_resent;   // the new connection drops the resent request too
    bool answered;
    std::size_t sends;  // how often the request reached the server
  };
  const Case cases[] = {
      {"closed unanswered, pooled", Drop::close, true, false, true, 2},
      {"reset unanswered, pooled", Drop::reset, true, false, true, 2},
      {"closed after part of a head, pooled", Drop::after_part_of_a_head, true, false, false, 1},
      {"closed unanswered, new connection", Drop::close, false, false, false, 1},
      {"closed unanswered twice", Drop::close, true, true, false, 2},
  };
  for (const auto& row : cases) {
    MockServer server([&](MockConnection& conn) {
      while (auto r = conn.read_request()) {
        const bool drop = r->target == "/charge" && (conn.index() == 0 || row.drop_resent);
        if (!drop) {
          conn.write(ok_response("answer"));
          continue;
        }
        if (row.drop == Drop::after_part_of_a_head) conn.write("HTTP/1.1 200");
        if (row.drop == Drop::reset) {
          conn.reset();
          return;
        }
        conn.close();
        conn.wait_closed();
        return;
      }
    });
    auto c = client();
    if (row.pooled) ASSERT_TRUE(fetch_with(c, get(server.url("/first")))) << row.name;

    auto charged = fetch_with(c, ClientRequest::post(server.url("/charge"), "once"));
    EXPECT_EQ(charged.has_value(), row.answered) << row.name;
    if (charged) EXPECT_EQ(charged->body, "answer") << row.name;
    if (!charged) {
      EXPECT_EQ(charged.error().http_stage, Stage::Request) << row.name;
      EXPECT_FALSE(charged.error().is_connect) << row.name;
      EXPECT_FALSE(charged.error().is_timeout) << row.name;
    }
    std::size_t sends = 0;
    for (const auto& r : server.requests()) {
      if (r.target != "/charge") continue;
      ++sends;
      EXPECT_EQ(r.body, "once") << row.name;
    }
    EXPECT_EQ(sends, row.sends) << row.name;
  }
}

TEST_F(HttpClientTest, ARequestClosedUnansweredFailsWithItsCauses) {
  MockServer server([](MockConnection& conn) {
    if (conn.read_request()) conn.close();  // took the request, answers nothing
    conn.wait_closed();
  });
  auto got = fetch_with(client(), ClientRequest::post(server.url("/charge"), "once"));
  ASSERT_FALSE(got);
  EXPECT_THAT(chain(got.error()),
              ElementsAre("error sending request for url (" + server.url("/charge") + ")", "client error (SendRequest)",
                          "connection closed before message completed"));
  EXPECT_EQ(server.requests().size(), 1u);
}

std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(HttpClientTest, ConnectionRefusedIsAConnectErrorWithItsCauses) {
  const std::string url = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1/chat/completions";
  auto got = fetch_with(client(), ClientRequest::post(url, "{}"));
  ASSERT_FALSE(got);
  const ErrorSource& e = got.error();
  EXPECT_THAT(chain(e), ElementsAre("error sending request for url (" + url + ")", "client error (Connect)",
                                    "tcp connect error", "Connection refused (os error 111)"));
  EXPECT_TRUE(e.is_connect);
  EXPECT_FALSE(e.is_timeout);
  EXPECT_EQ(e.http_stage, Stage::Request);
  EXPECT_THAT(e.debug, ::testing::HasSubstr("kind: ConnectionRefused"));
}

TEST_F(HttpClientTest, UnresolvableNameIsAConnectError) {
  auto got = fetch_with(client(), get("http://no-such-host.invalid/"));
  ASSERT_FALSE(got);
  const auto texts = chain(got.error());
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[1], "client error (Connect)");
  EXPECT_EQ(texts[2], "dns error");
  EXPECT_THAT(texts[3], ::testing::StartsWith("failed to lookup address information: "));
  EXPECT_TRUE(got.error().is_connect);
}

// A listener that never accepts, with its queue full: further connection
// attempts get no answer at all. Null when this system answers them anyway.
struct Unanswered {
  int listener = -1;
  std::vector<int> queued;
  std::uint16_t port = 0;
  ~Unanswered() {
    for (int fd : queued) ::close(fd);
    if (listener >= 0) ::close(listener);
  }
};
std::unique_ptr<Unanswered> unanswered_port() {
  auto u = std::make_unique<Unanswered>();
  u->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(u->listener, reinterpret_cast<sockaddr*>(&addr), len);
  ::listen(u->listener, 0);
  ::getsockname(u->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  u->port = ntohs(addr.sin_port);
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    u->queued.push_back(fd);
  }
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ::connect(probe, reinterpret_cast<sockaddr*>(&addr), len);
  pollfd p{probe, POLLOUT, 0};
  const bool answered = ::poll(&p, 1, 200) > 0;
  u->queued.push_back(probe);
  return answered ? nullptr : std::move(u);
}

TEST_F(HttpClientTest, ConnectLimitAndWholeLimitReadDifferently) {
  auto silent = unanswered_port();
  if (!silent) GTEST_SKIP() << "this system answers connections beyond the listen queue";
  const std::string url = "http://127.0.0.1:" + std::to_string(silent->port) + "/";

  const auto started = std::chrono::steady_clock::now();
  auto connect_limit = fetch_with(client({.timeout = 10s, .connect_timeout = 200ms}), get(url));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(connect_limit);
  EXPECT_THAT(chain(connect_limit.error()), ElementsAre("error sending request for url (" + url + ")",
                                                        "client error (Connect)", "operation timed out"));
  EXPECT_TRUE(connect_limit.error().is_connect);
  EXPECT_TRUE(connect_limit.error().is_timeout);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);

  // The whole-request limit running out while connecting is a time-out of
  // the request, not of the connection.
  auto whole_limit = fetch_with(client({.timeout = 200ms, .connect_timeout = 10s}), get(url));
  ASSERT_FALSE(whole_limit);
  EXPECT_THAT(chain(whole_limit.error()),
              ElementsAre("error sending request for url (" + url + ")", "operation timed out"));
  EXPECT_FALSE(whole_limit.error().is_connect);
  EXPECT_TRUE(whole_limit.error().is_timeout);
}

TEST_F(HttpClientTest, TimeLimitCoversWaitingForTheHead) {
  MockServer server([](MockConnection& conn) {
    if (conn.read_request()) conn.wait_closed();  // never answers
  });
  auto c = client({.timeout = std::chrono::milliseconds(300)});
  const auto started = std::chrono::steady_clock::now();
  auto got = fetch_with(c, get(server.url("/slow")));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_THAT(chain(got.error()),
              ElementsAre("error sending request for url (" + server.url("/slow") + ")", "operation timed out"));
  EXPECT_TRUE(got.error().is_timeout);
  EXPECT_FALSE(got.error().is_connect);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // The timed-out connection is closed, not pooled.
  EXPECT_TRUE(server.wait_until([&] { return server.closed_by_client() == 1; }));
}

TEST_F(HttpClientTest, TimeLimitCoversAStreamedBody) {
  MockServer server([](MockConnection& conn) {
    if (!conn.read_request()) return;
    conn.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    conn.wait_closed();  // and then nothing more
  });
  auto c = client({.timeout = std::chrono::milliseconds(300)});
  auto outcome = rt_.run([&]() -> asio::awaitable<std::pair<std::string, std::optional<ErrorSource>>> {
    auto response = co_await c->send(get(server.url("/stall")));
    if (!response) co_return std::pair{std::string("send failed"), std::optional<ErrorSource>()};
    auto first = co_await response->next_chunk();
    auto second = co_await response->next_chunk();
    co_return std::pair{first && *first ? **first : std::string(),
                        second ? std::nullopt : std::optional<ErrorSource>(second.error())};
  }());
  EXPECT_EQ(outcome.first, "first");
  ASSERT_TRUE(outcome.second);
  EXPECT_THAT(chain(*outcome.second), ElementsAre("request or response body error", "operation timed out"));
  EXPECT_TRUE(outcome.second->is_timeout);
  EXPECT_EQ(outcome.second->http_stage, Stage::Body);
  EXPECT_TRUE(server.wait_until([&] { return server.closed_by_client() == 1; }));
}

TEST_F(HttpClientTest, BrokenRepliesAreRequestBodyOrDecodeErrors) {
  struct Case {
    std::string name;
    std::string raw;
    Stage stage;
    std::vector<std::string> causes;  // below the outermost error
  };
  const Case cases[] = {
      {"closed before any reply",
       "",
       Stage::Request,
       {"client error (SendRequest)", "connection closed before message completed"}},
      {"not HTTP", "garbage\r\n\r\n", Stage::Request, {"client error (SendRequest)", "invalid HTTP version parsed"}},
      {"head cut short",
       "HTTP/1.1 200 OK\r\ncontent-le",
       Stage::Request,
       {"client error (SendRequest)", "connection closed before message completed"}},
      {"control byte in a field value",
       "HTTP/1.1 200 OK\r\nx-a: b\x01\r\ncontent-length: 0\r\n\r\n",
       Stage::Request,
       {"client error (SendRequest)", "invalid HTTP header parsed (bad value)"}},
      {"counted body cut short after a 100 Continue",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n12345",
       Stage::Body,
       {"error reading a body from connection", "end of file before message length reached"}},
      {"cut short",
       "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n12345",
       Stage::Body,
       {"error reading a body from connection", "end of file before message length reached"}},
      {"chunks cut short",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\n12",
       Stage::Body,
       {"error reading a body from connection", "end of file before message length reached"}},
      {"bad chunk size",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n",
       Stage::Decode,
       {"invalid chunk size line"}},
  };
  auto c = client();
  for (const auto& row : cases) {
    MockServer server(answer_once(row.raw, true));
    auto got = fetch_with(c, get(server.url("/broken")));
    ASSERT_FALSE(got) << row.name;
    const auto texts = chain(got.error());
    EXPECT_EQ(got.error().http_stage, row.stage) << row.name;
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end()), row.causes) << row.name;
    EXPECT_FALSE(got.error().is_connect) << row.name;
  }
}

TEST_F(HttpClientTest, InvalidRequestsAreBuilderErrorsNotCrashes) {
  struct Case {
    ClientRequest request;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {get("not a url"), {"builder error", "relative URL without a base"}},
      {get("ftp://files.example/x"), {"builder error for url (ftp://files.example/x)", "URL scheme is not allowed"}},
      {get("http://"), {"builder error", "empty host"}},
      {get("http://h:70000/"), {"builder error", "invalid port number"}},
      {ClientRequest{"GET", "http://127.0.0.1:9/", {{"x-a", "1\r\nx-injected: 2"}}, {}},
       {"builder error", "failed to parse header value"}},
      {ClientRequest{"GET", "http://127.0.0.1:9/", {{"bad name", "1"}}, {}},
       {"builder error", "invalid HTTP header name"}},
      {ClientRequest{"GE T", "http://127.0.0.1:9/", {}, {}}, {"builder error", "invalid HTTP method"}},
  };
  auto c = client();
  for (const auto& row : cases) {
    auto got = fetch_with(c, row.request);
    ASSERT_FALSE(got) << row.request.url;
    EXPECT_EQ(chain(got.error()), row.texts) << row.request.url;
    EXPECT_EQ(got.error().http_stage, Stage::Builder);
    EXPECT_FALSE(got.error().is_connect);
  }
}

TEST_F(HttpClientTest, FollowsRedirectsLikeAStandardClient) {
  MockServer server(answer_each([](const RecordedRequest& r) {
    const std::string body = r.method == "HEAD" ? "" : r.target == "/landing" ? "landed" : "moved";
    if (r.target == "/landing") return "HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\n" + body;
    const std::string status = r.target.substr(1, 3);
    return "HTTP/1.1 " + status + " Moved\r\nlocation: /landing\r\ncontent-length: 5\r\n\r\n" + body;
  }));
  struct Case {
    std::string status;
    std::string method;
    std::string next_method;
    bool keeps_body;
  };
  const Case cases[] = {
      {"307", "POST", "POST", true}, {"308", "PUT", "PUT", true},  {"301", "POST", "GET", false},
      {"302", "POST", "GET", false}, {"303", "PUT", "GET", false}, {"303", "HEAD", "HEAD", false},
      {"302", "GET", "GET", false},
  };
  auto c = client();
  for (const auto& row : cases) {
    const auto before = server.requests().size();
    auto got = fetch_with(c, ClientRequest{row.method,
                                           server.url("/" + row.status),
                                           {{"content-type", "application/json"}, {"x-trace", "t"}},
                                           row.method == "HEAD" || row.method == "GET" ? "" : "{\"q\":1}"});
    ASSERT_TRUE(got) << row.status << " " << row.method << ": " << got.error().message;
    EXPECT_EQ(got->url, server.url("/landing"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    const RecordedRequest& next = requests.back();
    const std::string label = row.status + " " + row.method;
    EXPECT_EQ(next.method, row.next_method) << label;
    EXPECT_EQ(next.body, row.keeps_body ? "{\"q\":1}" : "") << label;
    EXPECT_EQ(next.header("content-type").has_value(), row.keeps_body) << label;
    EXPECT_EQ(next.header("x-trace"), "t") << label;
    if (!row.keeps_body && row.next_method == "GET") {
      EXPECT_FALSE(next.header("content-length")) << label;
    }
  }
  // Every hop reused the one connection: redirect bodies are read, not dropped.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, GivesUpAfterTenRedirects) {
  MockServer server(answer_each([](const RecordedRequest& r) {
    // /hop/<n>/<last>: redirects until n reaches last.
    const auto parts = r.target.substr(5);
    const int n = std::stoi(parts.substr(0, parts.find('/')));
    const int last = std::stoi(parts.substr(parts.find('/') + 1));
    if (n == last) return ok_response("landed " + std::to_string(n));
    return "HTTP/1.1 302 Found\r\nlocation: /hop/" + std::to_string(n + 1) + "/" + std::to_string(last) +
           "\r\ncontent-length: 0\r\n\r\n";
  }));
  auto c = client();
  auto ten = fetch_with(c, get(server.url("/hop/0/10")));
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body, "landed 10");

  auto eleven = fetch_with(c, get(server.url("/hop/0/11")));
  ASSERT_FALSE(eleven);
  EXPECT_THAT(chain(eleven.error()),
              ElementsAre("error following redirect for url (" + server.url("/hop/10/11") + ")", "too many redirects"));
  EXPECT_EQ(eleven.error().http_stage, Stage::Redirect);
  EXPECT_EQ(server.requests().size(), 11u + 11u);
}

TEST_F(HttpClientTest, KeepsCredentialsOnTheOriginTheyWereMeantFor) {
  MockServer other(answer_each([](const RecordedRequest&) { return ok_response("other"); }));
  MockServer server(answer_each([&](const RecordedRequest& r) {
    if (r.target == "/same") {
      return std::string("HTTP/1.1 307 Moved\r\nlocation: /landing\r\ncontent-length: 0\r\n\r\n");
    }
    if (r.target == "/away") {
      return "HTTP/1.1 307 Moved\r\nlocation: " + other.url("/landing") + "\r\ncontent-length: 0\r\n\r\n";
    }
    return ok_response("here");
  }));
  auto c = client();
  const ClientHeaders headers{{"authorization", "Bearer secret"}, {"cookie", "c=1"}, {"x-custom", "kept"}};
  ASSERT_TRUE(fetch_with(c, ClientRequest{"GET", server.url("/same"), headers, {}}));
  ASSERT_TRUE(fetch_with(c, ClientRequest{"GET", server.url("/away"), headers, {}}));

  const auto same = server.requests().at(1);
  EXPECT_EQ(same.header("authorization"), "Bearer secret");
  EXPECT_EQ(same.header("cookie"), "c=1");
  const auto away = other.requests().at(0);
  EXPECT_FALSE(away.header("authorization"));
  EXPECT_FALSE(away.header("cookie"));
  EXPECT_EQ(away.header("x-custom"), "kept");
}

TEST_F(HttpClientTest, GoesThroughTheHttpProxyUnlessNoProxySaysOtherwise) {
  MockServer target(answer_each([](const RecordedRequest&) { return ok_response("direct"); }));
  MockServer proxy(answer_each([](const RecordedRequest&) { return ok_response("via proxy"); }));
  {
    EnvGuard env{{"HTTP_PROXY", ("http://user:pw@" + proxy.host_port()).c_str()}};
    auto got = fetch_with(client(), get(target.url("/x?y=1")));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, "via proxy");
  }
  {
    EnvGuard env{{"HTTP_PROXY", ("http://" + proxy.host_port()).c_str()}, {"NO_PROXY", "example.com, 127.0.0.1"}};
    auto got = fetch_with(client(), get(target.url("/x?y=1")));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, "direct");
  }
  const auto proxied = proxy.requests();
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(proxied[0].target, target.url("/x?y=1"));  // absolute form
  EXPECT_EQ(proxied[0].header("host"), target.host_port());
  EXPECT_EQ(proxied[0].header("proxy-authorization"), "Basic dXNlcjpwdw==");
  const auto direct = target.requests();
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].target, "/x?y=1");
  EXPECT_FALSE(direct[0].header("proxy-authorization"));
}

TEST_F(HttpClientTest, AProxySettingThatCannotBeUsedFailsInsteadOfGoingDirect) {
  MockServer target(answer_each([](const RecordedRequest&) { return ok_response("direct"); }));
  EnvGuard env{{"HTTP_PROXY", "socks5://127.0.0.1:1080"}};
  auto got = fetch_with(client(), get(target.url("/")));
  ASSERT_FALSE(got);
  EXPECT_EQ(chain(got.error()).back(), "unsupported proxy scheme: socks5");
  EXPECT_TRUE(got.error().is_connect);
  EXPECT_TRUE(target.requests().empty());
}

TEST_F(HttpClientTest, SpeaksToIpv6Loopback) {
  std::unique_ptr<MockServer> server;
  try {
    server = std::make_unique<MockServer>(answer_each([](const RecordedRequest&) { return ok_response("six"); }),
                                          MockServer::Options{.address = "::1"});
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto got = fetch_with(client(), get(server->url("/v6")));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "six");
  EXPECT_EQ(server->requests().at(0).header("host"), "[::1]:" + std::to_string(server->port()));
}

TEST_F(HttpClientTest, CancellingASendDropsItsConnection) {
  MockServer server([](MockConnection& conn) {
    if (conn.index() == 0) {
      if (conn.read_request()) conn.wait_closed();  // holds the reply back
      return;
    }
    while (conn.read_request()) conn.write(ok_response("fresh"));
  });
  auto c = client();
  asio::cancellation_signal signal;
  std::thread canceller([&] {
    if (server.wait_until([&] { return server.requests().size() == 1; })) rt_.cancel(signal);
  });
  auto got = rt_.run(fetch(c, get(server.url("/wait"))), 10s, signal.slot());
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(chain(got.error()).back(), "operation was canceled");
  EXPECT_TRUE(server.wait_until([&] { return server.closed_by_client() == 1; }));

  auto after = fetch_with(c, get(server.url("/after")));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpClientTest, CancellingAReplyBreaksOffItsBody) {
  MockServer server([](MockConnection& conn) {
    if (!conn.read_request()) return;
    conn.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4\r\ndata\r\n");
    conn.wait_closed();
  });
  auto c = client();
  std::promise<ClientResponse*> reading;
  auto future = reading.get_future();
  std::thread canceller([&] {
    if (future.wait_for(5s) == std::future_status::ready) future.get()->cancel();
  });
  auto outcome = rt_.run([&]() -> asio::awaitable<std::pair<std::string, std::vector<std::string>>> {
    auto response = co_await c->send(get(server.url("/sse")));
    if (!response) co_return std::pair{std::string("send failed"), std::vector<std::string>()};
    auto first = co_await response->next_chunk();
    reading.set_value(&*response);
    // Pending (or about to be) when cancel() lands from the other thread.
    auto second = co_await response->next_chunk();
    co_return std::pair{first && *first ? **first : std::string(),
                        second ? std::vector<std::string>{"no error"} : chain(second.error())};
  }());
  canceller.join();
  EXPECT_EQ(outcome.first, "data");
  EXPECT_THAT(outcome.second, ElementsAre("request or response body error", "operation was canceled"));
  EXPECT_TRUE(server.wait_until([&] { return server.closed_by_client() == 1; }));
}

TEST_F(HttpClientTest, ServesManyConcurrentRequestsFromOnePool) {
  MockServer server(answer_each([](const RecordedRequest& r) { return ok_response(r.target); }));
  auto c = client();
  std::vector<std::future<std::optional<std::string>>> results;
  for (int i = 0; i < 24; ++i) {
    results.push_back(asio::co_spawn(
        rt_.executor(),
        [c, url = server.url("/n/" + std::to_string(i))]() -> asio::awaitable<std::optional<std::string>> {
          auto got = co_await fetch(c, get(url));
          if (!got) co_return std::nullopt;
          co_return got->body;
        },
        asio::use_future));
  }
  for (int i = 0; i < 24; ++i) {
    ASSERT_EQ(results[i].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(results[i].get(), "/n/" + std::to_string(i));
  }
  EXPECT_LE(server.connections(), 24);
  EXPECT_EQ(server.requests().size(), 24u);
}

}  // namespace
}  // namespace brenvik::net::test
