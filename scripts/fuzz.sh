#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer and AddressSanitizer) in
# build-fuzz/ and runs each for a bounded time
# from its committed seed corpus: the parsers, and the HTTP/1.1 and HTTP/2
# fronts fed a client's raw bytes over loopback (http1_front_fuzzer,
# http2_front_fuzzer). New inputs go to a scratch folder, not into
# the repository; a crash stops the script with the input saved in
# build-fuzz/crashes/.
#
#   bash scripts/fuzz.sh            # each target for 60 seconds
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh chat_request_fuzzer
#   FUZZ_SEED=1 bash scripts/fuzz.sh   # repeatable mutations (libFuzzer's -seed)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-60}"
seed_flags=()
[[ -n "${FUZZ_SEED:-}" ]] && seed_flags=(-seed="$FUZZ_SEED")
build=build-fuzz
export CCACHE_BASEDIR="$PWD"
# These builds carry debug information, which names the build folder; let
# ccache hit across clones in different folders all the same.
export CCACHE_NOHASHDIR=1
# AddressSanitizer only: clang 14 fails on some of the coroutines when the
# fuzzer's coverage and UndefinedBehaviorSanitizer instrument them together
# ("Cannot represent a difference across sections"); scripts/sanitize.sh
# covers undefined behaviour.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DBRENVIK_BUILD_FUZZ=ON -DBRENVIK_SANITIZE=address \
  -DBRENVIK_USE_MIMALLOC=OFF -DBRENVIK_BUILD_TESTS=OFF -DBRENVIK_BUILD_BENCH=OFF >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*_fuzzer.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$build" --target "${targets[@]}"

mkdir -p "$build/crashes"
for t in "${targets[@]}"; do
  name="${t%_fuzzer}"
  scratch="$build/corpus/$name"
  log="$build/$name.log"
  mkdir -p "$scratch"
  echo "fuzz: $t for ${seconds}s"
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${seed_flags[@]}" \
    -artifact_prefix="$build/crashes/$name-" "$scratch" "fuzz/corpus/$name" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz: $t failed; the input is in $build/crashes/" >&2
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$log"
done
