#!/usr/bin/env bash
# Endurance run: kivomonsv in a private machine root at a 100 ms interval (simulated meter) with five
# clients that read every notice (`kivolog live`) and one that registered and then never reads again
# (a `kivolog live` stopped with SIGSTOP). At the end it checks and prints:
#   - records: the S0 records written against the run's length / interval (within 1 %);
#   - the good clients' longest gap between two notices (under two intervals);
#   - the service's resident memory and open descriptors, sampled every 10 s after a warm-up (flat:
#     the last sample at most 1 MB / 0 descriptors above the first).
#   bench/endurance.sh [SECONDS (default 600)] [INTERVAL_MS (default 100)]
# A quick check: bench/endurance.sh 60.
# Exit status 0 when every check holds, 1 otherwise. KIVO_BENCH_DIR: where the private root is made
# (default /tmp).
set -uo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
ival=${2:-100}
BIN="$PWD/${KIVO_BUILD_DIR:-build}/bin"
export KIVO_ROOT=$(mktemp -d "${KIVO_BENCH_DIR:-/tmp}/kivo-endurance.XXXXXX")
work="$KIVO_ROOT/endurance"
mkdir -p "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null; kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  "$BIN/kivomonsv" /STOP >/dev/null 2>&1 || true
  rm -rf "$KIVO_ROOT"
}
trap cleanup EXIT

reg() { "$BIN/kivoreg" add "$@" /f >/dev/null; }
reg 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v Interval /t REG_DWORD /d "$ival"
reg 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v PowerSource /d simulator
reg 'HKLM\Software\QEV\KIVOViewer\DevInfo\Simulator\QEVPSRD' /v Values /d "0xF878 0xF8C8"
"$BIN/kivomonsv" /INSTALL "$BIN/kivomonsv" >/dev/null
"$BIN/kivomonsv" /START >/dev/null || { echo "the service did not start" >&2; exit 1; }
pid=$("$BIN/kivosc" query kivomonsv | sed -n 's/.*(pid \([0-9]*\)).*/\1/p')
[ -n "$pid" ] || { echo "no service pid" >&2; exit 1; }

# A good client: every notice line stamped with the time it arrived (microseconds).
for i in 1 2 3 4 5; do
  ( "$BIN/kivolog" live 2>/dev/null | while IFS= read -r _; do echo "${EPOCHREALTIME/./}"; done ) >"$work/client$i" &
  pids+=($!)
done
# The client that never reads: registered, then stopped for good (KIVO_ENDURANCE_STUCK=0 leaves it out,
# to see the service's pace without it).
for _ in $(seq 50); do [ -s "$work/client1" ] && break; sleep 0.1; done
if [ "${KIVO_ENDURANCE_STUCK:-1}" != 0 ]; then
  "$BIN/kivolog" live >/dev/null 2>&1 &
  stuck=$!
  pids+=($stuck)
  sleep 1
  kill -STOP "$stuck"
fi

raw() { cat "$KIVO_ROOT"/var/lib/QEV/KIVOViewer/KIVOLogRaw*.csv 2>/dev/null | iconv -f UTF-16LE -t UTF-8 2>/dev/null | tr -d '\r'; }
s0() { raw | awk -F, '$4 == 1' | wc -l; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
# The fewest of a few looks 20 ms apart: a notice in flight holds one socket per client for a moment, which
# is no leak; a descriptor that stays shows in every look.
fds() { local m=999999 n; for _ in 1 2 3 4 5; do n=$(ls "/proc/$pid/fd" | wc -l); [ "$n" -lt "$m" ] && m=$n; sleep 0.02; done; echo "$m"; }

warm=$(( secs < 60 ? 5 : 30 ))
sleep "$warm"
n0=$(s0); t0=${EPOCHREALTIME/./}
samples="$work/samples"
: >"$samples"
left=$(( secs - warm ))
while [ "$left" -gt 0 ]; do
  step=$(( left < 10 ? left : 10 ))
  echo "$(rss) $(fds)" >>"$samples"
  sleep "$step"
  left=$(( left - step ))
done
echo "$(rss) $(fds)" >>"$samples"
n1=$(s0); t1=${EPOCHREALTIME/./}

fail=0
elapsed_ms=$(( (t1 - t0) / 1000 ))
expected=$(( elapsed_ms / ival ))
got=$(( n1 - n0 ))
pct=$(awk -v g="$got" -v e="$expected" 'BEGIN {printf "%.2f", e ? 100 * (g - e) / e : 0}')
echo "run ${secs} s at ${ival} ms (measured over $(( elapsed_ms / 1000 )) s after a ${warm} s warm-up)"
echo "records: $got S0 records, $expected expected ($pct %)"
awk -v p="$pct" 'BEGIN {exit !(p >= -1 && p <= 1)}' || { echo "  FAIL: records not within 1 %"; fail=1; }

# The sampling side: the longest step between the time stamps of two S0 records in the window (a tick
# that came late on the service's own thread shows here; a notice that travelled late only at the clients).
tick=$(raw | awk -F, -v a="$n0" -v b="$n1" '$4 == 1 { ++k; split($2, t, /[:.]/); ms = ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4]
  if (k > a && k <= b && k > 1) { d = ms - prev; if (d < 0) d += 86400000; if (d > m) m = d } prev = ms } END {printf "%d", m}')
echo "records: longest step between two S0 time stamps ${tick} ms"

worst=0
for i in 1 2 3 4 5; do
  # Gaps between notices inside the measured window.
  g=$(awk -v a="$t0" -v b="$t1" '$1 >= a && $1 <= b { if (prev) { d = $1 - prev; if (d > m) m = d } prev = $1 } END {printf "%d", m / 1000}' "$work/client$i")
  n=$(awk -v a="$t0" -v b="$t1" '$1 >= a && $1 <= b' "$work/client$i" | wc -l)
  echo "client $i: $n notices, longest gap $g ms"
  [ "$g" -gt "$worst" ] && worst=$g
  [ "$n" -gt 0 ] || worst=999999
done
[ "$worst" -lt $(( 2 * ival )) ] || { echo "  FAIL: a good client's longest gap is not under two intervals"; fail=1; }

read -r rss0 fd0 < <(head -1 "$samples")
read -r rss1 fd1 < <(tail -1 "$samples")
rmax=$(awk 'BEGIN {m = 0} {if ($1 > m) m = $1} END {print m}' "$samples")
fmax=$(awk 'BEGIN {m = 0} {if ($2 > m) m = $2} END {print m}' "$samples")
echo "service RSS: ${rss0} kB first, ${rss1} kB last, ${rmax} kB highest ($(wc -l <"$samples") samples)"
echo "service descriptors: ${fd0} first, ${fd1} last, ${fmax} highest"
[ $(( rss1 - rss0 )) -le 1024 ] || { echo "  FAIL: resident memory grew"; fail=1; }
[ "$fd1" -le "$fd0" ] || { echo "  FAIL: descriptors grew"; fail=1; }
exit "$fail"
