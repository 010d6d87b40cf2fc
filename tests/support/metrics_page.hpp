#pragma once
// Reads a /metrics page as a table of samples, and has promtool check it.
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <string>

#include "support/temp_files.hpp"

namespace brenvik::testing {

// Series name with its labels as printed (`name{a="b"}`) to value.
inline std::map<std::string, double> samples_of(const std::string& page) {
  std::map<std::string, double> out;
  for (const auto& line : lines_of(page)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

struct PromtoolVerdict {
  int status = -1;     // promtool's exit status; -1 when it did not run
  std::string report;  // what it printed: empty for a clean page
};

// `promtool check metrics` on the page, through files in `dir`.
inline PromtoolVerdict promtool_check(const std::string& page, const fs::path& dir) {
  const fs::path file = dir / "metrics.txt";
  const fs::path report = dir / "promtool.txt";
  write_file(file, page);
  const std::string command = "promtool check metrics < '" + file.string() + "' > '" + report.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  PromtoolVerdict verdict;
  if (WIFEXITED(status)) verdict.status = WEXITSTATUS(status);
  verdict.report = read_file(report);
  return verdict;
}

}  // namespace brenvik::testing
