#!/usr/bin/env bash
# Builds the Debian packages in build-package/package/ (paths printed): kivoviewer-daemon (service and
# tools) and kivoviewer (the viewer and the session agent).
# A release build of its own (-O3, no tests, no benchmarks, warnings are errors) in build-package/, or
# $KIVO_PACKAGE_BUILD_DIR, with Debian's hardening flags (dpkg-buildflags: fortify, stack protector, relro,
# bindnow, PIE).
#   KIVO_PACKAGE_VERSION=1.1.1 scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${KIVO_PACKAGE_BUILD_DIR:-build-package}
LAUNCHER=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$PWD")}
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The flags a Debian package is built with; CMake's Release type adds -O3 -DNDEBUG to them.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
rm -rf "$BUILD_DIR/package"
if ! { cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_TESTS=OFF \
         -DKIVO_BUILD_BENCH=OFF -DKIVO_PACKAGE_VERSION="${KIVO_PACKAGE_VERSION:-1.1.0}" "${LAUNCHER[@]}" &&
       cmake --build "$BUILD_DIR" -j"$(nproc)" &&
       (cd "$BUILD_DIR" && cpack -G DEB); } >"$log" 2>&1; then
  cat "$log" >&2
  echo "packaging failed" >&2
  exit 1
fi
ls "$PWD/$BUILD_DIR"/package/*.deb
