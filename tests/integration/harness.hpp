#pragma once
// Runs the real brenvik binary for a test: in its own temporary working
// directory, with a controlled environment, stdout and stderr captured to
// files, every wait bounded, and the process always killed at the end.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_client.hpp"

namespace brenvik::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls `pred` every few milliseconds until it holds or `bound` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 10s) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (;;) {
      path_ = fs::temp_directory_path() / ("brenvik-it-" + std::to_string(rd()));
      if (fs::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A loopback port that was free a moment ago: bound to port 0, read back,
// released. Good enough for a test that binds it right after.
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

// A listening socket held by the test, to make a port busy.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct RunOptions {
  std::vector<std::string> args;
  // Lower RLIMIT_NOFILE for the child only (to provoke accept failures).
  std::optional<rlim_t> nofile_limit;
  // Further NAME=value entries for the child's environment (SSL_CERT_FILE).
  std::vector<std::string> env;
  // Standard output goes to a pipe that the test holds and never reads
  // (out() is then empty).
  bool stdout_unread_pipe = false;
};

class Brenvik {
 public:
  // Starts the binary with `workdir` as its working directory. Its output
  // goes to files in a separate directory so the working directory holds
  // only what the process itself creates there.
  Brenvik(const fs::path& workdir, RunOptions options) {
    const fs::path home = output_dir_.path() / "home";
    fs::create_directories(home);
    out_path_ = output_dir_.path() / "stdout";
    err_path_ = output_dir_.path() / "stderr";

    std::vector<std::string> argv_s{BRENVIK_BINARY};
    argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
    // Nothing from the test's own environment leaks in: no colour, and a
    // per-user configuration directory that holds nothing.
    std::vector<std::string> env_s{
        "NO_COLOR=1",
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "PATH=/usr/bin:/bin",
    };
    env_s.insert(env_s.end(), options.env.begin(), options.env.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = workdir.string();
    const std::string out = out_path_.string();
    const std::string err = err_path_.string();
    int pipe_fds[2] = {-1, -1};
    if (options.stdout_unread_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;

    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int devnull = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (devnull < 0 || o < 0 || e < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      ::dup2(devnull, 0);
      ::dup2(pipe_fds[1] >= 0 ? pipe_fds[1] : o, 1);
      ::dup2(e, 2);
      if (options.nofile_limit) {
        rlimit lim{*options.nofile_limit, *options.nofile_limit};
        ::setrlimit(RLIMIT_NOFILE, &lim);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    unread_pipe_ = pipe_fds[0];
  }

  ~Brenvik() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (unread_pipe_ >= 0) ::close(unread_pipe_);
  }

  Brenvik(const Brenvik&) = delete;
  Brenvik& operator=(const Brenvik&) = delete;

  // Exit status, once the process has ended (nullopt while it runs).
  std::optional<int> exit_code() {
    if (!exit_code_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return exit_code_;
  }

  // Waits (bounded) for the process to end; nullopt if it is still running.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = 10s) {
    eventually([&] { return exit_code().has_value(); }, bound);
    return exit_code();
  }

  // Waits (bounded) until the port accepts connections; false if the
  // process ended first or the bound passed.
  bool wait_for_port(std::uint16_t port, std::chrono::milliseconds bound = 10s) {
    return eventually(
        [&] {
          if (exit_code()) return true;
          return Connection::open(port).has_value();
        },
        bound) &&
           !exit_code();
  }

  // Waits (bounded) until standard output holds at least `n` lines.
  bool wait_for_stdout_lines(std::size_t n, std::chrono::milliseconds bound = 10s) {
    return eventually([&] { return lines_of(out()).size() >= n; }, bound);
  }

  // The first standard-output line holding `text`, waited for (bounded);
  // empty if none came.
  std::string wait_for_line(std::string_view text, std::chrono::milliseconds bound = 5s) {
    std::string found;
    eventually(
        [&] {
          for (const std::string& line : lines_of(out())) {
            if (line.find(text) != std::string::npos) {
              found = line;
              return true;
            }
          }
          return false;
        },
        bound);
    return found;
  }

  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }
  pid_t pid() const { return pid_; }

 private:
  TempDir output_dir_;
  fs::path out_path_, err_path_;
  pid_t pid_ = -1;
  int unread_pipe_ = -1;
  std::optional<int> exit_code_;
};

// A configuration that binds the given address. `extra` holds further
// top-level sections; `server_extra` further indented `server` keys.
inline std::string config_yaml(const std::string& bind, const std::string& extra = {},
                               const std::string& server_extra = {}) {
  return "server:\n  bind: \"" + bind + "\"\n" + server_extra + extra;
}

}  // namespace brenvik::testing
