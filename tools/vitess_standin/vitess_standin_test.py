#!/usr/bin/env python3
"""Checks of the simulated server's query log: line layouts read the way the agent reads them,
determinism, and the stream's control paths against the running process."""

import http.client
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import querylog  # noqa: E402

END_TIME = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}$")
PLACEHOLDER = re.compile(r":vtg(\d+)")
# Argument positions (fields after the action): origin, user, end, duration, sql, binds, rows,
# error, and the least number of arguments.
POS = {"vtgate": dict(origin=0, user=1, end=5, dur=6, sql=11, binds=12, rows=14, err=15, min=16),
       "vttablet": dict(origin=0, user=3, end=5, dur=6, sql=8, binds=9, rows=15, err=17, min=18)}
FIELDS = {("vtgate", "v4"): 18, ("vtgate", "v9"): 21, ("vtgate", "v11"): 21,
          ("vttablet", "v4"): 20, ("vttablet", "v9"): 20, ("vttablet", "v11"): 21}


def unquote(field, quote):
    field = field.strip(" \t")
    if not field.startswith(quote):
        return field
    if field == quote:
        return ""
    field = field[1:]
    if field.endswith(quote):
        field = field[:-1]
    return field.strip(" \t")


def bind_values(binds, layout):
    """Placeholder number -> value, the way the agent takes them (value after the third
    colon); None when the text is not in the two-space form."""
    if len(binds) < 2 or not binds.startswith("map[") or not binds.endswith(" ]"):
        return None
    out = {}
    for entry in binds[4:-2].split("  "):
        parts = entry.split(":", 3)
        if len(parts) == 4 and len(parts[0]) > 3 and parts[0].startswith("vtg"):
            out[parts[0][3:]] = parts[3]
    return out


def decode(line, kind, layout):
    """The event the agent would build from a line, or None (with the reason) for lines it
    skips. Raises AssertionError for lines that break the layout."""
    assert line.endswith("\n"), line
    fields = line.split("\t")
    action, args = fields[0], fields[1:]
    if action in ("Begin", "Commit", "Rollback"):
        assert kind == "vttablet", line
        return None, "tx"
    assert action == "Execute" or (kind == "vttablet" and action == "StreamExecute"), line
    p = dict(POS[kind])
    if (kind, layout) == ("vttablet", "v11"):
        p["err"] = 18  # newer tablets put the transaction id before the response size
    if len(args) < p["min"]:
        return None, "short"
    assert len(fields) == FIELDS[(kind, layout)], (len(fields), line)
    assert fields[-1] == "\n", line
    if not END_TIME.match(args[p["end"]]):
        return None, "end"
    time.strptime(args[p["end"]][:19], "%Y-%m-%d %H:%M:%S")
    try:
        dur = float(args[p["dur"]])
    except ValueError:
        return None, "duration"
    assert END_TIME.match(args[4]), line  # start time
    sql = args[p["sql"]]
    assert sql.startswith('"') and sql.endswith('"'), line
    binds = args[p["binds"]]
    assert binds.startswith("map[") and binds.endswith("]"), line
    if layout != "v11" and binds != "map[]":
        assert binds.endswith(" ]") and "   " not in binds, binds
    rows = int(args[p["rows"]])
    assert 0 <= rows < 1 << 32
    err = args[p["err"]]
    assert err.startswith('"') and err.endswith('"'), line
    origin = args[0] if kind == "vtgate" else args[0].split(":/", 1)[0]
    user = args[1].strip() if kind == "vtgate" else ""
    user = user or unquote(args[3], "'") or "blank_user"
    return dict(action=action, origin=origin, user=user, end=args[p["end"]], dur=dur,
                sql=unquote(sql, '"'), binds=binds, rows=rows,
                err=unquote(err, '"').lower()), "ok"


class Layouts(unittest.TestCase):
    def test_lines_read_as_the_agent_reads_them(self):
        for kind in ("vtgate", "vttablet"):
            for layout in ("v4", "v9", "v11"):
                with self.subTest(kind=kind, layout=layout):
                    gen = querylog.Generator(kind, 7, layout, malformed=0.01)
                    t0 = time.time()
                    outcomes, errors, actions, sqls, users = {}, set(), set(), set(), set()
                    durs, last_end = [], ""
                    for i in range(4000):
                        text, idx, dur, err = gen.line(t0 + i * 0.001)
                        ev, why = decode(text, kind, layout)
                        outcomes[why] = outcomes.get(why, 0) + 1
                        actions.add(text.split("\t", 1)[0])
                        if ev is None:
                            continue
                        self.assertGreaterEqual(ev["end"], last_end)
                        last_end = ev["end"]
                        if idx < 0:  # begin/commit on a router
                            self.assertIn(ev["sql"], ("begin", "commit"))
                            continue
                        self.assertEqual(ev["dur"], float("%.6f" % dur))
                        self.assertTrue(0.0001 <= ev["dur"] <= 2.0, ev)
                        # Quotes inside the text stay escaped: the agent does not undo them.
                        self.assertEqual(ev["err"], querylog.go_quote(err)[1:-1].lower())
                        durs.append(ev["dur"])
                        errors.add(ev["err"])
                        sqls.add(ev["sql"])
                        self.assertTrue(ev["origin"].startswith("10.0."), ev)
                        self.assertRegex(ev["origin"], r"^[\d.]+:\d+$")
                        users.add(ev["user"])
                        nums = PLACEHOLDER.findall(ev["sql"])
                        vals = bind_values(ev["binds"], layout)
                        if layout == "v11":
                            self.assertIsNone(vals if nums else None)
                        elif nums:
                            self.assertTrue(set(nums) <= set(vals), ev)
                    for why in ("ok", "short", "end", "duration"):
                        self.assertIn(why, outcomes)
                    self.assertLess(outcomes["short"] + outcomes["end"] + outcomes["duration"],
                                    150)
                    self.assertTrue(any("unsupported" in e for e in errors), errors)
                    self.assertGreater(len([e for e in errors if e]), 2)
                    self.assertTrue(any("/* app=checkout,route=/cart */" in s for s in sqls))
                    self.assertGreaterEqual(len({PLACEHOLDER.sub("?", s) for s in sqls}), 30)
                    # On a router one client logs no user name: the caller id stands in.
                    self.assertEqual(users, {"app", "report", "batch", "admin", "health"})
                    durs.sort()
                    self.assertLess(durs[len(durs) // 2], 0.005)  # most are fast
                    self.assertGreater(durs[-1], 0.5)  # the tail is long
                    if kind == "vttablet":
                        self.assertEqual(actions, {"Execute", "StreamExecute", "Begin", "Commit"})
                    else:
                        self.assertEqual(actions, {"Execute"})

    def test_examples(self):
        # The field positions on lines written out by hand from a known statement.
        binds = {"vtg1": ("INT64", 5), "vtg2": ("VARBINARY", "alice")}
        self.assertEqual(querylog.format_binds(binds, False, "v4"),
                         'map[vtg1:type:INT64 value:"5"  vtg2:type:VARBINARY value:"5 bytes" ]')
        self.assertEqual(querylog.format_binds(binds, True, "v4"),
                         'map[vtg1:type:INT64 value:"5"  vtg2:type:VARBINARY value:"alice" ]')
        self.assertEqual(querylog.format_binds(binds, False, "v11"),
                         'map[vtg1:type:INT64 value:"5" vtg2:type:VARBINARY value:"5 bytes"]')
        self.assertEqual(querylog.format_binds(binds, False, "v4", bare=True),
                         'map[vtg1:type:INT64 value:5  vtg2:type:VARBINARY value:5 bytes ]')
        self.assertEqual(querylog.format_binds(binds, True, "v4", bare=True),
                         'map[vtg1:type:INT64 value:5  vtg2:type:VARBINARY value:alice ]')
        self.assertEqual(querylog.format_binds({}, False, "v4"), "map[]")
        # Go sorts map keys as text: vtg10 comes before vtg2.
        many = {"vtg%d" % i: ("INT64", i) for i in (1, 2, 10)}
        self.assertEqual(querylog.format_binds(many, False, "v4"),
                         'map[vtg1:type:INT64 value:"1"  vtg10:type:INT64 value:"10"  '
                         'vtg2:type:INT64 value:"2" ]')
        self.assertEqual(bind_values(querylog.format_binds(many, False, "v4"), "v4"),
                         {"1": '"1"', "10": '"10"', "2": '"2"'})
        self.assertEqual(querylog.go_quote('a "b"\\\n\t'), '"a \\"b\\"\\\\\\n\\t"')
        self.assertEqual(querylog.local_time(0.9999996)[-10:], ":01.000000")

    def test_same_seed_same_lines(self):
        t0 = time.time()
        a = querylog.Generator("vttablet", 3)
        b = querylog.Generator("vttablet", 3)
        c = querylog.Generator("vttablet", 4)
        la = [a.line(t0 + i)[0] for i in range(300)]
        self.assertEqual(la, [b.line(t0 + i)[0] for i in range(300)])
        self.assertNotEqual(la, [c.line(t0 + i)[0] for i in range(300)])


def strip_times(line):
    f = line.split("\t")
    return "\t".join(f[:5] + f[7:]) if len(f) > 7 else line


class Server(unittest.TestCase):
    def setUp(self):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "vitess_standin.py"), "--kind", "vtgate",
             "--qps", "2000", "--seed", "11"], stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        self.assertTrue(first.startswith("PORT "), first)
        self.port = int(first.split()[1])
        self.open = []

    def tearDown(self):
        for c in self.open:
            c.close()
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()

    def get(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.request("GET", path)
        r = c.getresponse()
        body = r.read()
        c.close()
        return r.status, body

    def stream(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        self.open.append(c)
        c.request("GET", "/debug/querylog")
        r = c.getresponse()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.getheader("Transfer-Encoding"), "chunked")
        return c, r

    def test_stream_carries_the_seeded_lines_and_the_controls_act(self):
        c, r = self.stream()
        got = [r.readline().decode() for _ in range(2000)]
        want = querylog.Generator("vtgate", 11)
        t = time.time()
        self.assertEqual([strip_times(x) for x in got],
                         [strip_times(want.line(t)[0]) for _ in range(2000)])
        status, body = self.get("/standin/querylog")
        self.assertGreaterEqual(json.loads(body)["lines_sent"], 2000)

        # close: the open stream ends cleanly, and so do new ones until another mode is set.
        self.assertEqual(self.get("/standin/querylog?mode=close")[0], 200)
        rest = r.read()  # up to the end of the chunked body
        self.assertTrue(rest == b"" or rest.endswith(b"\n"))
        c2, r2 = self.stream()
        self.assertEqual(r2.read(), b"")

        # lines=N: each new stream ends after N lines.
        status, body = self.get("/standin/querylog?mode=normal&lines=25&qps=5000")
        settings = json.loads(body)
        self.assertEqual((settings["mode"], settings["lines"], settings["qps"]),
                         ("normal", 25, 5000.0))
        c3, r3 = self.stream()
        body = r3.read().decode()
        self.assertEqual(body.count("\n"), 25)

        # silent: the stream stays open with nothing in it.
        self.get("/standin/querylog?mode=silent&lines=0")
        c4, r4 = self.stream()
        c4.sock.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            r4.read(1)

        for bad in ("mode=loud", "qps=-1", "lines=x"):
            self.assertEqual(self.get("/standin/querylog?" + bad)[0], 400, bad)

        fams = json.loads(self.get("/standin/families")[1])
        self.assertEqual(len(fams), len(querylog.FAMILIES))
        self.assertGreaterEqual(sum(f["lines"] for f in fams), 1500)


if __name__ == "__main__":
    unittest.main()
