#!/usr/bin/env bash
# Builds the agent and runs it against the bundled local stand-ins (the README's main
# command). Until the Vitess endpoint client lands this builds the agent and prints its usage.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target nv-vitess-metrics
./build/bin/nv-vitess-metrics --version
./build/bin/nv-vitess-metrics --help
