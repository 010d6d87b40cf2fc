/*
 * Starts a program with fork and execve, sends its output to files in a temporary directory, and
 * watches it by polling. The wait methods go through eventually() and re-read the output file or
 * call exit_code(), which reaps the process and caches its status. That cached status also tells
 * the destructor whether there is still a process to kill.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/loopback.hpp"

namespace brenvik::testing {

ChildProcess::ChildProcess(const fs::path& binary, const fs::path& workdir, RunOptions options) {
  const fs::path home = output_dir_.path() / "home";
  fs::create_directories(home);
  out_path_ = output_dir_.path() / "stdout";
  err_path_ = output_dir_.path() / "stderr";

  std::vector<std::string> argv_s{binary.string()};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  // Nothing from the caller's own environment leaks in: no colour, and a
  // per-user configuration directory that holds nothing.
  std::vector<std::string> env_s{
      "NO_COLOR=1",
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "PATH=/usr/bin:/bin",
  };
  env_s.insert(env_s.end(), options.env.begin(), options.env.end());
  // These arrays are built before the fork because allocating is not async-signal-safe. They point
  // into argv_s and env_s, which must not change from here on.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = workdir.string();
  const std::string out = out_path_.string();
  const std::string err = err_path_.string();
  int pipe_fds[2] = {-1, -1};
  // Returning here leaves pid_ at -1, so exit_code() stays empty and the destructor has nothing to
  // kill.
  if (options.stdout_unread_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;

  // Taken before the fork so that the child can tell if its parent died before prctl took effect.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    // A test process that crashes takes the child with it (its destructor,
    // which kills it, never runs then).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    const int devnull = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // chdir comes after the opens, so relative output paths still resolve against the caller's
    // directory. A relative binary path is resolved later, by execve, and so against workdir.
    if (devnull < 0 || o < 0 || e < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(devnull, 0);
    ::dup2(pipe_fds[1] >= 0 ? pipe_fds[1] : o, 1);
    ::dup2(e, 2);
    // Lowered after the files are open, so a small limit cannot make those opens fail.
    if (options.nofile_limit) {
      rlimit lim{static_cast<rlim_t>(*options.nofile_limit), static_cast<rlim_t>(*options.nofile_limit)};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent keeps just the read end. Holding it open unread means the child's writes block once
  // the pipe is full, instead of failing with SIGPIPE.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  unread_pipe_ = pipe_fds[0];
}

ChildProcess::~ChildProcess() {
  // After the process is reaped its pid may be reused, so a kill is sent only while no exit code
  // is cached.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (unread_pipe_ >= 0) ::close(unread_pipe_);
}

std::optional<int> ChildProcess::exit_code() {
  if (!exit_code_ && pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Death by signal maps to 128 plus its number, so SIGKILL (9) gives 137. The value is cached
      // because a reaped process cannot be waited for again.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  return exit_code_;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds bound) {
  eventually([&] { return exit_code().has_value(); }, bound);
  return exit_code();
}

bool ChildProcess::wait_for_port(std::uint16_t port, std::chrono::milliseconds bound) {
  return eventually(
             [&] {
               // Returning true here merely ends the polling early; the !exit_code() check after
               // it turns the result into false.
               if (exit_code()) return true;
               return connectable(port);
             },
             bound) &&
         !exit_code();
}

bool ChildProcess::wait_for_stdout_lines(std::size_t n, std::chrono::milliseconds bound) {
  // With stdout_unread_pipe the file stays empty, so waiting for one or more lines runs to the
  // bound.
  return eventually([&] { return lines_of(out()).size() >= n; }, bound);
}

std::string ChildProcess::wait_for_line(std::string_view text, std::chrono::milliseconds bound) {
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

}  // namespace brenvik::testing
