#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The client libraries of the end-to-end tests, into the build tree.
bash scripts/setup_e2e.sh build
# The real llama-server and the tiny model of the llama tests (built once
# per machine into a cache folder, linked into the build tree). A failed
# set-up does not stop the other tests: the llama tests then fail, saying why.
bash scripts/setup_llama.sh build ||
  echo "setup: error: scripts/setup_llama.sh failed; the llama tests will fail until it succeeds" >&2
# Let ccache hit across clones in different folders.
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"
