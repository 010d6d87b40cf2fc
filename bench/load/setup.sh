#!/usr/bin/env bash
# Installs what the load harness needs (nginx with its Lua module for the
# mocks and the reference proxy, wrk, h2load, Python) next to the build's own
# packages, and builds brenvik in Release.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/setup.sh nginx libnginx-mod-http-lua wrk python3 util-linux
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target brenvik
