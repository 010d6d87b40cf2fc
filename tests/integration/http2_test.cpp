// Cleartext HTTP/2 (prior knowledge) on the listening port, driven by curl:
// every route must answer exactly as it does over HTTP/1.1 on the same port.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <boost/json/parse.hpp>
#include <nghttp2/nghttp2.h>

#include "harness.hpp"
#include "support/h2_curl.hpp"
#include "support/mock_server.hpp"

extern char** environ;

namespace brenvik::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A bare HTTP/2 client on one connection, for what curl cannot do: reset
// one stream mid-reply and keep using the connection.
class H2Client {
 public:
  ~H2Client() {
    if (session_) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  // `window`: the initial flow-control window of each stream, in bytes.
  bool open(std::uint16_t port, std::uint32_t window = 65535) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                uint8_t, void* self) {
          if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status")
            static_cast<H2Client*>(self)->status_[f->hd.stream_id] = std::stoi(std::string(reinterpret_cast<const char*>(v), vl));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* self) {
          static_cast<H2Client*>(self)->data_[id].append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* self) {
          static_cast<H2Client*>(self)->closed_.insert(id);
          static_cast<H2Client*>(self)->close_codes_[id] = code;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* self) {
      if (f->hd.type == NGHTTP2_GOAWAY) {
        static_cast<H2Client*>(self)->goaways_.emplace_back(f->goaway.last_stream_id, f->goaway.error_code);
      }
      return 0;
    });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    return flush();
  }

  // Starts a request; its stream id, or a negative nghttp2 error. With
  // `hold_after`, only that many bytes of the body go out until release().
  int32_t request(std::string method, std::string path, const Headers& headers, std::string body = {},
                  std::size_t hold_after = std::string::npos) {
    bodies_.push_back(Outgoing{std::move(body), 0, hold_after});
    Outgoing& out = bodies_.back();
    std::vector<std::pair<std::string, std::string>> fields{
        {":method", std::move(method)}, {":scheme", "http"}, {":authority", "localhost"}, {":path", std::move(path)}};
    fields.insert(fields.end(), headers.begin(), headers.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &out;
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* src, void*) -> ssize_t {
      auto& body = *static_cast<Outgoing*>(src->ptr);
      const size_t stop = std::min(body.allowed, body.bytes.size());
      if (body.pos >= stop) return NGHTTP2_ERR_DEFERRED;
      const size_t n = std::min(length, stop - body.pos);
      std::memcpy(buf, body.bytes.data() + body.pos, n);
      body.pos += n;
      if (body.pos == body.bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                              out.bytes.empty() ? nullptr : &provider, nullptr);
    if (id > 0) outgoing_[id] = &out;
    flush();
    return id;
  }

  // Lets the body out up to `bytes` in all (the whole of it by default).
  void release(int32_t id, std::size_t bytes = std::string::npos) {
    outgoing_.at(id)->allowed = bytes;
    nghttp2_session_resume_data(session_, id);
    flush();
  }
  // Body bytes handed to the connection so far.
  std::size_t sent(int32_t id) const { return outgoing_.count(id) ? outgoing_.at(id)->pos : 0; }
  // Whether the stream has sent all the body it may send now.
  bool sent_all_allowed(int32_t id) const {
    const Outgoing& out = *outgoing_.at(id);
    return out.pos == std::min(out.allowed, out.bytes.size());
  }

  // Widens the stream's and the connection's receive windows by `bytes`.
  void open_window(int32_t id, int32_t bytes) {
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, bytes);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, id, bytes);
    flush();
  }

  void reset(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flush();
  }

  // Exchanges frames until `pred` holds; false on close, error or time-out.
  template <class Pred>
  bool until(Pred pred, std::chrono::milliseconds bound = 10s) {
    const auto deadline = Clock::now() + bound;
    while (!pred()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      uint8_t buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      if (nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) < 0) return false;
      if (!flush()) return false;
    }
    return true;
  }

  std::string data(int32_t id) const { return data_.count(id) ? data_.at(id) : std::string{}; }
  int status(int32_t id) const { return status_.count(id) ? status_.at(id) : 0; }
  bool closed(int32_t id) const { return closed_.count(id) > 0; }
  // The error code the stream closed with (NO_ERROR when it completed).
  std::optional<uint32_t> close_code(int32_t id) const {
    if (!close_codes_.count(id)) return std::nullopt;
    return close_codes_.at(id);
  }
  // The GOAWAY frames received: last stream id and error code of each.
  const std::vector<std::pair<int32_t, uint32_t>>& goaways() const { return goaways_; }

 private:
  bool flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (::send(fd_, data, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return false;
    }
  }

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  struct Outgoing {
    std::string bytes;
    std::size_t pos = 0;
    std::size_t allowed = std::string::npos;
  };
  std::deque<Outgoing> bodies_;
  std::map<int32_t, Outgoing*> outgoing_;
  std::map<int32_t, uint32_t> close_codes_;
  std::map<int32_t, std::string> data_;
  std::map<int32_t, int> status_;
  std::set<int32_t> closed_;
  std::vector<std::pair<int32_t, uint32_t>> goaways_;
};

class Http2 : public ::testing::Test {
 protected:
  void start(const std::string& extra_yaml = {}, const std::string& server_yaml = {}) {
    port_ = free_port();
    write_file(dir_.path() / "brenvik.yaml",
               config_yaml("127.0.0.1:" + std::to_string(port_), extra_yaml, server_yaml));
    run_.emplace(dir_.path(), RunOptions{});
    ASSERT_TRUE(run_->wait_for_port(port_)) << "did not come up: " << run_->err();
  }

  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }

  // One request over HTTP/2; the body, when given, goes through a file so
  // that it may be megabytes long.
  std::optional<H2Response> h2(std::string_view method, std::string_view target, const std::string& body = {},
                               const Headers& headers = {}) {
    return h2_fetch(dir_.path(), ++bodies_, method, url(target), body, headers);
  }

  // The same request over HTTP/1.1 and HTTP/2 must give the same status,
  // body and fields (fields compared as sets of lower-cased names, without
  // the framing ones HTTP/2 does not have).
  void expect_same_as_http1(std::string_view method, std::string_view target, const std::string& body = {},
                            const Headers& headers = {}) {
    const std::string where = std::string(method) + " " + std::string(target);
    auto one = fetch(port_, method, target, body, headers);
    auto two = h2(method, target, body, headers);
    ASSERT_TRUE(one) << where;
    ASSERT_TRUE(two) << where;
    EXPECT_EQ(two->version, "2") << where;
    EXPECT_EQ(two->status, one->status) << where;
    EXPECT_EQ(two->body, one->body) << where;
    auto comparable = [](const Headers& in, bool lower_only) {
      std::multiset<std::pair<std::string, std::string>> out;
      for (auto [n, v] : in) {
        if (lower_only) {
          EXPECT_TRUE(std::none_of(n.begin(), n.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << n;
        }
        std::transform(n.begin(), n.end(), n.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
        if (n == "connection" || n == "keep-alive" || n == "transfer-encoding" || n == "date") continue;
        out.emplace(n, v);
      }
      return out;
    };
    EXPECT_EQ(comparable(two->headers, true), comparable(one->headers, false)) << where;
  }

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<Brenvik> run_;
  int bodies_ = 0;
};

// A port on which nothing listens.
std::string refused_url() { return "http://127.0.0.1:" + std::to_string(free_port()); }
std::string url_of(const MockServer& m) { return "http://127.0.0.1:" + std::to_string(m.port()); }

TEST_F(Http2, EveryRouteAnswersAsOverHttp1) {
  start("llm:\n  model: local-model\n  endpoint: http://127.0.0.1:9/v1/chat/completions\n",
        "  upstream-url: https://upstream.test/v1\n");
  const Headers origin{{"origin", "https://editor.example"}};
  expect_same_as_http1("GET", "/health");
  expect_same_as_http1("POST", "/health", "{\"ignored\":true}");
  expect_same_as_http1("GET", "/v1/models", {}, origin);
  expect_same_as_http1("GET", "/health?probe=1");
  for (std::string_view path : {"/nope", "/v1", "/v1/chat/completions/x"}) expect_same_as_http1("GET", path);
  for (std::string_view path : {"/v1/chat/completions", "/unknown/path", "/stats"}) {
    expect_same_as_http1("OPTIONS", path, {},
                         {{"origin", "https://editor.example"}, {"access-control-request-method", "POST"}});
  }
  // Refusals of the chat route's body reader.
  expect_same_as_http1("POST", "/v1/chat/completions", R"({"model":"m","messages":[]})",
                       {{"content-type", "text/plain"}});
  expect_same_as_http1("POST", "/v1/chat/completions", "{\"model\":", {{"content-type", "application/json"}});
  expect_same_as_http1("POST", "/v1/chat/completions", R"({"messages":[]})", {{"content-type", "application/json"}});

  // /stats changes with every request: compare its shape and the count.
  auto stats = h2("GET", "/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200u);
  EXPECT_EQ(stats->header("content-type"), "application/json");
  EXPECT_EQ(stats->header("access-control-allow-origin"), "*");
  const auto json = boost::json::parse(stats->body);
  EXPECT_EQ(json.at("upstream").as_string(), "https://upstream.test/v1");
  EXPECT_TRUE(json.at("requests_processed").is_number());
}

TEST_F(Http2, BodyOverTwoMebibytesIs413AndExactlyTwoIsRead) {
  MockServer upstream([](const Recorded&) { return json_reply(200, R"({"ok":true})"); });
  start("llm:\n  model: local-model\n  endpoint: \"" + refused_url() + "/v1/chat/completions\"\n",
        "  upstream-url: \"" + url_of(upstream) + "/v1\"\n");
  const std::string head = R"({"model":"m","messages":[],"pad":")";
  const std::string tail = "\"}";
  const std::string over = head + std::string(2 * 1024 * 1024, 'x') + tail;
  const Headers json{{"content-type", "application/json"}};
  auto r = h2("POST", "/v1/chat/completions", over, json);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413u);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");

  // At the limit the body is read whole: it fails on content, not on size.
  const std::string at_limit = head + std::string(2 * 1024 * 1024 - head.size() - tail.size() - 1, 'y') + "\\" + tail;
  ASSERT_EQ(at_limit.size(), 2u * 1024 * 1024);
  auto at = h2("POST", "/v1/chat/completions", at_limit, json);
  ASSERT_TRUE(at);
  EXPECT_NE(at->status, 413u);
  EXPECT_EQ(upstream.requests().size(), 0u);
}

TEST_F(Http2, BypassRequestIsRelayedFromUpstreamWithItsRequestBytes) {
  MockServer upstream([](const Recorded&) {
    return MockReply{401, {{"content-type", "text/plain"}, {"x-request-id", "req-1"}}, R"({"error":"bad key"})"};
  });
  start("llm:\n  model: local-model\n  endpoint: \"" + refused_url() + "/v1/chat/completions\"\n",
        "  upstream-url: \"" + url_of(upstream) + "/v1\"\n");
  const std::string body = R"({"model":"local-model","messages":[{"role":"user","content":"hi"}]})";
  const Headers headers{{"content-type", "application/json"},
                        {"authorization", "Bearer sk-1"},
                        {"x-brenvik-bypass", "true"}};
  auto two = h2("POST", "/v1/chat/completions", body, headers);
  auto one = fetch(port_, "POST", "/v1/chat/completions", body, headers);
  ASSERT_TRUE(two);
  ASSERT_TRUE(one);
  EXPECT_EQ(two->status, 401u);
  EXPECT_EQ(two->body, R"({"error":"bad key"})");
  EXPECT_EQ(two->header("content-type"), one->header("content-type"));

  ASSERT_EQ(upstream.requests().size(), 2u);
  const Recorded via_h2 = upstream.requests()[0];
  const Recorded via_h1 = upstream.requests()[1];
  EXPECT_EQ(via_h2.target, via_h1.target);
  EXPECT_EQ(via_h2.body, via_h1.body);
  EXPECT_EQ(via_h2.header("authorization"), "Bearer sk-1");
}

TEST_F(Http2, TenStreamsOnOneConnectionAreHandledConcurrently) {
  // Every reply is held until all ten requests have reached the upstream:
  // served one after the other, the first would wait out the bound.
  std::mutex mutex;
  std::condition_variable all_in;
  int arrived = 0;
  std::atomic<int> held_up{0};
  MockServer upstream([&](const Recorded&) {
    std::unique_lock lock(mutex);
    const int mine = arrived++;
    all_in.notify_all();
    if (!all_in.wait_for(lock, 5s, [&] { return arrived >= 10; })) ++held_up;
    return json_reply(200, R"({"echo":)" + std::to_string(mine) + "}");
  });
  start("llm:\n  model: local-model\n  endpoint: \"" + refused_url() + "/v1/chat/completions\"\n",
        "  upstream-url: \"" + url_of(upstream) + "/v1\"\n");

  // --parallel is global; everything else is per transfer and follows each --next.
  std::vector<std::string> args{"--parallel", "--parallel-max", "10"};
  for (int k = 0; k < 10; ++k) {
    if (k > 0) args.push_back("--next");
    args.insert(args.end(), {"-w", "\n%{http_version} %{response_code} %{num_connects}\n", "-H",
                             "content-type: application/json", "-H", "x-brenvik-bypass: true", "--data-binary",
                             R"({"model":"m","n":)" + std::to_string(k) + R"(,"messages":[]})",
                             url("/v1/chat/completions")});
  }
  Curl curl(std::move(args));
  ASSERT_TRUE(curl.started());
  ASSERT_EQ(curl.finish(), 0) << curl.out();
  EXPECT_EQ(held_up.load(), 0);
  int connects = 0, ok = 0;
  std::set<std::string> echoes;
  // Bodies and the -w lines come out in completion order, bodies unseparated.
  const std::regex echo(R"(\{"echo":\d+\})");
  for (auto it = std::sregex_iterator(curl.out().begin(), curl.out().end(), echo); it != std::sregex_iterator(); ++it) {
    echoes.insert(it->str());
  }
  for (const std::string& line : lines_of(curl.out())) {
    unsigned code = 0;
    int made = 0;
    char version[8] = {};
    if (std::sscanf(line.c_str(), "%7s %u %d", version, &code, &made) == 3 && std::string(version) == "2") {
      ok += code == 200;
      connects += made;
    }
  }
  EXPECT_EQ(ok, 10) << curl.out();
  EXPECT_EQ(echoes.size(), 10u) << curl.out();
  EXPECT_EQ(connects, 1) << curl.out();
}

MockReply event_stream(std::function<void(MockStream&)> script) {
  MockReply reply;
  reply.headers = {{"content-type", "text/event-stream"}};
  reply.script = std::move(script);
  return reply;
}

const std::string kStreamingSetupLlm = "  fast-local-intents: []\n";

std::string streaming_chat() {
  return R"({"model":"gpt-x","stream":true,"messages":[{"role":"user","content":"hello there"}]})";
}

TEST_F(Http2, StreamedReplyArrivesPieceByPiece) {
  const std::vector<std::string> pieces = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"he\"}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n\n",
      "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n\ndata: [DONE]\n\n",
  };
  Gate gate;
  std::atomic<bool> held_up{false};
  MockServer upstream([&](const Recorded&) {
    return event_stream([&](MockStream& out) {
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        // Piece k goes out only once the client holds piece k-1.
        if (k > 0 && !gate.wait(static_cast<int>(k))) held_up = true;
        out.send_chunk(pieces[k]);
      }
    });
  });
  start("llm:\n  model: local-model\n  endpoint: \"" + refused_url() + "\"\nrouting:\n" + kStreamingSetupLlm,
        "  upstream-url: \"" + url_of(upstream) + "/v1\"\n");

  Curl curl({"-N", "-H", "content-type: application/json", "-H", "authorization: Bearer sk-1", "--data-binary",
             streaming_chat(), url("/v1/chat/completions")});
  ASSERT_TRUE(curl.started());
  std::string expected;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    expected += pieces[k];
    ASSERT_TRUE(curl.wait_for(expected)) << "piece " << k << " did not arrive; got: " << curl.out();
    gate.open(static_cast<int>(k + 1));
  }
  EXPECT_EQ(curl.finish(), 0);
  EXPECT_EQ(curl.out(), expected);
  EXPECT_FALSE(held_up.load());
}

// Over HTTP/2 as over HTTP/1.1: a stream without its usage event for a
// client that asked for none, and the reply headers a client acts on.
TEST_F(Http2, StreamLeavesOutTheUsageEventAndRepliesCarryTheHeadersAClientActsOn) {
  const std::string text = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n";
  const std::string usage = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":3}}\n\n";
  const std::string done = "data: [DONE]\n\n";
  const Headers acted_on = {{"retry-after", "3"}, {"x-ratelimit-remaining-requests", "0"},
                            {"x-request-id", "req-7"}, {"openai-processing-ms", "12"}};
  MockServer upstream([&](const Recorded& r) {
    Headers headers = acted_on;
    headers.emplace_back("set-cookie", "a=b");
    if (r.body.find("\"stream\":true") == std::string::npos) return json_reply(429, R"({"error":"slow"})", headers);
    MockReply reply = event_stream([&](MockStream& out) {
      out.send_chunk(text + usage.substr(0, 20));
      out.send_chunk(usage.substr(20) + done);
    });
    reply.headers.insert(reply.headers.end(), headers.begin(), headers.end());
    return reply;
  });
  start("llm:\n  model: local-model\n  endpoint: \"" + refused_url() + "\"\nrouting:\n" + kStreamingSetupLlm,
        "  upstream-url: \"" + url_of(upstream) + "/v1\"\n");

  const Headers json{{"content-type", "application/json"}};
  const Headers bypass{{"content-type", "application/json"}, {"x-brenvik-bypass", "true"}};
  struct Case {
    const char* name;
    std::string body;
    Headers headers;
    unsigned status;
    std::string reply;
  };
  const Case cases[] = {
      {"stream", streaming_chat(), json, 200, text + done},
      {"bypass", R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})", bypass, 429, R"({"error":"slow"})"},
  };
  for (const Case& k : cases) {
    auto r = h2("POST", "/v1/chat/completions", k.body, k.headers);
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->version, "2") << k.name;
    EXPECT_EQ(r->status, k.status) << k.name;
    EXPECT_EQ(r->body, k.reply) << k.name;
    for (const auto& [name, value] : acted_on) EXPECT_EQ(r->header(name), value) << k.name << ": " << name;
    EXPECT_FALSE(r->header("set-cookie")) << k.name;
  }
  EXPECT_EQ(json_at(stats_of(port_), "remote.stream_input_tokens"), 2);
}

TEST_F(Http2, ResetStreamOrClosedConnectionCancelsTheUpstreamCall) {
  std::atomic<int> upstream_released{0};
  MockServer upstream([&](const Recorded&) {
    return event_stream([&](MockStream& out) {
      out.send_chunk("data: {\"choices\":[{\"delta\":{\"content\":\"he\"}}]}\n\n");
      // Never finishes by itself: only a cancelled relay closes this.
      if (out.wait_peer_closed(15s)) ++upstream_released;
    });
  });
  start("llm:\n  model: local-model\n  endpoint: \"" + refused_url() + "\"\nrouting:\n" + kStreamingSetupLlm,
        "  upstream-url: \"" + url_of(upstream) + "/v1\"\n");

  auto owned = std::make_unique<H2Client>();
  H2Client& client = *owned;
  ASSERT_TRUE(client.open(port_));
  const int32_t id = client.request("POST", "/v1/chat/completions",
                                    {{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}},
                                    streaming_chat());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(client.until([&] { return client.data(id).find("\"he\"") != std::string::npos; }))
      << client.data(id);
  EXPECT_EQ(client.status(id), 200);
  client.reset(id);
  EXPECT_TRUE(eventually([&] { return upstream_released.load() == 1; }, 10s));

  // The connection still serves other streams.
  const int32_t health = client.request("GET", "/health", {});
  ASSERT_TRUE(client.until([&] { return client.closed(health); })) << client.data(health);
  EXPECT_EQ(client.status(health), 200);
  EXPECT_EQ(client.data(health), R"({"service":"brenvik","status":"healthy","version":"0.1.0","local_llm":{"answered":null,"at_ms":0}})");

  // Closing the whole connection mid-reply cancels its streams too.
  const int32_t second = client.request("POST", "/v1/chat/completions",
                                        {{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}},
                                        streaming_chat());
  ASSERT_TRUE(client.until([&] { return !client.data(second).empty(); }));
  owned.reset();
  EXPECT_TRUE(eventually([&] { return upstream_released.load() == 2; }, 10s));
}

TEST_F(Http2, AClientThatStopsReadingHoldsBackTheRelay) {
  // 25 MiB of events: far more than the socket buffers between the mock,
  // brenvik and the client can hold, so the upstream can only finish if
  // brenvik reads ahead of the client's window.
  constexpr int kPieces = 400;
  const std::string piece = "data: " + std::string(64 * 1024 - 8, 'z') + "\n\n";
  std::atomic<int> sent{0};
  MockServer upstream([&](const Recorded&) {
    return event_stream([&](MockStream& out) {
      for (int k = 0; k < kPieces; ++k) {
        if (!out.send_chunk(piece)) return;
        ++sent;
      }
    });
  });
  start("llm:\n  model: local-model\n  endpoint: \"" + refused_url() + "\"\nrouting:\n" + kStreamingSetupLlm,
        "  upstream-url: \"" + url_of(upstream) + "/v1\"\n");

  H2Client client;
  ASSERT_TRUE(client.open(port_, 16 * 1024));
  const int32_t id = client.request("POST", "/v1/chat/completions",
                                    {{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}},
                                    streaming_chat());
  ASSERT_TRUE(client.until([&] { return !client.data(id).empty(); }));
  // The client now reads nothing and so opens no window: the upstream stalls.
  EXPECT_FALSE(eventually([&] { return sent.load() == kPieces; }, 2s)) << "sent " << sent.load();
  EXPECT_LT(sent.load(), kPieces);

  // Reading again (with a wide window, to be quick) lets the whole body
  // through, intact.
  client.open_window(id, 64 * 1024 * 1024);
  ASSERT_TRUE(client.until([&] { return client.closed(id); }, 30s)) << client.data(id).size();
  EXPECT_EQ(sent.load(), kPieces);
  EXPECT_EQ(client.data(id).size(), piece.size() * kPieces);
  EXPECT_EQ(client.data(id).substr(0, piece.size()), piece);
}

// SIGTERM with an HTTP/2 session open: the session is told GOAWAY at once,
// naming the stream in flight as processed, and that stream still completes
// byte for byte before the session and the process end.
TEST_F(Http2, ShutdownSendsGoawayAndTheStreamInFlightCompletes) {
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"he\"}}]}\n\n";
  const std::string rest = "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n\ndata: [DONE]\n\n";
  Gate gate;
  MockServer upstream([&](const Recorded&) {
    return event_stream([&](MockStream& out) {
      out.send_chunk(first);
      if (gate.wait(1, 20s)) out.send_chunk(rest);
    });
  });
  start("llm:\n  model: local-model\n  endpoint: \"" + refused_url() + "\"\nrouting:\n" + kStreamingSetupLlm,
        "  upstream-url: \"" + url_of(upstream) + "/v1\"\n  shutdown-grace-secs: 60\n");

  H2Client client;
  ASSERT_TRUE(client.open(port_));
  const int32_t id = client.request("POST", "/v1/chat/completions",
                                    {{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}},
                                    streaming_chat());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(client.until([&] { return client.data(id) == first; })) << client.data(id);
  ASSERT_TRUE(client.goaways().empty());

  ASSERT_EQ(::kill(run_->pid(), SIGTERM), 0);
  ASSERT_TRUE(client.until([&] { return !client.goaways().empty(); })) << run_->out();
  EXPECT_EQ(client.goaways().front().second, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_GE(client.goaways().back().first, id) << "the stream in flight was not kept";
  EXPECT_FALSE(client.closed(id));
  EXPECT_FALSE(run_->exit_code()) << "ended with a stream still in flight";

  gate.open(1);
  ASSERT_TRUE(client.until([&] { return client.closed(id); }, 20s)) << client.data(id);
  EXPECT_EQ(client.status(id), 200);
  EXPECT_EQ(client.data(id), first + rest);
  EXPECT_EQ(run_->wait_exit(), 0) << run_->err();
  EXPECT_EQ(run_->out().find("grace period over"), std::string::npos) << run_->out();
}

// Resident set size of a process, in KiB, from /proc.
std::uint64_t rss_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// Printable bytes that differ with the seed and along the body, so a piece
// lost, doubled or taken from another stream shows.
std::string pattern(std::size_t size, int seed) {
  std::string out(size, ' ');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(seed) * 13 + i / 16384) % 26);
  }
  return out;
}

// A chat request the chat route relays as it is, `size` bytes long.
std::string bypass_chat(std::size_t size, int seed) {
  const std::string head = R"({"model":"m","messages":[],"pad":")";
  const std::string tail = "\"}";
  return head + pattern(size - head.size() - tail.size(), seed) + tail;
}

constexpr std::size_t kMiB = 1024 * 1024;
// What one connection may make the front hold in request bodies.
constexpr std::size_t kConnectionBudget = 4 * kMiB;

// However many streams a connection opens and however much body each
// announces, the request bytes it gets into the front stay within the
// connection's budget; the streams still complete once their bodies come.
TEST_F(Http2, StalledBodiesOnManyStreamsHoldNoMoreThanTheConnectionBudget) {
  start("llm:\n  model: local-model\n  endpoint: \"" + refused_url() + "/v1/chat/completions\"\n",
        "  request-body-timeout-secs: 0\n");
  H2Client client;
  ASSERT_TRUE(client.open(port_));
  const int32_t warm = client.request("GET", "/health", {});
  ASSERT_TRUE(client.until([&] { return client.closed(warm); }));
  const std::uint64_t before = rss_kib(run_->pid());

  constexpr int kStreams = 64;
  constexpr std::size_t kAnnounced = 2 * kMiB;
  constexpr std::size_t kSentEach = 1536 * 1024;
  const Headers chat{{"content-type", "application/json"}, {"content-length", std::to_string(kAnnounced)}};
  std::vector<int32_t> ids;
  for (int k = 0; k < kStreams; ++k) {
    ids.push_back(client.request("POST", "/v1/chat/completions", chat, std::string(kAnnounced, 'x'), kSentEach));
    ASSERT_GT(ids.back(), 0);
  }
  auto all_sent = [&] {
    return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return client.sent_all_allowed(id); });
  };
  // Without a budget every stream gets its part out; with one the windows
  // stop the client, and this runs out its time.
  client.until(all_sent, 4s);
  client.until([] { return false; }, 500ms);  // what is on its way arrives
  std::size_t sent = 0;
  for (int32_t id : ids) sent += client.sent(id);
  const std::uint64_t after = rss_kib(run_->pid());
  std::printf("[ figures  ] %d streams announcing %zu KiB, sending up to %zu KiB each: client sent %zu KiB; "
              "RSS %llu KiB before, %llu KiB after (+%lld KiB)\n",
              kStreams, kAnnounced / 1024, kSentEach / 1024, sent / 1024, static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(after),
              static_cast<long long>(after) - static_cast<long long>(before));
  EXPECT_LE(sent, kConnectionBudget);
  // Held whole, the parts sent would take 96 MiB.
  EXPECT_LT(after, before + 16 * 1024);

  // With the budget taken, requests whose bodies fit a stream's first
  // window are served, a chat body of unknown length among them.
  const int32_t health = client.request("GET", "/health", {});
  const int32_t small = client.request("POST", "/health", {{"content-length", "3"}}, "abc");
  const int32_t small_chat =
      client.request("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, "x");
  ASSERT_TRUE(
      client.until([&] { return client.closed(health) && client.closed(small) && client.closed(small_chat); }));
  EXPECT_EQ(client.status(health), 200);
  EXPECT_EQ(client.status(small), 200);
  EXPECT_EQ(client.status(small_chat), 400);

  // Once the bodies come, each stream in turn gets room and is answered
  // ("x" repeated is not a chat request, but it was read whole).
  for (int32_t id : ids) client.release(id);
  ASSERT_TRUE(client.until(
      [&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return client.closed(id); }); }, 60s));
  for (int32_t id : ids) EXPECT_EQ(client.status(id), 400) << "stream " << id;
}

// A stream whose body stops arriving is reset after the body time limit,
// whatever route it is for, while a stream on the same connection whose
// body keeps coming, slowly, completes.
TEST_F(Http2, StalledStreamBodyIsResetWhileASlowOneCompletes) {
  MockServer upstream([](const Recorded&) { return json_reply(200, "{}"); });
  start("llm:\n  model: local-model\n  endpoint: \"" + refused_url() + "/v1/chat/completions\"\n",
        "  upstream-url: \"" + url_of(upstream) + "/v1\"\n  request-header-timeout-secs: 0\n"
        "  request-body-timeout-secs: 1\n");
  H2Client client;
  ASSERT_TRUE(client.open(port_));
  struct Case {
    const char* name;
    std::string path;
    Headers headers;
  };
  const Case stalled[] = {
      {"chat body of known length", "/v1/chat/completions",
       {{"content-type", "application/json"}, {"content-length", "100"}}},
      {"chat body of unknown length", "/v1/chat/completions", {{"content-type", "application/json"}}},
      {"body kept by no route", "/health", {{"content-length", "100"}}},
      {"passthrough body streamed to the upstream", "/v1/embeddings", {{"content-length", "100"}}},
  };
  std::vector<int32_t> ids;
  for (const Case& c : stalled) {
    ids.push_back(client.request("POST", c.path, c.headers, std::string(100, '{'), 10));
    ASSERT_GT(ids.back(), 0) << c.name;
  }
  const std::string slow_body = "abcdefgh";
  const int32_t slow = client.request("POST", "/health", {{"content-length", "8"}}, slow_body, 0);
  // One byte every 300 ms: the whole body takes longer than the limit, no
  // wait between two bytes does.
  for (std::size_t k = 1; k <= slow_body.size(); ++k) {
    client.until([] { return false; }, 300ms);
    if (k == 1) {
      for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_FALSE(client.closed(ids[i])) << stalled[i].name;
    }
    EXPECT_FALSE(client.closed(slow)) << "closed mid-body";
    client.release(slow, k);
  }
  ASSERT_TRUE(client.until([&] { return client.closed(slow); }));
  EXPECT_EQ(client.status(slow), 200);
  EXPECT_EQ(client.close_code(slow), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  ASSERT_TRUE(client.until(
      [&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return client.closed(id); }); }));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(client.status(ids[i]), 0) << stalled[i].name << ": answered instead of reset";
    EXPECT_EQ(client.close_code(ids[i]), static_cast<uint32_t>(NGHTTP2_CANCEL)) << stalled[i].name;
  }
  // The connection goes on.
  const int32_t health = client.request("GET", "/health", {});
  ASSERT_TRUE(client.until([&] { return client.closed(health); }));
  EXPECT_EQ(client.status(health), 200);
}

// A stalled body holding most of the budget keeps a kept body that needs
// it waiting only until the body time limit resets the stalled stream.
TEST_F(Http2, BudgetHeldByAStalledBodyIsFreedByTheBodyTimeout) {
  MockServer upstream([](const Recorded&) { return json_reply(200, "{}"); });
  start("llm:\n  model: local-model\n  endpoint: \"" + refused_url() + "/v1/chat/completions\"\n",
        "  upstream-url: \"" + url_of(upstream) + "/v1\"\n  request-body-timeout-secs: 1\n");
  H2Client client;
  ASSERT_TRUE(client.open(port_));
  const Headers bypass{{"content-type", "application/json"}, {"authorization", "Bearer sk-1"},
                       {"x-brenvik-bypass", "true"}};
  auto with_length = [&](std::size_t n) {
    Headers h = bypass;
    h.emplace_back("content-length", std::to_string(n));
    return h;
  };
  const int32_t stalled =
      client.request("POST", "/v1/chat/completions", with_length(2 * kMiB), bypass_chat(2 * kMiB, 1), 1536 * 1024);
  ASSERT_TRUE(client.until([&] { return client.sent_all_allowed(stalled); }));
  const std::string body = bypass_chat(2 * kMiB - 100 * 1024, 2);
  const int32_t waiting = client.request("POST", "/v1/chat/completions", with_length(body.size()), body);
  ASSERT_TRUE(client.until([&] { return client.closed(waiting); }, 15s));
  EXPECT_TRUE(client.closed(stalled)) << "answered while the budget was held";
  EXPECT_EQ(client.close_code(stalled), static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(client.status(waiting), 200);
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_TRUE(upstream.requests()[0].body == body) << upstream.requests()[0].body.size() << " bytes";
}

// The header limit covers the connection preface and whatever comes before
// the protocol is known; connections that have sent nothing yet, or an
// HTTP/2 session with no stream open, are not timed.
TEST_F(Http2, PartialPrefaceIsClosedAfterTheHeaderTimeoutAndIdleConnectionsStay) {
  start("llm:\n  model: local-model\n  endpoint: \"" + refused_url() + "/v1/chat/completions\"\n",
        "  request-header-timeout-secs: 1\n  request-body-timeout-secs: 1\n");
  auto idle = Connection::open(port_);
  ASSERT_TRUE(idle);
  H2Client session;
  ASSERT_TRUE(session.open(port_));
  const int32_t first = session.request("GET", "/health", {});
  ASSERT_TRUE(session.until([&] { return session.closed(first); }));

  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string partial[] = {"P", "PRI * HTTP/2.0\r\n", preface.substr(0, preface.size() - 1)};
  for (const std::string& sent : partial) {
    SCOPED_TRACE(sent.size());
    auto c = Connection::open(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(sent));
    EXPECT_FALSE(c->read_until_closed(300ms).has_value()) << "closed at once";
    EXPECT_TRUE(c->read_until_closed(10s).has_value()) << "still open";
  }

  // Well past both limits by now.
  EXPECT_FALSE(idle->read_until_closed(100ms).has_value()) << "idle connection closed";
  ASSERT_TRUE(idle->send("GET /health HTTP/1.1\r\nhost: x\r\n\r\n"));
  auto r = idle->read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  const int32_t second = session.request("GET", "/health", {});
  ASSERT_TRUE(session.until([&] { return session.closed(second); })) << "idle HTTP/2 session closed";
  EXPECT_EQ(session.status(second), 200);
}

// Bodies that together, or alone, are larger than the connection's budget
// arrive whole: bodies the route keeps whole and bodies it streams on.
TEST_F(Http2, BodiesLargerThanTheBudgetArriveWhole) {
  MockServer upstream([](const Recorded&) { return json_reply(200, "{}"); });
  start("llm:\n  model: local-model\n  endpoint: \"" + refused_url() + "/v1/chat/completions\"\n",
        "  upstream-url: \"" + url_of(upstream) + "/v1\"\n");
  H2Client client;
  ASSERT_TRUE(client.open(port_));
  struct Sent {
    int32_t id;
    std::string target;  // as the upstream sees it
    std::string body;
  };
  auto send_all = [&](std::vector<Sent>& batch, const std::vector<std::pair<std::string, Headers>>& how) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::string path = how[i].first;
      batch[i].id = client.request("POST", path, how[i].second, batch[i].body);
      ASSERT_GT(batch[i].id, 0);
    }
    ASSERT_TRUE(client.until(
        [&] { return std::all_of(batch.begin(), batch.end(), [&](const Sent& s) { return client.closed(s.id); }); },
        30s));
    for (const Sent& s : batch) EXPECT_EQ(client.status(s.id), 200) << s.target;
  };
  const Headers bypass{{"content-type", "application/json"}, {"authorization", "Bearer sk-1"},
                       {"x-brenvik-bypass", "true"}};
  auto with_length = [](Headers h, std::size_t n) {
    h.emplace_back("content-length", std::to_string(n));
    return h;
  };
  // 6 MiB streamed on, and 5.7 MiB kept whole, on six streams at once.
  std::vector<Sent> together;
  std::vector<std::pair<std::string, Headers>> how;
  for (int k = 0; k < 3; ++k) {
    const std::string target = "/v1/embeddings?n=" + std::to_string(k);
    together.push_back({0, target, pattern(2 * kMiB, k)});
    how.emplace_back(target, k == 0 ? Headers{} : with_length({}, 2 * kMiB));
  }
  for (int k = 0; k < 3; ++k) {
    const std::size_t size = 2 * kMiB - 100 * 1024;
    together.push_back({0, "/v1/chat/completions", bypass_chat(size, 10 + k)});
    how.emplace_back("/v1/chat/completions", k == 0 ? bypass : with_length(bypass, size));
  }
  send_all(together, how);
  std::vector<Sent> alone{{0, "/v1/embeddings?n=alone", pattern(3 * kMiB, 20)}};
  send_all(alone, {{"/v1/embeddings?n=alone", with_length({}, 3 * kMiB)}});

  std::vector<Sent> expected = together;
  expected.push_back(alone.front());
  const auto got = upstream.requests();
  ASSERT_EQ(got.size(), expected.size());
  for (const Sent& s : expected) {
    const bool arrived = std::any_of(got.begin(), got.end(), [&](const Recorded& r) {
      return r.target == s.target && r.body.size() == s.body.size() && r.body == s.body;
    });
    EXPECT_TRUE(arrived) << s.target << ", " << s.body.size() << " bytes";
  }
}

}  // namespace
}  // namespace brenvik::testing
