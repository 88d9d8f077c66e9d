#!/usr/bin/env bash
# nv-digest end to end (read, digest, family id, JSON out) beside pt-fingerprint, over the same
# statements of the SQL corpus, repeated to N statements (default 200,000). Each program runs
# R times (default 5) writing to /dev/null; the best wall time counts, as the machine may be
# shared. Prints statements per second of both and their ratio.
#
#   bench/digest/compare.sh [nv-digest binary]
#   N=200000 R=5 NV_BENCH_CORPUS=/path/to/bench bench/digest/compare.sh build/bin/nv-digest
#
# nv-digest reads the corpus in its escaped line format (--escaped). pt-fingerprint reads
# statements ended by ";\n", so it gets the decoded statements, each followed by ";"; it skips
# a statement that does not start with a word character, and prints one line per statement
# it fingerprints (both counts are shown).
set -euo pipefail
cd "$(dirname "$0")/../.."

N=${N:-200000}
R=${R:-5}
bin=${1:-${NV_BIN_DIR:-build/bin}/nv-digest}
[ -x "$bin" ] || { echo "no nv-digest at $bin (build it, or pass its path)" >&2; exit 1; }
command -v pt-fingerprint >/dev/null || { echo "pt-fingerprint not installed" >&2; exit 1; }

corpus=
for dir in "${NV_BENCH_CORPUS:-}" ../shared/bench /work/shared/bench; do
  if [ -n "$dir" ] && [ -f "$dir/corpus.txt" ]; then corpus="$dir/corpus.txt"; break; fi
done
[ -n "$corpus" ] || { echo "no SQL corpus (set NV_BENCH_CORPUS)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

lines=$(wc -l <"$corpus")
copies=$(( (N + lines - 1) / lines ))
for _ in $(seq "$copies"); do cat "$corpus"; done | head -n "$N" >"$work/escaped.txt"
# Decodes "\\", "\n" and "\r" left to right and ends each statement with ";\n".
perl -ne 'chomp; s/\\([\\nr])/$1 eq "n" ? "\n" : $1 eq "r" ? "\r" : "\\"/ge; print "$_;\n"' \
  "$work/escaped.txt" >"$work/statements.sql"

# Best wall time in seconds over R runs of the command given.
best() {
  local best_ns= start end
  for _ in $(seq "$R"); do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    if [ -z "$best_ns" ] || [ $((end - start)) -lt "$best_ns" ]; then best_ns=$((end - start)); fi
  done
  echo "$best_ns"
}

nv_out=$("$bin" --escaped "$work/escaped.txt" | wc -l)
pt_out=$(pt-fingerprint "$work/statements.sql" | wc -l)
nv_ns=$(best "$bin" --escaped "$work/escaped.txt")
pt_ns=$(best pt-fingerprint "$work/statements.sql")

awk -v n="$N" -v nvns="$nv_ns" -v ptns="$pt_ns" -v nvout="$nv_out" -v ptout="$pt_out" \
  -v bytes="$(wc -c <"$work/escaped.txt")" -v runs="$R" 'BEGIN {
  nv = n / (nvns / 1e9); pt = n / (ptns / 1e9)
  printf "statements: %d (%.1f MB escaped), best of %d runs each\n", n, bytes / 1e6, runs
  printf "nv-digest       %8.3f s  %10.0f statements/s  (%d lines out)\n", nvns / 1e9, nv, nvout
  printf "pt-fingerprint  %8.3f s  %10.0f statements/s  (%d lines out)\n", ptns / 1e9, pt, ptout
  printf "ratio nv-digest / pt-fingerprint: %.1f\n", nv / pt
}'
