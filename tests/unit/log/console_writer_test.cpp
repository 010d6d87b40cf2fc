#include "log/console_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace brenvik::log {
namespace {

std::string note(std::uint64_t dropped) { return "dropped " + std::to_string(dropped) + "\n"; }

// Reads what is in the pipe until it is empty and its write end is closed.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A pipe whose reader is away: submitting never waits, what does not fit
// is counted, and once the reader comes back the count comes out first,
// then whole lines only.
TEST(ConsoleWriter, StalledReaderCostsDroppedLinesNotTime) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string line = std::string(999, 'x') + "\n";
  // Far more than the pipe and the queue hold together.
  const std::size_t total = 4 * ConsoleWriter::max_queued_bytes / line.size();
  std::uint64_t accepted = 0;
  {
    ConsoleWriter writer(fds[1], note);
    for (std::size_t i = 0; i < total; ++i) accepted += writer.submit(line) ? 1 : 0;
    EXPECT_EQ(writer.dropped(), total - accepted);
    EXPECT_GT(writer.dropped(), 0u);
    // Bounded: the queue, the batch the writer thread took out of it and is
    // stuck writing, and what the pipe itself holds.
    EXPECT_LE(accepted * line.size(), 2 * ConsoleWriter::max_queued_bytes + (1u << 20));
    // The reader comes back; the writer drains and stops.
    std::string got;
    std::thread reader([&] { got = drain(fds[0]); });
    EXPECT_TRUE(writer.shutdown(std::chrono::seconds(10)));
    ::close(fds[1]);
    reader.join();
    // Every line that was accepted arrived whole, and the notes (one per
    // batch that followed drops) name every dropped line.
    std::size_t lines = 0, notes = 0;
    std::uint64_t noted = 0;
    std::size_t at = 0;
    while (at < got.size()) {
      const std::size_t end = got.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      const std::string_view one(got.data() + at, end + 1 - at);
      if (one == line) {
        ++lines;
      } else {
        EXPECT_TRUE(one.starts_with("dropped ")) << one.substr(0, 40);
        ++notes;
        noted += std::stoull(std::string(one.substr(8)));
      }
      at = end + 1;
    }
    EXPECT_EQ(lines, accepted);
    EXPECT_GE(notes, 1u);
    EXPECT_EQ(noted, total - accepted);
  }
  ::close(fds[0]);
}

TEST(ConsoleWriter, AfterShutdownLinesAreDroppedAndCounted) {
  const int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  ConsoleWriter writer(null, note);
  EXPECT_TRUE(writer.submit("one\n"));
  EXPECT_TRUE(writer.shutdown(std::chrono::seconds(5)));
  EXPECT_FALSE(writer.submit("two\n"));
  EXPECT_EQ(writer.dropped(), 1u);
  ::close(null);
}

}  // namespace
}  // namespace brenvik::log
