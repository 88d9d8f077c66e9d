#!/usr/bin/env python3
"""Checks of the demo's live view (scripts/demo_view.py): family figures from the aggregator
stand-in's points, digest texts from the API stand-in's record, files read incrementally."""

import argparse
import base64
import contextlib
import io
import json
import os
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import demo_view  # noqa: E402


def point(ts, name, value, typ="c"):
    return "unix host=42 ts=%d %s %s %s\n" % (ts, name, value, typ)


class View(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.work = self.dir.name
        args = argparse.Namespace(work=self.work, offhost="query-log", vt_port=None, window=2,
                                  top=10, columns=120, samples=False)
        self.view = demo_view.View(args)

    def tearDown(self):
        self.dir.cleanup()

    def append(self, name, text):
        with open(os.path.join(self.work, name), "a") as f:
            f.write(text)

    def shown(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.view.show(3)
        return out.getvalue()

    def test_families_named_by_their_digests(self):
        self.assertIn("waiting for query families...", self.shown())
        fam = "host.queries.q.00000000000000aa."
        lines = ""
        for ts in (100, 101, 102):
            lines += point(ts, fam + "tput", 10) + point(ts, fam + "time_us", 5000)
            lines += point(ts, fam + "p99_latency_us", 900 + ts)
            lines += point(ts, fam + "errors.tput", 2) + point(ts, fam + "errors.vitess.tput", 2)
            lines += point(ts, fam + "errors.VT_UNKNOWN.tput", 2)
            lines += point(ts, "host.queries.q.00000000000000bb.tput", 1)
            lines += point(ts, "host.status.conn_count", 5, "g")
        # The last line arrives in two pieces: nothing of it counts until it is whole.
        self.append("aggregator.out", lines + "unix host=42 ts=102 host.queries.q.000000000000")
        body = json.dumps([{"id": str(0xaa), "created": 1, "type": "mysql",
                            "digest": "select * from t where id = ?", "tags": None},
                           {"id": str(0xbb), "digest": "", "tags": {"app": ["x"]}}])
        self.append("api.jsonl", json.dumps({"method": "PUT", "path": "/v2/queries",
                                             "body": body}) + "\n" + '{"method": "PU')
        self.view.read()
        fams, _ = self.view.families(self.view.window())
        # Seconds 100 and 101: the newest second may still be arriving.
        self.assertEqual(fams["00000000000000aa"],
                         {"tput": 20.0, "time_us": 10000.0, "errors": 4.0, "p99": 1001.0})
        self.assertEqual(self.view.digests, {"00000000000000aa": "select * from t where id = ?"})
        shown = self.shown()
        self.assertIn("    10.0      0.50      1.00     2.0  select * from t where id = ?", shown)
        self.assertIn("(digest 00000000000000bb not yet received)", shown)
        self.assertIn("   1  PUT /v2/queries", shown)

        self.append("aggregator.out", "00bb.tput 7 c\n")
        self.append("api.jsonl", 'T", "path": "/v2/queries", "body": "[{\\"id\\": \\"187\\", '
                                 '\\"digest\\": \\"select ?\\"}]"}\n')
        self.view.read()
        self.assertEqual(self.view.seconds[102]["host.queries.q.00000000000000bb.tput"], 7.0)
        self.assertEqual(self.view.digests["00000000000000bb"], "select ?")
        self.assertEqual(self.view.calls["PUT /v2/queries"], 2)

    def test_samples_with_and_without_plans(self):
        self.view.args.samples = True
        plan = json.dumps({"ExplainType": "vitess/json/1",
                           "query_block": [{"Instructions": {"OperatorType": "Route"}}]})
        body = json.dumps([
            {"query": "1", "db": "customer", "text": base64.b64encode(b"select a from t").decode(),
             "plan": plan},
            {"query": "2", "db": "commerce", "text": base64.b64encode(b"select 1").decode()}])
        self.append("api.jsonl", json.dumps({"method": "POST", "path": "/v2/queries/samples",
                                             "body": body}) + "\n")
        self.view.read()
        shown = self.shown()
        self.assertIn("query samples at the API: 2, 1 with an explain plan", shown)
        self.assertIn("customer   select a from t", shown)
        self.assertIn('plan: {"Instructions": {"OperatorType": "Route"}}', shown)
        self.assertIn("commerce   select 1", shown)
        self.assertIn("(no plan: not explainable)", shown)


if __name__ == "__main__":
    unittest.main()
