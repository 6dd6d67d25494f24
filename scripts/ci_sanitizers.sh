#!/usr/bin/env bash
# CI stage: the test suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan), and the threading tests built with
# ThreadSanitizer (build-tsan): ctest label "threads" (stress and crash
# safety) and the tests of the layers with worker threads and locks
# (platform, framework, filter, graph). Any sanitizer report fails the stage.
#
#   bash scripts/ci_sanitizers.sh             # both
#   bash scripts/ci_sanitizers.sh asan        # or only one of them
#   bash scripts/ci_sanitizers.sh tsan
#
# The module VXQTSrc.ax and the engine libvxquicktime.so are loaded with
# dlopen; the sanitizer flags are global compile and link options of the
# build, so both are instrumented too (checked below: an uninstrumented
# module would hide every fault inside it).
#
# Leak reports name frames of VXQTSrc.ax as "<unknown module>" when the
# module was unloaded before the process ended (CoFreeUnusedLibraries): the
# leak is real, but to see its stack run the test again with
#   LD_PRELOAD="$(gcc -print-file-name=libasan.so) /path/to/a-dlclose-that-logs-the-base.so"
# or with the module kept loaded.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${VXQT_JOBS:-$(nproc)}
stages=${1:-asan tsan}
# -O1 and line tables only: half the compile time of -O2 -g, and the
# sanitizers' stacks keep their file and line.
opt_flags="-O1 -g1 -DNDEBUG"

configure() {  # build-dir sanitizers
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVXQT_SANITIZE="$2" \
    ${VXQT_WERROR:+-DVXQT_WERROR=$VXQT_WERROR} \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$opt_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$opt_flags" >/dev/null
}

instrumented() {  # build-dir symbol-prefix
  local f syms
  for f in "$1/bin/VXQTSrc.ax" "$1/bin/libvxquicktime.so"; do
    # (not nm | grep -q: grep's early exit fails the pipe under pipefail)
    syms=$(nm -D "$f" 2>/dev/null || true)
    if ! grep -q "$2" <<<"$syms"; then
      echo "ci_sanitizers: $f is not instrumented ($2 missing)" >&2
      return 1
    fi
  done
}

fail=0
for stage in $stages; do
  case $stage in
    asan)
      build=$root/build-asan
      configure "$build" address,undefined
      ninja -C "$build" -j"$jobs" >/dev/null
      instrumented "$build" __asan_report || fail=1
      # abort_on_error=0: a report ends the test with a failing exit code,
      # not a core dump.
      export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1
      export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
      # The playback tests (label realtime) hold picture and sound to the
      # clock; instrumented code runs at half speed, so they run after the
      # rest, two at a time, on a machine the other tests no longer load.
      passed=1
      ctest --test-dir "$build" -LE realtime --output-on-failure -j"$jobs" --timeout 900 || passed=0
      ctest --test-dir "$build" -L realtime --output-on-failure -j4 --timeout 900 || passed=0
      if [ $passed = 0 ]; then
        echo "ci_sanitizers: the AddressSanitizer/UndefinedBehaviorSanitizer stage failed" >&2
        fail=1
      fi
      unset ASAN_OPTIONS UBSAN_OPTIONS
      ;;
    tsan)
      build=$root/build-tsan
      configure "$build" thread
      # The threading tests and what they load and run.
      ninja -C "$build" -j"$jobs" vxqt_stress_tests vxqt_crash_safety_tests \
        vxqt_platform_tests vxqt_dshow_tests filter_tests vxqt_host_graph_tests >/dev/null
      instrumented "$build" __tsan_ || fail=1
      # Every test of what was built, less: executables not built here, the
      # bad-input and hostile sets and kept fuzz inputs (processes, not
      # threads), and the resources test (it checks that the engine is
      # unmapped after its last TerminateQTML; under ThreadSanitizer it stays
      # mapped: a LeakSanitizer check, run in the asan stage).
      tsan_skip='_NOT_BUILT$|^reliability\.(bad_inputs|hostile)$|^fuzz\.regressions\.|^ResourcesTest\.'
      # reliability/tsan.supp: races ThreadSanitizer cannot judge inside
      # FFmpeg's uninstrumented threads (reasons there).
      if ! TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/reliability/tsan.supp" \
        ctest --test-dir "$build" -E "$tsan_skip" --output-on-failure -j"$jobs" --timeout 900; then
        echo "ci_sanitizers: the ThreadSanitizer stage failed" >&2
        fail=1
      fi
      ;;
    *)
      echo "usage: ci_sanitizers.sh [asan] [tsan]" >&2
      exit 2
      ;;
  esac
done
exit $fail
