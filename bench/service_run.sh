#!/usr/bin/env bash
# Runs kivomonsv in a private machine root at a one-second interval for a given time and reports its
# CPU time (per sample too), peak resident memory, context switches per second (all its threads), and
# the resident memory breakdown at idle (before the first sample) and at the end from /proc/PID/smaps.
#   bench/service_run.sh [SECONDS (default 600)] [SOURCE: estimate|simulator|... (default: automatic)]
# KIVO_BENCH_DIR: the folder the private root is made in (default /tmp). Every record is a durable append,
# so the file system under it matters: its type and mount options are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
src=${2:-}
BIN="$PWD/${KIVO_BUILD_DIR:-build}/bin"
export KIVO_ROOT=$(mktemp -d "${KIVO_BENCH_DIR:-/tmp}/kivo-bench.XXXXXX")
trap '"$BIN/kivomonsv" /STOP >/dev/null 2>&1 || true; rm -rf "$KIVO_ROOT"' EXIT
"$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v Interval /t REG_DWORD /d 1000 /f >/dev/null
if [ -n "$src" ]; then
  "$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v PowerSource /d "$src" /f >/dev/null
  if [ "$src" = simulator ]; then
    "$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo\Simulator\QEVPSRD' /v Values /d "0xF878 0xF8C8" /f >/dev/null
  fi
fi
"$BIN/kivomonsv" /INSTALL "$BIN/kivomonsv" >/dev/null
"$BIN/kivomonsv" /START >/dev/null
pid=$("$BIN/kivosc" query kivomonsv | sed -n 's/.*(pid \([0-9]*\)).*/\1/p')
[ -n "$pid" ] || { echo "the service did not start" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
# CPU time two ways: the scheduler's run time of every thread (nanoseconds, exact), and the user and system
# time of /proc/PID/stat (what ps and top show; charged by the 10 ms tick, so coarse at this load).
cpu() { cat /proc/$pid/task/*/schedstat 2>/dev/null | awk '{s += $1} END {print s / 1e9}'; }
cputicks() { awk -v t="$ticks" '{print ($14 + $15) / t}' "/proc/$pid/stat"; }
ctx() { cat /proc/$pid/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s}'; }
breakdown() {   # resident kB by mapping kind
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6; if (name == "") name = "[anon]"; if (name ~ /\.so/) kind = "libraries"; \
       else if (name == "[heap]") kind = "heap"; else if (name == "[stack]") kind = "main stack"; \
       else if (name == "[anon]") kind = "anonymous (thread stacks, allocator arenas, caches)"; else kind = name} \
       /^Rss:/ {rss[kind] += $2; total += $2} \
       END {for (k in rss) printf "    %-60s %6d kB\n", k, rss[k]; printf "    %-60s %6d kB\n", "total", total}' \
      "/proc/$pid/smaps" | sort -k1,1
}
# What the service costs beyond pages it shares with other processes.
own() { awk '/^(Pss|Private_Dirty|Anonymous):/ {printf "    %-60s %6d kB\n", $1, $2}' "/proc/$pid/smaps_rollup"; }
echo "service pid $pid, power source: $(cat "$KIVO_ROOT/run/kivo/kivomonsv.source" 2>/dev/null || echo unknown)"
echo "file system of the root: $(findmnt -no FSTYPE,OPTIONS -T "$KIVO_ROOT" 2>/dev/null || echo unknown)"
echo "resident memory at start:"
breakdown
own
c0=$(cpu); k0=$(cputicks); x0=$(ctx); t0=$(date +%s.%N)
sleep "$secs"
c1=$(cpu); k1=$(cputicks); x1=$(ctx); t1=$(date +%s.%N)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
echo "resident memory after ${secs} s:"
breakdown
own
awk -v c="$(echo "$c1 - $c0" | bc -l)" -v k="$(echo "$k1 - $k0" | bc -l)" -v x="$((x1 - x0))" \
    -v d="$(echo "$t1 - $t0" | bc -l)" -v h="$hwm" \
  'BEGIN {printf "run %.0f s at 1 s: CPU %.3f s (%.3f ms per sample; by tick accounting %.2f s, %.2f ms), peak RSS %.1f MB, %.2f context switches/s\n", \
          d, c, 1000 * c / d, k, 1000 * k / d, h / 1024, x / d}'
