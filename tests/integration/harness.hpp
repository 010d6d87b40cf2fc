#pragma once
// Runs the real brenvik binary for a test: in its own temporary working
// directory, with a controlled environment, stdout and stderr captured to
// files, every wait bounded, and the process always killed at the end.
#include <string>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/loopback.hpp"
#include "support/temp_files.hpp"

namespace brenvik::testing {

// A listening socket held by the test, to make a port busy.
using PortHolder = LoopbackListener;

// The binary built with this tree, started with `workdir` as its working
// directory.
class Brenvik : public ChildProcess {
 public:
  Brenvik(const fs::path& workdir, RunOptions options) : ChildProcess(BRENVIK_BINARY, workdir, std::move(options)) {}
};

// A configuration that binds the given address. `extra` holds further
// top-level sections; `server_extra` further indented `server` keys.
inline std::string config_yaml(const std::string& bind, const std::string& extra = {},
                               const std::string& server_extra = {}) {
  return "server:\n  bind: \"" + bind + "\"\n" + server_extra + extra;
}

}  // namespace brenvik::testing
