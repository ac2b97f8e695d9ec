#!/usr/bin/env bash
# The command-line conventions of the programs on the PATH, in a private machine root:
# --help on standard output with status 0, --version, a usage error with status 2 and the usage
# (or where to find it) on standard error and nothing on standard output; kivosc query fails while
# the service is not running.
#   cli_conventions.sh BIN_DIR
set -uo pipefail
bin=$(realpath "$1")
root=$(mktemp -d /tmp/kivo-cli.XXXXXX)
trap 'rm -rf "$root"' EXIT
export KIVO_ROOT=$root
failed=0
out=$root/out err=$root/err

run() { "$@" >"$out" 2>"$err"; }
expect() {   # expect DESCRIPTION STATUS WANT_STATUS [TEST...]
  local what=$1 got=$2 want=$3; shift 3
  if [ "$got" -ne "$want" ]; then
    echo "FAIL $what: status $got, want $want"; sed 's/^/     err: /' "$err" | head -5; failed=1
  elif [ $# -gt 0 ] && ! "$@"; then
    echo "FAIL $what"; sed 's/^/     out: /' "$out" | head -3; sed 's/^/     err: /' "$err" | head -3; failed=1
  else
    echo "ok   $what"
  fi
}
empty() { [ ! -s "$1" ]; }
has() { grep -qi -- "$2" "$1"; }

# program | a usage error ("-" where the program's command line has no usage errors of its own)
last=
while IFS='|' read -r prog bad; do
  [ -x "$bin/$prog" ] || { [ "$prog" = kivoviewer ] && continue; }   # builds without the Qt viewer
  if [ "$prog" != "$last" ]; then
    last=$prog
    run "$bin/$prog" --help
    expect "$prog --help" $? 0 eval 'has "$out" usage && empty "$err"'
    run "$bin/$prog" --version
    expect "$prog --version" $? 0 eval 'grep -q "^$prog [0-9][0-9.]*$" "$out" && empty "$err"'
  fi
  [ "$bad" = - ] && continue
  # shellcheck disable=SC2086
  run "$bin/$prog" $bad
  expect "$prog $bad" $? 2 eval 'empty "$out" && { has "$err" usage || has "$err" -- --help; }'
done <<'TABLE'
kivosc|frobnicate kivomonsv
kivosc|query
kivoreg|frobnicate
kivoreg|query HKLM\Software /v
kivopowercfg|frobnicate
kivopowercfg|setactive
kivolog|fortnight
kivoexporter|frobnicate
kivoexporter|--interval 0
kivomonsv|-
kivoviewer|-
TABLE

run "$bin/kivosc" query kivomonsv
expect "kivosc query: no such service" $? 1 has "$err" 1060
run "$bin/kivomonsv" /INSTALL "$bin/kivomonsv"
run "$bin/kivosc" query kivomonsv
expect "kivosc query: installed, not running" $? 3 has "$out" STOPPED
exit $failed
