#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a plain build, then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/test.sh            both runs
#   scripts/test.sh plain      plain run only
#   scripts/test.sh sanitize   sanitizer run only
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
jobs=$(nproc)
which=${1:-all}

run() { # name, extra cmake args...
  local name=$1; shift
  local dir="$top/build/$name"
  echo "== $name: configure and build"
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  echo "== $name: tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

if [ "$which" = all ] || [ "$which" = plain ]; then
  run plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
if [ "$which" = all ] || [ "$which" = sanitize ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run sanitize -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON
fi
