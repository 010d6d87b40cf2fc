// The tap over a real outbound reply: what it counts when the server breaks
// off, and that a wait the front cancels (its client left) counts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "server/stream_tap.hpp"

namespace brenvik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kUsageEvent = "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n\n";

// One scripted HTTP exchange on a loopback socket: reads the request head,
// answers with a chunked head and one usage event, then either closes at
// once or waits (bounded) for the client to close.
class OneShotServer {
 public:
  explicit OneShotServer(bool break_off) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, break_off] { serve(break_off); });
  }
  ~OneShotServer() {
    thread_.join();
    ::close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }
  bool client_closed() const { return client_closed_; }

 private:
  void serve(bool break_off) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", kUsageEvent.size());
    const std::string out =
        "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + std::string(size) + kUsageEvent + "\r\n";
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (!break_off) {
      // Silent from here on: only the client's close ends the exchange.
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) {
          client_closed_ = true;
          break;
        }
      }
    }
    ::close(fd);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> client_closed_{false};
  std::thread thread_;
};

class TapRelay : public ::testing::Test {
 protected:
  TapRelay() : work_(asio::make_work_guard(ctx_)), runner_([this] { ctx_.run(); }) {
    net::HttpClientSettings settings;
    settings.proxy_from_environment = false;
    client_ = std::move(net::HttpClient::create(settings)).value();
  }
  ~TapRelay() override {
    tap_.reset();
    client_.reset();
    work_.reset();
    ctx_.stop();
    runner_.join();
  }

  // Sends a request and wraps the reply in a tap (a local stream).
  void open(const std::string& url) {
    auto send = [this, url]() -> asio::awaitable<bool> {
      auto reply = co_await client_->send(net::ClientRequest::post(url, "{}"));
      if (!reply) co_return false;
      tap_ = std::make_unique<SseTapStream>(std::move(*reply), stats_, "client-model", true,
                                            std::chrono::steady_clock::now());
      co_return true;
    };
    auto sent = asio::co_spawn(ctx_, send(), asio::use_future);
    ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(sent.get());
  }

  using Piece = Result<std::optional<std::string>, Error>;

  // One poll; wrapped because a future needs a default-constructible value.
  static asio::awaitable<std::optional<Piece>> poll(SseTapStream& tap) {
    auto piece = co_await tap.next();
    co_return piece;
  }

  Piece next() {
    auto piece = asio::co_spawn(ctx_, poll(*tap_), asio::use_future);
    EXPECT_EQ(piece.wait_for(5s), std::future_status::ready);
    return *piece.get();
  }

  Stats stats() { return stats_->snapshot(); }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::shared_ptr<net::HttpClient> client_;
  std::shared_ptr<SharedStats> stats_ = std::make_shared<SharedStats>();
  std::unique_ptr<SseTapStream> tap_;
};

TEST_F(TapRelay, ServerBreakingOffIsPassedOnAndCountedOnce) {
  OneShotServer server(/*break_off=*/true);
  open(server.url());
  Piece first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, kUsageEvent);
  Piece broken = next();
  EXPECT_FALSE(broken);
  // A further poll after the failure neither fails nor counts again.
  Piece after = next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());

  const Stats s = stats();
  EXPECT_EQ(s.stream_mid_errors, 1u);
  EXPECT_EQ(s.llm_stream_input_tokens, 3u);
  EXPECT_EQ(s.llm_stream_output_tokens, 4u);
  EXPECT_EQ(s.remote_stream_input_tokens, 0u);
  EXPECT_EQ(s.per_model.at("client-model"), (ModelStats{0, 3, 4, 0}));
}

TEST_F(TapRelay, WaitCancelledBecauseTheClientLeftCountsNothingAndDroppingClosesTheConnection) {
  OneShotServer server(/*break_off=*/false);
  open(server.url());
  ASSERT_TRUE(next());

  asio::cancellation_signal signal;
  auto pending = asio::co_spawn(ctx_, poll(*tap_), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  asio::post(ctx_, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "the cancelled wait did not end";
  try {
    EXPECT_FALSE(*pending.get());
  } catch (const std::exception&) {
    // Ending the wait by an exception is as good: nothing was counted either way.
  }
  EXPECT_EQ(stats().stream_mid_errors, 0u);

  auto drop = asio::co_spawn(ctx_, [this]() -> asio::awaitable<void> { tap_.reset(); co_return; }, asio::use_future);
  drop.wait_for(5s);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!server.client_closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server.client_closed());
}

}  // namespace
}  // namespace brenvik
