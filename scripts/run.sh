#!/usr/bin/env bash
# The main job: installs what is needed, builds, and runs the system in a sandbox machine root
# (default ./build/sandbox, or $KIVO_ROOT when set): installs the service, starts it and shows its state,
# starts the session agent and, where a display is available, the viewer; without a display it says so
# and shows the live readings with kivolog.
# Stop it again with: KIVO_ROOT=<root> build/bin/kivomonsv /STOP
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
BIN="$PWD/${KIVO_BUILD_DIR:-build}/bin"
export KIVO_ROOT=${KIVO_ROOT:-$PWD/${KIVO_BUILD_DIR:-build}/sandbox}
# The sandbox follows the desktop's power mode (the power profile daemon, where it runs) into its plans.
export KIVO_POWER_PROFILES=${KIVO_POWER_PROFILES:-1}
mkdir -p "$KIVO_ROOT"

# Default configuration where a value is absent (the values already set are put back over the defaults),
# as the package installs it: a root made by an earlier version gets the defaults added since.
if [ -f packaging/kivo-defaults.reg ]; then
  saved=$(mktemp)
  have=no
  if "$BIN/kivoreg" query 'HKLM\Software\QEV\KIVOViewer' >/dev/null 2>&1; then
    "$BIN/kivoreg" export 'HKLM\Software\QEV\KIVOViewer' "$saved" /y >/dev/null
    have=yes
  fi
  "$BIN/kivoreg" import packaging/kivo-defaults.reg >/dev/null
  [ "$have" = no ] || "$BIN/kivoreg" import "$saved" >/dev/null
  rm -f "$saved"
fi

if [ -x "$BIN/kivomonsv" ]; then
  "$BIN/kivomonsv" /INSTALL "$BIN/kivomonsv" >/dev/null || true
  "$BIN/kivomonsv" /START >/dev/null
  echo "machine root: $KIVO_ROOT"
  "$BIN/kivosc" query kivomonsv
  # Where the watts come from: a power meter or RAPL where the machine has one, else the estimate from
  # CPU time (or the simulator when configured).
  src=$(cat "$KIVO_ROOT/run/kivo/kivomonsv.source" 2>/dev/null || echo unknown)
  echo "power readings: $src"
else
  echo "machine root: $KIVO_ROOT"
  "$BIN/kivoreg" query 'HKLM\Software\QEV\KIVOViewer' /s
fi

# The session agent (one per session; a second start ends by itself).
if [ -x "$BIN/kivoviewerd" ]; then
  "$BIN/kivoviewerd" >/dev/null 2>&1 &
fi

# The viewer needs a display; without one the live readings are shown on the terminal instead.
if [ -x "$BIN/kivoviewer" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  "$BIN/kivoviewer" >/dev/null 2>&1 &
  echo "viewer started (pid $!)"
else
  echo "no display available: the viewer is not started; live readings follow (kivolog live)"
  if [ -x "$BIN/kivolog" ]; then
    "$BIN/kivolog" live || "$BIN/kivolog" day
  fi
fi
