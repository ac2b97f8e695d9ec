#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (CTest). Prints CTest's summary; the full log of a
# failing run is printed as well. Arguments go to the CMake configure step (the sanitizer runs use them);
# KIVO_BUILD_DIR and KIVO_BUILD_TYPE pick the build, KIVO_TEST_TIMEOUT the time limit per test (s),
# KIVO_CTEST_ARGS further CTest arguments (the thread-sanitizer run leaves out a label with them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh "$@"
BUILD_DIR=${KIVO_BUILD_DIR:-build}
log="$BUILD_DIR/ctest.log"
if ctest --test-dir "$BUILD_DIR" -j"$(nproc)" --output-on-failure --timeout "${KIVO_TEST_TIMEOUT:-600}" ${KIVO_CTEST_ARGS:-} >"$log" 2>&1; then
  tail -n 3 "$log"
else
  cat "$log"
  exit 1
fi
