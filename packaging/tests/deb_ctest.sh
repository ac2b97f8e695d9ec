#!/usr/bin/env bash
# CTest entry: packs the build tree and runs a package test on the packs.
#   deb_ctest.sh BUILD_DIR            install, upgrade, remove, purge (deb_in_namespace.sh) on two packs, 1.1.0
#                                     and 1.1.1 (each: kivoviewer-daemon and kivoviewer)
#   deb_ctest.sh BUILD_DIR systemd    the daemon package under a real systemd (deb_under_systemd.sh)
set -uo pipefail
build=$(realpath "$1")
mode=${2:-namespace}
here=$(dirname "$(realpath "$0")")
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root for a private mount namespace"; exit 77; fi
out=$(mktemp -d /tmp/kivo-deb-pack.XXXXXX)
trap 'rm -rf "$out"' EXIT
versions="1.1.0 1.1.1"
[ "$mode" = systemd ] && versions=1.1.0
for v in $versions; do
  if ! (cd "$build" && cpack -G DEB -B "$out/$v" -D CPACK_PACKAGE_VERSION=$v -D CPACK_OUTPUT_FILE_PREFIX="$out/$v") \
       >"$out/cpack-$v.log" 2>&1; then
    cat "$out/cpack-$v.log"
    exit 1
  fi
done
if [ "$mode" = systemd ]; then
  "$here/deb_under_systemd.sh" "$out"/1.1.0/kivoviewer-daemon_1.1.0-*.deb
else
  "$here/deb_in_namespace.sh" "$out"/1.1.0 "$out"/1.1.1 "$build/bin"
fi
