#pragma once
// Runs a program (the brenvik binary) for a test or a benchmark: in a given
// working directory, with a controlled environment, stdout and stderr
// captured to files, every wait bounded, and the process always killed and
// reaped at the end.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/eventually.hpp"
#include "support/temp_files.hpp"

namespace brenvik::testing {

struct RunOptions {
  std::vector<std::string> args;
  // Lower RLIMIT_NOFILE for the child only (to provoke accept failures).
  std::optional<std::uint64_t> nofile_limit;
  // Further NAME=value entries for the child's environment (SSL_CERT_FILE).
  std::vector<std::string> env;
  // Standard output goes to a pipe that the test holds and never reads
  // (out() is then empty).
  bool stdout_unread_pipe = false;
};

class ChildProcess {
 public:
  // Starts `binary` with `workdir` as its working directory. Its output goes
  // to files in a separate directory so the working directory holds only
  // what the process itself creates there.
  ChildProcess(const fs::path& binary, const fs::path& workdir, RunOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Exit status, once the process has ended (nullopt while it runs).
  std::optional<int> exit_code();

  // Waits (bounded) for the process to end; nullopt if it is still running.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = 10s);

  // Waits (bounded) until the loopback port accepts connections; false if
  // the process ended first or the bound passed.
  bool wait_for_port(std::uint16_t port, std::chrono::milliseconds bound = 10s);

  // Waits (bounded) until standard output holds at least `n` lines.
  bool wait_for_stdout_lines(std::size_t n, std::chrono::milliseconds bound = 10s);

  // The first standard-output line holding `text`, waited for (bounded);
  // empty if none came.
  std::string wait_for_line(std::string_view text, std::chrono::milliseconds bound = 5s);

  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }
  const fs::path& err_path() const { return err_path_; }
  pid_t pid() const { return pid_; }

 private:
  TempDir output_dir_;
  fs::path out_path_, err_path_;
  pid_t pid_ = -1;
  int unread_pipe_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace brenvik::testing
