#!/usr/bin/env bash
# Cross-builds the Windows programs and tests with mingw-w64 into ./build-win (or $KIVO_WIN_BUILD_DIR) and
# runs the Windows test executables under Wine through CTest's cross-compiling emulator: headless, in a
# private Wine prefix below the build folder, made once (its first start is slow). Extra arguments go to
# ctest (e.g. -R platform_text).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${KIVO_WIN_BUILD_DIR:-build-win}

# What the Windows build needs beyond the Linux one (installed only here, so the Linux CI stays as it is).
PACKAGES=(cmake ninja-build g++-mingw-w64-x86-64-posix wine64 googletest)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

WINE=""
for w in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
  if [ -n "$w" ] && [ -x "$w" ]; then WINE=$w; break; fi
done
[ -n "$WINE" ] || { echo "wine64 not found" >&2; exit 1; }

mkdir -p "$BUILD_DIR"
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
export WINEPREFIX="$BUILD_DIR/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no .NET or browser engine installers in a headless prefix
unset DISPLAY WAYLAND_DISPLAY
export KIVO_WINE=$WINE

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "preparing the Wine prefix $WINEPREFIX (once)"
  "$WINE" wineboot --init >/dev/null 2>&1 || true
  "$(dirname "$WINE")/wineserver" -w 2>/dev/null || true
fi

LAUNCHER=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$PWD")}
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
         -DCMAKE_BUILD_TYPE=${KIVO_BUILD_TYPE:-RelWithDebInfo} "${LAUNCHER[@]}" &&
       cmake --build "$BUILD_DIR" -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "Windows build failed" >&2
  exit 1
fi

# One Wine session for the whole run: a persistent wineserver and the prefix's own services started now,
# with their output away from CTest's pipes (a service started by the first test program would otherwise
# hold that program's output open, and CTest would wait for it to the time-out).
"$(dirname "$WINE")/wineserver" -p >/dev/null 2>&1 </dev/null || true
"$WINE" cmd /c exit >/dev/null 2>&1 </dev/null || true
status=0
ctest --test-dir "$BUILD_DIR" -j"$(nproc)" --output-on-failure "$@" || status=$?
"$(dirname "$WINE")/wineserver" -k 2>/dev/null || true
exit $status
