#!/usr/bin/env bash
# nv-digest end to end (read, digest, family id, JSON out) beside pt-fingerprint, over the same
# statements of the SQL corpus, repeated to N statements (default 200,000). Each program runs
# R times (default 5) writing to /dev/null; the best wall time counts, as the machine may be
# shared. Prints statements per second of both (by wall time, and by CPU time) and the ratios.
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

# The corpus again and again until N statements.
awk -v n="$N" '{ line[NR] = $0 } END { for (i = 0; i < n; i++) print line[i % NR + 1] }' \
  "$corpus" >"$work/escaped.txt"
# Decodes "\\", "\n" and "\r" left to right and ends each statement with ";\n".
perl -ne 'chomp; s/\\([\\nr])/$1 eq "n" ? "\n" : $1 eq "r" ? "\r" : "\\"/ge; print "$_;\n"' \
  "$work/escaped.txt" >"$work/statements.sql"

# "wall cpu" of the best run (least wall time) of R runs of the command given, in seconds;
# cpu is user + system time, steadier than wall time when other work shares the machine.
best() {
  local best_wall= best_cpu= t
  for _ in $(seq "$R"); do
    t=$(/usr/bin/time -f "%e %U %S" "$@" 2>&1 >/dev/null | tail -n 1)
    read -r wall user sys <<<"$t"
    if [ -z "$best_wall" ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$wall
      best_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')
    fi
  done
  echo "$best_wall $best_cpu"
}

nv_out=$("$bin" --escaped "$work/escaped.txt" | wc -l)
pt_out=$(pt-fingerprint "$work/statements.sql" | wc -l)
read -r nv_wall nv_cpu <<<"$(best "$bin" --escaped "$work/escaped.txt")"
read -r pt_wall pt_cpu <<<"$(best pt-fingerprint "$work/statements.sql")"

awk -v n="$N" -v nvw="$nv_wall" -v nvc="$nv_cpu" -v ptw="$pt_wall" -v ptc="$pt_cpu" \
  -v nvout="$nv_out" -v ptout="$pt_out" -v bytes="$(wc -c <"$work/escaped.txt")" -v runs="$R" '
function rate(s) { return s > 0 ? n / s : 0 }
BEGIN {
  printf "statements: %d (%.1f MB escaped), best of %d runs each\n", n, bytes / 1e6, runs
  printf "%-15s %8s %14s %8s %14s %10s\n", "", "wall s", "statements/s", "cpu s", "per cpu s", "lines out"
  printf "%-15s %8.2f %14.0f %8.2f %14.0f %10d\n", "nv-digest", nvw, rate(nvw), nvc, rate(nvc), nvout
  printf "%-15s %8.2f %14.0f %8.2f %14.0f %10d\n", "pt-fingerprint", ptw, rate(ptw), ptc, rate(ptc), ptout
  printf "ratio nv-digest / pt-fingerprint: %.1f (wall), %.1f (cpu)\n", rate(nvw) / rate(ptw), rate(nvc) / rate(ptc)
}'
