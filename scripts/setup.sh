#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, run and test brenvik.
# Non-interactive and idempotent: packages already present are skipped, and
# the package lists are refreshed at most once per run. Extra package names
# given as arguments are installed along with the build's own.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config make git ca-certificates openssl
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libfyaml-dev libicu-dev libcli11-dev libfmt-dev libnghttp2-dev
  libgtest-dev libgmock-dev libbenchmark-dev libmimalloc-dev curl
  nghttp2-client
  # promtool checks /metrics; systemd-analyze checks the installed units;
  # nginx fronts two instances in the tested balancer example.
  prometheus systemd nginx
  # clang's libFuzzer builds the fuzz targets (scripts/fuzz.sh).
  clang-14 libclang-rt-14-dev
  # The llama tests' model is written with the gguf Python package of
  # llama.cpp's tree, which needs numpy (scripts/setup_llama.sh).
  python3 python3-numpy
  # The dashboard's test drives a headless Chromium (tests/e2e/dashboard.test.mjs).
  chromium
  "$@"
)
# The end-to-end tests run real client libraries on Node. A node already on
# the PATH (installed some other way) is kept.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
