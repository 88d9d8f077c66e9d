#!/usr/bin/env bash
# Builds the Debian package in a build directory (default build/, where the agent and the
# stand-ins are usually built already) and checks it:
#   - control fields: name, version, Depends computed from the binaries (every shared library
#     they need is provided by a package named there), the conffile, the maintainer scripts;
#   - contents: every path with its mode and owner, and nothing else;
#   - the systemd unit: systemd-analyze verify, restart on every exit, and write access to the
#     directories the agent writes by default;
#   - the manual pages, written from --help;
#   - the agent from the unpacked package (not installed) started against the local stand-ins
#     with only the example configuration edited: its check-in reaches the API stand-in, its
#     metrics reach the aggregator stand-in, and SIGTERM ends it in order with status 0.
# Usage: scripts/package-test.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${1:-${BUILD_DIR:-build}}
start=$(date +%s)
say() { echo "== $* ($(( $(date +%s) - start ))s)"; }
fail() { echo "package-test: FAIL: $*" >&2; exit 1; }

export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
# Configure only a new tree: configuring stamps a new build time into the agent, which would
# rebuild it here right after CI's release build.
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target nv-vitess-metrics nv-digest nv-aggregator-standin
rm -f "$BUILD_DIR"/nv-vitess-metrics_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
DEB=$(ls "$BUILD_DIR"/nv-vitess-metrics_*.deb)
say "built $DEB"

WORK=$(mktemp -d /tmp/nv-package-test.XXXXXX)
PIDS=()
AGENT_PID=""
cleanup() {
  if [ -n "$AGENT_PID" ]; then kill -KILL "$AGENT_PID" 2>/dev/null || true; fi
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${KEEP_WORK:-}" = 1 ]; then echo "files kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# --- control fields -------------------------------------------------------------------------
field() { dpkg-deb -f "$DEB" "$1"; }
VERSION=$(sed -n 's/^project(nv-vitess-metrics VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(field Package)" = nv-vitess-metrics ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version $(field Version), project $VERSION"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
DEPENDS=$(field Depends)
[ -n "$DEPENDS" ] || fail "no Depends"
mkdir -p "$WORK/root" "$WORK/control"
dpkg-deb -x "$DEB" "$WORK/root"
dpkg-deb -e "$DEB" "$WORK/control"
# Every shared library a packaged binary names (NEEDED) must come from a package in Depends.
needed=()
for bin in "$WORK"/root/usr/bin/*; do
  libs=$(ldd "$bin")
  for soname in $(objdump -p "$bin" | awk '$1=="NEEDED"{print $2}'); do
    lib=$(echo "$libs" | awk -v s="$soname" '$1==s && $3 ~ /^\//{print $3}')
    [ -n "$lib" ] || fail "$(basename "$bin"): $soname not found"
    needed+=("$lib")
  done
done
depends_names=$(echo "$DEPENDS" | tr ',' '\n' | awk '{print $1}')
libs=$(printf '%s\n' "${needed[@]}" | sort -u)
# dpkg knows a library by the path its package installed (/lib or /usr/lib on merged /usr):
# ask for every spelling at once (one dpkg call: it reads its whole database each time).
candidates=()
for lib in $libs; do
  candidates+=("$lib" "$(readlink -f "$lib")" "/usr${lib#/usr}" "${lib#/usr}")
done
owners=$(dpkg -S "${candidates[@]}" 2>/dev/null || true)
for lib in $libs; do
  base=$(basename "$lib")
  pkg=$(echo "$owners" | awk -v b="$base" '{n=split($NF, p, "/")} p[n]==b && !f {print $1; f=1}')
  pkg=${pkg%%:*}
  [ -n "$pkg" ] || fail "no package owns $lib"
  grep -Fxq "$pkg" <<<"$depends_names" ||
    fail "the binaries need $lib from $pkg, which Depends lacks: $DEPENDS"
done
[ "$(cat "$WORK/control/conffiles")" = /etc/norvane/nv-vitess-metrics.conf ] ||
  fail "conffiles: $(cat "$WORK/control/conffiles")"
for s in postinst prerm postrm; do
  [ "$(stat -c %a "$WORK/control/$s")" = 755 ] || fail "$s is not mode 0755"
  sh -n "$WORK/control/$s" || fail "$s does not parse"
done
say "control fields: Depends: $DEPENDS"

# --- contents -------------------------------------------------------------------------------
expected="drwxr-xr-x ./etc/
drwxr-xr-x ./etc/norvane/
-rw-r----- ./etc/norvane/nv-vitess-metrics.conf
drwxr-xr-x ./lib/
drwxr-xr-x ./lib/systemd/
drwxr-xr-x ./lib/systemd/system/
-rw-r--r-- ./lib/systemd/system/nv-vitess-metrics.service
drwxr-xr-x ./usr/
drwxr-xr-x ./usr/bin/
-rwxr-xr-x ./usr/bin/nv-digest
-rwxr-xr-x ./usr/bin/nv-vitess-metrics
drwxr-xr-x ./usr/lib/
drwxr-xr-x ./usr/lib/tmpfiles.d/
-rw-r--r-- ./usr/lib/tmpfiles.d/nv-vitess-metrics.conf
drwxr-xr-x ./usr/share/
drwxr-xr-x ./usr/share/doc/
drwxr-xr-x ./usr/share/doc/nv-vitess-metrics/
-rw-r--r-- ./usr/share/doc/nv-vitess-metrics/copyright
drwxr-xr-x ./usr/share/man/
drwxr-xr-x ./usr/share/man/man1/
-rw-r--r-- ./usr/share/man/man1/nv-digest.1.gz
-rw-r--r-- ./usr/share/man/man1/nv-vitess-metrics.1.gz
drwxr-xr-x ./var/
drwxr-xr-x ./var/log/
drwxr-xr-x ./var/log/norvane/"
actual=$(dpkg-deb -c "$DEB" | awk '{print $1, $6}' | sort -k2)
if [ "$actual" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  fail "contents differ (< expected, > in the package)"
fi
owners=$(dpkg-deb -c "$DEB" | awk '{print $2}' | sort -u)
[ "$owners" = root/root ] || fail "owners: $owners"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert isinstance(d, dict)' \
  "$WORK/root/etc/norvane/nv-vitess-metrics.conf" || fail "the example configuration is not a JSON object"
tmpdirs=$(awk '$1=="d"{print $2}' "$WORK/root/usr/lib/tmpfiles.d/nv-vitess-metrics.conf" | sort | tr '\n' ' ')
[ "$tmpdirs" = "/run/lock/norvane /run/norvane " ] || fail "tmpfiles.d creates: $tmpdirs"
say "contents and permissions"

# --- the unit ---------------------------------------------------------------------------------
UNIT="$WORK/root/lib/systemd/system/nv-vitess-metrics.service"
grep -qx 'ExecStart=/usr/bin/nv-vitess-metrics' "$UNIT" || fail "ExecStart is not the packaged agent"
grep -qx 'Restart=always' "$UNIT" || fail "the unit does not restart the agent on every exit"
# verify checks that ExecStart is executable and that the man page named in Documentation is
# found: point both at the unpacked tree.
sed "s|^ExecStart=/usr/bin/|ExecStart=$WORK/root/usr/bin/|" "$UNIT" >"$WORK/nv-vitess-metrics.service"
MAN_CHECK=--man=yes
command -v man >/dev/null || MAN_CHECK=--man=no  # a machine without man-db
MANPATH="$WORK/root/usr/share/man" systemd-analyze verify "$MAN_CHECK" "$WORK/nv-vitess-metrics.service" ||
  fail "systemd-analyze verify"
# The directories the agent writes by default must be writable under the unit's sandbox.
AGENT="$WORK/root/usr/bin/nv-vitess-metrics"
writable=$(sed -n 's/^ReadWritePaths=//p' "$UNIT" | tr ' ' '\n')
"$AGENT" --help-json | python3 -c '
import json, os, sys
opts = {o["name"]: o["default"] for o in json.load(sys.stdin)["options"]}
writable = [w for w in sys.argv[1].split() if w]
def resolve(p):  # /var/run and /var/lock are links into /run on the target systems
    p = os.path.normpath(p)
    for old, new in (("/var/run", "/run"), ("/var/lock", "/run/lock")):
        if p == old or p.startswith(old + "/"):
            p = new + p[len(old):]
    return p
for name in ("log-dir", "run-dir", "lock-dir"):
    d = resolve(opts[name])
    if not any(d == w or d.startswith(w + "/") for w in writable):
        sys.exit("the unit does not let the agent write its %s %s" % (name, opts[name]))
' "$writable" || fail "unit sandbox"
say "unit verified"

# --- manual pages -----------------------------------------------------------------------------
for prog in nv-vitess-metrics nv-digest; do
  page="$WORK/root/usr/share/man/man1/$prog.1.gz"
  text=$(zcat "$page")
  grep -q "^\.TH ${prog^^} 1" <<<"$text" || fail "$prog.1.gz has no title line"
  grep -q "^\.SH NAME" <<<"$text" || fail "$prog.1.gz has no NAME section"
  if command -v man >/dev/null; then
    MANWIDTH=100 man -l "$page" >/dev/null 2>"$WORK/man.err"
    [ ! -s "$WORK/man.err" ] || fail "man $prog: $(cat "$WORK/man.err")"
  fi
done
grep -q 'binding\\-http' <<<"$(zcat "$WORK/root/usr/share/man/man1/nv-vitess-metrics.1.gz")" ||
  fail "the agent's manual page lacks its options"
say "manual pages"

# --- the unpacked agent against the stand-ins ---------------------------------------------------
port_of() {
  for _ in $(seq 200); do
    p=$(awk '/^PORT/{print $2; exit}' "$1" 2>/dev/null || true)
    [ -n "$p" ] && { echo "$p"; return; }
    sleep 0.1
  done
  fail "stand-in did not start: $1"
}
mkdir -p "$WORK/run" "$WORK/log"
python3 tools/vitess_standin/vitess_standin.py --kind vtgate --qps 200 >"$WORK/vitess.out" 2>&1 &
PIDS+=($!)
python3 tools/api_standin/api_standin.py >"$WORK/api.out" 2>&1 &
PIDS+=($!)
"$BUILD_DIR"/bin/nv-aggregator-standin --unix "$WORK/run/aggregator.sock" >"$WORK/aggregator.out" 2>&1 &
PIDS+=($!)
VT_PORT=$(port_of "$WORK/vitess.out")
API_PORT=$(port_of "$WORK/api.out")
HOST_ID=4242
API="http://127.0.0.1:$API_PORT"
curl -sf -X POST "$API/_standin/script" -d "{\"method\": \"PUT\", \"path\": \"/v2/hosts/$HOST_ID/cluster\", \"status\": 200, \"body\": \"{\\\"cluster\\\": 7}\"}" >/dev/null
curl -sf -X POST "$API/_standin/script" -d "{\"method\": \"GET\", \"path\": \"/v2/hosts/$HOST_ID/agents/nv-vitess-metrics/config\", \"status\": 200, \"body\": \"{}\"}" >/dev/null

# Only the example configuration is edited; the agent gets nothing else but its path.
CONF="$WORK/nv-vitess-metrics.conf"
python3 - "$WORK/root/etc/norvane/nv-vitess-metrics.conf" "$CONF" <<EOF
import json, sys
c = json.load(open(sys.argv[1]))
c.update({"host-id": $HOST_ID, "api-token": "package-test", "api-uri": "$API",
          "binding-http": "127.0.0.1:$VT_PORT", "enable-offhost": "query-log",
          "aggr-uri": "$WORK/run/aggregator.sock", "log-dir": "$WORK/log",
          "lock-dir": "$WORK/lock", "run-dir": "$WORK/run"})
json.dump(c, open(sys.argv[2], "w"), indent=2)
EOF
env -i PATH=/usr/bin:/bin "$AGENT" --config-file="$CONF" >"$WORK/agent.out" 2>&1 &
AGENT_PID=$!
LOG="$WORK/log/nv-vitess-metrics_$HOST_ID.log"

# Wait (up to 60 s) for a check-in at the API and query-family metrics at the aggregator.
ok=""
for _ in $(seq 300); do
  kill -0 "$AGENT_PID" 2>/dev/null || { cat "$WORK/agent.out" "$LOG" >&2 2>/dev/null || true; fail "the agent exited early"; }
  requests=$(curl -sf "$API/_standin/requests" || true)
  if grep -q "/v2/hosts/$HOST_ID/agents/nv-vitess-metrics/checkin" <<<"$requests" &&
     grep -q ' host\.status\.' "$WORK/aggregator.out" && grep -q ' host\.queries\.' "$WORK/aggregator.out"; then
    ok=1
    break
  fi
  sleep 0.2
done
[ -n "$ok" ] || { tail -n 20 "$LOG" >&2 || true; fail "no check-in at the API or no metrics at the aggregator"; }
say "the unpacked agent reports (check-in at the API, server and query metrics at the aggregator)"

kill -TERM "$AGENT_PID"
stopped=$(date +%s%N)
for _ in $(seq 100); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$AGENT_PID" 2>/dev/null && fail "the agent still runs 10 s after SIGTERM"
status=0
wait "$AGENT_PID" || status=$?
AGENT_PID=""
ms=$(( ($(date +%s%N) - stopped) / 1000000 ))
[ "$status" = 0 ] || fail "exit status $status after SIGTERM"
grep -q 'exiting on terminated \[event:sent\] \[extra:clean\]' <<<"$(tail -n 1 "$LOG")" ||
  fail "last log line: $(tail -n 1 "$LOG")"
[ "$(stat -c %a "$LOG")" = 640 ] || fail "log file mode $(stat -c %a "$LOG")"
say "SIGTERM: status 0 after ${ms} ms, orderly exit line logged"
say "package tests passed"
