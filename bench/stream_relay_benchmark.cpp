// What the streaming relay costs: a mock upstream in this process sends
// server-sent events, and a client reads them once straight from the mock and
// once through a brenvik child process whose upstream is that mock.
//
//   BM_RelayVsDirect  time to first body byte and per-event latency (mock
//                     write to client read), direct and relayed, alternating
//                     in one run; reported as added microseconds and ratios.
//   BM_OpenStreams    1,000 streams held open at once through brenvik: every
//                     body compared byte for byte with what the mock sent,
//                     and brenvik's peak resident set (VmHWM).
//
// The requests carry no stream_options, as most clients send them: brenvik
// asks the mock for usage and leaves the usage event out of what it relays,
// so a relayed body is compared with the mock's bytes without that event.
//
// The brenvik binary is taken from BRENVIK_BINARY, or else from "../brenvik"
// next to this executable's directory (the build tree layout). Everything
// runs on 127.0.0.1 with ports chosen by the system, and every wait is bounded.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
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
#include <boost/asio/steady_timer.hpp>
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

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The stream number a request asks for: the digits after "stream " in its
// body (the user message), or -1.
int stream_id_of(std::string_view body) {
  const auto at = body.find("stream ");
  if (at == std::string_view::npos) return -1;
  int id = 0;
  bool any = false;
  for (std::size_t i = at + 7; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
    id = id * 10 + (body[i] - '0');
    any = true;
  }
  return any ? id : -1;
}

std::string hex(std::size_t n) {
  std::ostringstream out;
  out << std::hex << n;
  return out.str();
}

// An OpenAI-style streaming upstream on 127.0.0.1. Each event carries the
// steady-clock time at which it was written ("t", nanoseconds), so a reader
// in this process can tell how long the event took to reach it.
class MockUpstream {
 public:
  struct Script {
    int events = 10;
    std::chrono::microseconds pause{2000};
    // Hold every stream after its head until this many have arrived (0: no
    // hold), so that they are all open at the same time; bounded by hold_limit.
    int hold_until = 0;
    std::chrono::milliseconds hold_limit{30000};
  };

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

  // Only between runs: streams in flight read it without a lock.
  void set_script(Script s) {
    std::lock_guard lock(mutex_);
    script_ = s;
    arrived_ = 0;
    open_ = 0;
    peak_open_ = 0;
    sent_.clear();
    usage_.clear();
  }

  // The body bytes (chunk framing removed) sent for stream `id`, once done.
  std::optional<std::string> sent(int id) const {
    std::lock_guard lock(mutex_);
    auto it = sent_.find(id);
    if (it == sent_.end()) return std::nullopt;
    return it->second;
  }
  // What a client that asked for no usage gets of stream `id` through brenvik.
  std::optional<std::string> relayed(int id) const {
    auto body = sent(id);
    if (!body) return body;
    std::lock_guard lock(mutex_);
    const auto it = usage_.find(id);
    if (it != usage_.end()) {
      const auto at = body->find(it->second);
      if (at != std::string::npos) body->erase(at, it->second.size());
    }
    return body;
  }
  int peak_open() const { return peak_open_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      tcp::socket sock = co_await acceptor_.async_accept(token);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;  // e.g. out of descriptors for a moment
      }
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      co_await http::async_read(sock, buffer, parser, token);
      if (ec) co_return;
      const bool keep_alive = parser.get().keep_alive();
      const int id = stream_id_of(parser.get().body());
      const bool ok = co_await stream_reply(sock, id);
      if (!ok || !keep_alive) co_return;
    }
  }

  asio::awaitable<bool> write_all(tcp::socket& sock, const std::string& bytes) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto buf = asio::buffer(bytes);
    co_await asio::async_write(sock, buf, token);
    co_return !ec;
  }

  asio::awaitable<bool> pause(std::chrono::microseconds d) {
    asio::steady_timer timer(io_, d);
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await timer.async_wait(token);
    co_return true;
  }

  asio::awaitable<bool> stream_reply(tcp::socket& sock, int id) {
    const Script script = script_;
    arrived_.fetch_add(1);
    const int open_now = open_.fetch_add(1) + 1;
    for (int seen = peak_open_.load(); open_now > seen && !peak_open_.compare_exchange_weak(seen, open_now);) {
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
        "transfer-encoding: chunked\r\n\r\n";
    bool ok = co_await write_all(sock, head);
    if (ok && script.hold_until > 0) {
      const auto deadline = Clock::now() + script.hold_limit;
      while (arrived_.load() < script.hold_until && Clock::now() < deadline) co_await pause(5ms);
    }
    std::string body;
    const std::string sid = std::to_string(id);
    for (int i = 0; ok && i < script.events; ++i) {
      if (i > 0) co_await pause(script.pause);
      std::string event = "data: {\"id\":\"chatcmpl-" + sid +
                          "\",\"object\":\"chat.completion.chunk\",\"model\":\"mock\",\"t\":" +
                          std::to_string(now_ns()) + ",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"piece " +
                          std::to_string(i) + " of stream " + sid + "\"},\"finish_reason\":null}]}\n\n";
      body += event;
      const std::string framed = hex(event.size()) + "\r\n" + event + "\r\n";
      ok = co_await write_all(sock, framed);
    }
    if (ok) {
      std::string usage = "data: {\"id\":\"chatcmpl-" + sid +
                          "\",\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":" +
                          std::to_string(script.events) + ",\"total_tokens\":" + std::to_string(script.events + 5) +
                          "}}\n\n";
      const std::string tail = usage + "data: [DONE]\n\n";
      body += tail;
      // Recorded before the last write: the reader may finish and look the
      // stream up before this coroutine runs again.
      {
        std::lock_guard lock(mutex_);
        sent_[id] = std::move(body);
        usage_[id] = std::move(usage);
      }
      const std::string framed = hex(tail.size()) + "\r\n" + tail + "\r\n0\r\n\r\n";
      ok = co_await write_all(sock, framed);
    }
    open_.fetch_sub(1);
    co_return ok;
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;

  Script script_;
  std::atomic<int> arrived_{0};
  std::atomic<int> open_{0};
  std::atomic<int> peak_open_{0};
  mutable std::mutex mutex_;
  std::map<int, std::string> sent_;
  std::map<int, std::string> usage_;  // the usage event of each stream
};

// One "Vm..." field of /proc/<pid>/status, in KiB (0 when absent).
long proc_status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}


// The mock and one brenvik in front of it, shared by the benchmarks of the
// run and torn down at exit.
struct Rig {
  MockUpstream mock;
  std::unique_ptr<BrenvikChild> brenvik;
  std::string error;
};

Rig& rig() {
  static std::unique_ptr<Rig> r = [] {
    // 1,000 streams take two descriptors each here (client and mock side)
    // and two in brenvik, which inherits this limit.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    auto made = std::make_unique<Rig>();
    made->brenvik = std::make_unique<BrenvikChild>(made->mock.port(), made->error);
    return made;
  }();
  return *r;
}

std::string chat_request(std::string_view target, int id) {
  const std::string body = R"({"model":"gpt-4o-mini","stream":true,"messages":[{"role":"user","content":"stream )" +
                           std::to_string(id) + "\"}]}";
  return "POST " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n" +
         "authorization: Bearer bench\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\nconnection: close\r\n\r\n" + body;
}

struct Timed {
  bool ok = false;
  unsigned status = 0;
  double ttfb_us = 0;                // request sent -> first body byte
  std::vector<double> event_us;      // mock write -> complete event read
  std::string body;
};

// One streaming request over a blocking socket, the reply decoded as bytes
// arrive, each completed event stamped with its arrival time.
Timed timed_stream(std::uint16_t port, std::string_view target, int id) {
  Timed t;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return t;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = chat_request(target, id);
  const auto start = now_ns();
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  for (std::string_view rest = request; sent && !rest.empty();) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    sent = n > 0;
    if (sent) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(boost::none);
  std::string raw;
  std::size_t scanned = 0;
  const auto deadline = Clock::now() + 10s;
  bool broken = !sent;
  while (!broken && !parser.is_done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    char buf[16384];
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const auto arrived = now_ns();
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    boost::system::error_code ec;
    while (!raw.empty() && !parser.is_done()) {
      const std::size_t used = parser.put(asio::buffer(raw), ec);
      raw.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) {
        broken = true;
        break;
      }
      if (used == 0) break;
    }
    if (!parser.is_header_done()) continue;
    const std::string& body = parser.get().body();
    if (t.ttfb_us == 0 && !body.empty()) t.ttfb_us = static_cast<double>(arrived - start) / 1e3;
    for (auto end = body.find("\n\n", scanned); end != std::string::npos; end = body.find("\n\n", scanned)) {
      const std::string_view event(body.data() + scanned, end - scanned);
      if (const auto at = event.find("\"t\":"); at != std::string_view::npos) {
        const std::int64_t written = std::strtoll(event.data() + at + 4, nullptr, 10);
        t.event_us.push_back(static_cast<double>(arrived - written) / 1e3);
      }
      scanned = end + 2;
    }
  }
  ::close(fd);
  t.ok = !broken && parser.is_done();
  if (parser.is_header_done()) {
    t.status = parser.get().result_int();
    t.body = parser.get().body();
  }
  return t;
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

constexpr int kLatencyEvents = 10;

void BM_RelayVsDirect(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  r.mock.set_script({.events = kLatencyEvents, .pause = 2ms});
  std::vector<double> direct_ttfb, relay_ttfb, direct_event, relay_event;
  int id = 0;
  std::string failure;
  // Direct and relayed requests alternate, so drift in machine load falls
  // on both sides alike.
  for (auto _ : state) {
    const int d_id = ++id;
    const Timed direct = timed_stream(r.mock.port(), "/chat/completions", d_id);
    const int r_id = ++id;
    const Timed relayed = timed_stream(r.brenvik->port(), "/v1/chat/completions", r_id);
    for (const auto* t : {&direct, &relayed}) {
      const int tid = t == &direct ? d_id : r_id;
      if (!t->ok || t->status != 200 || static_cast<int>(t->event_us.size()) != kLatencyEvents) {
        failure = "stream " + std::to_string(tid) + " incomplete (status " + std::to_string(t->status) + ")";
      } else if ((t == &direct ? r.mock.sent(tid) : r.mock.relayed(tid)) != t->body) {
        failure = "stream " + std::to_string(tid) + " body differs from what the mock sent";
      }
    }
    if (!failure.empty()) break;
    direct_ttfb.push_back(direct.ttfb_us);
    relay_ttfb.push_back(relayed.ttfb_us);
    // The first event waits behind the head; only the later ones show the
    // steady per-event cost.
    direct_event.insert(direct_event.end(), direct.event_us.begin() + 1, direct.event_us.end());
    relay_event.insert(relay_event.end(), relayed.event_us.begin() + 1, relayed.event_us.end());
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const double dt = percentile(direct_ttfb, 0.5), rt = percentile(relay_ttfb, 0.5);
  const double de = percentile(direct_event, 0.5), re = percentile(relay_event, 0.5);
  state.counters["ttfb_direct_us"] = dt;
  state.counters["ttfb_relay_us"] = rt;
  state.counters["ttfb_added_us"] = rt - dt;
  state.counters["ttfb_ratio"] = dt > 0 ? rt / dt : 0;
  state.counters["event_direct_us"] = de;
  state.counters["event_relay_us"] = re;
  state.counters["event_added_us"] = re - de;
  state.counters["event_ratio"] = de > 0 ? re / de : 0;
  state.counters["event_direct_p99_us"] = percentile(direct_event, 0.99);
  state.counters["event_relay_p99_us"] = percentile(relay_event, 0.99);
  state.counters["event_relay_mean_us"] = mean(relay_event);
}
BENCHMARK(BM_RelayVsDirect)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

struct LoadOutcome {
  unsigned status = 0;
  bool complete = false;
  std::string body;
};

asio::awaitable<void> load_stream(std::uint16_t port, int id, LoadOutcome& out) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket sock(executor);
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const tcp::endpoint peer(asio::ip::address_v4::loopback(), port);
  co_await sock.async_connect(peer, token);
  if (ec) co_return;
  const std::string request = chat_request("/v1/chat/completions", id);
  auto request_buf = asio::buffer(request);
  co_await asio::async_write(sock, request_buf, token);
  if (ec) co_return;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  co_await http::async_read(sock, buffer, parser, token);
  if (parser.is_header_done()) out.status = parser.get().result_int();
  out.complete = !ec && parser.is_done();
  out.body = parser.release().body();
}

constexpr int kOpenStreams = 1000;

void BM_OpenStreams(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  // Every stream stays open until all have reached the mock, then sends a
  // few events with pauses.
  r.mock.set_script({.events = 5, .pause = 100ms, .hold_until = kOpenStreams, .hold_limit = 30s});
  const long rss_before = proc_status_kib(r.brenvik->pid(), "VmRSS");
  std::vector<LoadOutcome> outcomes(kOpenStreams);
  double seconds = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    for (int i = 0; i < kOpenStreams; ++i) {
      asio::co_spawn(io, load_stream(r.brenvik->port(), 100000 + i, outcomes[static_cast<std::size_t>(i)]),
                     asio::detached);
    }
    const auto start = Clock::now();
    io.run_for(60s);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  int complete = 0, intact = 0;
  for (int i = 0; i < kOpenStreams; ++i) {
    const LoadOutcome& o = outcomes[static_cast<std::size_t>(i)];
    if (o.complete && o.status == 200) ++complete;
    const auto sent = r.mock.relayed(100000 + i);
    if (o.complete && sent && *sent == o.body) ++intact;
  }
  const long peak_rss = proc_status_kib(r.brenvik->pid(), "VmHWM");
  state.counters["streams"] = kOpenStreams;
  state.counters["complete"] = complete;
  state.counters["intact"] = intact;
  state.counters["peak_open_at_mock"] = r.mock.peak_open();
  state.counters["rss_before_MiB"] = static_cast<double>(rss_before) / 1024.0;
  state.counters["rss_peak_MiB"] = static_cast<double>(peak_rss) / 1024.0;
  state.counters["wall_s"] = seconds;
  if (intact != kOpenStreams) {
    const std::string why = std::to_string(kOpenStreams - intact) + " of " + std::to_string(kOpenStreams) +
                            " streams incomplete or altered";
    state.SkipWithError(why.c_str());
  }
}
BENCHMARK(BM_OpenStreams)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
