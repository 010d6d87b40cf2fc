#!/usr/bin/env bash
# Builds brenvik with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-sanitize/ (without mimalloc, so that the sanitizer sees every
# allocation), runs the unit and integration tests there, then the fuzz
# targets' short run (scripts/fuzz.sh). Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-sanitize
export CCACHE_BASEDIR="$PWD"
start=$SECONDS
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRENVIK_SANITIZE=address,undefined -DBRENVIK_USE_MIMALLOC=OFF -DBRENVIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"
echo "sanitize: built in $((SECONDS - start))s"

# Reports end the process with a failure; leaks are reported at exit.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The end-to-end tests need Node and their client libraries; they run in the
# normal build. Everything else runs here.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -LE e2e --timeout 600
echo "sanitize: tests done after $((SECONDS - start))s"

FUZZ_SECONDS="${FUZZ_SECONDS:-30}" bash scripts/fuzz.sh
echo "sanitize: finished in $((SECONDS - start))s"
