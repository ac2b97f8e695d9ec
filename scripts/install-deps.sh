#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the programs need. Idempotent and quiet:
# apt runs only when something is missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libsqlite3-dev libsystemd-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  faketime python3 util-linux procps
  ccache
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-ipafont-gothic
  libddcutil-dev libudev-dev
  clang libclang-rt-14-dev
  desktop-file-utils xdg-utils dpkg-dev fakeroot help2man
  dbus-daemon
  libcivetweb-dev prometheus prometheus-node-exporter   # kivoexporter: its HTTP server; the tests' real Prometheus, promtool and node exporter
  systemd iproute2 curl   # the package test under a real systemd (PID 1 of a private namespace)
  bc valgrind collectd-core   # benchmarks: bench/service_run.sh's arithmetic, instruction counts, the daemon it compares with
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
