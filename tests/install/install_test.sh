#!/usr/bin/env bash
# cmake --install into a temporary prefix: the binary, the configuration and
# the two systemd units land where they should, the units name the installed
# binary, systemd-analyze verify accepts them, and the installed binary
# accepts the installed configuration.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "FAIL: systemd-analyze is missing (Debian package systemd; scripts/setup.sh installs it)" >&2
  exit 1
fi
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/brenvik share/brenvik/brenvik.yaml lib/systemd/system/brenvik.service lib/systemd/user/brenvik.service; do
  [[ -f $prefix/$f ]] || { echo "FAIL: $f not installed" >&2; exit 1; }
done
for unit in system user; do
  grep -qx "ExecStart=$prefix/bin/brenvik --config .*" "$prefix/lib/systemd/$unit/brenvik.service" ||
    { echo "FAIL: the $unit unit does not start $prefix/bin/brenvik" >&2; exit 1; }
done
grep -qx "ExecStart=$prefix/bin/brenvik --config /etc/brenvik/brenvik.yaml" "$prefix/lib/systemd/system/brenvik.service"
for option in DynamicUser=yes ProtectSystem=strict NoNewPrivileges=yes ProtectHome=yes PrivateTmp=yes; do
  grep -qx "$option" "$prefix/lib/systemd/system/brenvik.service" || { echo "FAIL: no $option" >&2; exit 1; }
done

# verify prints its complaints and exits non-zero on errors; warnings are
# printed too, and a clean unit prints nothing.
for unit in system user; do
  scope=--system
  [[ $unit == user ]] && scope=--user
  # The user manager wants a runtime directory of its own.
  mkdir -p -m 0700 "$prefix/run"
  out=$(XDG_RUNTIME_DIR="$prefix/run" XDG_CONFIG_HOME="$prefix/xdg" systemd-analyze verify $scope "$prefix/lib/systemd/$unit/brenvik.service" 2>&1) ||
    { echo "FAIL: systemd-analyze verify rejected the $unit unit:" >&2; echo "$out" >&2; exit 1; }
  if grep -i "brenvik.service" <<<"$out"; then
    echo "FAIL: systemd-analyze verify warned about the $unit unit" >&2
    exit 1
  fi
done

# The installed binary takes the installed configuration.
"$prefix/bin/brenvik" --check-config -c "$prefix/share/brenvik/brenvik.yaml" | grep -qx "  shutdown-grace-secs: 30"
echo "install: ok"
