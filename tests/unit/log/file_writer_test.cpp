/*
 * Checks a log writer that takes lines tagged with a UTC day number and puts them in one file per
 * day, named by prefix, dot and date. Each fixture test works in a temporary directory that is
 * also the current directory, so relative prefixes resolve there. Tests that look at file contents
 * submit lines, then shut the writer down or destroy it before reading, since an accepted line may
 * still be queued. The day travels with the line, so day changes are tested without waiting for a
 * real midnight.
 */
#include "log/file_writer.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace brenvik::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const Clock::time_point kJan31 = sys_days{year{2025} / January / 31} + hours{8};
// Whole days since 1970-01-01 with the eight hours dropped: 20119 for 2025-01-31. Adding 1 gives
// February 1.
const std::int64_t kDay = utc_day(kJan31);

// A file that cannot be opened reads as an empty string, just like an empty file, so a check for
// empty content would not prove that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs each test inside its own fresh working directory.
class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the six X's, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/brenvik-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Must be read before the next line changes it, because TearDown() goes back to it. The
    // current directory belongs to the whole process, so these tests cannot share a process with
    // threads that rely on it.
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before deleting it, so the process is not left in a removed one. The
    // error_code overload keeps a failed removal from throwing.
    fs::current_path(old_cwd_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
  fs::path old_cwd_;
};

TEST_F(FileWriterTest, LinesReachTheDatedFileByShutdown) {
  auto writer = FileWriter::create("brenvik.log", kJan31);
  ASSERT_TRUE(writer) << writer.error();
  // Created at once, before any line, so that failure shows at start-up.
  ASSERT_TRUE(fs::exists(dir_ / "brenvik.log.2025-01-31"));

  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    // Copied before the line is moved into submit(), which may leave it empty.
    expected += line;
    ASSERT_TRUE((*writer)->submit(std::move(line), kDay));
  }
  EXPECT_TRUE((*writer)->shutdown(seconds(5)));
  EXPECT_EQ(read_file(dir_ / "brenvik.log.2025-01-31"), expected);
  // Stopped: later lines are dropped, not written.
  EXPECT_FALSE((*writer)->submit("late\n", kDay));
  EXPECT_EQ(read_file(dir_ / "brenvik.log.2025-01-31"), expected);
}

TEST_F(FileWriterTest, DestructorFlushes) {
  {
    // No shutdown() here: leaving the inner scope destroys the writer, and the file is read after
    // that, so the destructor alone must get the 100 lines out.
    auto writer = FileWriter::create("app", kJan31);
    ASSERT_TRUE(writer) << writer.error();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE((*writer)->submit("x\n", kDay));
  }
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "x\n";
  EXPECT_EQ(read_file(dir_ / "app.2025-01-31"), expected);
}

TEST_F(FileWriterTest, AppendsAndCreatesDirectoriesAlongThePrefix) {
  fs::create_directories(dir_ / "logs");
  { std::ofstream(dir_ / "logs/app.2025-01-31") << "from an earlier run\n"; }
  auto writer = FileWriter::create("logs/app", kJan31);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE((*writer)->submit("new\n", kDay));
  // None of var, log and deep exists yet, so create() has to make the whole chain.
  auto deeper = FileWriter::create("var/log/deep/app", kJan31);
  ASSERT_TRUE(deeper) << deeper.error();
  ASSERT_TRUE((*deeper)->submit("deep\n", kDay));
  (*writer)->shutdown(seconds(5));
  (*deeper)->shutdown(seconds(5));
  EXPECT_EQ(read_file(dir_ / "logs/app.2025-01-31"), "from an earlier run\nnew\n");
  EXPECT_EQ(read_file(dir_ / "var/log/deep/app.2025-01-31"), "deep\n");
}

TEST_F(FileWriterTest, StaysInTheStartUpDirectory) {
  auto writer = FileWriter::create("app", kJan31);
  ASSERT_TRUE(writer) << writer.error();
  fs::create_directory(dir_ / "elsewhere");
  fs::current_path(dir_ / "elsewhere");
  // The file for January 31 was opened before the directory change. A line for the next day forces
  // a second open, which shows which directory the relative prefix is resolved against.
  ASSERT_TRUE((*writer)->submit("a\n", kDay + 1));
  (*writer)->shutdown(seconds(5));
  EXPECT_EQ(read_file(dir_ / "app.2025-02-01"), "a\n");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/app.2025-02-01"));
}

TEST_F(FileWriterTest, NewFileAfterMidnightNeverBack) {
  const auto midnight = sys_days{year{2025} / February / 1};
  // Starts one second before midnight, so the first file is the one for January 31.
  auto writer = FileWriter::create("app", midnight - seconds{1});
  ASSERT_TRUE(writer) << writer.error();
  auto& w = **writer;
  ASSERT_TRUE(w.submit("before\n", utc_day(midnight - microseconds{1})));
  ASSERT_TRUE(w.submit("after\n", utc_day(midnight)));
  // Raised just before midnight but queued after a newer line: it joins the current file.
  ASSERT_TRUE(w.submit("straggler\n", utc_day(midnight - microseconds{1})));
  ASSERT_TRUE(w.submit("next day\n", utc_day(midnight + hours{24})));
  w.shutdown(seconds(5));
  EXPECT_EQ(read_file(dir_ / "app.2025-01-31"), "before\n");
  EXPECT_EQ(read_file(dir_ / "app.2025-02-01"), "after\nstraggler\n");
  EXPECT_EQ(read_file(dir_ / "app.2025-02-02"), "next day\n");
}

TEST_F(FileWriterTest, AFileThatCannotBeOpenedLosesItsLinesAndLoggingGoesOn) {
  // The next day's name is taken by a directory, so that file cannot be opened.
  fs::create_directory(dir_ / "app.2025-02-01");
  auto writer = FileWriter::create("app", kJan31);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE((*writer)->submit("day one\n", kDay));
  // Accepted although its file cannot be opened: submit() reports queueing, not writing. The line
  // is then lost rather than moved to a neighbouring day's file, and the day after opens normally.
  ASSERT_TRUE((*writer)->submit("lost\n", kDay + 1));
  ASSERT_TRUE((*writer)->submit("day three\n", kDay + 2));
  EXPECT_TRUE((*writer)->shutdown(seconds(5)));
  EXPECT_EQ(read_file(dir_ / "app.2025-01-31"), "day one\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "app.2025-02-01"));
  EXPECT_EQ(read_file(dir_ / "app.2025-02-02"), "day three\n");
}

TEST_F(FileWriterTest, CreationFailureCarriesTheSystemText) {
  { std::ofstream(dir_ / "plainfile") << "not a directory"; }
  fs::create_directory(dir_ / "app.2025-01-31");
  struct Case {
    const char* prefix;
    const char* expected;
  };
  // The first prefix needs a directory where a plain file stands; the second leads to
  // app.2025-01-31, which is a directory. The texts are compared whole, so they depend on the
  // system's wording for these errors.
  const Case cases[] = {
      {"plainfile/app", "initializing rolling file appender failed: Not a directory"},
      {"app", "initializing rolling file appender failed: Is a directory"},
  };
  for (const auto& c : cases) {
    auto writer = FileWriter::create(c.prefix, kJan31);
    ASSERT_FALSE(writer) << c.prefix;
    EXPECT_EQ(writer.error(), c.expected);
  }
}

// A writer stuck on a descriptor that takes nothing: a FIFO nobody reads. The queue must fill to
// its bound and then drop, without submit() ever waiting, and shutdown() must give up in time.
TEST_F(FileWriterTest, FullQueueDropsAndShutdownWaitIsBounded) {
  const fs::path fifo = dir_ / "app.2025-01-31";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing waits until it has a reader, so this end must be open before
  // create(). O_NONBLOCK lets this open return although no writer is there yet.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int capacity = fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);

  auto created = FileWriter::create("app", kJan31);
  ASSERT_TRUE(created) << created.error();
  // Taken out of the result so that reset() below decides when the writer is destroyed.
  std::unique_ptr<FileWriter> writer = std::move(created).value();

  // Twice what the pipe holds, so the write cannot finish while nobody reads: with a capacity of
  // 65536, half of the 131072 B's and the newline stay behind.
  const std::string big(static_cast<std::size_t>(capacity) * 2, 'B');
  ASSERT_TRUE(writer->submit(big + "\n", kDay));
  // Wait (bounded) until the writer has filled the pipe and sits in write(2).
  int pending = 0;
  for (int i = 0; i < 1000 && pending < capacity; ++i) {
    // FIONREAD gives the number of unread bytes without taking them out, so polling does not make
    // room for the writer.
    ASSERT_EQ(ioctl(reader, FIONREAD, &pending), 0);
    if (pending < capacity) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(pending, capacity);

  // The big line has left the queue by now, so exactly max_queued_lines more fit. Without the wait
  // above it could still hold a place and the last of these would be refused.
  for (std::size_t i = 0; i < FileWriter::max_queued_lines; ++i) {
    ASSERT_TRUE(writer->submit("q\n", kDay)) << "line " << i;
  }
  EXPECT_FALSE(writer->submit("dropped\n", kDay));
  EXPECT_FALSE(writer->shutdown(milliseconds(50)));

  // Drain the FIFO: the writer finishes the queue on its own, then closes the file (end of input).
  std::string received;
  std::thread drain([&] {
    const int flags = fcntl(reader, F_GETFL);
    // Back to blocking reads: an empty FIFO now makes read() wait instead of failing, which the
    // loop would take for the end of input.
    fcntl(reader, F_SETFL, flags & ~O_NONBLOCK);
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(reader, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  writer.reset();
  // The other thread fills received, so it may be looked at only after the join.
  drain.join();
  ::close(reader);

  std::string expected = big + "\n";
  for (std::size_t i = 0; i < FileWriter::max_queued_lines; ++i) expected += "q\n";
  EXPECT_EQ(received.size(), expected.size());
  // Compared as a bool, so a mismatch does not print both long texts. The refused "dropped" line
  // must not appear in them.
  EXPECT_TRUE(received == expected);
}

TEST(FileName, PrefixDotUtcDate) {
  EXPECT_EQ(FileWriter::file_name("brenvik.log", kDay), "brenvik.log.2025-01-31");
  EXPECT_EQ(FileWriter::file_name("logs/app", utc_day(sys_days{year{2024} / December / 31})), "logs/app.2024-12-31");
}

}  // namespace
}  // namespace brenvik::log
