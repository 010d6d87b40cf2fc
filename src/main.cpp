// The brenvik process: build the runtime, read the command line, load the
// configuration, set up logging, then build and run the server. Every
// failure ends the process with one "Error: ..." line on standard error.
#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#if BRENVIK_WITH_MIMALLOC
#include <mimalloc.h>
#endif

#include "config/config.hpp"
#include "error/error.hpp"
#include "log/log.hpp"
#include "net/runtime.hpp"
#include "server/server.hpp"

namespace {

constexpr const char* kDescription =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";
constexpr int kUsageError = 2;

// A burst of large requests leaves the allocator holding their pages. By
// default mimalloc hands freed memory back only after a delay, and only when
// the thread that freed it allocates again, so a worker that goes quiet after
// a burst would keep it for ever. Handing every freed page back at once
// costs system calls and page faults again on the very next request (on a
// virtual machine that doubled the CPU time of a proxied request), so a
// worker gives its freed memory back once it goes quiet instead (see
// Runtime::note_work), and the segments of threads that ended go back at once.
void tune_allocator() {
#if BRENVIK_WITH_MIMALLOC
  mi_option_enable(mi_option_abandoned_page_decommit);
#endif
}

// Runs on a worker that went quiet: the worker leaves mimalloc and joins it
// again with a fresh heap. Leaving collects the old heap and abandons its
// segments, and with abandoned-page decommit on, their free spans go back
// to the system at once, delayed ones included; the blocks still in use stay
// where they are, and the next allocations reclaim those segments. A mere
// mi_collect(true) misses the spans whose delayed decommit is pending in a
// segment still in use, since mimalloc only applies it when that segment
// serves another allocation.
void release_freed_memory() {
#if BRENVIK_WITH_MIMALLOC
  mi_thread_done();
  mi_thread_init();
#endif
}

struct Args {
  std::string config = "brenvik.yaml";
  std::optional<std::string> log_level;
  bool check_config = false;
};

// --check-config: the configuration is loaded and validated as for a start,
// and its effective values are printed; nothing else starts.
int check_config(const Args& args) {
  auto config = brenvik::Config::load(std::filesystem::path(args.config));
  if (!config) {
    std::cerr << "Error: " << config.error().display() << "\n";
    return 1;
  }
  std::cout << "# The configuration is valid. Effective values:\n" << config->to_yaml();
  return 0;
}

int run(brenvik::net::Runtime& runtime, const Args& args) {
  using namespace brenvik;

  auto config = Config::load(std::filesystem::path(args.config));
  if (!config) {
    std::cerr << "Error: " << config.error().debug() << "\n";
    return 1;
  }

  const std::string directive = args.log_level ? *args.log_level : config->logging.level;
  auto guard = log::init(directive, config->logging.file);
  if (!guard) {
    std::cerr << guard.error() << "\n";
    return 1;
  }

  log::info(log::target::main, "Starting BRENVIK v" BRENVIK_VERSION);
  log::info(log::target::main, "Configuration loaded from: {}", debug_quote(args.config));

  std::optional<Error> failure;
  auto server = Server::create(std::move(*config), runtime);
  if (!server) {
    failure = std::move(server).error();
  } else if (auto served = server->run(); !served) {
    failure = std::move(served).error();
  }

  // Flush the file log before the last word goes to standard error.
  guard->reset();
  if (failure) {
    std::cerr << "Error: " << failure->debug() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();
  // Log lines go to standard output with write(2): when a reader of a piped
  // stdout goes away, that must not end the proxy. Sockets get EPIPE too.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<brenvik::net::Runtime> runtime;
  try {
    runtime.emplace(brenvik::net::Runtime::default_threads(), release_freed_memory);
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << "\n";
    return 1;
  }

  CLI::App app{kDescription, "brenvik"};
  Args args;
  app.add_option("-c,--config", args.config, "Configuration file path")
      ->type_name("CONFIG")
      ->capture_default_str();
  app.add_option("-l,--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL");
  app.add_flag("--check-config", args.check_config,
               "Load and validate the configuration, print its effective values and exit");
  app.set_version_flag("-V,--version", "brenvik " BRENVIK_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    app.exit(e, std::cout, std::cerr);
    return kUsageError;
  }

  try {
    if (args.check_config) return check_config(args);
    return run(*runtime, args);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << brenvik::debug_quote(e.what()) << "\n";
    return 1;
  }
}
