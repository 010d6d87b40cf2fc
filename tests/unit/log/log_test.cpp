// The installed logger end to end. init() works once per process, so each case runs it in a
// forked child (a death test) and checks the child's console and file output afterwards.
#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "log/clip.hpp"
#include "log/compiled.hpp"
#include "log/format.hpp"

namespace brenvik::log {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string strip_escapes(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9]+m"), ""); }

class InstalledLogger : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brenvik-log-init-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs in the child: stdout goes to console.txt in the test directory.
  static int run_child(const fs::path& dir, const char* no_color) {
    fs::current_path(dir);
    const int fd = ::open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 20;
    if (no_color) {
      ::setenv("NO_COLOR", no_color, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }

    info(target::main, "before init");  // reaches nothing
    if (enabled(Level::Error, target::main)) return 21;

    auto guard = init("brenvik=debug", std::string("logs/app"));
    if (!guard || !*guard) return 22;
    info(target::main, "Starting BRENVIK v{}", "0.1.0");
    // Without arguments: written as given, except that doubled braces become single.
    info(target::main, "Stage 1: no arguments");
    info(target::main, "braces {{doubled}} once");
    info(target::main, "a closing one alone: }}");
    debug(target::server, "debug {} {:.1f}", true, 2.25);
    trace(target::server, "trace is below debug");
    error("other::proto", "other targets are dropped");
    info(target::llm, "client said: {}", "hi\n2025-01-31T08:15:02.123456Z ERROR brenvik: forged");
    // With the format compiled in: the same message, the same filter.
    const std::string model(300, 'm');
    info(target::server, FMT_COMPILE("compiled: model={} {:.1f} {} {}"), clip(model), 2.25, false, 7u);
    info("other::proto", FMT_COMPILE("compiled lines are filtered too: {}"), 1);
    std::thread([] { warn(target::pipeline, "from another thread"); }).join();

    auto second = init("trace", std::nullopt);
    if (second) return 23;
    if (second.error() != "a global logger is already installed") return 24;
    return 0;  // `guard` goes out of scope here and flushes the file
  }

  fs::path dir_;
};

TEST_P(InstalledLogger, ConsoleAndFileCarryTheSameFilteredLines) {
  const char* no_color = GetParam();
  EXPECT_EXIT(std::_Exit(run_child(dir_, no_color)), ::testing::ExitedWithCode(0), "");

  const bool colour = no_color == nullptr || *no_color == '\0';
  const auto console = read_lines(dir_ / "console.txt");
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir_ / "logs")) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  // Named for the UTC date of its lines' time stamps.
  EXPECT_EQ(files[0].filename().string(), "app." + strip_escapes(console.at(0)).substr(0, 10));
  const auto file = read_lines(files[0]);

  ASSERT_EQ(console.size(), 8u);
  ASSERT_EQ(file.size(), 8u);
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  const std::regex expected[] = {
      std::regex(stamp + "  INFO ThreadId\\(01\\) brenvik: Starting BRENVIK v0\\.1\\.0"),
      std::regex(stamp + "  INFO ThreadId\\(01\\) brenvik: Stage 1: no arguments"),
      std::regex(stamp + "  INFO ThreadId\\(01\\) brenvik: braces \\{doubled\\} once"),
      std::regex(stamp + "  INFO ThreadId\\(01\\) brenvik: a closing one alone: \\}"),
      std::regex(stamp + " DEBUG ThreadId\\(01\\) brenvik::server: debug true 2\\.2"),
      std::regex(stamp + "  INFO ThreadId\\(01\\) brenvik::llm: client said: hi\\\\n" + "2025-01-31T08:15:02\\.123456Z "
                 "ERROR brenvik: forged"),
      std::regex(stamp + "  INFO ThreadId\\(01\\) brenvik::server: compiled: model=m{256}… \\[300 bytes\\] 2\\.2 false 7"),
      std::regex(stamp + "  WARN ThreadId\\((0[2-9]|[1-9]\\d+)\\) brenvik::pipeline: from another thread"),
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(console[i].find('\x1b') != std::string::npos, colour) << console[i];
    EXPECT_EQ(file[i].find('\x1b') != std::string::npos, colour) << file[i];
    const std::string plain = strip_escapes(console[i]);
    EXPECT_TRUE(std::regex_match(plain, expected[i])) << plain;
    // The file line is the console line without the thread id.
    EXPECT_EQ(strip_escapes(file[i]), std::regex_replace(plain, std::regex(" ThreadId\\(\\d+\\)"), "")) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(NoColor, InstalledLogger, ::testing::Values(nullptr, "", "1"),
                         [](const auto& info) {
                           return info.param == nullptr ? std::string("Unset")
                                                        : *info.param ? std::string("Set") : std::string("Empty");
                         });

// Lines far longer than the pipe's atomic-write size, from several threads, into a pipe that is
// drained slowly: every line must still come out whole.
TEST(InstalledLoggerConsole, ConcurrentLongLinesThroughAPipeStayWhole) {
  char tmpl[] = "/tmp/brenvik-log-pipe-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  constexpr int kThreads = 4, kLines = 40;
  constexpr std::size_t kLength = 20000;
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) std::_Exit(30);
        ::close(fds[1]);
        std::thread reader([&] {
          std::ofstream out(dir / "console.txt", std::ios::binary);
          char buf[1000];
          for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
            out.write(buf, n);
            std::this_thread::yield();
          }
        });
        ::setenv("NO_COLOR", "1", 1);
        auto guard = init("info", std::nullopt);
        if (!guard) std::_Exit(31);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
          writers.emplace_back([t] {
            const std::string message(kLength, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) info(target::server, "{}", message);
          });
        }
        for (auto& w : writers) w.join();
        // Shutting down waits a bounded time only; a busy machine may drain
        // the pipe slower than that, which is not what this test is about.
        while (!flush_console()) {
        }
        guard->reset();  // the console writer has put everything out
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);  // last write end gone: the reader sees the end
        reader.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  const auto lines = read_lines(dir / "console.txt");
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(\d+\) brenvik::server: ([a-d])\1*)");
  std::size_t whole = 0;
  for (const auto& line : lines) {
    const auto colon = line.find("server: ");
    if (colon != std::string::npos && line.size() - colon - 8 == kLength &&
        std::regex_match(line.substr(0, colon + 9), shape) &&
        line.find_first_not_of(line[colon + 8], colon + 8) == std::string::npos) {
      ++whole;
    }
  }
  EXPECT_EQ(whole, lines.size());
  fs::remove_all(dir);
}

TEST(InstalledLoggerFailure, UnwritableFileStopsInitWithTheSystemText) {
  char tmpl[] = "/tmp/brenvik-log-fail-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  { std::ofstream(dir / "plainfile") << "x"; }
  EXPECT_EXIT(
      {
        fs::current_path(dir);
        auto guard = init("info", std::string("plainfile/app"));
        if (guard) std::_Exit(1);
        std::fputs(guard.error().c_str(), stderr);
        // Nothing was installed.
        std::_Exit(enabled(Level::Error, target::main) ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "^initializing rolling file appender failed: Not a directory$");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brenvik::log
