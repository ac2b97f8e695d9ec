#!/usr/bin/env bash
# Runs kivomonsv in a private machine root at a one-second interval for a given time and reports its
# CPU time (per sample too), peak resident memory, context switches per second (all its threads), and
# the resident memory breakdown at idle (before the first sample) and at the end from /proc/PID/smaps.
# Beside it, in the same window: the bare loop (bench/bare_loop.c: wake, read /proc/stat, durable append),
# the same loop with the kernel's share of a shared store (a timerfd wake, the file lock with its state,
# the name check: bare_loop's LOCKFILE)
# and, where it is installed, collectd at a one-second interval (cpu, battery and csv plugins). The time
# is cut into KIVO_BENCH_REPEATS windows (default 3); each prints the three programs' CPU per sample and
# the service's ratios to the others.
#   bench/service_run.sh [SECONDS (default 600)] [SOURCE: estimate|simulator|... (default: automatic)]
# KIVO_BENCH_BASELINE: a copy of another build (a folder with its bin/ and lib/, e.g. the build before a
# change); its service then runs beside in a root of its own, in the same windows, for before/after ratios.
# KIVO_BENCH_DIR: the folder the private root is made in (default /tmp). Every record is a durable append,
# so the file system under it matters: its type and mount options are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
src=${2:-}
repeats=${KIVO_BENCH_REPEATS:-3}
BIN="$PWD/${KIVO_BUILD_DIR:-build}/bin"
export KIVO_ROOT=$(mktemp -d "${KIVO_BENCH_DIR:-/tmp}/kivo-bench.XXXXXX")
bare_pid=""
locked_pid=""
collectd_pid=""
base_pid=""
base_root=""
BASE=""
base() {   # base PROGRAM ARGS...: a program of the baseline build in the baseline's root
  KIVO_ROOT=$base_root LD_LIBRARY_PATH=$BASE/lib "$BASE/bin/$1" "${@:2}"
}
cleanup() {
  "$BIN/kivomonsv" /STOP >/dev/null 2>&1 || true
  if [ -n "$base_root" ]; then base kivomonsv /STOP >/dev/null 2>&1 || true; rm -rf "$base_root"; fi
  [ -n "$bare_pid" ] && kill "$bare_pid" 2>/dev/null || true
  [ -n "$locked_pid" ] && kill "$locked_pid" 2>/dev/null || true
  [ -n "$collectd_pid" ] && kill "$collectd_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$KIVO_ROOT"
}
trap cleanup EXIT
"$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v Interval /t REG_DWORD /d 1000 /f >/dev/null
if [ -n "$src" ]; then
  "$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v PowerSource /d "$src" /f >/dev/null
  if [ "$src" = simulator ]; then
    "$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo\Simulator\QEVPSRD' /v Values /d "0xF878 0xF8C8" /f >/dev/null
  fi
fi
# Freshly linked programs and libraries sit in the page cache unwritten; mapped by one process, such pages
# count as its private dirty memory until they are written back. Written back first, they count as what
# they are: clean file pages.
sync "$BIN"/* "$BIN"/../lib/*.so* 2>/dev/null || true
"$BIN/kivomonsv" /INSTALL "$BIN/kivomonsv" >/dev/null
"$BIN/kivomonsv" /START >/dev/null
pid=$("$BIN/kivosc" query kivomonsv | sed -n 's/.*(pid \([0-9]*\)).*/\1/p')
[ -n "$pid" ] || { echo "the service did not start" >&2; exit 1; }

# The baseline build's service, set up alike.
if [ -n "${KIVO_BENCH_BASELINE:-}" ]; then
  BASE=$(cd "$KIVO_BENCH_BASELINE" && pwd)
  base_root=$(mktemp -d "${KIVO_BENCH_DIR:-/tmp}/kivo-bench-base.XXXXXX")
  base kivoreg add 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v Interval /t REG_DWORD /d 1000 /f >/dev/null
  if [ -n "$src" ]; then
    base kivoreg add 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v PowerSource /d "$src" /f >/dev/null
    if [ "$src" = simulator ]; then
      base kivoreg add 'HKLM\Software\QEV\KIVOViewer\DevInfo\Simulator\QEVPSRD' /v Values /d "0xF878 0xF8C8" /f >/dev/null
    fi
  fi
  sync "$BASE"/bin/* "$BASE"/lib/*.so* 2>/dev/null || true
  base kivomonsv /INSTALL "$BASE/bin/kivomonsv" >/dev/null
  base kivomonsv /START >/dev/null
  base_pid=$(base kivosc query kivomonsv | sed -n 's/.*(pid \([0-9]*\)).*/\1/p')
  [ -n "$base_pid" ] || { echo "the baseline service did not start" >&2; exit 1; }
fi

# The yardsticks, started with the service so that they share its window.
if [ -x "$BIN/bare_loop" ]; then
  "$BIN/bare_loop" "$KIVO_ROOT/bare_loop.csv" &
  bare_pid=$!
  "$BIN/bare_loop" "$KIVO_ROOT/locked_loop.csv" -1 "$KIVO_ROOT/locked_loop.lock" &
  locked_pid=$!
fi
COLLECTD=${KIVO_COLLECTD:-$(command -v collectd || ls /usr/sbin/collectd 2>/dev/null || true)}
if [ -n "$COLLECTD" ] && [ -x "$COLLECTD" ]; then
  mkdir -p "$KIVO_ROOT/collectd"
  cat >"$KIVO_ROOT/collectd.conf" <<EOF
Interval 1
BaseDir "$KIVO_ROOT/collectd"
PIDFile "$KIVO_ROOT/collectd/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
LoadPlugin cpu
LoadPlugin battery
LoadPlugin csv
<Plugin csv>
  DataDir "$KIVO_ROOT/collectd/csv"
</Plugin>
EOF
  "$COLLECTD" -f -C "$KIVO_ROOT/collectd.conf" >/dev/null 2>&1 &
  collectd_pid=$!
fi

ticks=$(getconf CLK_TCK)
# CPU time two ways: the scheduler's run time of every thread (nanoseconds, exact), and the user and system
# time of /proc/PID/stat (what ps and top show; charged by the 10 ms tick, so coarse at this load).
cpu_of() { cat /proc/$1/task/*/schedstat 2>/dev/null | awk '{s += $1} END {print s / 1e9}'; }
cpu() { cpu_of "$pid"; }
cputicks() { awk -v t="$ticks" '{print ($14 + $15) / t}' "/proc/$pid/stat"; }
ctx() { cat /proc/$pid/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s}'; }
breakdown() {   # resident kB by mapping kind
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6; if (name == "") name = "[anon]"; if (name ~ /\.so/) kind = "libraries"; \
       else if (name == "[heap]") kind = "heap"; else if (name == "[stack]") kind = "main stack"; \
       else if (name == "[anon]") kind = "anonymous (thread stacks, allocator arenas, caches)"; else kind = name} \
       /^Rss:/ {rss[kind] += $2; total += $2} \
       END {for (k in rss) printf "    %-60s %6d kB\n", k, rss[k]; printf "    %-60s %6d kB\n", "total", total}' \
      "/proc/$1/smaps" | sort -k1,1
}
# What a process costs beyond pages it shares with other processes.
own() { awk '/^(Pss|Private_Dirty|Anonymous):/ {printf "    %-60s %6d kB\n", $1, $2}' "/proc/$1/smaps_rollup"; }
echo "service pid $pid, power source: $(cat "$KIVO_ROOT/run/kivo/kivomonsv.source" 2>/dev/null || echo unknown)"
echo "file system of the root: $(findmnt -no FSTYPE,OPTIONS -T "$KIVO_ROOT" 2>/dev/null || echo unknown)"
echo "beside it: bare loop ${bare_pid:-not built}, locked loop ${locked_pid:-not built}, collectd ${collectd_pid:-not installed}, baseline service ${base_pid:-not asked for}${BASE:+ ($BASE)}"
echo "resident memory at start:"
breakdown "$pid"
own "$pid"

window=$(echo "$secs / $repeats" | bc -l)
c0=$(cpu); k0=$(cputicks); x0=$(ctx); t0=$(date +%s.%N)
for r in $(seq 1 "$repeats"); do
  s0=$(cpu); b0=$([ -n "$bare_pid" ] && cpu_of "$bare_pid" || echo 0); d0=$([ -n "$collectd_pid" ] && cpu_of "$collectd_pid" || echo 0)
  e0=$([ -n "$base_pid" ] && cpu_of "$base_pid" || echo 0); l0=$([ -n "$locked_pid" ] && cpu_of "$locked_pid" || echo 0)
  w0=$(date +%s.%N)
  sleep "$window"
  s1=$(cpu); b1=$([ -n "$bare_pid" ] && cpu_of "$bare_pid" || echo 0); d1=$([ -n "$collectd_pid" ] && cpu_of "$collectd_pid" || echo 0)
  e1=$([ -n "$base_pid" ] && cpu_of "$base_pid" || echo 0); l1=$([ -n "$locked_pid" ] && cpu_of "$locked_pid" || echo 0)
  w1=$(date +%s.%N)
  awk -v r="$r" -v s="$(echo "$s1 - $s0" | bc -l)" -v b="$(echo "$b1 - $b0" | bc -l)" \
      -v c="$(echo "$d1 - $d0" | bc -l)" -v d="$(echo "$w1 - $w0" | bc -l)" -v hb="${bare_pid:+1}" -v hc="${collectd_pid:+1}" \
      -v e="$(echo "$e1 - $e0" | bc -l)" -v he="${base_pid:+1}" -v l="$(echo "$l1 - $l0" | bc -l)" -v hl="${locked_pid:+1}" \
    'BEGIN {printf "window %d (%.0f s): CPU per sample: service %.3f ms", r, d, 1000 * s / d; \
            if (hb) printf ", bare loop %.3f ms", 1000 * b / d; if (hl) printf ", locked loop %.3f ms", 1000 * l / d; if (hc) printf ", collectd %.3f ms", 1000 * c / d; \
            if (he) printf ", baseline service %.3f ms", 1000 * e / d; printf "\n"; \
            if (hb && b > 0) printf "  ratio service / bare loop: %.2f\n", s / b; \
            if (hl && l > 0) printf "  ratio service / locked loop: %.2f   (locked loop / bare loop: %.2f)\n", s / l, l / b; \
            if (hc && c > 0) printf "  ratio service / collectd:  %.2f\n", s / c; \
            if (hb && he && b > 0) printf "  ratio baseline service / bare loop: %.2f\n", e / b; \
            if (he && e > 0) printf "  ratio service / baseline service: %.2f\n", s / e}'
done
c1=$(cpu); k1=$(cputicks); x1=$(ctx); t1=$(date +%s.%N)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
echo "resident memory after ${secs} s:"
breakdown "$pid"
own "$pid"
if [ -n "$collectd_pid" ] && [ -e "/proc/$collectd_pid/smaps_rollup" ]; then
  echo "collectd, for comparison:"
  own "$collectd_pid"
  awk '/VmRSS/ {printf "    %-60s %6d kB\n", "RSS:", $2}' "/proc/$collectd_pid/status"
fi
if [ -n "$base_pid" ] && [ -e "/proc/$base_pid/smaps_rollup" ]; then
  echo "baseline service, for comparison:"
  own "$base_pid"
  awk '/VmRSS|VmHWM/ {printf "    %-60s %6d kB\n", $1, $2}' "/proc/$base_pid/status"
fi
echo "service:"
awk '/VmRSS|VmHWM/ {printf "    %-60s %6d kB\n", $1, $2}' "/proc/$pid/status"
awk -v c="$(echo "$c1 - $c0" | bc -l)" -v k="$(echo "$k1 - $k0" | bc -l)" -v x="$((x1 - x0))" \
    -v d="$(echo "$t1 - $t0" | bc -l)" -v h="$hwm" \
  'BEGIN {printf "run %.0f s at 1 s: CPU %.3f s (%.3f ms per sample; by tick accounting %.2f s, %.2f ms), peak RSS %.1f MB, %.2f context switches/s\n", \
          d, c, 1000 * c / d, k, 1000 * k / d, h / 1024, x / d}'
