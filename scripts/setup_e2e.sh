#!/usr/bin/env bash
# Installs the client libraries of the end-to-end tests (tests/e2e), at the
# versions pinned by the committed lockfile, with npm ci into
# <build dir>/e2e/node_modules (build dir: first argument, default "build").
# Nothing is installed again while the installed lockfile is the committed one.
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:-build}/e2e"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: node and npm are needed by tests/e2e but were not found" >&2
  exit 1
fi
# The pinned libraries run on Node 18 (Debian 12's) and later; some of their
# dependencies declare Node 20, which npm only warns about.
major=$(node -p 'process.versions.node.split(".")[0]')
if ((major < 18)); then
  echo "setup: warning: node $(node --version) is older than the Node 18 the end-to-end tests need" >&2
fi

stamp="$target/node_modules/.brenvik-installed-lock.json"
if [[ -f "$stamp" ]] && cmp -s tests/e2e/package-lock.json "$stamp"; then
  exit 0
fi
mkdir -p "$target"
cp tests/e2e/package.json tests/e2e/package-lock.json "$target/"
echo "setup: installing the e2e client libraries into $target"
# A failed install does not stop the build and the other tests: the
# end-to-end tests then fail, each saying that its libraries are missing.
if ! (cd "$target" && npm ci --no-audit --no-fund --loglevel=error); then
  echo "setup: error: npm ci failed; the end-to-end tests will fail until it succeeds" >&2
  exit 0
fi
cp tests/e2e/package-lock.json "$stamp"
