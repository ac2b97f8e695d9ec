#!/usr/bin/env bash
# The viewer at rest and at start, beside the service on the simulator in a private machine root:
#   1. first paint: CPU time (every thread, from the process's start) until the main dialog's first frame,
#      against a minimal Qt dialog of the same size (bench/minimal_dialog.cpp), in alternating runs; the
#      medians and their ratio;
#   2. idle: wake-ups (voluntary context switches) of the viewer's GUI thread and of all its threads, and
#      its CPU use, over a window on the live tab and on the log tab (a tab without live data); the
#      wake-ups beyond one per notice of the service.
# Qt runs offscreen unless QT_QPA_PLATFORM says otherwise. CPU times and counts, not wall time: the
# machine may be shared.
#   bench/viewer_idle.sh [IDLE_SECONDS (default 20)] [PAINT_RUNS (default 9)]
# KIVO_BENCH_INTERVAL: the service's sampling interval in ms (default 5000, as installed).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
runs=${2:-9}
BIN="$PWD/${KIVO_BUILD_DIR:-build}/bin"
VIEWER_BENCH=${KIVO_VIEWER_BENCH:-$BIN/viewer_bench}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
export KIVO_SESSION=${KIVO_SESSION:-bench$$}
export KIVO_ROOT=$(mktemp -d "${KIVO_BENCH_DIR:-/tmp}/kivo-viewer-bench.XXXXXX")
vpid=""
cleanup() {
  [ -n "$vpid" ] && kill "$vpid" 2>/dev/null && wait "$vpid" 2>/dev/null || true
  "$BIN/kivomonsv" /STOP >/dev/null 2>&1 || true
  rm -rf "$KIVO_ROOT"
}
trap cleanup EXIT
"$BIN/kivoreg" import packaging/kivo-defaults.reg >/dev/null
"$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v PowerSource /d simulator /f >/dev/null
"$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo\Simulator\QEVPSRD' /v Values /d "0xF878 0xF8C8" /f >/dev/null
interval=${KIVO_BENCH_INTERVAL:-5000}
"$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v Interval /t REG_DWORD /d "$interval" /f >/dev/null
"$BIN/kivomonsv" /INSTALL "$BIN/kivomonsv" >/dev/null
"$BIN/kivomonsv" /START >/dev/null

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "== first paint against a minimal Qt dialog of the same size (CPU time, $runs runs each, $QT_QPA_PLATFORM)"
: >"$KIVO_ROOT/viewer.ms"
: >"$KIVO_ROOT/minimal.ms"
for ((i = 0; i < runs; i++)); do
  read -r ms w h < <("$VIEWER_BENCH" first-paint 2>/dev/null)
  echo "$ms" >>"$KIVO_ROOT/viewer.ms"
  "$BIN/minimal_dialog" "$w" "$h" 2>/dev/null >>"$KIVO_ROOT/minimal.ms"
done
v=$(median <"$KIVO_ROOT/viewer.ms")
m=$(median <"$KIVO_ROOT/minimal.ms")
echo "  viewer ${w}x${h}: median $v ms (runs: $(sort -g "$KIVO_ROOT/viewer.ms" | tr '\n' ' '))"
echo "  minimal dialog: median $m ms (runs: $(sort -g "$KIVO_ROOT/minimal.ms" | tr '\n' ' '))"
awk -v v="$v" -v m="$m" 'BEGIN {printf "  ratio first paint / minimal dialog: %.2f\n", v / m}'
echo

# Per thread: "tid voluntary run-ns".
snap() { for t in /proc/"$1"/task/*; do
           echo "$(basename "$t") $(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null) $(awk '{print $1}' "$t/schedstat" 2>/dev/null)"
         done; }
echo "== idle: ${secs} s on each tab, service interval ${interval} ms ($(awk -v i="$interval" 'BEGIN {printf "%.2f", 1000 / i}') notices/s)"
for tab in live log; do
  arg=""
  [ "$tab" = log ] && arg=log
  "$VIEWER_BENCH" idle $arg >/dev/null 2>&1 &
  vpid=$!
  sleep 4   # start-up and the first notices
  snap "$vpid" >"$KIVO_ROOT/a"
  sleep "$secs"
  snap "$vpid" >"$KIVO_ROOT/b"
  kill "$vpid"
  wait "$vpid" 2>/dev/null || true
  vpid=""
  # The GUI thread is the process's first (tid = pid).
  awk -v secs="$secs" -v iv="$interval" -v tab="$tab" -v gui="$(head -1 "$KIVO_ROOT/a" | cut -d' ' -f1)" '
    FNR == NR {v0[$1] = $2; c0[$1] = $3; next}
    ($1 in v0) {dv = $2 - v0[$1]; dc = $3 - c0[$1]; all += dv; cpu += dc; if ($1 == gui) {g = dv; gc = dc}}
    END {n = 1000 / iv;
         printf "  %-4s tab: GUI thread %.2f wake-ups/s (%.2f beyond one per notice), all threads %.2f/s; CPU %.3f ms/s (%.3f %%), GUI thread %.3f ms/s\n",
                tab, g / secs, g / secs - n, all / secs, cpu / 1e6 / secs, cpu / 1e7 / secs, gc / 1e6 / secs}' \
    "$KIVO_ROOT/a" "$KIVO_ROOT/b"
done
