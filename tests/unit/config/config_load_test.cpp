/*
 * Checks two stages of configuration loading: the value rules of Config::validate, and the search
 * and reading of files by Config::load and load_from_file. The validation table changes a default
 * Config one row at a time and needs no files. The file tests run inside a fixture that moves the
 * process into a scratch tree and redirects HOME, so relative paths and user files resolve there.
 * Because the working directory and environment belong to the whole process, these tests cannot
 * share it with others running at the same time.
 */
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace brenvik {
namespace {

namespace fs = std::filesystem;

// One row: `change` edits a default Config, and `message` is compared in full with the error's
// payload.
struct ValidationCase {
  const char* name;
  std::function<void(Config&)> change;
  std::optional<std::string> message;  // none: the configuration passes
};

// validate reports a single error, the first broken rule in a fixed order. Rows that break one
// rule pin its limits and wording; the last two break several and pin the order.
TEST(ConfigValidate, AppliesTheRulesInOrder) {
  // Comparisons with NaN are false, so a check for below 0.0 or above 1.0 does not catch it: the
  // table expects NaN to pass and infinity to fail.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const ValidationCase cases[] = {
      {"defaults", [](Config&) {}, std::nullopt},
      {"empty bind", [](Config& c) { c.server.bind.clear(); }, "server.bind must not be empty"},
      {"empty endpoint", [](Config& c) { c.llm.endpoint.clear(); }, "llm.endpoint must not be empty"},
      {"threshold 1.0", [](Config& c) { c.routing.confidence_threshold = 1.0f; }, std::nullopt},
      {"threshold 0.0", [](Config& c) { c.routing.confidence_threshold = 0.0f; }, std::nullopt},
      {"threshold NaN", [nan](Config& c) { c.routing.confidence_threshold = nan; }, std::nullopt},
      {"threshold 1.01", [](Config& c) { c.routing.confidence_threshold = 1.01f; },
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold -0.1", [](Config& c) { c.routing.confidence_threshold = -0.1f; },
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold inf", [inf](Config& c) { c.routing.confidence_threshold = inf; },
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"max dimension 0", [](Config& c) { c.image_pipeline.max_dimension = 0; },
       "image_pipeline.max_dimension must be greater than 0"},
      {"quality 100", [](Config& c) { c.image_pipeline.jpeg_quality = 100; }, std::nullopt},
      {"quality 1", [](Config& c) { c.image_pipeline.jpeg_quality = 1; }, std::nullopt},
      {"quality 0", [](Config& c) { c.image_pipeline.jpeg_quality = 0; },
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"quality 101", [](Config& c) { c.image_pipeline.jpeg_quality = 101; },
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"dimension before quality",
       [](Config& c) {
         // Both image rules are broken, and only the dimension message may come back.
         c.image_pipeline.max_dimension = 0;
         c.image_pipeline.jpeg_quality = 0;
       },
       "image_pipeline.max_dimension must be greater than 0"},
      {"bind before everything",
       [](Config& c) {
         // Four rules are broken at once, one in each of four sections; the bind message must win.
         c.server.bind.clear();
         c.llm.endpoint.clear();
         c.routing.confidence_threshold = 2.0f;
         c.image_pipeline.jpeg_quality = 0;
       },
       "server.bind must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.change(config);
    const auto broken = Config::validate(config);
    if (!c.message) {
      // The streamed text is evaluated only when the expectation fails, that is when `broken`
      // holds an error, so the dereference never meets an empty optional.
      EXPECT_FALSE(broken.has_value()) << broken->debug();
      continue;
    }
    // ASSERT leaves the whole test, so a missing error here also skips the remaining rows; the
    // lines below need a value to dereference.
    ASSERT_TRUE(broken.has_value());
    EXPECT_EQ(broken->kind(), ConfigError::Kind::Validation);
    EXPECT_EQ(broken->payload(), *c.message);
  }
}

// Runs each test in a fresh temporary directory with its own HOME and no
// XDG_CONFIG_HOME, and puts the working directory and environment back.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old state is saved before anything changes, since TearDown puts back exactly what these
    // members hold.
    old_cwd_ = fs::current_path();
    save_env("HOME", old_home_);
    save_env("XDG_CONFIG_HOME", old_xdg_);
    // mkdtemp overwrites the six X's in place, so the string must be writable and root_ can be set
    // only after the call.
    std::string pattern = (fs::temp_directory_path() / "brenvik-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "home");
    // Tests name files such as "config/default.yaml" relative to `work`. `home` lies beside it, so
    // a user file is found only through the environment.
    fs::current_path(root_ / "work");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }

  void TearDown() override {
    // The process has to leave `work` before the tree is deleted, or its current directory would
    // vanish under it.
    fs::current_path(old_cwd_);
    restore_env("HOME", old_home_);
    restore_env("XDG_CONFIG_HOME", old_xdg_);
    std::error_code ec;
    // Emptying a directory needs write and search rights on it, so the owner's rights are added
    // back first. Both calls report through `ec`, which keeps teardown from throwing.
    fs::permissions(root_ / "work", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // A configuration file whose model name tells which file was loaded.
  static void write_config(const fs::path& path, std::string_view model) {
    // The model is written as a plain YAML scalar, so pass only names that need no quoting.
    write_text(path, "llm:\n  model: " + std::string(model) + "\n");
  }
  static void write_text(const fs::path& path, std::string_view text) {
    // A bare file name has no parent path, and so no directory to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the caller loads the file.
    std::ofstream(path, std::ios::binary) << text;
  }
  // A failed load becomes "error: ..." text, so a comparison with the expected model shows the
  // reason instead of reading a missing value.
  static std::string loaded_model(const Result<Config, ConfigError>& result) {
    if (!result) return "error: " + result.error().debug();
    return result->llm.model;
  }

  fs::path root_;

 private:
  // The slot stays empty when the variable is unset. restore_env relies on this to tell unset from
  // set to an empty string.
  static void save_env(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore_env(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  fs::path old_cwd_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_xdg_;
};

// All three candidates exist with different models, so the result shows which one was taken.
TEST_F(ConfigFiles, GivenPathComesFirst) {
  write_config("brenvik.yaml", "given");
  write_config("config/default.yaml", "project");
  write_config(root_ / "home/.config/brenvik/config.yaml", "user");
  EXPECT_EQ(loaded_model(Config::load("brenvik.yaml")), "given");
}

// The path passed to load does not exist here, so the search moves on and must stop at the project
// file.
TEST_F(ConfigFiles, ProjectDefaultBeforeUserFile) {
  write_config("config/default.yaml", "project");
  write_config(root_ / "home/.config/brenvik/config.yaml", "user");
  EXPECT_EQ(loaded_model(Config::load("brenvik.yaml")), "project");
}

TEST_F(ConfigFiles, UserFileUnderHomeWithoutXdg) {
  write_config(root_ / "home/.config/brenvik/config.yaml", "home");
  EXPECT_EQ(loaded_model(Config::load("brenvik.yaml")), "home");
}

// Both user files exist; an absolute XDG_CONFIG_HOME takes the place of the .config directory
// under HOME.
TEST_F(ConfigFiles, UserFileUnderAbsoluteXdgConfigHome) {
  write_config(root_ / "xdg/brenvik/config.yaml", "xdg");
  write_config(root_ / "home/.config/brenvik/config.yaml", "home");
  ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  EXPECT_EQ(loaded_model(Config::load("brenvik.yaml")), "xdg");
}

TEST_F(ConfigFiles, RelativeXdgConfigHomeIsIgnored) {
  // This file really exists under the working directory, so getting "home" proves the relative
  // value was ignored and did not merely lead nowhere.
  write_config("xdg/brenvik/config.yaml", "relative");
  write_config(root_ / "home/.config/brenvik/config.yaml", "home");
  ::setenv("XDG_CONFIG_HOME", "xdg", 1);
  EXPECT_EQ(loaded_model(Config::load("brenvik.yaml")), "home");
}

TEST_F(ConfigFiles, NothingFoundNamesTheGivenPath) {
  write_config(root_ / "elsewhere/brenvik/config.yaml", "unused");  // XDG unset: never looked at
  auto result = Config::load("brenvik.yaml");
  ASSERT_FALSE(result.has_value());
  // When every candidate is missing, the error quotes the path the caller gave, not the default
  // locations that were also tried.
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::NotFound);
  EXPECT_EQ(result.error().debug(),
            R"(NotFound("Configuration file not found: \"brenvik.yaml\". Create one from config/default.yaml"))");
  EXPECT_EQ(result.error().display(),
            R"(Configuration file not found: "brenvik.yaml". Create one from config/default.yaml)");
  EXPECT_EQ(result.error().source(), nullptr);

  auto quoted = Config::load(R"(we"ird\.yaml)");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().debug(),
            R"(NotFound("Configuration file not found: \"we\\\"ird\\\\.yaml\". Create one from config/default.yaml"))");
}

TEST_F(ConfigFiles, ExistingCandidateStopsTheLookup) {
  // A loadable project file is present throughout, so a wrong fallback would show up as a success.
  write_config("config/default.yaml", "project");

  // A directory exists, so there is no fallback: it fails to read.
  fs::create_directory("dir.yaml");
  auto dir = Config::load("dir.yaml");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().debug(), R"(FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))");
  ASSERT_NE(dir.error().source(), nullptr);
  EXPECT_EQ(dir.error().display(), "Failed to read configuration file: Is a directory (os error 21)");

  // A broken file is reported, not skipped.
  write_text("broken.yaml", "llm: [\n");
  auto broken = Config::load("broken.yaml");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), ConfigError::Kind::Parse);

  // Project default broken, user file fine: still the project default's error.
  write_text("config/default.yaml", "server:\n  bind: \"\"\n");
  write_config(root_ / "home/.config/brenvik/config.yaml", "user");
  auto invalid = Config::load("missing.yaml");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().debug(), R"(Validation("server.bind must not be empty"))");
}

// The link itself exists but its target does not; the lookup follows it and goes on to the next
// candidate.
TEST_F(ConfigFiles, DanglingSymlinkCountsAsMissing) {
  fs::create_symlink("nowhere.yaml", "link.yaml");
  write_config("config/default.yaml", "project");
  EXPECT_EQ(loaded_model(Config::load("link.yaml")), "project");
}

// load_from_file has no candidates to search, so a missing file is a FileRead error here, where
// load reports NotFound.
TEST_F(ConfigFiles, LoadFromFileReadErrors) {
  auto missing = Config::load_from_file("absent.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().debug(),
            R"(FileRead(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");

  // In UTF-8 the byte E9 opens a three-byte sequence, but a newline follows it, so the text is
  // invalid. It is refused as a read error, before parsing.
  write_text("latin1.yaml", "llm:\n  model: caf\xE9\n");
  auto latin1 = Config::load_from_file("latin1.yaml");
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_EQ(latin1.error().debug(),
            R"(FileRead(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }))");
  EXPECT_EQ(latin1.error().display(), "Failed to read configuration file: stream did not contain valid UTF-8");

  if (::geteuid() != 0) {  // root reads anything
    write_config("secret.yaml", "x");
    fs::permissions("secret.yaml", fs::perms::none);
    auto denied = Config::load_from_file("secret.yaml");
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().debug(),
              R"(FileRead(Os { code: 13, kind: PermissionDenied, message: "Permission denied" }))");
  }
}

TEST_F(ConfigFiles, LoadFromFileParsesThenValidates) {
  // C3 A9 is the UTF-8 form of the same letter that failed above as a single byte.
  write_text("ok.yaml", "llm:\n  model: \"caf\xC3\xA9\"\n");
  EXPECT_EQ(loaded_model(Config::load_from_file("ok.yaml")), "caf\xC3\xA9");

  write_text("dup.yaml", "llm:\n  model: a\n  model: b\n");
  auto dup = Config::load_from_file("dup.yaml");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), ConfigError::Kind::Parse);
  ASSERT_NE(dup.error().source(), nullptr);

  // Both rules broken: only the first is reported.
  write_text("two.yaml", "server:\n  bind: ''\nimage-pipeline:\n  jpeg-quality: 0\n");
  // The file spells its keys with hyphens, while validation messages use the underscore names.
  auto two = Config::load_from_file("two.yaml");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().debug(), R"(Validation("server.bind must not be empty"))");
  EXPECT_EQ(two.error().display(), "Invalid configuration: server.bind must not be empty");

  write_text("nan.yaml", "routing:\n  confidence-threshold: .nan\n");
  auto nan = Config::load_from_file("nan.yaml");
  ASSERT_TRUE(nan.has_value()) << nan.error().debug();
  // NaN is unequal to itself, so the value is tested with isnan. Loading succeeds because
  // validation lets NaN through.
  EXPECT_TRUE(std::isnan(nan->routing.confidence_threshold));

  write_text("empty.yaml", "");
  auto empty = Config::load_from_file("empty.yaml");
  ASSERT_TRUE(empty.has_value()) << empty.error().debug();
  // An empty file is no error: it gives the built-in defaults, which pass validation.
  EXPECT_TRUE(*empty == Config{});
}

}  // namespace
}  // namespace brenvik
