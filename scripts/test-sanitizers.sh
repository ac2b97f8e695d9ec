#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan and runs every
# test there; any sanitizer report fails the test that triggered it. Quiet on success but for CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# Leaks of distribution libraries that keep caches for the life of the process (each entry says why).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
KIVO_BUILD_DIR=build-asan KIVO_BUILD_TYPE=Debug KIVO_TEST_TIMEOUT=900 \
  scripts/test.sh -DKIVO_SANITIZE=address,undefined -DKIVO_BUILD_BENCH=OFF
