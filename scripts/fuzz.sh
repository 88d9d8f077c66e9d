#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   FUZZ_SECONDS  time per target (default 60)
# Seeds and regression inputs live in fuzz/<target>/; anything a run finds is written there
# too, so that it becomes a regression input.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
SECS=${FUZZ_SECONDS:-60}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DNV_FUZZ=ON -DNV_BENCH=OFF >/dev/null
targets=$(cd build-fuzz && ninja -t targets all | sed -n 's/^\([a-z0-9_]*_fuzz\): .*/\1/p' | grep -v '^cmake_' | sort -u)
if [ -z "$targets" ]; then
  echo "no fuzz targets"
  exit 0
fi
# shellcheck disable=SC2086
cmake --build build-fuzz -j"$(nproc)" --target $targets
for t in $targets; do
  mkdir -p "fuzz/$t"
  work=$(mktemp -d)
  echo "--- $t for ${SECS}s"
  ./build-fuzz/bin/$t -max_total_time="$SECS" -rss_limit_mb=2048 -artifact_prefix="fuzz/$t/" \
    "$work" "fuzz/$t"
  rm -rf "$work"
done
