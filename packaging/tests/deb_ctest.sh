#!/usr/bin/env bash
# CTest entry: packs the build tree twice (1.0.0 and 1.0.1) and runs deb_in_namespace.sh on the pair.
#   deb_ctest.sh BUILD_DIR
set -uo pipefail
build=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root for a private mount namespace"; exit 77; fi
out=$(mktemp -d /tmp/kivo-deb-pack.XXXXXX)
trap 'rm -rf "$out"' EXIT
for v in 1.0.0 1.0.1; do
  if ! (cd "$build" && cpack -G DEB -B "$out/$v" -D CPACK_PACKAGE_VERSION=$v -D CPACK_OUTPUT_FILE_PREFIX="$out/$v") \
       >"$out/cpack-$v.log" 2>&1; then
    cat "$out/cpack-$v.log"
    exit 1
  fi
done
"$here/deb_in_namespace.sh" "$out"/1.0.0/kivoviewer_1.0.0-*.deb "$out"/1.0.1/kivoviewer_1.0.1-*.deb "$build/bin"
