#include "log/file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "log/io.hpp"
#include "log/linger.hpp"

namespace brenvik::log {

namespace {

struct Line {
  std::string text;
  std::int64_t day;
};

constexpr std::string_view kCreateFailed = "initializing rolling file appender failed: ";

// Opens (creating directories along the prefix's path) the file of `day`; returns -1 and sets
// `error` on failure.
int open_day_file(const std::filesystem::path& prefix, std::int64_t day, std::error_code& error) {
  const std::string name = FileWriter::file_name(prefix.native(), day);
  const std::filesystem::path parent = prefix.parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, error);
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = std::error_code(errno, std::system_category());
  } else {
    error.clear();
  }
  return fd;
}

}  // namespace

struct FileWriter::State {
  std::filesystem::path prefix;  // absolute

  std::mutex mutex;
  std::condition_variable wake;     // writer: lines queued or stop asked
  std::condition_variable drained;  // shutdown(): writer finished
  std::vector<Line> queue;
  bool sleeping = false;  // writer: waits for a wake-up
  bool stopping = false;
  bool finished = false;

  // Writer thread only.
  int fd = -1;
  std::int64_t fd_day = 0;      // day of the open file
  std::int64_t latest_day = 0;  // newest day seen; lines of earlier days go to its file

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  void run();
  void write_run(std::int64_t day, const std::string& bytes);
};

void FileWriter::State::write_run(std::int64_t day, const std::string& bytes) {
  if (fd < 0 || day != fd_day) {
    std::error_code error;
    const int next = open_day_file(prefix, day, error);
    if (next < 0) return;  // lost; the next lines try again
    if (fd >= 0) ::close(fd);
    fd = next;
    fd_day = day;
  }
  write_all(fd, bytes);  // a failed write loses these lines only
}

void FileWriter::State::run() {
  std::vector<Line> batch;
  std::string bytes;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      wait_for_lines(lock, wake, sleeping, [&] { return !queue.empty(); }, [&] { return stopping; });
      if (queue.empty()) break;  // stopping, and nothing left
      batch.swap(queue);
    }
    // One write per run of lines for the same file. The file only moves forward in time.
    std::size_t i = 0;
    while (i < batch.size()) {
      latest_day = std::max(latest_day, batch[i].day);
      bytes.clear();
      for (; i < batch.size() && batch[i].day <= latest_day; ++i) bytes += batch[i].text;
      write_run(latest_day, bytes);
    }
    batch.clear();
    if (bytes.capacity() > (1u << 20)) std::string().swap(bytes);
  }
  std::lock_guard lock(mutex);
  finished = true;
  drained.notify_all();
}

FileWriter::FileWriter(std::shared_ptr<State> state) : state_(std::move(state)) {
  // The thread holds its own reference: if shutdown() gives up waiting, the state outlives us.
  thread_ = std::thread([s = state_] { s->run(); });
}

Result<std::unique_ptr<FileWriter>, std::string> FileWriter::create(std::string_view prefix, Clock::time_point now) {
  auto state = std::make_shared<State>();
  std::error_code error;
  // Pinned to the working directory of start-up, whatever the process does later.
  state->prefix = std::filesystem::absolute(std::filesystem::path(prefix), error);
  if (error) return fail(std::string(kCreateFailed) + error.message());
  const std::int64_t day = utc_day(now);
  state->fd = open_day_file(state->prefix, day, error);
  if (state->fd < 0) return fail(std::string(kCreateFailed) + error.message());
  state->fd_day = day;
  state->latest_day = day;
  return std::unique_ptr<FileWriter>(new FileWriter(std::move(state)));
}

FileWriter::~FileWriter() { shutdown(std::chrono::seconds(1)); }

bool FileWriter::submit(std::string line, std::int64_t day) {
  bool wake;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping || state_->queue.size() >= max_queued_lines) return false;
    state_->queue.push_back({std::move(line), day});
    wake = state_->sleeping;
  }
  if (wake) state_->wake.notify_one();
  return true;
}

bool FileWriter::stop_and_drain(std::chrono::milliseconds max_wait) {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_one();
  return state_->drained.wait_for(lock, max_wait, [&] { return state_->finished; });
}

bool FileWriter::shutdown(std::chrono::milliseconds max_wait) {
  const bool finished = stop_and_drain(max_wait);
  if (thread_.joinable()) {
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  return finished;
}

std::string FileWriter::file_name(std::string_view prefix, std::int64_t day) {
  std::string name(prefix);
  name.push_back('.');
  name += utc_date(day);
  return name;
}

}  // namespace brenvik::log
