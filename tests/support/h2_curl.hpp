#pragma once
// HTTP/2 requests for the integration tests, made by curl with prior
// knowledge (cleartext): a curl process whose output the test reads as it
// arrives, and a request read whole with its head.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/eventually.hpp"
#include "support/temp_files.hpp"

extern char** environ;

namespace brenvik::testing {

// A curl process whose standard output the test reads as it arrives. It is
// always killed and reaped by the destructor.
class Curl {
 public:
  explicit Curl(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_s{"/usr/bin/curl", "--http2-prior-knowledge", "-sS", "--max-time", "20"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Curl() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  bool started() const { return pid_ > 0 && fd_ >= 0; }
  const std::string& out() const { return out_; }

  // Reads until the output holds `marker`; false on end of output or time-out.
  bool wait_for(std::string_view marker, std::chrono::milliseconds bound = 10s) {
    const auto deadline = Clock::now() + bound;
    while (out_.find(marker) == std::string::npos) {
      if (fill(deadline) <= 0) return false;
    }
    return true;
  }
  // Reads all output and waits for the exit; curl's exit code, -1 on time-out.
  int finish(std::chrono::milliseconds bound = 25s) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
      const int got = fill(deadline);
      if (got == 0) break;
      if (got < 0) return -1;
    }
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) return -1;
    status_ = status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  // >0 bytes read, 0 end of output, -1 time-out.
  int fill(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return -1;
    char buf[16384];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return 0;
    out_.append(buf, static_cast<std::size_t>(n));
    return static_cast<int>(n);
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::optional<int> status_;
  std::string out_;
};

struct H2Response {
  std::string version;  // as curl names it: "2" for HTTP/2
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
};

// Splits curl's `-i` output: the head ("HTTP/2 200" and fields), then the body.
inline std::optional<H2Response> parse_included(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  H2Response r;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.rfind("HTTP/", 0) != 0) return std::nullopt;
  const auto space = line.find(' ');
  r.version = line.substr(5, space - 5);
  r.status = static_cast<unsigned>(std::stoul(line.substr(space + 1, 3)));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  r.body = raw.substr(end + 4);
  return r;
}

// One request over HTTP/2, its output read whole; a body goes through a
// file in `dir` (numbered `n`). nullopt when curl failed.
inline std::optional<H2Response> h2_fetch(const fs::path& dir, int n, std::string_view method, const std::string& url,
                                          const std::string& body = {},
                                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::vector<std::string> args{"-i", "-X", std::string(method)};
  for (const auto& [name, value] : headers) {
    args.push_back("-H");
    args.push_back(name + ": " + value);
  }
  if (!body.empty()) {
    const auto file = dir / ("body-" + std::to_string(n));
    write_file(file, body);
    args.push_back("--data-binary");
    args.push_back("@" + file.string());
    // Send right away instead of waiting for a 100 that HTTP/2 does not need.
    args.push_back("-H");
    args.push_back("expect:");
  }
  args.push_back(url);
  Curl curl(std::move(args));
  if (!curl.started()) return std::nullopt;
  if (curl.finish() != 0) return std::nullopt;
  return parse_included(curl.out());
}

}  // namespace brenvik::testing
