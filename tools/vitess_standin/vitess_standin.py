#!/usr/bin/env python3
"""A simulated vtgate or vttablet HTTP status endpoint, for tests and the demo.

Serves on loopback:
  /debug/health     "ok" (or what /standin/health set)
  /debug/vars       the debug-variables document; counters grow every second
  /debug/querylog   an endless stream of query-log lines at --qps lines per second
  /debug/vschema    a small VSchema document

Control paths (for tests and the demo):
  /standin/restart          counters fall back to small values, as after a server restart
  /standin/health?body=X    /debug/health answers X from now on ("redirect": a 302)
  /standin/vars?mode=M      M = normal | broken (not JSON) | shapes (members of unexpected shapes)
                            | status500
  /standin/stats            JSON: how many requests each path received

Usage: vitess_standin.py --kind vtgate|vttablet [--port 0] [--port-file F] [--qps 50]
The chosen port is printed on standard output as "PORT <port>", then
"listening on 127.0.0.1:<port>".
"""

import argparse
import json
import random
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

TABLES = ["customer", "corder", "product", "inventory", "shipment", "payment"]
KEYSPACES = ["commerce", "customer", "All"]
POOLS = ["AppConnPool", "ConnPool", "DbaConnPool", "FoundRowsPool", "MessagerPool",
         "StreamConnPool", "TransactionPool", "TxReadPool"]


class State:
    def __init__(self, kind, qps):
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


def cmdline(kind):
    common = ["-topo_implementation", "etcd2", "-topo_global_server_address", "localhost:2379",
              "-topo_global_root", "/vitess/global", "-cell", "zone1", "-port", "15001"]
    if kind == "vttablet":
        return ["/vt/bin/vttablet"] + common + ["-tablet-path", "zone1-0000000100",
                                                "-init_keyspace", "commerce", "-init_shard", "0"]
    return ["/vt/bin/vtgate"] + common + ["-mysql_server_port", "15306"]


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


def random_statement(rng):
    t = rng.choice(TABLES)
    n = rng.randint(1, 100000)
    pick = rng.random()
    if pick < 0.45:
        return f"select * from {t} where id = :vtg1", f"map[vtg1:type:INT64 value:\"{n}\" ]"
    if pick < 0.6:
        return (f"select name, email from {t} where id in (:vtg1, :vtg2) /* app=shop,route=/cart */",
                f"map[vtg1:type:INT64 value:\"{n}\"  vtg2:type:INT64 value:\"{n + 1}\" ]")
    if pick < 0.75:
        return (f"insert into {t}(id, name) values (:vtg1, :vtg2)",
                f"map[vtg1:type:INT64 value:\"{n}\"  vtg2:type:VARCHAR value:\"name {n}\" ]")
    if pick < 0.85:
        return f"update {t} set qty = qty - 1 where id = :vtg1", f"map[vtg1:type:INT64 value:\"{n}\" ]"
    if pick < 0.92:
        return f"delete from {t} where id = {n}", "map[]"
    return f"select count(*) from {t}", "map[]"


def ts(t):
    lt = time.localtime(t)
    return time.strftime("%Y-%m-%d %H:%M:%S", lt) + ".%06d" % int((t % 1) * 1e6)


def querylog_line(kind, rng):
    sql, binds = random_statement(rng)
    end = time.time()
    dur = rng.choice([0.000412, 0.001234, 0.0042, 0.02, 0.15, 1.2]) if rng.random() < 0.1 else \
        round(rng.uniform(0.0002, 0.01), 6)
    start = end - dur
    err = '""' if rng.random() > 0.03 else '"target: commerce.0.primary: vttablet: rpc error: unsupported"'
    rows = str(rng.randint(0, 5))
    if kind == "vtgate":
        # action, then 16+ arguments: origin, user, effective caller, immediate caller, start,
        # end, duration, plan, exec, commit, statement type, sql, bind vars, shard queries,
        # rows affected, error
        fields = ["Execute", "127.0.0.1:51234", "app", "'app'", "'app'", ts(start), ts(end),
                  "%.6f" % dur, "0.000050", "%.6f" % (dur * 0.9), "0.000000",
                  sql.split()[0].upper(), '"' + sql + '"', binds, "1", rows, err]
    else:
        # action, then 18+ arguments: origin, target, effective caller, immediate caller, start,
        # end, duration, plan type, sql, bind vars, queries, rewritten sql, conn wait, query
        # time, commit time, rows affected, transaction id, error
        fields = ["Execute", "127.0.0.1:51234:/vt/commerce/0", "", "'app'", "'app'", ts(start),
                  ts(end), "%.6f" % dur, "PASS_SELECT", '"' + sql + '"', binds, "1",
                  '"' + sql + '"', "0.000010", "%.6f" % dur, "0.000000", rows, "0", err]
    return "\t".join(fields) + "\n"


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
                self.send_body(200, state.health)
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
                if mode == "shapes":
                    doc.update({"ConnCount": "five", "MysqlServerTimings": [1, 2],
                                "QueriesProcessed": 7, "ErrorsByKeyspace": {"commerce": "x",
                                                                            "customer": []},
                                "memstats": "none"})
                self.send_body(200, json.dumps(doc), "application/json")
            elif url.path == "/debug/vschema":
                self.send_body(200, json.dumps({"keyspaces": {
                    "commerce": {"sharded": False, "tables": {t: {} for t in TABLES}},
                    "customer": {"sharded": True, "vindexes": {"hash": {"type": "hash"}},
                                 "tables": {"customer": {"column_vindexes": [
                                     {"column": "id", "name": "hash"}]}}}}}), "application/json")
            elif url.path == "/debug/querylog":
                self.stream_querylog()
            elif url.path == "/standin/restart":
                state.restart()
                self.send_body(200, "restarted\n")
            elif url.path == "/standin/health":
                state.health = q.get("body", ["ok"])[0]
                self.send_body(200, "ok\n")
            elif url.path == "/standin/vars":
                state.vars_mode = q.get("mode", ["normal"])[0]
                self.send_body(200, "ok\n")
            elif url.path == "/standin/stats":
                with state.lock:
                    self.send_body(200, json.dumps(state.requests), "application/json")
            else:
                self.send_body(404, "404 page not found\n")

        def stream_querylog(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            rng = random.Random()
            interval = 1.0 / state.qps if state.qps > 0 else 3600
            try:
                while True:
                    line = querylog_line(state.kind, rng)
                    if rng.random() < 0.05:
                        line = "Begin\t127.0.0.1:51234\n"
                    data = line.encode()
                    # Split some lines across chunks, as a real server's writes may be.
                    cut = len(data) // 2 if rng.random() < 0.3 else len(data)
                    for part in (data[:cut], data[cut:]):
                        if part:
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                    self.wfile.flush()
                    time.sleep(interval)
            except (BrokenPipeError, ConnectionResetError):
                pass

    return Handler


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kind", choices=["vtgate", "vttablet"], default="vtgate")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--qps", type=float, default=50)
    args = ap.parse_args()
    state = State(args.kind, args.qps)
    srv = ThreadingHTTPServer((args.host, args.port), make_handler(state))
    srv.daemon_threads = True
    port = srv.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        import os
        os.replace(args.port_file + ".tmp", args.port_file)
    print(f"PORT {port}", flush=True)
    print(f"listening on {args.host}:{port}", flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
