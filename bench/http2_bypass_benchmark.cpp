// Throughput of the bypass path (a non-streaming request relayed untouched to
// the upstream) over cleartext HTTP/2 and over HTTP/1.1, measured in one run.
//
//   BM_BypassH2VsH1  h2load drives a brenvik child whose upstream is a plain
//                    HTTP/1.1 mock in this process. Three loads alternate
//                    round by round, so drift in machine load falls on all
//                    of them alike:
//                      h1      --h1, 16 connections, 1 request in flight each
//                      h2      HTTP/2 prior knowledge, 16 connections, 1 stream each
//                      h2_mux  HTTP/2 prior knowledge, 1 connection, 16 streams
//                    Reported: the median req/s of each and the ratios
//                    h2/h1 and h2_mux/h1.
//
// Needs h2load (Debian package nghttp2-client). The brenvik binary is taken
// from BRENVIK_BINARY, or else from "../brenvik" next to this executable's
// directory (the build tree layout). Everything runs on 127.0.0.1 with ports
// chosen by the system, and every wait is bounded.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "brenvik_child.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using brenvik::bench::BrenvikChild;
using brenvik::bench::connectable;
using brenvik::bench::free_port;

// What a small chat model answers: about 600 bytes of chat.completion JSON.
const std::string kCompletion =
    R"({"id":"chatcmpl-bench0000000000000000000000","object":"chat.completion","created":1765800000,)"
    R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0000000000",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello! How can I help you with )"
    R"(your code today? Share the file or the error message and I will take a look at it. I can explain, )"
    R"(refactor, write tests or track down a bug.","refusal":null},"logprobs":null,"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":9,"completion_tokens":38,"total_tokens":47,)"
    R"("prompt_tokens_details":{"cached_tokens":0,"audio_tokens":0},)"
    R"("completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0,)"
    R"("accepted_prediction_tokens":0,"rejected_prediction_tokens":0}}})";

const std::string kRequestBody = R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"hi"}]})";

// A plain HTTP/1.1 upstream on 127.0.0.1 answering every POST to
// /chat/completions with kCompletion, keeping connections alive. It counts
// what it answered so a round can show that every request went through it.
class MockUpstream {
 public:
  MockUpstream() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~MockUpstream() {
    io_.stop();
    thread_.join();
  }
  MockUpstream(const MockUpstream&) = delete;
  MockUpstream& operator=(const MockUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  long answered() const { return answered_.load(); }
  long rejected() const { return rejected_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      tcp::socket sock = co_await acceptor_.async_accept(token);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    boost::beast::flat_buffer buffer;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      co_await http::async_read(sock, buffer, parser, token);
      if (ec) co_return;
      const auto& req = parser.get();
      const bool keep_alive = req.keep_alive();
      // The relayed body must be the client's, byte for byte.
      const bool good = req.method() == http::verb::post && req.target() == "/chat/completions" &&
                        req.body() == kRequestBody;
      std::string reply;
      if (good) {
        answered_.fetch_add(1);
        reply = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                std::to_string(kCompletion.size()) + "\r\n\r\n" + kCompletion;
      } else {
        rejected_.fetch_add(1);
        reply = "HTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}";
      }
      auto buf = asio::buffer(reply);
      co_await asio::async_write(sock, buf, token);
      if (ec || !keep_alive) co_return;
    }
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<long> answered_{0};
  std::atomic<long> rejected_{0};
};


std::optional<fs::path> find_h2load() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const fs::path p = fs::path(dir) / "h2load";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

struct ChildResult {
  bool exited = false;  // false: killed at the deadline or never started
  int code = -1;
};

// Runs argv with stdin from /dev/null and stdout+stderr into `out`, killing it
// at the deadline.
ChildResult run_child(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const fs::path& out, std::chrono::seconds limit) {
  std::vector<std::string> argv_s = args, env_s = env;
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out_s = out.string();
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (devnull < 0 || o < 0) ::_exit(127);
    ::dup2(devnull, 0);
    ::dup2(o, 1);
    ::dup2(o, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
      return {};
    }
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {};
    }
    std::this_thread::sleep_for(5ms);
  }
}


struct Load {
  const char* name;
  bool h1;
  int clients;
  int streams;  // in flight per client
};

struct LoadOutcome {
  double rps = 0;
  std::string error;  // empty when every request succeeded with a 2xx
};

// The figures h2load prints at the end of a run, e.g.
//   finished in 1.23s, 16260.16 req/s, 10.30MB/s
//   requests: 20000 total, 20000 started, 20000 done, 20000 succeeded, 0 failed, 0 errored, 0 timeout
//   status codes: 20000 2xx, 0 3xx, 0 4xx, 0 5xx
struct H2loadReport {
  std::optional<double> rps;
  std::optional<long> succeeded;
  std::optional<long> ok_2xx;
};

H2loadReport parse_h2load(const std::string& text) {
  H2loadReport r;
  std::smatch m;
  static const std::regex finished(R"(finished in [0-9.]+m?s, ([0-9.]+) req/s)");
  static const std::regex requests(R"(requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded)");
  static const std::regex codes(R"(status codes: (\d+) 2xx)");
  if (std::regex_search(text, m, finished)) r.rps = std::strtod(m[1].str().c_str(), nullptr);
  if (std::regex_search(text, m, requests)) r.succeeded = std::strtol(m[1].str().c_str(), nullptr, 10);
  if (std::regex_search(text, m, codes)) r.ok_2xx = std::strtol(m[1].str().c_str(), nullptr, 10);
  return r;
}

LoadOutcome run_load(const fs::path& h2load, const BrenvikChild& brenvik, const MockUpstream& mock,
                     const Load& load, int requests) {
  LoadOutcome outcome;
  const fs::path out = brenvik.dir() / (std::string("h2load-") + load.name + ".txt");
  std::vector<std::string> args{h2load.string(),
                                "-n", std::to_string(requests),
                                "-c", std::to_string(load.clients),
                                "-m", std::to_string(load.streams),
                                "-t", "1",
                                "-d", (brenvik.dir() / "request.json").string(),
                                "-H", "content-type: application/json",
                                "-H", "authorization: Bearer bench",
                                "-H", "x-brenvik-bypass: true"};
  if (load.h1) args.push_back("--h1");
  args.push_back("http://127.0.0.1:" + std::to_string(brenvik.port()) + "/v1/chat/completions");

  const long answered_before = mock.answered();
  const ChildResult ran = run_child(args, {"PATH=/usr/bin:/bin"}, out, 120s);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  const H2loadReport report = parse_h2load(text.str());
  const long answered = mock.answered() - answered_before;

  if (!ran.exited || ran.code != 0) {
    outcome.error = std::string(load.name) + ": h2load did not finish cleanly";
  } else if (!report.rps || !report.succeeded || !report.ok_2xx) {
    outcome.error = std::string(load.name) + ": h2load output not understood";
  } else if (*report.succeeded != requests || *report.ok_2xx != requests) {
    outcome.error = std::string(load.name) + ": " + std::to_string(*report.ok_2xx) + " of " +
                    std::to_string(requests) + " requests answered 2xx";
  } else if (answered != requests) {
    // Every request must have reached the upstream: a reply from brenvik
    // itself would not measure the relay.
    outcome.error = std::string(load.name) + ": upstream answered " + std::to_string(answered) + " of " +
                    std::to_string(requests);
  } else {
    outcome.rps = *report.rps;
  }
  return outcome;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

constexpr int kRequestsPerRound = 20000;
constexpr int kRounds = 5;

void BM_BypassH2VsH1(benchmark::State& state) {
  const auto h2load = find_h2load();
  if (!h2load) {
    state.SkipWithError("h2load not found (Debian package nghttp2-client)");
    return;
  }
  MockUpstream mock;
  std::string error;
  BrenvikChild brenvik(mock.port(), error);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  {
    std::ofstream body(brenvik.dir() / "request.json", std::ios::binary);
    body << kRequestBody;
  }
  const Load loads[] = {
      {"h1", true, 16, 1},
      {"h2", false, 16, 1},
      {"h2_mux", false, 1, 16},
  };
  std::vector<double> rps[std::size(loads)];
  std::string failure;
  for (auto _ : state) {
    // Warm-up: connections to the upstream, allocator pools, page cache.
    for (const Load& load : loads) {
      const LoadOutcome o = run_load(*h2load, brenvik, mock, load, 2000);
      if (!o.error.empty() && failure.empty()) failure = "warm-up " + o.error;
    }
    for (int round = 0; round < kRounds && failure.empty(); ++round) {
      for (std::size_t i = 0; i < std::size(loads) && failure.empty(); ++i) {
        const LoadOutcome o = run_load(*h2load, brenvik, mock, loads[i], kRequestsPerRound);
        if (!o.error.empty()) {
          failure = o.error;
        } else {
          rps[i].push_back(o.rps);
        }
      }
    }
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  if (mock.rejected() != 0) {
    state.SkipWithError("the upstream received requests that differ from what the client sent");
    return;
  }
  const double h1 = median(rps[0]), h2 = median(rps[1]), mux = median(rps[2]);
  state.counters["rounds"] = kRounds;
  state.counters["requests_per_round"] = kRequestsPerRound;
  state.counters["h1_rps"] = h1;
  state.counters["h2_rps"] = h2;
  state.counters["h2_mux_rps"] = mux;
  state.counters["h2_vs_h1"] = h1 > 0 ? h2 / h1 : 0;
  state.counters["h2_mux_vs_h1"] = h1 > 0 ? mux / h1 : 0;
  for (std::size_t i = 0; i < std::size(loads); ++i) {
    state.counters[std::string(loads[i].name) + "_rps_min"] = *std::min_element(rps[i].begin(), rps[i].end());
    state.counters[std::string(loads[i].name) + "_rps_max"] = *std::max_element(rps[i].begin(), rps[i].end());
  }
}
BENCHMARK(BM_BypassH2VsH1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
