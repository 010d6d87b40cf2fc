// Finding, reading and validating the configuration file.
#include "config/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "config/utf8.hpp"
#include "log/log.hpp"

namespace brenvik {
namespace {

namespace fs = std::filesystem;

// Picks one configuration file, reads it whole and turns it into a checked Config. load() tries
// the places in order and hands the first entry that exists to load_from_file(), which checks the
// UTF-8, calls from_yaml() and then validate(). Once an entry is found the search is over: a
// failure to read, parse or validate it is returned, and no later place is tried.
constexpr const char* kProjectDefault = "config/default.yaml";
constexpr const char* kAppDir = "brenvik";
constexpr const char* kUserFile = "config.yaml";

// Reads errno at the moment of the call, so it must come straight after the failing system call,
// before anything else can change errno.
ErrorSource last_os_error() { return ErrorSource::from_os(std::error_code(errno, std::system_category())); }

// Bad text sets no errno, so the message and its debug form are filled in here instead of coming
// from the system.
ErrorSource invalid_utf8_error() {
  ErrorSource e;
  e.message = "stream did not contain valid UTF-8";
  e.debug = "Custom { kind: InvalidData, error: " + debug_quote(e.message) + " }";
  return e;
}

// The whole file, or the operating system's reason why not. A directory
// opens fine on Linux and fails on the first read with EISDIR.
Result<std::string, ErrorSource> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  std::string text;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      // End of file. The remaining case below, a read interrupted by a signal (EINTR), does
      // nothing and goes round the loop again.
      break;
    } else if (errno != EINTR) {
      // Taken before close(), which may set errno itself and hide the reason the read failed.
      ErrorSource error = last_os_error();
      ::close(fd);
      return fail(std::move(error));
    }
  }
  ::close(fd);
  return text;
}

// Any kind of entry counts, a directory included; an entry that cannot be
// looked at (no permission on its directory) does not.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw; a failed lookup gives a status that exists() counts as
  // absent.
  return fs::exists(fs::status(path, ec));
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  // sysconf() returns -1 when the system names no limit, and 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r() returns 0 even when the user has no entry, so the found pointer is tested as
  // well. The strings it finds lie in the buffer; the path returned below is a copy that outlives
  // it.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

// The XDG per-user configuration directory of the application. A relative
// XDG_CONFIG_HOME is ignored, as the XDG convention says.
std::optional<fs::path> user_config_dir() {
  // An empty value is not absolute either and is passed over. With /srv/conf the result is
  // /srv/conf/brenvik; without the variable, a home of /home/u gives /home/u/.config/brenvik.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / kAppDir;
  }
  if (auto home = home_dir()) return *home / ".config" / kAppDir;
  return std::nullopt;
}

}  // namespace

Result<Config, ConfigError> Config::load(const fs::path& path) {
  if (entry_exists(path)) return load_from_file(path);

  // A relative path, so it is looked up from the directory the process runs in.
  const fs::path project_default = kProjectDefault;
  if (entry_exists(project_default)) {
    log::info(log::target::config, "Using default configuration from: {}", debug_quote(project_default.string()));
    return load_from_file(project_default);
  }

  if (auto dir = user_config_dir()) {
    const fs::path user_file = *dir / kUserFile;
    if (entry_exists(user_file)) {
      log::info(log::target::config, "Using user configuration from: {}", debug_quote(user_file.string()));
      return load_from_file(user_file);
    }
  }

  // Names the path the caller asked for, not the two fallback places that were tried after it.
  return fail(ConfigError::not_found("Configuration file not found: " + debug_quote(path.string()) +
                                     ". Create one from config/default.yaml"));
}

Result<Config, ConfigError> Config::load_from_file(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return fail(ConfigError::file_read(std::move(text).error()));
  // from_yaml() refuses such text too, but as a parse error; checked here, it is reported as a
  // failure to read the file.
  if (find_invalid_utf8(*text)) return fail(ConfigError::file_read(invalid_utf8_error()));

  auto config = from_yaml(*text);
  if (!config) return config;
  if (auto broken = validate(*config)) return fail(std::move(*broken));
  return config;
}

std::optional<ConfigError> Config::validate(const Config& config) {
  if (config.server.bind.empty()) return ConfigError::validation("server.bind must not be empty");
  if (config.llm.endpoint.empty()) return ConfigError::validation("llm.endpoint must not be empty");
  // Written as two comparisons so that NaN, for which neither holds, passes.
  const float threshold = config.routing.confidence_threshold;
  if (threshold < 0.0f || threshold > 1.0f) {
    return ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0");
  }
  // Compared exactly, so a different case or a stray space is refused.
  const std::string& then = config.routing.local_then_remote;
  if (then != "remote" && then != "local-first") {
    return ConfigError::validation("routing.local-then-remote must be \"remote\" or \"local-first\"");
  }
  if (config.image_pipeline.max_dimension == 0) {
    return ConfigError::validation("image_pipeline.max_dimension must be greater than 0");
  }
  if (config.image_pipeline.jpeg_quality < 1 || config.image_pipeline.jpeg_quality > 100) {
    return ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100");
  }
  return std::nullopt;
}

}  // namespace brenvik
