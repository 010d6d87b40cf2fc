// The process entry: command line, configuration lookup, logging, binding.
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace brenvik::testing {
namespace {

// A console line after its time stamp, e.g. " INFO ThreadId(01) brenvik: ...".
const std::string kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

// Both arguments are pasted into the pattern as regular expressions, so a caller has to escape
// dots and brackets itself, as in "v0\\.1\\.0". The level comes right-aligned: callers pass "
// INFO" with its own leading space, which gives two spaces after the time stamp.
std::regex console_line(std::string_view level_and_target, std::string_view message_pattern) {
  return std::regex("^" + kStamp + " " + std::string(level_and_target) + " ThreadId\\(\\d{2,}\\) " +
                    std::string(message_pattern) + "$");
}

// The log file's form of console_line: the same stamp, level and message, but no ThreadId field.
// The anchors make a line that does carry a thread id fail to match.
std::regex file_line(std::string_view level_and_target, std::string_view message_pattern) {
  return std::regex("^" + kStamp + " " + std::string(level_and_target) + " " + std::string(message_pattern) + "$");
}

// The result goes inside a pattern, hence the escaped dots. For a plain text search or a
// configuration value, build the address without the backslashes.
std::string quoted_port(std::uint16_t port) { return "127\\.0\\.0\\.1:" + std::to_string(port); }

TEST(StartUp, VersionAndHelpPrintToStdoutWithoutReadingAnyConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::string stdout_start;
  };
  // A non-empty stdout_start is compared with the whole output, not just its beginning. An empty
  // one marks the help cases, which are checked word by word instead.
  const Case cases[] = {
      {{"-V"}, "brenvik 0.1.0\n"},
      {{"--version"}, "brenvik 0.1.0\n"},
      {{"--help"}, ""},
      {{"-h"}, ""},
  };
  for (const Case& k : cases) {
    TempDir empty;  // no configuration anywhere: reading one would fail
    Brenvik run(empty.path(), {k.args});
    ASSERT_EQ(run.wait_exit(), 0) << k.args[0] << ": " << run.err();
    EXPECT_EQ(run.err(), "") << k.args[0];
    const std::string out = run.out();
    if (!k.stdout_start.empty()) {
      EXPECT_EQ(out, k.stdout_start);
    } else {
      EXPECT_NE(out.find("Local LLM preprocessor - guards the boundary between workspace and remote inference APIs"),
                std::string::npos)
          << out;
      // Each word is searched for separately, so the column layout and wrapping of the help text
      // may change without breaking the test.
      for (const char* word : {"-c,--config", "CONFIG", "Configuration file path", "-l,--log-level", "LOG_LEVEL",
                               "Log level (trace, debug, info, warn, error)", "brenvik.yaml", "-V,--version"}) {
        EXPECT_NE(out.find(word), std::string::npos) << word << " missing from:\n" << out;
      }
    }
  }
}

TEST(StartUp, UsageErrorsExitTwoWithAHintOnStderr) {
  // One case each for an unknown option, a stray positional argument, two options without their
  // value, and two options given twice, once in long and once in short form.
  const std::vector<std::string> cases[] = {
      {"--bogus"},
      {"positional"},
      {"-c"},
      {"--log-level"},
      {"--config", "a.yaml", "--config", "b.yaml"},
      {"-l", "info", "-l", "debug"},
  };
  for (const auto& args : cases) {
    TempDir dir;
    // A usable configuration is in place, so exit code 2 can come from the arguments alone. A
    // configuration failure would end with 1, as the tests below show.
    write_file(dir.path() / "config/default.yaml", config_yaml("127.0.0.1:" + std::to_string(free_port())));
    Brenvik run(dir.path(), {args});
    EXPECT_EQ(run.wait_exit(), 2) << args[0];
    EXPECT_EQ(run.out(), "") << args[0];
    const std::string err = run.err();
    EXPECT_NE(err.find("--help"), std::string::npos) << args[0] << ": " << err;
    // The "Error: " prefix belongs to failures that come after the command line was accepted, so a
    // usage error must not carry it.
    EXPECT_EQ(err.find("Error: "), std::string::npos) << args[0] << ": " << err;
  }
}

TEST(StartUp, EmptyDirectoryEndsWithTheNotFoundLineOnly) {
  TempDir empty;
  Brenvik run(empty.path(), {});
  EXPECT_EQ(run.wait_exit(), 1);
  // Compares all of stderr, so an additional warning would fail too. The path stands in escaped
  // quotes because the message is itself printed as a quoted string.
  EXPECT_EQ(run.err(),
            "Error: NotFound(\"Configuration file not found: \\\"brenvik.yaml\\\". Create one from "
            "config/default.yaml\")\n");
  // Nothing on stdout means that the lookup fails before the first start line is logged.
  EXPECT_EQ(run.out(), "");
}

TEST(StartUp, MissingConfigFallsBackToTheDefaultFileButReportsThePathGiven) {
  TempDir dir;
  const std::uint16_t port = free_port();
  // Only the fallback file exists, and it alone holds this port. An answer on the port therefore
  // proves that the fallback was read, while the log still names other.yaml.
  write_file(dir.path() / "config/default.yaml", config_yaml("127.0.0.1:" + std::to_string(port)));
  Brenvik run(dir.path(), {{"--config", "other.yaml"}});
  ASSERT_TRUE(run.wait_for_port(port)) << run.err();
  // An open port doesn't yet mean that the log lines have reached the test, so wait for them
  // before splitting the output.
  ASSERT_TRUE(run.wait_for_stdout_lines(3));
  const auto lines = lines_of(run.out());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], console_line(" INFO", "brenvik: Starting BRENVIK v0\\.1\\.0"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], console_line(" INFO", R"(brenvik: Configuration loaded from: "other\.yaml")")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2], console_line(" INFO", "brenvik::server: Starting BRENVIK proxy server on " + quoted_port(port))))
      << lines[2];
  EXPECT_EQ(run.err(), "");
}

TEST(StartUp, HostNameBindIsAConfigurationError) {
  TempDir dir;
  // The configuration is found and loaded, but the bind address must be a numeric socket address.
  // A name is rejected rather than resolved, even one as common as localhost.
  write_file(dir.path() / "brenvik.yaml", config_yaml("localhost:8080"));
  Brenvik run(dir.path(), {});
  EXPECT_EQ(run.wait_exit(), 1);
  EXPECT_EQ(run.err(), "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n");
  const auto lines = lines_of(run.out());
  ASSERT_EQ(lines.size(), 2u) << run.out();  // logging was up; the server never started
  EXPECT_TRUE(std::regex_match(lines[1], console_line(" INFO", R"(brenvik: Configuration loaded from: "brenvik\.yaml")")))
      << lines[1];
}

TEST(StartUp, PortInUseEndsWithAnIoErrorAfterTheThreeStartLines) {
  // Holds its port for the whole test. Being declared first, it is destroyed last, after the
  // process that tried to bind.
  PortHolder busy;
  TempDir dir;
  write_file(dir.path() / "brenvik.yaml", config_yaml("127.0.0.1:" + std::to_string(busy.port())));
  Brenvik run(dir.path(), {});
  EXPECT_EQ(run.wait_exit(), 1);
  const std::string err = run.err();
  // rfind with position 0 tests for a prefix. Code 98 is EADDRINUSE on Linux; the system's message
  // text after it is left open.
  EXPECT_EQ(err.rfind("Error: Io(Os { code: 98, kind: AddrInUse, message: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(lines_of(err).size(), 1u) << err;
  const auto lines = lines_of(run.out());
  // The server line is logged before the bind is tried, so it appears here although the server
  // never listens.
  ASSERT_EQ(lines.size(), 3u) << run.out();
  EXPECT_TRUE(std::regex_match(lines[0], console_line(" INFO", "brenvik: Starting BRENVIK v0\\.1\\.0"))) << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[2], console_line(" INFO", "brenvik::server: Starting BRENVIK proxy server on " + quoted_port(busy.port()))))
      << lines[2];
}

TEST(StartUp, LogLevelOptionOverridesTheConfiguredLevel) {
  struct Case {
    std::vector<std::string> args;
    std::string configured_level;
    bool info_shown;
  };
  // The option wins in both directions: warn silences a configured info, and info opens up a
  // configured warn. Without an option the configured warn stands, and the start lines stay
  // hidden.
  const Case cases[] = {
      {{"--log-level", "warn"}, "info", false},
      {{"-l", "info"}, "warn", true},
      {{}, "warn", false},
  };
  for (const Case& k : cases) {
    TempDir dir;
    const std::uint16_t port = free_port();
    write_file(dir.path() / "brenvik.yaml",
               config_yaml("127.0.0.1:" + std::to_string(port), "logging:\n  level: " + k.configured_level + "\n"));
    Brenvik run(dir.path(), {k.args});
    ASSERT_TRUE(run.wait_for_port(port)) << run.err();
    // A served request shows that start-up is over, so the missing output in the quiet cases isn't
    // just a process that has yet to log its start lines.
    auto health = fetch(port, "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200u);
    if (k.info_shown) {
      EXPECT_TRUE(run.wait_for_stdout_lines(3)) << run.out();
    } else {
      EXPECT_EQ(run.out(), "");
    }
  }
}

// Formats the day in UTC, whatever the local time zone, to match the suffix of the log file's
// name. The result has ten characters, such as 2024-01-31, which fit the buffer with their
// terminator.
std::string utc_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST(StartUp, FileLoggingWritesTheStartLinesWithoutThreadIds) {
  TempDir dir;
  const std::uint16_t port = free_port();
  write_file(dir.path() / "brenvik.yaml",
             config_yaml("127.0.0.1:" + std::to_string(port), "logging:\n  file: brenvik.log\n"));
  // Taken before and after the start, because the run may cross midnight UTC. The file's date is
  // then one of these two.
  const std::time_t before = std::time(nullptr);
  Brenvik run(dir.path(), {});
  ASSERT_TRUE(run.wait_for_port(port)) << run.err();
  const std::time_t after = std::time(nullptr);

  // The writer thread works in the background: poll for the three lines.
  fs::path file;
  ASSERT_TRUE(eventually([&] {
    // Tries both days; they are usually the same. The path is stored only once the file holds all
    // three lines, so the code after the wait can index them.
    for (std::time_t t : {before, after}) {
      const fs::path candidate = dir.path() / ("brenvik.log." + utc_date(t));
      if (fs::exists(candidate) && lines_of(read_file(candidate)).size() >= 3) {
        file = candidate;
        return true;
      }
    }
    return false;
  })) << "directory holds: " << [&] {
    // Evaluated only if the wait failed. It then lists the file names, to show whether the log is
    // missing or has another name.
    std::string names;
    for (const auto& e : fs::directory_iterator(dir.path())) names += e.path().filename().string() + " ";
    return names;
  }();
  const auto lines = lines_of(read_file(file));
  EXPECT_TRUE(std::regex_match(lines[0], file_line(" INFO", "brenvik: Starting BRENVIK v0\\.1\\.0"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], file_line(" INFO", R"(brenvik: Configuration loaded from: "brenvik\.yaml")")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2], file_line(" INFO", "brenvik::server: Starting BRENVIK proxy server on " + quoted_port(port))))
      << lines[2];
  // The console has the same lines, with thread ids.
  ASSERT_TRUE(run.wait_for_stdout_lines(3));
  EXPECT_TRUE(std::regex_match(lines_of(run.out())[0], console_line(" INFO", "brenvik: Starting BRENVIK v0\\.1\\.0")));
}

TEST(StartUp, LogFileThatCannotBeCreatedStopsStartUp) {
  TempDir dir;
  // A regular file at the place of the log's directory makes creation fail for any user, root
  // included, which removed permissions would not do.
  write_file(dir.path() / "blocker", "a file where a directory would have to be\n");
  write_file(dir.path() / "brenvik.yaml",
             config_yaml("127.0.0.1:" + std::to_string(free_port()), "logging:\n  file: blocker/brenvik.log\n"));
  Brenvik run(dir.path(), {});
  EXPECT_EQ(run.wait_exit(), 1);
  EXPECT_EQ(run.err().rfind("initializing rolling file appender failed", 0), 0u) << run.err();
  // The log file is opened before anything is logged, so even the console gets no start line.
  EXPECT_EQ(run.out(), "");
}

TEST(StartUp, FileLogIsFlushedBeforeAFailedStartEnds) {
  PortHolder busy;
  TempDir dir;
  write_file(dir.path() / "brenvik.yaml",
             config_yaml("127.0.0.1:" + std::to_string(busy.port()), "logging:\n  file: run.log\n"));
  Brenvik run(dir.path(), {});
  ASSERT_EQ(run.wait_exit(), 1);
  std::string logged;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // Matches on the name without its date, so the test needn't know which UTC day the process
    // logged on.
    if (entry.path().filename().string().rfind("run.log.", 0) == 0) logged += read_file(entry.path());
  }
  // Read after the process ended: nothing may still be waiting in its queue.
  const auto lines = lines_of(logged);
  // All three lines must be there although the process failed right after logging the last one.
  // Ending without draining the writer's queue would lose some of them.
  ASSERT_EQ(lines.size(), 3u) << logged;
  EXPECT_NE(lines[2].find("Starting BRENVIK proxy server on 127.0.0.1:" + std::to_string(busy.port())),
            std::string::npos);
}

TEST(StartUp, ServesOnTheIpv6LoopbackWhenBoundThere) {
  TempDir dir;
  const std::uint16_t port = free_port();  // an IPv4 probe; the same number is very likely free on ::1
  write_file(dir.path() / "brenvik.yaml", config_yaml("[::1]:" + std::to_string(port)));
  Brenvik run(dir.path(), {});
  // Ends on either outcome, a connection or an exited process, so a host without IPv6 doesn't use
  // up the whole wait.
  const bool up = eventually([&] { return run.exit_code() || Connection::open(port, true).has_value(); });
  // Has to come before the check of up, which is also true when the process has exited.
  if (run.exit_code()) GTEST_SKIP() << "no IPv6 loopback here: " << run.err();
  ASSERT_TRUE(up);
  ASSERT_TRUE(run.wait_for_stdout_lines(3));
  EXPECT_NE(run.out().find("Starting BRENVIK proxy server on [::1]:" + std::to_string(port)), std::string::npos);
  // Binding to ::1 must not open the IPv4 loopback as well, so the same port has to refuse an IPv4
  // connection.
  EXPECT_FALSE(Connection::open(port, false).has_value()) << "also listening on IPv4";
  auto c = Connection::open(port, true);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(make_request("GET", "/health")));
  auto reply = c->read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
}

}  // namespace
}  // namespace brenvik::testing
