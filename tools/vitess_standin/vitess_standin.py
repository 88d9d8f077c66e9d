#!/usr/bin/env python3
"""A simulated vtgate or vttablet HTTP status endpoint, for tests and the demo.

Serves on loopback:
  /debug/health     "ok" (or what /standin/health set)
  /debug/vars       the debug-variables document; counters grow every second; names and
                    shapes of the release played (debug_vars.py)
  /debug/querylog   an endless stream of query-log lines at --qps lines per second, in the
                    layout the server kind writes (querylog.py describes the fields);
                    /debug/querylog?full=1 prints string and tuple bind values unmasked
  /debug/vschema    a small VSchema document

The query log: about 40 query families over six tables (selects, inserts, updates, deletes,
literals and bind variables, comment tags such as /* app=checkout,route=/cart */), durations
from 100 us to 2 s with a long tail, a few errors (one family always fails with an
"unsupported" error), transaction lines (begin/commit: Execute lines on a vtgate, Begin and
Commit actions on a vttablet), StreamExecute lines on a vttablet, and a small share of
malformed lines (cut short, a duration or end time that does not parse). End times are near
the current time and never go backwards within a stream. The HTTP answer is chunked and its
headers are sent at once, before any line; lines are sometimes split across chunks.

Control paths (for tests and the demo):
  /standin/restart          counters fall back to small values, as after a server restart
  /standin/health?body=X    /debug/health answers X from now on ("redirect": a 302;
                            "unhealthy": the server kind's own answer, debug_vars.py)
  /standin/vars?mode=M      M = normal | broken (not JSON) | shapes (members of unexpected shapes)
                            | status500; tablet_type=T: the vttablet's role (replica,
                            primary, rdonly), written as the release does
  /standin/querylog?...     changes the query log; any of:
                              qps=N        lines per second from now on, for open streams too
                                           (0: nothing is sent)
                              mode=normal  lines flow
                              mode=silent  open and new streams stay open but send nothing
                                           (an idle server: headers only)
                              mode=close   open streams end at once (a clean end of the
                                           chunked body) and new ones end right after the
                                           headers, until another mode is set
                              lines=N      every stream opened from now on ends after N lines
                                           (0: endless)
                              malformed=R  share of malformed lines, 0 to 1
                            answers JSON with the settings and the number of lines sent
  /standin/families         JSON list, one entry per query family: the statement as logged
                            (literal families show {} for their literal), the lines sent, their
                            errors and the sum of their durations in seconds
  /standin/stats            JSON: how many requests each path received

Usage: vitess_standin.py --kind vtgate|vttablet [--port 0] [--port-file F] [--qps 50]
         [--seed N] [--lines N] [--malformed 0.002] [--families N] [--layout v4|v9|v11]
         [--bare-values]
  --seed N       the same seed gives the same lines (apart from their times); stream k (counted
                 from 0) of the process uses seed N + k. Without it every stream is random.
  --lines N      every stream ends after N lines (default 0: endless)
  --malformed R  share of malformed lines (default 0.002)
  --families N   only the first N query families (default: all)
  --layout L     the releases' line layouts: v4 (default), v9, v11
  --bare-values  bind values without the protobuf quotes the releases print: value:5, not
                 value:"5"
  --vitess-test-lines  every stream of a release whose own unit tests expect a query-log line
                 (querylog.VITESS_TEST_LINES) begins with that line
The chosen port is printed on standard output as "PORT <port>", then
"listening on 127.0.0.1:<port>".
"""

import argparse
import json
import os
import random
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster  # noqa: E402
import debug_vars  # noqa: E402
import querylog  # noqa: E402

TABLES = querylog.TABLES
KEYSPACES = ["commerce", "customer", "All"]
POOLS = ["AppConnPool", "ConnPool", "DbaConnPool", "FoundRowsPool", "MessagerPool",
         "StreamConnPool", "TransactionPool", "TxReadPool"]


class State:
    def __init__(self, kind, qps, seed=None, lines=0, malformed=0.002, families=None,
                 layout="v4", bare=False):
        self.kind = kind
        self.qps = qps
        self.lock = threading.Lock()
        self.start = time.time()
        # Seconds of "uptime" that counters are derived from: the server has been up for an
        # hour, so that a restart makes every counter fall clearly.
        self.base = 3600.0
        self.health = "ok"
        self.vars_mode = "normal"
        self.requests = {}
        # The query log.
        self.seed = seed
        self.lines = lines
        self.malformed = malformed
        self.families = families
        self.layout = layout
        # The Vitess release the stand-in plays ("v4" ... "v23"); the same value as layout.
        self.release = layout
        self.bare = bare
        self.vitess_test_lines = False
        self.log_mode = "normal"
        self.streams = 0
        self.lines_sent = 0
        n = len(querylog.FAMILIES[:families] if families else querylog.FAMILIES)
        self.family_stats = [[0, 0, 0.0] for _ in range(n)]  # lines, errors, seconds

    def uptime(self):
        with self.lock:
            return self.base + (time.time() - self.start)

    def restart(self):
        with self.lock:
            self.start = time.time()
            self.base = 0.0

    def count(self, path):
        with self.lock:
            self.requests[path] = self.requests.get(path, 0) + 1

    def new_stream(self, full):
        with self.lock:
            k = self.streams
            self.streams += 1
            seed = None if self.seed is None else self.seed + k
            return (querylog.Generator(self.kind, seed, self.layout, full, self.families,
                                       self.malformed, self.bare, self.vitess_test_lines), seed,
                    self.lines)

    def sent(self, batch):
        with self.lock:
            self.lines_sent += len(batch)
            for idx, dur, err in batch:
                if idx >= 0:
                    st = self.family_stats[idx]
                    st[0] += 1
                    st[1] += 1 if err else 0
                    st[2] += dur

    def querylog_settings(self):
        with self.lock:
            return {"qps": self.qps, "mode": self.log_mode, "lines": self.lines,
                    "malformed": self.malformed, "streams": self.streams,
                    "lines_sent": self.lines_sent}


def cmdline(kind):
    common = ["-topo_implementation", "etcd2", "-topo_global_server_address", "localhost:2379",
              "-topo_global_root", "/vitess/global", "-cell", "zone1", "-port", "15001"]
    if kind == "vttablet":
        return cluster.server_cmdline(kind, ["/vt/bin/vttablet"] + common + [
            "-tablet-path", "zone1-0000000100", "-init_keyspace", "commerce", "-init_shard", "0"])
    return cluster.server_cmdline(kind, ["/vt/bin/vtgate"] + common + ["-mysql_server_port", "15306"])


def timing(count, per_op_ns):
    count = int(count)
    return {"TotalCount": count, "TotalTime": int(count * per_op_ns),
            "Histograms": {"Execute": {"500000": count // 2, "1000000": count - count // 2}}}


def memstats(t):
    return {"Alloc": 41_000_000 + int(t * 1000) % 5_000_000, "Sys": 120_000_000,
            "Lookups": 0, "Mallocs": int(1_000_000 + t * 3000), "Frees": int(900_000 + t * 2900),
            "HeapAlloc": 41_000_000, "HeapSys": 80_000_000, "HeapIdle": 30_000_000,
            "HeapInuse": 50_000_000, "HeapReleased": 20_000_000, "HeapObjects": 250_000,
            "StackInuse": 2_000_000, "StackSys": 2_000_000, "MSpanInuse": 600_000,
            "MSpanSys": 700_000, "MCacheInuse": 9_600, "MCacheSys": 16_000,
            "BuckHashSys": 1_500_000, "GCSys": 8_000_000, "OtherSys": 1_000_000,
            "NextGC": 60_000_000, "PauseNs": [1000, 2000]}


def vars_vtgate(t):
    q = 100 + t * 40
    rate = lambda scale: [round(scale * (1 + (i + int(t)) % 3) / 10, 3) for i in range(5)]
    return {
        "cmdline": cmdline("vtgate"),
        "BuildGitRev": "5f1e2a9", "BuildGitBranch": "release-15.0", "BuildHost": "build-1",
        "BuildNumber": 0, "BuildTimestamp": 1700000000, "BuildUser": "builder",
        "GoArch": "amd64", "GoOS": "linux", "GoVersion": "go1.20", "GrpcVersion": "1.55",
        "MaxFds": 1048576, "MaxResultSize": 10000, "StreamBufferSize": 32768,
        "BufferSize": 10, "ConnAccepted": int(t * 2), "ConnCount": 5,
        "GatewayStatsChanFullCount": 0, "MysqlServerConnAccepted": int(10 + t),
        "MysqlServerConnCount": 8, "MysqlServerConnCountUnauthenticated": 0,
        "MysqlServerConnSlow": 1, "PartialSuccessScatterQueries": int(t / 10),
        "QueryPlanCacheCapacity": 10000, "QueryPlanCacheEvictions": int(t / 5),
        "QueryPlanCacheLength": 120, "QueryPlanCacheSize": 120,
        "TopologyWatcherMaxRefreshLag": 2_500_000,
        "MysqlServerTimings": timing(q, 800_000),
        "TopologyConnOperations": timing(t / 2, 2_000_000),
        "VtgateApi": timing(q, 1_200_000),
        "VttabletCall": timing(q * 1.5, 700_000),
        "BufferFailoverDurationSumMs": {"commerce.0": 2, "customer.-80": 3},
        "BufferRequestsBuffered": {"commerce.0": int(t / 20)},
        "HealthcheckConnections": {"commerce.0.primary": 1, "commerce.0.replica": 2},
        "HealthcheckErrors": {"commerce.0.replica": int(t / 30)},
        "QueriesProcessed": {"Select": int(q * 0.7), "Insert": int(q * 0.2), "Update": int(q * 0.1)},
        "QueriesRouted": {"Select": int(q * 0.7), "Insert": int(q * 0.2)},
        "VtgateApiErrorCounts": {"Execute.commerce.primary.INVALID_ARGUMENT": int(t / 15)},
        "VtgateApiRowsReturned": {"Execute.commerce.primary": int(q * 3)},
        "VttabletCallErrorCount": {"ExecuteBatch.commerce.0.primary": int(t / 25)},
        "VtGateWarnings": {"IgnoredSet": 0, "ResultsExceeded": int(t / 50)},
        "ErrorsByKeyspace": {k: rate(1) for k in KEYSPACES},
        "ErrorsByDbType": {"PRIMARY": rate(1), "REPLICA": rate(0.5), "All": rate(1.5)},
        "ErrorsByCode": {"INVALID_ARGUMENT": rate(1), "All": rate(1)},
        "ErrorsByOperation": {"Execute": rate(1), "All": rate(1)},
        "memstats": memstats(t),
    }


def vars_vttablet(t):
    q = 100 + t * 40
    v = {
        "cmdline": cmdline("vttablet"),
        "BuildGitRev": "5f1e2a9", "GoVersion": "go1.20", "GoOS": "linux", "GoArch": "amd64",
        "MaxFds": 1048576, "TabletType": "REPLICA", "TabletShard": "0",
        "SchemaReloadTime": 1800, "StreamBufferSize": 32768,
        "ConnAccepted": int(t), "ConnCount": 3,
        "HeartbeatCumulativeLagNs": int(3_000_000 + t * 1_000_000),
        "HeartbeatReads": int(t), "HeartbeatReadErrors": 0, "HeartbeatWrites": 0,
        "MysqlServerConnAccepted": 0, "MysqlServerConnCount": 0,
        "QueryCacheCapacity": 5000, "QueryCacheEvictions": int(t / 7), "QueryCacheLength": 80,
        "QueryCacheSize": 80, "QueryPoolWaiters": 0, "TransactionPoolWaiters": 0,
        "VReplicationSecondsBehindMasterMax": 0, "VReplicationStreamCount": 0,
        "Mysql": timing(q, 400_000), "Queries": timing(q, 600_000),
        "Transactions": timing(q / 4, 2_000_000), "Waits": timing(t / 3, 100_000),
        "MysqlServerTimings": timing(0, 0),
        "Errors": {"INVALID_ARGUMENT": int(t / 12), "DEADLINE_EXCEEDED": int(t / 40)},
        "InternalErrors": {"Task": 0, "Schema": int(t / 100)},
        "Kills": {"Queries": int(t / 60)},
        "TabletTypeCount": {"REPLICA": 1},
        "Warnings": {"ResultsExceeded": int(t / 50)},
        "memstats": memstats(t),
    }
    for i, p in enumerate(POOLS):
        v.update({p + "Active": 2 + i % 3, p + "Available": 18, p + "Capacity": 20,
                  p + "IdleClosed": int(t / 60), p + "InUse": 2 + i % 3, p + "MaxCap": 20,
                  p + "WaitCount": int(t / 5), p + "WaitTime": int(t * 150_000)})
    return v


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send_body(self, status, body, ctype="text/plain"):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            url = urlparse(self.path)
            q = parse_qs(url.query)
            state.count(url.path)
            if url.path == "/debug/health":
                if state.health == "redirect":
                    self.send_response(302)
                    self.send_header("Location", "/debug/elsewhere")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_body(*debug_vars.health_answer(state.kind, state.health))
            elif url.path == "/debug/vars":
                mode = state.vars_mode
                if mode == "broken":
                    self.send_body(200, "<html>not json", "text/html")
                    return
                if mode == "status500":
                    self.send_body(500, "internal error")
                    return
                t = state.uptime()
                doc = vars_vtgate(t) if state.kind == "vtgate" else vars_vttablet(t)
                doc = debug_vars.for_release(state.release, state.kind, t, doc,
                                             getattr(state, "tablet_role", "replica"))
                if mode == "shapes":
                    doc.update({"ConnCount": "five", "MysqlServerTimings": [1, 2],
                                "QueriesProcessed": 7, "ErrorsByKeyspace": {"commerce": "x",
                                                                            "customer": []},
                                "memstats": "none"})
                self.send_body(200, json.dumps(doc), "application/json")
            elif url.path == "/debug/vschema":
                self.send_body(200, cluster.vschema_json(state.release), "application/json")
            elif url.path == "/debug/querylog":
                self.stream_querylog(parse_qs(url.query, keep_blank_values=True))
            elif url.path == "/standin/restart":
                state.restart()
                self.send_body(200, "restarted\n")
            elif url.path == "/standin/health":
                state.health = q.get("body", ["ok"])[0]
                self.send_body(200, "ok\n")
            elif url.path == "/standin/vars":
                state.vars_mode = q.get("mode", ["normal"])[0]
                if "tablet_type" in q:
                    state.tablet_role = q["tablet_type"][0]
                self.send_body(200, "ok\n")
            elif url.path == "/standin/querylog":
                self.control_querylog(q)
            elif url.path == "/standin/families":
                self.families()
            elif url.path == "/standin/stats":
                with state.lock:
                    self.send_body(200, json.dumps(state.requests), "application/json")
            else:
                self.send_body(404, "404 page not found\n")

        def stream_querylog(self, q):
            gen, seed, limit = state.new_stream("full" in q)
            chunks = random.Random(None if seed is None else seed * 7919 + 1)
            # As the server does: the status and headers go out at once, before any line.
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            sent = 0
            credit = 1.0  # lines due; the first one goes out at once
            last, last_wall = time.monotonic(), time.time()
            try:
                while True:
                    mode = state.log_mode
                    if mode == "close" or (limit and sent >= limit):
                        self.wfile.write(b"0\r\n\r\n")
                        self.wfile.flush()
                        self.close_connection = True
                        return
                    now, wall = time.monotonic(), time.time()
                    qps = state.qps
                    if mode == "silent" or qps <= 0:
                        credit, last, last_wall = 0.0, now, wall
                        time.sleep(0.05)
                        continue
                    # Lines due since the last round, at most one second's worth.
                    credit = min(credit + (now - last) * qps, max(qps, 1.0))
                    n = min(int(credit), 2000)  # at most 2000 lines a write
                    if limit:
                        n = min(n, limit - sent)
                    if n > 0:
                        credit -= n
                        gen.malformed = state.malformed
                        texts, batch = [], []
                        for i in range(n):
                            # End times spread over the time since the last round, in order.
                            text, idx, dur, err = gen.line(last_wall + (wall - last_wall) *
                                                           (i + 1) / n)
                            texts.append(text)
                            batch.append((idx, dur, err))
                        self.write_chunks("".join(texts).encode(), chunks)
                        state.sent(batch)
                        sent += n
                    last, last_wall = now, wall
                    time.sleep(min(0.05, max(0.001, (1.0 - credit) / qps)))
            except (BrokenPipeError, ConnectionResetError):
                pass

        def write_chunks(self, data, rng):
            # Split some writes at arbitrary bytes, lines included, as a server's writes may be.
            cuts = [0, len(data)]
            if len(data) > 1 and rng.random() < 0.3:
                cuts.insert(1, rng.randrange(1, len(data)))
            for a, b in zip(cuts, cuts[1:]):
                self.wfile.write(b"%x\r\n%s\r\n" % (b - a, data[a:b]))
            self.wfile.flush()

        def control_querylog(self, q):
            try:
                with state.lock:
                    if "qps" in q:
                        qps = float(q["qps"][0])
                        if not qps >= 0:
                            raise ValueError("qps")
                        state.qps = qps
                    if "mode" in q:
                        if q["mode"][0] not in ("normal", "silent", "close"):
                            raise ValueError("mode")
                        state.log_mode = q["mode"][0]
                    if "lines" in q:
                        state.lines = max(0, int(q["lines"][0]))
                    if "malformed" in q:
                        state.malformed = min(max(float(q["malformed"][0]), 0.0), 1.0)
            except ValueError as e:
                self.send_body(400, "bad value for %s\n" % e)
                return
            self.send_body(200, json.dumps(state.querylog_settings()), "application/json")

        def families(self):
            fams = querylog.FAMILIES[:state.families] if state.families else querylog.FAMILIES
            with state.lock:
                out = [{"family": i, "sql": f.sql, "lines": st[0], "errors": st[1],
                        "seconds": round(st[2], 6)}
                       for i, (f, st) in enumerate(zip(fams, state.family_stats))]
            self.send_body(200, json.dumps(out), "application/json")

    return Handler


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kind", choices=["vtgate", "vttablet"], default="vtgate")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--qps", type=float, default=50)
    ap.add_argument("--seed", type=int)
    ap.add_argument("--lines", type=int, default=0)
    ap.add_argument("--malformed", type=float, default=0.002)
    ap.add_argument("--families", type=int)
    # The Vitess release whose formats are served (query-log layout, debug variables, command
    # line flags, VSchema, tools). --layout is the older spelling of the same option.
    ap.add_argument("--release", "--layout", dest="layout",
                    choices=["v4", "v9", "v11", "v15", "v19", "v23"], default="v4")
    ap.add_argument("--bare-values", action="store_true")
    ap.add_argument("--vitess-test-lines", action="store_true")
    # A directory made to look like an installation: the server's program beside vtctl and
    # vtexplain stand-ins playing the same release; the command line points there.
    ap.add_argument("--tools-dir")
    args = ap.parse_args()
    cluster.configure(args.layout, args.tools_dir)
    state = State(args.kind, args.qps, args.seed, args.lines, args.malformed, args.families,
                  args.layout, args.bare_values)
    state.vitess_test_lines = args.vitess_test_lines
    srv = ThreadingHTTPServer((args.host, args.port), make_handler(state))
    srv.daemon_threads = True
    port = srv.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.replace(args.port_file + ".tmp", args.port_file)
    print(f"PORT {port}", flush=True)
    print(f"listening on {args.host}:{port}", flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
