#!/usr/bin/env bash
# Builds everything with ThreadSanitizer into build-tsan and runs every test there; any data race or
# lock-order report fails the test that triggered it. Known-benign reports are suppressed only through
# scripts/tsan.supp, each entry with its reason. Quiet on success but for CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
# The Qt-based tests are left out (the viewer is not even built, the label keeps any other Qt test out): the
# distribution's Qt is not instrumented, and its own threads then make reports that say nothing about our
# code (the same tests run under ASan/UBSan and in the normal build).
KIVO_BUILD_DIR=build-tsan KIVO_BUILD_TYPE=RelWithDebInfo KIVO_TEST_TIMEOUT=900 KIVO_CTEST_ARGS="-LE qt" \
  scripts/test.sh -DKIVO_SANITIZE=thread -DKIVO_BUILD_BENCH=OFF -DKIVO_BUILD_VIEWER=OFF
