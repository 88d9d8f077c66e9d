#!/usr/bin/env bash
# Builds the agent and runs the whole test suite (the README's test command).
#   BUILD_DIR   build folder (default: build)
#   CMAKE_ARGS  extra configure arguments, e.g. "-DSANITIZE=address,undefined"
#   CTEST_ARGS  extra ctest arguments, e.g. "-L concurrency"
#   TARGET      build only this target (default: everything)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j"$JOBS" ${TARGET:+--target "$TARGET"}
# Tests find the programs they start (the agent, stand-ins, helpers) through these.
export NV_SOURCE_DIR="$PWD" NV_BIN_DIR="$PWD/$BUILD_DIR/bin"
# Sanitizer builds: leaks inside system libraries are not ours to report.
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# ThreadSanitizer sleeps a second in every exiting process by default; tests that bound how long
# the agent takes to stop measure the agent, not that sleep.
export TSAN_OPTIONS="atexit_sleep_ms=0${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
# shellcheck disable=SC2086
ctest --test-dir "$BUILD_DIR" -j"$JOBS" --output-on-failure ${CTEST_ARGS:-}
