#!/usr/bin/env bash
# The cost of the energy per application: three services side by side in private machine roots, at one
# sample a second on the CPU-time estimate, for the same window: attribution off ("AppAttribution" 0), on
# over this machine's cgroup v2 tree, and on over its processes (a root whose sys/fs/cgroup holds no
# hierarchy, so the service falls back to /proc). Prints each one's CPU per sample, what the attribution
# adds per sample and the ratios to the service without it, and how many groups and processes there were.
#   bench/app_energy_run.sh [SECONDS (default 120)]
# KIVO_BENCH_DIR: where the roots are made (default /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-120}
BIN="$PWD/${KIVO_BUILD_DIR:-build}/bin"
roots=()
cleanup() {
  for r in "${roots[@]}"; do KIVO_ROOT=$r "$BIN/kivomonsv" /STOP >/dev/null 2>&1 || true; rm -rf "$r"; done
}
trap cleanup EXIT
started=""
start() {   # start NAME ATTRIBUTION [nocgroup]: the pid in $started (no subshell, so cleanup knows the root)
  local r
  r=$(mktemp -d "${KIVO_BENCH_DIR:-/tmp}/kivo-apps-$1.XXXXXX")
  roots+=("$r")
  export KIVO_ROOT=$r
  "$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v Interval /t REG_DWORD /d 1000 /f >/dev/null
  "$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v PowerSource /d estimate /f >/dev/null
  "$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v AppAttribution /t REG_DWORD /d "$2" /f >/dev/null
  [ "${3:-}" = nocgroup ] && mkdir -p "$r/sys/fs/cgroup"
  "$BIN/kivomonsv" /INSTALL "$BIN/kivomonsv" >/dev/null
  "$BIN/kivomonsv" /START >/dev/null
  started=$("$BIN/kivosc" query kivomonsv | sed -n 's/.*(pid \([0-9]*\)).*/\1/p')
}
cpu_of() { cat /proc/$1/task/*/schedstat 2>/dev/null | awk '{s += $1} END {print s / 1e9}'; }
start off 0; off=$started
start cgroup 1; cg=$started
start proc 1 nocgroup; pr=$started
[ -n "$off" ] && [ -n "$cg" ] && [ -n "$pr" ] || { echo "a service did not start" >&2; exit 1; }
sleep 3   # past the start-up
groups=$(find /sys/fs/cgroup -name cpu.stat 2>/dev/null | wc -l)
procs=$(ls /proc | grep -c '^[0-9]')
echo "cgroup v2 groups with cpu.stat on this machine: $groups; processes: $procs"
o0=$(cpu_of "$off"); c0=$(cpu_of "$cg"); p0=$(cpu_of "$pr"); t0=$(date +%s.%N)
sleep "$secs"
o1=$(cpu_of "$off"); c1=$(cpu_of "$cg"); p1=$(cpu_of "$pr"); t1=$(date +%s.%N)
awk -v o="$(echo "$o1 - $o0" | bc -l)" -v c="$(echo "$c1 - $c0" | bc -l)" -v p="$(echo "$p1 - $p0" | bc -l)" \
    -v d="$(echo "$t1 - $t0" | bc -l)" \
  'BEGIN {printf "window %.0f s at 1 s, CPU per sample: off %.3f ms, on (cgroups) %.3f ms, on (processes) %.3f ms\n", d, 1000*o/d, 1000*c/d, 1000*p/d; \
          printf "  attribution adds per sample: cgroups %.3f ms, processes %.3f ms\n", 1000*(c-o)/d, 1000*(p-o)/d; \
          if (o > 0) printf "  ratio on / off: cgroups %.2f, processes %.2f\n", c/o, p/o}'
