#pragma once
// Starting a brenvik child process for the benchmarks: a free loopback port,
// a generated configuration that sends everything to one upstream, and the
// process killed and reaped (its directory removed) on destruction.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace brenvik::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline bool connectable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

inline fs::path brenvik_binary() {
  if (const char* env = std::getenv("BRENVIK_BINARY"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : self.parent_path()) / ".." / "brenvik";
}

// The brenvik child: its own temporary directory with the configuration
// and its output, killed and reaped on destruction.
class BrenvikChild {
 public:
  BrenvikChild(std::uint16_t upstream_port, std::string& error) {
    std::random_device rd;
    do {
      dir_ = fs::temp_directory_path() / ("brenvik-bench-" + std::to_string(rd()));
    } while (!fs::create_directory(dir_));
    port_ = free_port();
    const std::string upstream = "http://127.0.0.1:" + std::to_string(upstream_port);
    {
      // No fast-local intents: every streaming request for another model
      // than the local one goes to the upstream.
      std::ofstream cfg(dir_ / "brenvik.yaml");
      cfg << "server:\n  bind: \"127.0.0.1:" << port_ << "\"\n  upstream-url: \"" << upstream << "\"\n"
          << "llm:\n  endpoint: \"" << upstream << "/v1/chat/completions\"\n  model: local-model\n"
          << "routing:\n  fast-local-intents: []\n";
    }
    const fs::path binary = brenvik_binary();
    if (!fs::exists(binary)) {
      error = "brenvik binary not found at " + binary.string() + " (set BRENVIK_BINARY)";
      return;
    }
    std::vector<std::string> argv_s{binary.string(), "-c", (dir_ / "brenvik.yaml").string()};
    std::vector<std::string> env_s{"NO_COLOR=1", "HOME=" + dir_.string(),
                                   "XDG_CONFIG_HOME=" + (dir_ / ".config").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = dir_.string();
    const std::string out = (dir_ / "stdout").string();
    const std::string err = (dir_ / "stderr").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int devnull = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (devnull < 0 || o < 0 || e < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      ::dup2(devnull, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    const auto deadline = Clock::now() + 10s;
    while (!connectable(port_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error = "brenvik exited at start-up; see " + err;
        return;
      }
      if (Clock::now() > deadline) {
        error = "brenvik did not listen within 10 s";
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~BrenvikChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  BrenvikChild(const BrenvikChild&) = delete;
  BrenvikChild& operator=(const BrenvikChild&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace brenvik::bench
