#!/usr/bin/env bash
# Checks the built packages (build-package/package/*.deb, or the files named) with lintian, installing it
# where missing. Prints lintian's tags; exit 1 on any error (warnings are explained in the README).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v lintian >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends lintian >/dev/null
fi
debs=("$@")
[ ${#debs[@]} -gt 0 ] || debs=(build-package/package/*.deb)
out=$(lintian --no-tag-display-limit "${debs[@]}" 2>&1) || true
[ -z "$out" ] || echo "$out"
if grep -q '^E: ' <<<"$out"; then
  echo "lintian: errors" >&2
  exit 1
fi
