#!/usr/bin/env bash
# Installs what is needed, builds brenvik and runs it with the shipped configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Let ccache hit across clones in different folders.
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target brenvik
exec ./build/brenvik --config config/default.yaml "$@"
