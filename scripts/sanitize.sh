#!/usr/bin/env bash
# Runs the tests under the sanitizers, each build without mimalloc so that the
# sanitizer sees every allocation:
#   address   AddressSanitizer + UndefinedBehaviorSanitizer (GCC, build-sanitize/):
#             the unit and integration tests, the proxy they start included;
#   thread    ThreadSanitizer (GCC, build-tsan/): the suites whose code runs on
#             more than one thread (the proxy's workers, the log writers, the
#             outbound client's tests, the integration tests);
#   fuzz      the fuzz targets' short run (scripts/fuzz.sh, clang, ASan).
# With no argument all three run in that order. Any report fails the run.
#
#   bash scripts/sanitize.sh            # everything
#   bash scripts/sanitize.sh thread     # one stage
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD"
# These builds carry debug information, which names the build folder; let
# ccache hit across clones in different folders all the same.
export CCACHE_NOHASHDIR=1
stages=("$@")
((${#stages[@]} > 0)) || stages=(address thread fuzz)
start=$SECONDS

# Reports also go to files, so that one from a proxy the tests started (and
# kill at the end) fails the run even when no test noticed it.
reports="$PWD/build-sanitize-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Runs ctest in a build folder with the given arguments; any failed test or
# report file fails the run, reports shown.
run_tests() {  # stage, build dir, ctest arguments...
  local stage=$1 dir=$2 failed=0
  shift 2
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600 "$@" || failed=1
  if compgen -G "$reports/*" >/dev/null; then
    for f in "$reports"/*; do echo "== $f"; head -n 60 "$f"; done >&2
    echo "sanitize: $stage reports above" >&2
    exit 1
  fi
  ((failed == 0)) || exit 1
  echo "sanitize: $stage tests done after $((SECONDS - start))s"
}

configure() {  # build dir, sanitizers
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBRENVIK_SANITIZE="$2" -DBRENVIK_USE_MIMALLOC=OFF -DBRENVIK_BUILD_BENCH=OFF >/dev/null
}

for stage in "${stages[@]}"; do
  case "$stage" in
    address)
      configure build-sanitize address,undefined
      cmake --build build-sanitize
      echo "sanitize: address build done after $((SECONDS - start))s"
      # Reports end the process with a failure; leaks are reported at exit.
      # The llama tests need the real llama-server (scripts/test.sh runs
      # them in build/).
      # Left out: the test that runs the proxy out of descriptors. UBSan's
      # check of an object's dynamic type probes memory through a pipe, which
      # cannot be made then, and reports a valid std::error_category as bad.
      ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:log_path=$reports/asan" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
        run_tests address build-sanitize -LE '^(e2e|llama|browser)$' -E '^Running\.AcceptFailuresAreLoggedAndAcceptingResumes$'
      ;;
    thread)
      configure build-tsan thread
      cmake --build build-tsan --target brenvik unit_log unit_net unit_llm unit_server integration_tests
      echo "sanitize: thread build done after $((SECONDS - start))s"
      # The end-to-end tests need Node; the install test and the single-threaded
      # unit suites are covered by the address stage, and so are the three tests
      # that bound the proxy's resident memory (ThreadSanitizer's shadow memory
      # counts in it).
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan" \
        run_tests thread build-tsan -L '^(unit_log|unit_net|unit_llm|unit_server|integration)$' \
          -E '^(Http2\.StalledBodiesOnManyStreamsHoldNoMoreThanTheConnectionBudget|RequestLimits\.AnnouncedBodyLengthAloneHoldsLittleMemory|Passthrough\.LargeUploadStreamsThroughWithoutBeingHeld)$'
      ;;
    fuzz)
      # A fixed seed: this run guards against regressions and should
      # give the same verdict on the same tree; searching is done by hand
      # with longer runs (scripts/fuzz.sh).
      FUZZ_SECONDS="${FUZZ_SECONDS:-30}" FUZZ_SEED="${FUZZ_SEED:-1}" bash scripts/fuzz.sh
      echo "sanitize: fuzz run done after $((SECONDS - start))s"
      ;;
    *) echo "sanitize: unknown stage '$stage' (address, thread, fuzz)" >&2; exit 2 ;;
  esac
done
echo "sanitize: finished in $((SECONDS - start))s"
