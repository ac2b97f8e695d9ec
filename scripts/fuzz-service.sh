#!/usr/bin/env bash
# Fuzzes the monitoring service itself over its pipes: kivomonsv of the ASan/UBSan build (build-asan, made
# by scripts/test-sanitizers.sh, or here when missing) runs in a private machine root on the simulated
# meter, and the pipe fuzz targets of build-fuzz (scripts/fuzz.sh) send their inputs to its data pipe and
# its control pipe for SECONDS each (default 60), registered as one more client. Every message must be
# answered or dropped in time; afterwards the service must still be running and its output must hold no
# sanitizer report.
#   scripts/fuzz-service.sh [SECONDS]
# FUZZ_SERVICE_KEEP=1 keeps the private root (records, the service's output) for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
# Both builds are brought up to date (incremental where they exist): the fuzz targets, each also run for a
# second on its own, and the sanitized service.
scripts/fuzz.sh 1 fuzz_pipe_frame fuzz_pipe_control >/dev/null
KIVO_BUILD_DIR=build-asan KIVO_BUILD_TYPE=Debug scripts/build.sh -DKIVO_SANITIZE=address,undefined -DKIVO_BUILD_BENCH=OFF
BIN=$PWD/build-asan/bin
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
export KIVO_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/kivo-fuzz-service.XXXXXX")
trap '"$BIN/kivomonsv" /STOP >/dev/null 2>&1 || true; [ -n "${FUZZ_SERVICE_KEEP:-}" ] || rm -rf "$KIVO_ROOT"' EXIT
"$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v Interval /t REG_DWORD /d 1000 /f >/dev/null
"$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo\Simulator\QEVPSRD' /v Values /d "0xF878 0xF8C8" /f >/dev/null
"$BIN/kivomonsv" /INSTALL "$BIN/kivomonsv" >/dev/null
"$BIN/kivomonsv" /START >/dev/null
status() { "$BIN/kivosc" query kivomonsv 2>/dev/null | head -n 1; }
records() { cat "$KIVO_ROOT"/var/lib/QEV/KIVOViewer/KIVOLogRaw*.csv 2>/dev/null | wc -c; }
sleep 2
case "$(status)" in *RUNNING*) ;; *) echo "fuzz-service: the service did not start: $(status)" >&2; exit 1 ;; esac
mkdir -p build-fuzz/artifacts
fail=0
for t in fuzz_pipe_frame fuzz_pipe_control; do
  log=build-fuzz/service-$t.log
  # What the run finds goes to a folder of its own in the build (the first one named); the seeds stay untouched.
  work=build-fuzz/corpus/service-$t
  mkdir -p "$work"
  if ! FUZZ_PIPE_SERVER=KIVOViewer build-fuzz/bin/$t -max_total_time="$SECONDS_EACH" -timeout=30 -print_final_stats=1 \
        -artifact_prefix=build-fuzz/artifacts/service-$t- "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz-service: $t failed against the service (log: $log)" >&2
    fail=1
    break
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  echo "fuzz-service: $t: $runs messages to the service in ${SECONDS_EACH}s"
done
before=$(records)
sleep 3
after=$(records)
svclog=$KIVO_ROOT/run/kivo/svc/kivomonsv/log
if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error' "$svclog" 2>/dev/null; then
  grep -E -A30 'ERROR: (Address|Leak)Sanitizer|runtime error' "$svclog" | head -n 60 >&2
  echo "fuzz-service: the service reported a sanitizer error" >&2
  fail=1
fi
case "$(status)" in
  *RUNNING*) ;;
  *) echo "fuzz-service: the service is no longer running: $(status)" >&2; fail=1 ;;
esac
# An input may well switch logging off (a valid command), so records that stop are reported, not failed.
if [ "$fail" -eq 0 ]; then
  if [ "$after" -gt "$before" ]; then writing="and writes its records"; else writing="(logging was switched off by an input)"; fi
  echo "fuzz-service: the service still runs $writing; no sanitizer report"
fi
exit "$fail"
