#!/usr/bin/env bash
# Lists every direct operating-system file or process call outside the platform layer (platform/): the
# system's code reaches files, folders and other programs only through platform/ (file.h, process.h, ...),
# so that fault injection and another platform reach all of it. Test support, tests, benchmarks and fuzz
# targets are left out: they set up and inspect machine roots from outside.
# Exits 1 and prints the offending lines when there is one; quiet and 0 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
calls='open|openat|creat|read|write|pread|pwrite|close|flock|fcntl|lockf|posix_spawnp?|fork|vfork|execv[a-z]*|execl[a-z]*|waitpid|system|popen|fopen|freopen|opendir|readdir|scandir|stat|lstat|fstat|access|unlink|rename|remove|mkdir|rmdir|readlink|truncate|ftruncate|fsync|fdatasync|pidfd_open'
pattern="(^|[^.>:[:alnum:]_])(::|std::)?($calls)[[:space:]]*\(|std::(i|o)?fstream|<(fstream|dirent\.h|spawn\.h|sys/file\.h)>"
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -- '*.cpp' '*.h' '*.c'
  else
    find . -name 'build*' -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print | sed 's|^\./||'
  fi
}
hits=$(sources |
  grep -vE '^(platform|testing|bench|fuzz)/|(^|/)tests?/' |
  xargs grep -nE "$pattern" |
  grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true)
if [ -n "$hits" ]; then
  echo "operating-system calls outside platform/:" >&2
  echo "$hits" >&2
  exit 1
fi
