#pragma once
// Files for a test run: a temporary directory removed with its object, and
// whole-file reads and writes.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::testing {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path);
// Creates the parent directories as needed and replaces the file.
void write_file(const fs::path& path, std::string_view text);
std::vector<std::string> lines_of(const std::string& text);

// A fresh directory under the system's temporary directory, named
// `prefix` and a random number, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "brenvik-it-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace brenvik::testing
