#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan+UBSan) into build-fuzz and runs each of them for
# SECONDS (default 5) from its seed corpus in fuzz/corpus/<target>; a crash, leak, sanitizer report or
# hang fails the run and leaves the reproducer in build-fuzz/artifacts.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Long runs keep what they find in build-fuzz/corpus/<target> (the seeds stay untouched).
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-5}
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  TARGETS=(fuzz_regfile fuzz_csv_raw fuzz_csv_total fuzz_pipe_frame fuzz_pipe_control fuzz_svc_control)
fi
LAUNCHER=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$PWD")}
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
buildlog=$(mktemp)
trap 'rm -f "$buildlog"' EXIT
if ! { CC=${FUZZ_CC:-clang} CXX=${FUZZ_CXX:-clang++} cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DKIVO_FUZZ=ON -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_BENCH=OFF "${LAUNCHER[@]}" &&
       cmake --build build-fuzz -j"$(nproc)" --target fuzz_all; } >"$buildlog" 2>&1; then
  cat "$buildlog" >&2
  echo "fuzz: build failed" >&2
  exit 1
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
mkdir -p build-fuzz/artifacts
for t in "${TARGETS[@]}"; do
  work=build-fuzz/corpus/$t
  mkdir -p "$work"
  log=build-fuzz/$t.log
  if ! build-fuzz/bin/$t -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix=build-fuzz/artifacts/$t- "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz: $t failed (log: $log)" >&2
    exit 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  echo "fuzz: $t: $runs runs in ${SECONDS_EACH}s, no fault"
done
