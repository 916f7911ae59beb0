#!/usr/bin/env bash
# Builds and runs the tests in four builds, every one with warnings as errors:
#   plain     g++, the whole suite
#   clang     clang++, the whole suite
#   sanitize  g++ with AddressSanitizer and UndefinedBehaviorSanitizer, the whole suite
#   tsan      clang++ with ThreadSanitizer, the thread-heavy suites only (kernel
#             threads, events and locks, the file engine, the parallel engine)
#   scripts/test.sh            all four
#   scripts/test.sh NAME...    the named builds only
# VX_JOBS sets the build and test parallelism (default: every processor).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
jobs=${VX_JOBS:-$(nproc)}
if [ $# -gt 0 ]; then stages=("$@"); else stages=(plain clang sanitize tsan); fi

times=()
report() { [ ${#times[@]} -eq 0 ] || printf '== time: %s\n' "${times[@]}"; }
trap report EXIT

run() { # name, targets (empty: all), ctest name filter (empty: all), extra cmake args...
  local name=$1 targets=$2 filter=$3; shift 3
  local dir="$top/build/$name" start=$SECONDS
  echo "== $name: configure and build"
  cmake -S "$top" -B "$dir" -G Ninja -DVX_WERROR=ON "$@" >/dev/null
  # shellcheck disable=SC2086 # the targets are a word list
  ninja -C "$dir" -j "$jobs" $targets
  echo "== $name: tests"
  local rc=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 ${filter:+-R "$filter"}) || rc=$?
  times+=("$name $((SECONDS - start)) s$([ $rc -eq 0 ] || echo ', failed')")
  return $rc
}

clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
tsan_targets="vxmktest vxioe_open_test vxioe_disk_test vxioe_paths_test vxioe_info_test
              vxioe_fileops_test vxioe_text_test vxioe_pipes_test vxs3paralleltest vxs3parallelenctest"
tsan_tests='^(([A-Za-z]+/)?(Vxmk|Vxioe)[A-Za-z]*|Parallel|Encryption|FailedCompletion)\.'

for stage in "${stages[@]}"; do
  case $stage in
    plain) run plain "" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    clang) run clang "" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${clang[@]}" ;;
    sanitize)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run sanitize "" "" -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON ;;
    tsan)
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        run tsan "$tsan_targets" "$tsan_tests" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_TSAN=ON \
        "${clang[@]}" ;;
    *) echo "test.sh: unknown build $stage (plain, clang, sanitize, tsan)" >&2; exit 2 ;;
  esac
done
