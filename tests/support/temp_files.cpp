/*
 * Reads and writes whole files in binary mode, so bytes pass unchanged, and makes a uniquely named
 * directory that is deleted with its object.
 */
#include "support/temp_files.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace brenvik::testing {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TempDir::TempDir(std::string_view prefix) {
  std::random_device rd;
  for (;;) {
    path_ = fs::temp_directory_path() / (std::string(prefix) + std::to_string(rd()));
    // create_directory returns false when the directory already exists, so a name collision draws
    // another number; other failures throw and end the loop.
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace brenvik::testing
