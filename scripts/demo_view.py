#!/usr/bin/env python3
"""The demo's live view: every few seconds, what reached the aggregator stand-in and the backend
API stand-in while the agent runs.

  demo_view.py --work DIR --agent-pid PID [--offhost query-log|false] [--vt-port N]
               [--interval 3] [--seconds N] [--top 10] [--window 5]

Reads, from DIR, the agent's log (agent.log), the aggregator stand-in's points (aggregator.out,
one "<source> host=H ts=T <name> <value> <type>" line per point) and the API stand-in's record
(api.jsonl, one JSON request per line). Files are read incrementally, so a long run stays cheap.

With query analytics on (--offhost query-log) it shows the busiest query families of the last
--window seconds: calls per second (".tput"), mean latency (".time_us" over ".tput"), the latest
99th percentile (".p99_latency_us") and errors per second (".errors.tput"), each named by its
digest text from the PUT /queries bodies the API received. With --samples (on-host mode, a
sniffer feeding the agent) it shows the query samples that reached POST /queries/samples: how
many carry an explain plan, and the latest few with their database, text and plan. Otherwise it
shows a few "host.status." points of the latest second. Ends when the agent ends or after
--seconds.
"""

import argparse
import base64
import collections
import json
import os
import sys
import time
import urllib.request

FAMILY_PREFIX = "host.queries.q."


class Tail:
    """Complete lines appended to a file since the last call."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return []
        self.offset += len(data)
        data = self.partial + data
        cut = data.rfind(b"\n") + 1
        self.partial = data[cut:]
        return data[:cut].decode("utf-8", "replace").splitlines()


class View:
    def __init__(self, args):
        self.args = args
        self.agg = Tail(os.path.join(args.work, "aggregator.out"))
        self.api = Tail(os.path.join(args.work, "api.jsonl"))
        self.points = 0
        self.seconds = collections.OrderedDict()  # ts -> {name: value}, latest few seconds
        self.families_seen = set()
        self.digests = {}  # 16 hex digits -> digest text
        self.calls = collections.Counter()
        self.samples = 0
        self.planned = 0
        self.latest_samples = collections.deque(maxlen=6)

    def read(self):
        for line in self.agg.lines():
            f = line.split()
            if len(f) != 6 or not f[2].startswith("ts=") or f[2] == "ts=-":
                continue
            try:
                ts, value = int(f[2][3:]), float(f[4])
            except ValueError:
                continue
            self.points += 1
            self.seconds.setdefault(ts, {})[f[3]] = value
            if f[3].startswith(FAMILY_PREFIX):
                self.families_seen.add(f[3][len(FAMILY_PREFIX):].split(".", 1)[0])
        while len(self.seconds) > max(self.args.window, 1) + 2:
            self.seconds.popitem(last=False)
        for line in self.api.lines():
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            path = rec.get("path", "").split("?")[0]
            self.calls[rec.get("method", "") + " " + path] += 1
            if rec.get("method") == "POST" and path.endswith("/queries/samples"):
                self.read_samples(rec)
            if rec.get("method") == "PUT" and path.endswith("/queries"):
                try:
                    body = json.loads(rec.get("body") or "null")
                except ValueError:
                    continue
                for q in body if isinstance(body, list) else []:
                    if not isinstance(q, dict) or not q.get("digest"):
                        continue
                    try:
                        self.digests["%016x" % int(q.get("id", "0"))] = q["digest"]
                    except (TypeError, ValueError):
                        pass

    def read_samples(self, rec):
        try:
            body = json.loads(rec.get("body") or "null")
        except ValueError:
            return
        for q in body if isinstance(body, list) else []:
            if not isinstance(q, dict):
                continue
            self.samples += 1
            if q.get("plan"):
                self.planned += 1
            self.latest_samples.append(q)

    def show_samples(self):
        print("== query samples at the API: %d, %d with an explain plan" % (
            self.samples, self.planned))
        width = max(40, self.args.columns - 30)
        for q in list(self.latest_samples)[::-1]:
            try:
                text = base64.b64decode(q.get("text") or "").decode("utf-8", "replace")
            except ValueError:
                text = "?"
            print("   %-10s %s" % (q.get("db", ""), shorten(text, width)))
            plan = q.get("plan")
            if not plan:
                print("   %-10s (no plan: not explainable)" % "")
                continue
            try:
                block = json.loads(plan).get("query_block") or []
                first = block[0] if block else {}
                route = first.get("Plans") or first.get("plans") or first
                print("   %-10s plan: %s" % ("", shorten(json.dumps(route), width)))
            except (ValueError, AttributeError, TypeError):
                print("   %-10s plan: %s" % ("", shorten(str(plan), width)))

    def window(self):
        """The latest complete seconds (the newest may still be arriving)."""
        ts = sorted(self.seconds)
        if len(ts) > 1:
            ts = ts[:-1]
        return ts[-self.args.window:]

    def families(self, secs):
        fams = collections.defaultdict(lambda: {"tput": 0.0, "time_us": 0.0, "errors": 0.0,
                                                "p99": 0.0})
        totals = {"tput": 0.0, "time_us": 0.0, "errors": 0.0, "p99": 0.0}
        for ts in secs:
            for name, value in self.seconds[ts].items():
                if name.startswith(FAMILY_PREFIX):
                    fid, _, metric = name[len(FAMILY_PREFIX):].partition(".")
                    st = fams[fid]
                elif name.startswith("host.totals.queries."):
                    metric, st = name[len("host.totals.queries."):], totals
                else:
                    continue
                if metric in ("tput", "time_us"):
                    st[metric] += value
                elif metric == "errors.tput":
                    st["errors"] += value
                elif metric == "p99_latency_us":
                    st["p99"] = value  # the latest second's
        return fams, totals

    def show(self, elapsed):
        a = self.args
        print()
        print("== %ds: agent log" % elapsed)
        for line in last_lines(os.path.join(a.work, "agent.log"), 4):
            print("   " + line)
        secs = self.window()
        latest = max(self.seconds) if self.seconds else None
        print("== aggregator: %d points so far%s" % (
            self.points, "; latest second %d: %d points" % (latest, len(self.seconds[latest]))
            if latest else ""))
        if a.samples:
            self.show_samples()
        elif a.offhost != "false":
            self.show_families(secs)
        elif latest:
            print("   a few of the latest second:")
            status = [(n, v) for n, v in sorted(self.seconds[latest].items())
                      if n.startswith("host.status")]
            for n, v in status[:8]:
                print("   %s = %s" % (n, fmt_value(v)))
        print("== backend API calls so far:")
        for k, v in sorted(self.calls.items()):
            print("   %4d  %s" % (v, k))
        sys.stdout.flush()

    def show_families(self, secs):
        fams, totals = self.families(secs)
        n = max(len(secs), 1)
        if not fams:
            sent = standin_lines(self.args.vt_port)
            print("   waiting for query families..." + (
                " (the simulated server has sent %d query-log lines)" % sent
                if sent is not None else ""))
            return
        print("== top query families, last %d s (%d families seen, %d digest texts received):"
              % (n, len(self.families_seen), len(self.digests)))
        print("   %8s %9s %9s %7s  %s" % ("calls/s", "mean ms", "p99 ms", "err/s", "digest"))
        width = max(40, self.args.columns - 40)
        top = sorted(fams.items(), key=lambda kv: (-kv[1]["tput"], kv[0]))[:self.args.top]
        for fid, st in top:
            text = self.digests.get(fid, "(digest %s not yet received)" % fid)
            print("   %8.1f %9s %9s %7.1f  %s" % (
                st["tput"] / n, ms(st["time_us"], st["tput"]), ms(st["p99"], 1),
                st["errors"] / n, shorten(text, width)))
        if totals["tput"]:
            print("   %8.1f %9s %9s %7.1f  (all families)" % (
                totals["tput"] / n, ms(totals["time_us"], totals["tput"]), ms(totals["p99"], 1),
                totals["errors"] / n))


def ms(us, count):
    return "%.2f" % (us / count / 1000.0) if count and us else "-"


def shorten(text, width):
    text = " ".join(text.split())
    return text if len(text) <= width else text[:width - 3] + "..."


def fmt_value(v):
    return "%d" % v if v == int(v) else "%g" % v


def last_lines(path, n):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 8192))
            return f.read().decode("utf-8", "replace").splitlines()[-n:]
    except OSError:
        return []


def standin_lines(port):
    if not port:
        return None
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/standin/querylog" % port,
                                    timeout=1) as r:
            return json.loads(r.read()).get("lines_sent")
    except (OSError, ValueError):
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:  # an ended child not yet reaped by its parent still answers the signal
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[-1].split()[0] != "Z"
    except (OSError, IndexError):
        return True


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--work", required=True)
    p.add_argument("--agent-pid", type=int, required=True)
    p.add_argument("--offhost", default="query-log")
    p.add_argument("--vt-port", type=int)
    p.add_argument("--interval", type=float, default=3)
    p.add_argument("--seconds", type=float)
    p.add_argument("--top", type=int, default=10)
    p.add_argument("--window", type=int, default=5)
    p.add_argument("--samples", action="store_true")
    a = p.parse_args()
    try:
        a.columns = os.get_terminal_size().columns
    except OSError:
        a.columns = 120
    view = View(a)
    start = time.monotonic()
    try:
        while alive(a.agent_pid):
            time.sleep(a.interval)
            view.read()
            elapsed = time.monotonic() - start
            view.show(int(elapsed))
            if a.seconds and elapsed >= a.seconds:
                break
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
