/*
 * Drives server creation and the router without opening a connection to anything outside. Most
 * tests build an AppState on an idle io_context, wrap it in RouterHarness and send single requests
 * through the same two steps, handle and then finish, comparing status, headers and body. Others
 * ask the router what it decides from a request's head: whether to stream the body and how much of
 * it to keep. State and router share one AppState, so a test can change counters or hold their
 * locks and watch what the routes do.
 */
#include "server/server.hpp"

#include <future>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pipeline/pipeline.hpp"
#include "server/chat_entry.hpp"
#include "server/page_files.hpp"
#include "server/router.hpp"

namespace brenvik {
namespace {

using namespace std::chrono_literals;

// The bind value needs an address and a port. A host name, an IPv4 address without a port and a
// bracketed IPv6 address without one all end in the same error, so no name is looked up. The
// accepted case reads the address back in the same text form.
TEST(ServerCreate, RefusesABindThatIsNoIpLiteral) {
  net::Runtime runtime(1);
  for (const char* bind : {"localhost:8080", "127.0.0.1", "[::1]"}) {
    Config config;
    config.server.bind = bind;
    auto server = Server::create(config, runtime);
    ASSERT_FALSE(server) << bind;
    EXPECT_EQ(server.error().debug(), R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
  }
  Config config;
  config.server.bind = "[::1]:9000";
  auto server = Server::create(config, runtime);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->addr().to_string(), "[::1]:9000");
  EXPECT_EQ(server->state().config, config);
}

// A state whose outbound client and pipeline sit on an io_context that never
// runs: enough for the routes that call nothing outside.
AppState make_state(Config config) {
  // Static because the executor handed out below refers to this context: a local one would be
  // destroyed on return while the state still pointed to it.
  static boost::asio::io_context idle;
  auto state = AppState::create(std::move(config), idle.get_executor());
  // Throws because the fatal assertions of GoogleTest can be used only in functions that return
  // void; the exception fails the calling test instead.
  if (!state) throw std::runtime_error(state.error().debug());
  return std::move(*state);
}

// Runs one request through the router on a private io_context.
struct RouterHarness {
  // Has to stay above router: members are initialised in the order of declaration, and router is
  // built from this pointer.
  std::shared_ptr<const AppState> state;
  Router router;
  explicit RouterHarness(AppState s) : state(std::make_shared<const AppState>(std::move(s))), router(state) {}

  // Returns the reply as it stands after finish, which gets the request and may still change the
  // reply. The path also serves as the target, so a query has no separate place here. An exception
  // in the handler comes out of reply.get() and fails the test.
  net::Reply call(std::string_view method, std::string_view path, std::vector<net::Header> headers = {}) {
    net::Request request;
    request.method = method;
    request.path = path;
    request.target = path;
    request.headers = std::move(headers);
    boost::asio::io_context io;
    auto reply = boost::asio::co_spawn(io, router.handle(request), boost::asio::use_future);
    // co_spawn counts as work until the coroutine ends, so run() returns with the future ready and
    // get() does not block. Without this call the handler would never start and get() would wait
    // forever.
    io.run();
    net::Reply got = reply.get();
    router.finish(request, got);
    return got;
  }
};

// Compares names exactly and returns the first match, so ask in the spelling the reply uses.
// nullopt means the header is absent, which differs from an empty value.
std::optional<std::string> header(const net::Reply& reply, std::string_view name) {
  for (const auto& [n, v] : reply.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Throws if the reply holds something other than a string. The reference lives as long as the
// reply does, so the result of a temporary has to be copied within the same expression.
const std::string& body(const net::Reply& reply) { return std::get<std::string>(reply.body); }

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

TEST(Router, RoutesEveryMethodByPathAndMarksEveryAnswerForCrossOriginUse) {
  struct Case {
    std::string_view method, path;
    unsigned status;
    std::string_view body_start;  // empty: empty body
    bool json;
  };
  // Paths match whole and by case: /health/ and /HEALTH are unknown. The method makes no
  // difference for these status routes, which is why POST /health and DELETE /stats answer
  // normally.
  const Case cases[] = {
      {"GET", "/health", 200, R"({"service":"brenvik")", true},
      {"POST", "/health", 200, R"({"service":"brenvik")", true},
      {"DELETE", "/stats", 200, R"({"classification":{")", true},
      {"GET", "/v1/models", 200, R"({"data":[)", true},
      {"GET", "/v2/models", 404, "", false},
      {"GET", "/nope", 404, "", false},
      {"POST", "/health/", 404, "", false},
      {"GET", "/HEALTH", 404, "", false},
      {"GET", "/index.html", 404, "", false},
      {"GET", "/dashboard/", 404, "", false},
      {"GET", "/favicon.ico", 404, "", false},
  };
  RouterHarness h(make_state(Config{}));
  for (const Case& k : cases) {
    const net::Reply reply = h.call(k.method, k.path);
    const std::string where = std::string(k.method) + " " + std::string(k.path);
    EXPECT_EQ(reply.status, k.status) << where;
    if (k.body_start.empty()) {
      EXPECT_EQ(body(reply), "") << where;
    } else {
      // rfind with position 0 can match only at the very start, so this is a prefix test that does
      // not search the rest of the body.
      EXPECT_EQ(body(reply).rfind(k.body_start, 0), 0u) << where << ": " << body(reply);
    }
    EXPECT_EQ(header(reply, "content-type"), k.json ? std::optional<std::string>("application/json") : std::nullopt)
        << where;
    EXPECT_EQ(header(reply, "access-control-allow-origin"), "*") << where;
    EXPECT_EQ(header(reply, "vary"), kVary) << where;
    // The list of allowed methods belongs in the answers to OPTIONS and must not show up on
    // ordinary ones.
    EXPECT_FALSE(header(reply, "access-control-allow-methods")) << where;
  }
}

// The dashboard's files as built in, each with its type and a policy that
// lets the page load and run only what comes from this origin.
TEST(Router, ServesTheDashboardsFilesUnderAPolicyOfThisOriginOnly) {
  struct Case {
    std::string_view path;
    std::string_view content_type;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", page::index_html},
      {"/dashboard", "text/html; charset=utf-8", page::index_html},
      {"/dashboard.js", "text/javascript; charset=utf-8", page::dashboard_js},
      {"/dashboard.css", "text/css; charset=utf-8", page::dashboard_css},
      {"/favicon.svg", "image/svg+xml", page::favicon_svg},
  };
  RouterHarness h(make_state(Config{}));
  for (const Case& k : cases) {
    const net::Reply reply = h.call("GET", k.path);
    EXPECT_EQ(reply.status, 200u) << k.path;
    EXPECT_EQ(body(reply), k.bytes) << k.path;
    // The complete list in its order, so a header added to or removed from the page's answers has
    // to be changed here too. The page's own headers come first, the cross-origin ones last.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"content-type", std::string(k.content_type)},
        {"content-security-policy", "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"x-content-type-options", "nosniff"},
        {"cache-control", "no-cache"},
        {"referrer-policy", "no-referrer"},
        {"access-control-allow-origin", "*"},
        {"vary", std::string(kVary)},
    };
    EXPECT_EQ(reply.headers, expected) << k.path;
    EXPECT_EQ(h.router.body_limit("GET", k.path), 0u) << k.path;
  }
  // The byte comparison above would also pass if the page were built in empty; this shows that
  // there is a real document.
  EXPECT_EQ(page::index_html.substr(0, 15), "<!doctype html>");
  // What a browser loads for the page, at most 60 KiB.
  EXPECT_LE(page::index_html.size() + page::dashboard_js.size() + page::dashboard_css.size() + page::favicon_svg.size(),
            60u * 1024);
}

TEST(Router, AnswersPreflightsAndOptionsOutsideTheApiItself) {
  RouterHarness h(make_state(Config{}));
  // With access-control-request-method an OPTIONS request is a preflight and is answered here
  // whatever the path, even under /v1 and for unknown routes. The second loop leaves that header
  // out and so leaves out the /v1 paths too, since a plain OPTIONS there is relayed to the
  // upstream.
  for (std::string_view path : {"/v1/chat/completions", "/v1/files", "/health", "/unknown"}) {
    const net::Reply reply = h.call("OPTIONS", path, {{"access-control-request-method", "POST"}});
    EXPECT_EQ(reply.status, 200u) << path;
  }
  for (std::string_view path : {"/health", "/unknown"}) {
    const net::Reply reply = h.call("OPTIONS", path);
    EXPECT_EQ(reply.status, 200u) << path;
    EXPECT_EQ(body(reply), "") << path;
    const std::vector<std::pair<std::string, std::string>> expected{
        {"access-control-allow-origin", "*"},
        {"access-control-allow-methods", "GET,POST,OPTIONS"},
        {"access-control-allow-headers", "*"},
        {"vary", std::string(kVary)},
    };
    EXPECT_EQ(reply.headers, expected) << path;
    EXPECT_EQ(h.router.body_limit("OPTIONS", path), 0u) << path;
  }
}

TEST(Router, ChatRouteReachesItsJsonBodyReaderOnPost) {
  RouterHarness h(make_state(Config{}));
  for (std::string_view method : {"POST"}) {
    // The harness sends no headers, so the missing content type is what gets refused, with 415 and
    // a plain text message. The refusal still carries the cross-origin header; a browser would
    // otherwise hide the message from the page.
    const net::Reply reply = h.call(method, "/v1/chat/completions");
    EXPECT_EQ(reply.status, 415u) << method;
    EXPECT_EQ(body(reply), "Expected request with `Content-Type: application/json`") << method;
    EXPECT_EQ(header(reply, "content-type"), "text/plain; charset=utf-8") << method;
    EXPECT_EQ(header(reply, "access-control-allow-origin"), "*") << method;
  }
  std::shared_lock lock(h.state->requests_processed->mutex);
  // A request refused for its content type does not count as processed.
  EXPECT_EQ(h.state->requests_processed->value, 0u);
}

// Which requests go to the upstream as they came (their bodies streamed,
// chosen from the head alone) and which brenvik answers itself.
TEST(Router, StreamsTheBodiesOfTheRequestsItRelays) {
  struct Case {
    std::string_view method, path;
    std::vector<net::Header> headers;
    bool relayed;
  };
  // Method, path and headers decide together. GET /v1/models is answered here but POST to it is
  // relayed; the chat path is the other way round. OPTIONS /v1/files is relayed unless the
  // preflight header is present, and /v1 without a following slash is not part of the relayed API.
  const std::vector<Case> cases{
      {"POST", "/v1/responses", {}, true},
      {"POST", "/v1/embeddings", {}, true},
      {"GET", "/v1/models/gpt-4.1", {}, true},
      {"POST", "/v1/models", {}, true},
      {"GET", "/v1/chat/completions", {}, true},
      {"DELETE", "/v1/chat/completions/c1", {}, true},
      {"OPTIONS", "/v1/files", {}, true},
      {"OPTIONS", "/v1/files", {{"access-control-request-method", "POST"}}, false},
      {"POST", "/v1/chat/completions", {}, false},
      {"GET", "/v1/models", {}, false},
      {"GET", "/v1", {}, false},
      {"POST", "/v2/responses", {}, false},
      {"POST", "/stats", {}, false},
  };
  RouterHarness h(make_state(Config{}));
  for (const Case& k : cases) {
    // No body is set, because the choice has to be made before one is read.
    net::Request head;
    head.method = k.method;
    head.path = k.path;
    head.target = k.path;
    head.headers = k.headers;
    EXPECT_EQ(h.router.streams_body(head), k.relayed) << k.method << " " << k.path;
  }
}

TEST(Router, KeepsBodiesOnlyForTheChatRoute) {
  RouterHarness h(make_state(Config{}));
  EXPECT_EQ(h.router.body_limit("POST", "/v1/chat/completions"), kChatBodyLimit);
  // 2 MiB, or 2097152 bytes, pinned as a number so that changing the constant is noticed here. The
  // other paths get 0, which means that no body is kept for them.
  EXPECT_EQ(kChatBodyLimit, 2u * 1024 * 1024);
  for (std::string_view path : {"/health", "/stats", "/v1/models", "/other"}) {
    EXPECT_EQ(h.router.body_limit("POST", path), 0u) << path;
  }
}

TEST(AppStateCreate, BuildsThePipelineOnItsConfigurationAndTheServedStatusReadsItsCounters) {
  Config config;
  config.llm.model = "local-model";
  const AppState built = make_state(config);
  ASSERT_NE(built.pipeline, nullptr);
  ASSERT_NE(built.client, nullptr);
  EXPECT_EQ(built.pipeline->config(), config);

  // Takes a copy of the state. The changes below go through h.state, the object the router reads.
  RouterHarness h(built);
  {
    // The block ends the lock before /stats is requested. The harness runs the handler on this
    // same thread, and a thread that holds a shared_mutex must not lock it again.
    std::unique_lock lock(h.state->requests_processed->mutex);
    h.state->requests_processed->value += 3;
  }
  h.state->stats->record_remote("gpt", {1, 2});
  const std::string text = body(h.call("GET", "/stats"));
  // A fresh counter plus 3. This and the next check show that the route reads live values, not a
  // snapshot taken when the router was built.
  EXPECT_NE(text.find(R"("requests_processed":3)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("per_model":{"gpt":{"input_tokens":1,"output_tokens":2,"requests":1)"), std::string::npos)
      << text;
  EXPECT_NE(body(h.call("GET", "/v1/models")).find(R"("id":"local-model")"), std::string::npos);
}

TEST(StatusEndpoints, HealthAndModelsDoNotWaitForAStatisticsWriter) {
  RouterHarness h(make_state(Config{}));
  for (std::string_view path : {"/health", "/v1/models"}) {
    // A writer holds the statistics until released.
    std::promise<void> held, release;
    // launch::async is required: a deferred task would not start before writer.get(), and the wait
    // for held below would never end. The callback blocks inside update, so the statistics stay
    // locked for as long as the test needs.
    auto writer = std::async(std::launch::async, [&] {
      h.state->stats->update([&](Stats&) {
        held.set_value();
        release.get_future().wait();
      });
    });
    // Makes sure the writer is inside update before the request starts; otherwise the request
    // could slip through first and the test would prove nothing.
    held.get_future().wait();
    // The request counter has a lock of its own, so it is held as well.
    std::unique_lock counter_writer(h.state->requests_processed->mutex);
    // Runs on another thread so that a handler that blocks can be seen as a timeout instead of
    // hanging the test.
    auto answered = std::async(std::launch::async, [&] { return h.call("GET", path).status; });
    const bool in_time = answered.wait_for(5s) == std::future_status::ready;
    release.set_value();  // lets a wrongly waiting handler finish, so the test ends
    counter_writer.unlock();
    // The writer uses the promises of this round by reference, so it has to finish before they go
    // out of scope.
    writer.get();
    EXPECT_TRUE(in_time) << path << " waited for a statistics lock";
    EXPECT_EQ(answered.get(), 200u);
  }
}

}  // namespace
}  // namespace brenvik
