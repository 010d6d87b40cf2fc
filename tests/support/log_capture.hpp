#pragma once
// Installs the process logger once (console only, no colour, everything
// passes) and reads back what a piece of code logged, as parsed lines.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace brenvik::test {

struct LoggedLine {
  std::string level;  // "INFO", "WARN", ...
  std::string target;
  std::string message;
};

inline void install_logger() {
  static const bool installed = [] {
    ::setenv("NO_COLOR", "1", 1);
    // The guard stays for the life of the test process: dropping it would
    // stop the console writer.
    static auto guard = log::init("trace", std::nullopt);
    return guard.has_value();
  }();
  ASSERT_TRUE(installed);
}

// "<time> <LEVEL> ThreadId(NN) <target>: <message>"
inline std::vector<LoggedLine> parse_log(std::string_view text) {
  std::vector<LoggedLine> out;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const std::size_t thread = line.find(" ThreadId(");
    const std::size_t first_space = line.find(' ');
    if (thread == std::string_view::npos || first_space >= thread) continue;
    std::string_view level = line.substr(first_space, thread - first_space);
    while (!level.empty() && level.front() == ' ') level.remove_prefix(1);
    std::string_view rest = line.substr(line.find(") ", thread) + 2);
    const std::size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) continue;
    out.push_back({std::string(level), std::string(rest.substr(0, colon)),
                   std::string(rest.substr(colon + 2))});
  }
  return out;
}

// Captures standard output (where the logger writes) for its lifetime.
class LogCapture {
 public:
  LogCapture() {
    install_logger();
    testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (!taken_) {
      log::flush_console();
      testing::internal::GetCapturedStdout();
    }
  }
  std::vector<LoggedLine> take() {
    taken_ = true;
    log::flush_console();
    return parse_log(testing::internal::GetCapturedStdout());
  }

 private:
  bool taken_ = false;
};

// The messages logged with this level and target, in order.
inline std::vector<std::string> messages(const std::vector<LoggedLine>& lines,
                                         std::string_view level, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.level == level && l.target == target) out.push_back(l.message);
  }
  return out;
}

}  // namespace brenvik::test
