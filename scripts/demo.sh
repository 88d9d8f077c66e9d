#!/usr/bin/env bash
# Builds the agent and runs it against the bundled local stand-ins: a simulated Vitess server
# (tools/vitess_standin), the recording backend API (tools/api_standin) and the aggregator
# listener (tools/aggregator_standin), all on loopback. Shows what flows every few seconds
# (scripts/demo_view.py); Ctrl-C stops everything (the agent through its orderly shutdown).
#   KIND=vtgate|vttablet   the simulated server (default vtgate)
#   OFFHOST=query-log|false  query analytics from the server's query log (default query-log):
#                          the view shows the busiest query families as they reach the
#                          aggregator; false shows server metrics only, as before
#   MODE=onhost            on-host mode instead: a sniffer (tools/sniffer_peer, Go) hands query
#                          samples to the agent over its socket, the agent explains them with
#                          the simulated server's vtexplain and vtctl (tools/*_standin) and the
#                          view shows the samples reaching the API with their plans
#   RELEASE=vN             the Vitess release the simulated server plays (v4 v9 v11 v15 v19
#                          v23; default v4)
#   QPS=N                  query-log lines per second from the simulated server (default 50)
#   SEED=N                 the same seed gives the same statements (default: random)
#   TOP=N                  query families shown (default 10)
#   DEMO_SECONDS=N         stop by itself after N seconds (default: run until Ctrl-C)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
MODE=${MODE:-offhost}
TARGETS=(nv-vitess-metrics nv-aggregator-standin)
if [ "$MODE" = onhost ]; then TARGETS+=(nv-sniffer-peer); fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${TARGETS[@]}"

KIND=${KIND:-vtgate}
OFFHOST=${OFFHOST:-query-log}
RELEASE=${RELEASE:-v4}
VT_ARGS=(--release "$RELEASE")
VIEW_EXTRA=()
if [ "$MODE" = onhost ]; then
  OFFHOST=false
  VIEW_EXTRA=(--samples)
fi
QPS=${QPS:-50}
TOP=${TOP:-10}
SEED_ARGS=()
if [ -n "${SEED:-}" ]; then SEED_ARGS=(--seed "$SEED"); fi
HOST_ID=42
WORK=$(mktemp -d /tmp/nv-demo.XXXXXX)
PIDS=()
AGENT_PID=""

stop() {
  trap - INT TERM EXIT
  echo
  if [ -n "$AGENT_PID" ]; then
    if kill -0 "$AGENT_PID" 2>/dev/null; then
      echo "== stopping the agent (orderly shutdown)"
      kill -TERM "$AGENT_PID" 2>/dev/null || true
    fi
    wait "$AGENT_PID" 2>/dev/null && status=0 || status=$?
    echo "== agent exited with status $status; its last lines:"
    tail -n 3 "$WORK/agent.log"
  fi
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "== stand-ins stopped; files kept in $WORK"
}
trap stop INT TERM EXIT

port_of() {  # waits for "PORT <n>" in a stand-in's output
  for _ in $(seq 100); do
    p=$(awk '/^PORT/{print $2; exit}' "$1" 2>/dev/null || true)
    [ -n "$p" ] && { echo "$p"; return; }
    sleep 0.1
  done
  echo "stand-in did not start: $1" >&2
  exit 1
}

if [ "$MODE" = onhost ]; then
  # The server's program sits beside its vtexplain and vtctl, as in an installation.
  VT_ARGS+=(--tools-dir "$WORK/vt")
fi
python3 tools/vitess_standin/vitess_standin.py --kind "$KIND" --qps "$QPS" "${VT_ARGS[@]}" \
  "${SEED_ARGS[@]}" >"$WORK/vitess.out" 2>&1 &
PIDS+=($!)
python3 tools/api_standin/api_standin.py --record "$WORK/api.jsonl" >"$WORK/api.out" 2>&1 &
PIDS+=($!)
"$BUILD_DIR"/bin/nv-aggregator-standin --unix "$WORK/aggregator.sock" >"$WORK/aggregator.out" 2>&1 &
PIDS+=($!)
VT_PORT=$(port_of "$WORK/vitess.out")
API_PORT=$(port_of "$WORK/api.out")
# The backend answers the cluster registration with a cluster id, and hands the agent its
# configuration (nothing to change here).
curl -s -X POST "http://127.0.0.1:$API_PORT/_standin/script" \
  -d "{\"method\": \"PUT\", \"path\": \"/v2/hosts/$HOST_ID/cluster\", \"status\": 200, \"body\": \"{\\\"cluster\\\": 7}\"}" >/dev/null
curl -s -X POST "http://127.0.0.1:$API_PORT/_standin/script" \
  -d "{\"method\": \"GET\", \"path\": \"/v2/hosts/$HOST_ID/agents/nv-vitess-metrics/config\", \"status\": 200, \"body\": \"{}\"}" >/dev/null

echo "== simulated $KIND on 127.0.0.1:$VT_PORT, API on 127.0.0.1:$API_PORT, aggregator on $WORK/aggregator.sock"
"$BUILD_DIR"/bin/nv-vitess-metrics --host-id=$HOST_ID --api-token=demo-token \
  --api-uri="http://127.0.0.1:$API_PORT" --binding-http="127.0.0.1:$VT_PORT" \
  --aggr-uri="$WORK/aggregator.sock" --log-type=stderr --lock-dir="$WORK/lock" \
  --run-dir="$WORK" --enable-offhost="$OFFHOST" >"$WORK/agent.log" 2>&1 &
AGENT_PID=$!

if [ "$MODE" = onhost ]; then
  # The sniffer dials the agent's socket under the run directory once it listens.
  SOCK="$WORK/nv-vitess-metrics_$HOST_ID/ipc"
  for _ in $(seq 100); do [ -S "$SOCK" ] && break; sleep 0.1; done
  echo "== sniffer streaming query samples to $SOCK"
  "$BUILD_DIR"/bin/nv-sniffer-peer -socket "$SOCK" -variant cluster -count 0 -rate 4 \
    >"$WORK/sniffer.out" 2>&1 &
  PIDS+=($!)
fi

VIEW_ARGS=(--work "$WORK" --agent-pid "$AGENT_PID" --offhost "$OFFHOST" --vt-port "$VT_PORT"
  --top "$TOP" "${VIEW_EXTRA[@]}")
if [ -n "${DEMO_SECONDS:-}" ]; then VIEW_ARGS+=(--seconds "$DEMO_SECONDS"); fi
python3 scripts/demo_view.py "${VIEW_ARGS[@]}" || true
