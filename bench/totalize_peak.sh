#!/usr/bin/env bash
# The service's memory around a totalization. RECORDS one-second records (default 86400: a whole day; 1800
# is the half hour a run at :00 or :30 folds) are put in place as yesterday's raw file before the service
# starts, with the store's resume position at its start; the service's first record totalizes them. Once
# the service has been still for a few seconds after it, prints its peak RSS (VmHWM), RSS, PSS and
# private dirty, and the store's files.
# KIVO_BENCH_BASELINE (a copy of another build's bin/ and lib/) runs that build's service the same way
# beside, in a root of its own.
#   bench/totalize_peak.sh [SECONDS TO WAIT AT MOST (default 120)] [RECORDS (default 86400)]
set -euo pipefail
cd "$(dirname "$0")/.."
limit=${1:-120}
records=${2:-86400}
BIN="$PWD/${KIVO_BUILD_DIR:-build}/bin"
roots=()
stops=()
cleanup() {
  for s in "${stops[@]}"; do eval "$s" >/dev/null 2>&1 || true; done
  for r in "${roots[@]}"; do rm -rf "$r"; done
}
trap cleanup EXIT

# Yesterday's raw file: START at midnight, then one S0 record a second (UTF-16LE with BOM, CR LF).
seed() {   # seed ROOT
  local dir="$1/var/lib/QEV/KIVOViewer"
  mkdir -p "$dir"
  python3 - "$dir" "$records" <<'EOF'
import datetime, sys
day = datetime.date.today() - datetime.timedelta(days=1)
d = day.strftime("%Y/%m/%d")
lines = [f'{d},00:00:00.000,0,5,0,0,1,0,0,0,"",0,0,0,0,"",0,0,"",0,0,0,""\r\n']
for s in range(1, min(int(sys.argv[2]), 86400)):
    w = 20000 + (s * 7919) % 45000
    lines.append(f'{d},{s // 3600:02}:{s // 60 % 60:02}:{s % 60:02}.000,1000,1,{w},0,1,0,0,0,"Balanced",0,0,0,0,"",0,0,"",0,0,3,""\r\n')
with open(f"{sys.argv[1]}/KIVOLogRaw{day.strftime('%Y%m%d')}.csv", "wb") as f:
    f.write(b"\xff\xfe" + "".join(lines).encode("utf-16-le"))
EOF
}

run() {   # run LABEL BINDIR LIBDIR
  local label=$1 bin=$2 lib=$3 root
  root=$(mktemp -d "${KIVO_BENCH_DIR:-/tmp}/kivo-total.XXXXXX")
  roots+=("$root")
  local env=(env KIVO_ROOT="$root")
  [ -n "$lib" ] && env+=(LD_LIBRARY_PATH="$lib")
  "${env[@]}" "$bin/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v Interval /t REG_DWORD /d 1000 /f >/dev/null
  # The store resumes at yesterday's first line.
  "${env[@]}" "$bin/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\KIVOLog' /v LastWriteDay /d "$(date -d yesterday +%Y/%m/%d)" /f >/dev/null
  "${env[@]}" "$bin/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\KIVOLog' /v LastWriteLine /t REG_DWORD /d 0 /f >/dev/null
  seed "$root"
  sync "$bin"/* 2>/dev/null || true
  "${env[@]}" "$bin/kivomonsv" /INSTALL "$bin/kivomonsv" >/dev/null
  "${env[@]}" "$bin/kivomonsv" /START >/dev/null
  stops+=("${env[*]} $bin/kivomonsv /STOP")
  local pid
  pid=$("${env[@]}" "$bin/kivosc" query kivomonsv | sed -n 's/.*(pid \([0-9]*\)).*/\1/p')
  [ -n "$pid" ] || { echo "$label: the service did not start" >&2; return 1; }
  # Still: less than 5 ms of CPU in two seconds, three times running, after the totalization began.
  local last=0 still=0 waited=0 now
  while [ "$waited" -lt "$limit" ] && [ "$still" -lt 3 ]; do
    sleep 2
    waited=$((waited + 2))
    now=$(cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {print int(s / 1e6)}')
    if [ $((now - last)) -lt 5 ] && [ "$now" -gt 50 ]; then still=$((still + 1)); else still=0; fi
    last=$now
  done
  echo "$label (pid $pid, ${waited} s, CPU $now ms):"
  awk '/VmHWM|VmRSS/ {printf "    %-14s %6d kB\n", $1, $2}' "/proc/$pid/status"
  awk '/^(Pss|Private_Dirty):/ {printf "    %-14s %6d kB\n", $1, $2}' "/proc/$pid/smaps_rollup"
  echo "    store: $(cd "$root/var/lib/QEV/KIVOViewer" && ls | tr '\n' ' ')"
}

run "service" "$BIN" ""
if [ -n "${KIVO_BENCH_BASELINE:-}" ]; then
  base=$(cd "$KIVO_BENCH_BASELINE" && pwd)
  run "baseline service ($base)" "$base/bin" "$base/lib"
fi
