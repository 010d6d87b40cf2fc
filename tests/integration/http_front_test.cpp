// The HTTP front of the running binary: routes, cross-origin headers,
// status endpoints, many connections, accept failures.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace brenvik::testing {
namespace {

// Compared as one whole string in expect_cross_origin, so the order of the names, their lower case
// and the comma-space between them all count, not just which names are present.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// One brenvik serving on a free loopback port in its own directory.
class Running : public ::testing::Test {
 protected:
  // Returns void because a failing ASSERT_ macro leaves its enclosing function with a plain
  // return. That return ends only this helper, not the test that called it.
  void start(const std::string& extra_yaml = {}, const std::string& server_yaml = {}, RunOptions options = {}) {
    port_ = free_port();
    write_file(dir_.path() / "brenvik.yaml",
               config_yaml("127.0.0.1:" + std::to_string(port_), extra_yaml, server_yaml));
    // Launched after the file is written: the process is given only the directory, so brenvik.yaml
    // must already hold the chosen port.
    run_.emplace(dir_.path(), std::move(options));
    ASSERT_TRUE(run_->wait_for_port(port_)) << "did not come up: " << run_->err();
  }

  std::optional<HttpResponse> call(std::string_view method, std::string_view target, std::string_view body = {},
                                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return fetch(port_, method, target, body, headers);
  }

  // The "requests_processed" number of a fresh /stats reply, as text.
  std::string requests_processed() {
    // Gives words instead of a number when the lookup fails, so a comparison with "0" fails and
    // its message tells whether the reply or the key was absent.
    auto stats = call("GET", "/stats");
    if (!stats) return "no reply";
    const std::string key = "\"requests_processed\":";
    const auto at = stats->body.find(key);
    if (at == std::string::npos) return "missing";
    const auto start = at + key.size();
    // Cuts from just past the colon to the next comma: from "requests_processed":0,"routes" it
    // takes 0. This relies on another key following this one in the object.
    return stats->body.substr(start, stats->body.find(',', start) - start);
  }

  static void expect_cross_origin(const HttpResponse& r, const std::string& where) {
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << where;
    EXPECT_EQ(r.header("vary"), kVary) << where;
    // The count is checked besides the value because looking up one header would not show that it
    // was sent twice, which browsers reject.
    EXPECT_EQ(r.header_count("access-control-allow-origin"), 1u) << where;
  }

  // gtest builds a new fixture for each test, so no port, directory or process is shared between
  // tests. Members are destroyed in reverse order, which ends run_ before dir_.
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<Brenvik> run_;
};

TEST_F(Running, StatusEndpointsAnswerExactJsonWhateverTheMethod) {
  // The YAML single quotes keep the double quotes as part of the model name, so /v1/models has to
  // escape them in its JSON. The expected id below shows them as \"odd\".
  start("llm:\n  model: 'my \"odd\" model'\n  endpoint: http://127.0.0.1:9/v1/chat/completions\n",
        "  upstream-url: https://upstream.test/v1\n");
  struct Case {
    std::string path, body;
  };
  // The bodies are compared byte for byte, so key order matters and a new counter must be added
  // here too. The zeros must also hold after the earlier status calls: the loop makes 4 + 1 + 4 =
  // 9 requests and none may raise a counter.
  const Case cases[] = {
      {"/health", R"({"service":"brenvik","status":"healthy","version":"0.1.0","local_llm":{"answered":null,"at_ms":0}})"},
      {"/v1/models",
       R"({"data":[{"created":1700000000,"id":"my \"odd\" model","object":"model","owned_by":"brenvik"}],"object":"list"})"},
      {"/stats",
       R"({"classification":{"input_tokens":0,"output_tokens":0,"requests":0,"total_tokens":0},)"
       R"("fallbacks":{"no_fit":0,"status":0,"timeout":0,"unreachable":0,"unusable":0},)"
       R"("image_pipeline_enabled":true,)"
       R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
       R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
       R"("local":{"input_tokens_estimated":0,"requests":0},)"
       R"("local_llm":"http://127.0.0.1:9/v1/chat/completions",)"
       R"("passthrough":{"errors":0,"families":{},"requests":0},)"
       R"("peers":{"local":{"answered":null,"at_ms":0},"upstream":{"answered":null,"at_ms":0}},)"
       R"("per_model":{},)"
       R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
       R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
       R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
       R"("requests_processed":0,)"
       R"("routes":{"bypass":{"json":0},"fast_local":{"json":0,"stream":0},"local_first":{"json":0},)"
       R"("local_model":{"json":0,"stream":0},"local_only":{"json":0,"stream":0},"remote":{"json":0,"stream":0}},)"
       R"("tokens_kept_local":{"input_tokens":0,"output_tokens":0,"total_tokens":0},)"
       R"("tool_execution_enabled":true,"upstream":"https://upstream.test/v1"})"},
  };
  for (const Case& k : cases) {
    for (std::string_view method : {"GET", "POST", "DELETE", "PUT"}) {
      // Other methods of /v1/models belong to the upstream's API.
      if (k.path == "/v1/models" && method != "GET") continue;
      const std::string where = std::string(method) + " " + k.path;
      // Only the POST carries a body; the reply must be the same with it as without it.
      auto r = call(method, k.path, method == "POST" ? "{\"ignored\":true}" : "");
      ASSERT_TRUE(r) << where;
      EXPECT_EQ(r->status, 200u) << where;
      EXPECT_EQ(r->body, k.body) << where;
      EXPECT_EQ(r->header("content-type"), "application/json") << where;
      expect_cross_origin(*r, where);
    }
  }
}

TEST_F(Running, UnknownPathsAre404WithAnEmptyBodyAndCrossOriginHeaders) {
  start();
  // Near misses of real routes: an extra segment after /health, /v1 without its slash, and /v1x,
  // which shares only the first letters. None begins with /v1/, so a loose prefix match would show
  // here as something other than 404.
  for (std::string_view path : {"/nope", "/v1", "/health/extra", "/v2/chat/completions", "/v1x/models"}) {
    auto r = call("GET", path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404u) << path;
    EXPECT_EQ(r->body, "") << path;
    // An explicit zero length tells a keep-alive client that the reply ends with its headers.
    EXPECT_EQ(r->header("content-length"), "0") << path;
    expect_cross_origin(*r, std::string(path));
  }
  // A query string does not change the route.
  auto with_query = call("GET", "/health?probe=1");
  ASSERT_TRUE(with_query);
  EXPECT_EQ(with_query->status, 200u);
}

TEST_F(Running, OptionsIsAnsweredByThePolicyWithoutReachingAHandler) {
  start();
  // The starting value, read again at the end: any request below that reached the chat handler and
  // was counted would move it.
  ASSERT_EQ(requests_processed(), "0");
  // Preflights on any path, and every OPTIONS outside /v1/ (there, one
  // without access-control-request-method is the upstream's).
  for (std::string_view path : {"/v1/chat/completions", "/unknown/path", "/stats"}) {
    // Only the /v1/ path needs the preflight header to be answered here. /unknown/path gives 404
    // to a GET, so its 200 below shows that the policy answers before routes are looked up.
    auto r = path.starts_with("/v1/") ? call("OPTIONS", path, "", {{"access-control-request-method", "POST"}})
                                      : call("OPTIONS", path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200u) << path;
    EXPECT_EQ(r->body, "") << path;
    EXPECT_EQ(r->header("access-control-allow-methods"), "GET,POST,OPTIONS") << path;
    EXPECT_EQ(r->header("access-control-allow-headers"), "*") << path;
    EXPECT_FALSE(r->header("content-type")) << path;
    expect_cross_origin(*r, std::string(path));
  }
  EXPECT_EQ(requests_processed(), "0");
}

TEST_F(Running, ChatRouteReachesItsBodyReader) {
  start();
  // Other methods of the route are the upstream's (stored completions).
  for (std::string_view method : {"POST"}) {
    // No content-type is passed, so the body reader refuses the request. The 415 and its exact
    // text prove that the route matched, since an unknown path would give 404.
    auto r = call(method, "/v1/chat/completions", R"({"model":"m","messages":[]})");
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 415u) << method;
    EXPECT_EQ(r->body, "Expected request with `Content-Type: application/json`") << method;
    expect_cross_origin(*r, std::string(method));
  }
  // A body refused for its type is turned away before it counts as a processed request.
  EXPECT_EQ(requests_processed(), "0");
}

TEST_F(Running, ServesThousandsOfConcurrentKeepAliveConnections) {
  // Each connection costs a descriptor on both sides; the child inherits
  // this process's limit.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Comes to 4256: two descriptors for each of 2000 connections, and 256 spare for everything else
  // that is open.
  const rlim_t wanted = 2 * 2000 + 256;
  if (lim.rlim_cur < wanted) {
    // The soft limit may rise only as far as the hard one without privileges. It has to be raised
    // before start(), because the child takes its limit when it is launched.
    lim.rlim_cur = std::min(wanted, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  const std::size_t count = lim.rlim_cur >= wanted ? 2000 : (lim.rlim_cur - 256) / 2;
  // A limit of 1256 leaves (1256 - 256) / 2 = 500 connections and the test runs; 1254 leaves 499
  // and it is skipped.
  if (count < 500) GTEST_SKIP() << "descriptor hard limit " << lim.rlim_max << " is too low for this test";
  start();

  std::vector<Connection> connections;
  connections.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto c = Connection::open(port_);
    ASSERT_TRUE(c) << "connection " << i;
    connections.push_back(std::move(*c));
  }
  // Two rounds on every connection: all open at once, each reused.
  for (int round = 0; round < 2; ++round) {
    // Every request is sent before the first reply is read, so the server has all of them pending
    // together instead of one at a time.
    for (auto& c : connections) ASSERT_TRUE(c.send(make_request("GET", "/health")));
    std::size_t served = 0;
    for (auto& c : connections) {
      auto r = c.read_response(false, 20s);
      // Lost replies are counted, not asserted one by one, so a failure reports how many of the
      // connections were served.
      if (r && r->status == 200) ++served;
    }
    EXPECT_EQ(served, count) << "round " << round;
  }
}

TEST_F(Running, AcceptFailuresAreLoggedAndAcceptingResumes) {
  // With very few descriptors the listener runs out while clients queue.
  RunOptions options;
  // Fewer than the 80 clients opened below, so the server cannot hold them all. The kernel
  // completes connections into the listen queue before accept, so clients can still connect once
  // the descriptors are gone.
  options.nofile_limit = 48;
  start({}, {}, options);
  std::vector<Connection> held;
  for (int i = 0; i < 80; ++i) {
    auto c = Connection::open(port_);
    // A failed connect is tolerated; the test only needs enough clients held open to use up the
    // limit.
    if (c) held.push_back(std::move(*c));
  }
  ASSERT_TRUE(eventually([&] { return run_->out().find("accept error: ") != std::string::npos; }))
      << run_->out();
  const auto lines = lines_of(run_->out());
  bool found = false;
  for (const auto& line : lines) {
    // Both parts must be on the same line: the level at its start and the module with the system's
    // text for error 24, the per-process descriptor limit on Linux.
    if (line.find("ERROR ThreadId(") != std::string::npos &&
        line.find("brenvik::server: accept error: Too many open files (os error 24)") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found) << run_->out();
  held.clear();  // frees the server's descriptors as it sees the closes
  // Polled, because the server sees the closes in its own time and an early try may get no reply
  // at all.
  EXPECT_TRUE(eventually([&] {
    auto r = call("GET", "/health");
    return r && r->status == 200;
  }));
  // An exit code of 0 would fail here too, since the optional is then filled; only a process that
  // is still running passes.
  EXPECT_FALSE(run_->exit_code());
}

}  // namespace
}  // namespace brenvik::testing
