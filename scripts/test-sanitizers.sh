#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan and runs every
# test there; any sanitizer report fails the test that triggered it. Quiet on success but for CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
KIVO_BUILD_DIR=build-asan KIVO_BUILD_TYPE=Debug scripts/build.sh -DKIVO_SANITIZE=address,undefined -DKIVO_BUILD_BENCH=OFF
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
log=build-asan/ctest.log
if ctest --test-dir build-asan -j"$(nproc)" --output-on-failure --timeout 900 >"$log" 2>&1; then
  tail -n 3 "$log"
else
  cat "$log"
  exit 1
fi
