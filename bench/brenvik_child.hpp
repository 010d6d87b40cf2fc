#pragma once
// Starting a brenvik child process for the benchmarks: a free loopback port,
// a generated configuration that sends everything to one upstream, and the
// process killed and reaped (its directory removed) on destruction.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/temp_files.hpp"

namespace brenvik::bench {

namespace fs = std::filesystem;
using brenvik::testing::connectable;
using brenvik::testing::free_port;

inline fs::path brenvik_binary() {
  if (const char* env = std::getenv("BRENVIK_BINARY"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : self.parent_path()) / ".." / "brenvik";
}

// The brenvik child: its own temporary directory with the configuration,
// killed and reaped on destruction.
class BrenvikChild {
 public:
  BrenvikChild(std::uint16_t upstream_port, std::string& error) : port_(free_port()) {
    const std::string upstream = "http://127.0.0.1:" + std::to_string(upstream_port);
    // No fast-local intents: every streaming request for another model
    // than the local one goes to the upstream.
    testing::write_file(dir_.path() / "brenvik.yaml",
                        "server:\n  bind: \"127.0.0.1:" + std::to_string(port_) + "\"\n  upstream-url: \"" + upstream +
                            "\"\n" + "llm:\n  endpoint: \"" + upstream +
                            "/v1/chat/completions\"\n  model: local-model\n" + "routing:\n  fast-local-intents: []\n");
    const fs::path binary = brenvik_binary();
    if (!fs::exists(binary)) {
      error = "brenvik binary not found at " + binary.string() + " (set BRENVIK_BINARY)";
      return;
    }
    process_ = std::make_unique<testing::ChildProcess>(
        binary, dir_.path(), testing::RunOptions{.args = {"-c", (dir_.path() / "brenvik.yaml").string()}});
    if (!process_->wait_for_port(port_, std::chrono::seconds(10))) {
      error = process_->exit_code() ? "brenvik exited at start-up; see " + process_->err_path().string()
                                    : "brenvik did not listen within 10 s";
    }
  }
  BrenvikChild(const BrenvikChild&) = delete;
  BrenvikChild& operator=(const BrenvikChild&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  // Declared first, removed last: after the process is gone.
  testing::TempDir dir_{"brenvik-bench-"};
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::ChildProcess> process_;
};

}  // namespace brenvik::bench
