#!/usr/bin/env bash
# Builds a sanitizer tree with clang and runs every CTest test in it (unit,
# system and, in the fuzz tree, the short fuzz runs). Every sanitizer report,
# also one from a child process that a system test started (the renderer, its
# engine child), is written to <tree>/sanitizer-reports/; the run fails when a
# report exists, even if the test that caused it passed.
#   scripts/sanitize.sh asan   build-asan: address,undefined and the fuzz targets
#   scripts/sanitize.sh tsan   build-tsan: thread (suppressions: scripts/tsan.supp)
#   ORVIK_JOBS sets the build and test parallelism (default: the CPUs, at most 8).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:?usage: sanitize.sh asan|tsan}
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
jobs=${ORVIK_JOBS:-$(nproc)}
if [ "$jobs" -gt 8 ]; then jobs=8; fi
case "$kind" in
  asan) tree=$here/build-asan; options=(-DORVIK_SANITIZE=address,undefined -DORVIK_FUZZ=ON) ;;
  tsan) tree=$here/build-tsan; options=(-DORVIK_SANITIZE=thread -DORVIK_BUILD_BENCH=OFF) ;;
  *) echo "sanitize.sh: unknown tree '$kind' (asan or tsan)" >&2; exit 2 ;;
esac

CC=clang CXX=clang++ cmake -S "$here" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVIK_WERROR="$werror" "${options[@]}" >/dev/null
cmake --build "$tree" -j "$jobs"

reports=$tree/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
# log_path makes each process write its reports to <prefix>.<pid>, so a child's
# report outlives the test's captured output.
export ASAN_OPTIONS="log_path=$reports/asan:halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:second_deadlock_stack=1:suppressions=$here/scripts/tsan.supp"

# Sanitized programs run several times slower. The system tests start the
# renderer and its engine child and wait on them with real time limits, so they
# run two at a time and one that misses a limit gets a second try: this tree is
# here for the sanitizers, whose reports of every try stay and fail the run (the
# plain tree gives a failing test the same second try). Unit tests that play on a real clock
# (the virtual DAC's periods) get the same second try. The fuzz runs (all CPU)
# come last.
status=0
ctest --test-dir "$tree" --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2 -E '^(system|fuzz)\.' ||
  status=$?
# The EQ self-test is minutes of pure signal processing a run (its filters and
# joins are in the unit tests here); sanitized it would take the best part of
# an hour, so it runs in the plain tree only.
ctest --test-dir "$tree" --output-on-failure -j 2 --timeout 600 --repeat until-pass:2 -R '^system\.' \
  -E '^system\.test_renderer_eq_selftest$' || status=$?
if [ "$kind" = asan ]; then
  ctest --test-dir "$tree" --output-on-failure -j "$jobs" --timeout 600 -L fuzz || status=$?
fi

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  echo "sanitizer reports in $reports:"
  for f in $found; do
    echo "==== $f"
    head -c 20000 "$f"
  done
  exit 1
fi
exit "$status"
