#!/usr/bin/env python3
"""Recording stand-in for the backend API and the security gateway.

Listens on 127.0.0.1, port 0 unless --port is given, and prints "PORT <n>" on its first line.
Every request outside /_standin/ is recorded (method, path with query, headers, the body
with any gzip coding removed, the client's port) and answered from a script:

  POST /_standin/script   {"method": "PUT", "path": "/v2/hosts/1/cluster", "status": 200,
                           "body": "{\"cluster\": 7}", "headers": {"X": "y"}, "delay": 0.5,
                           "gzip": false, "times": 1}
                          ("body_b64" gives the body as base64, for bytes that are not UTF-8.)
                          Matching entries answer in the order given; "times" limits how
                          often one answers (default: for ever). "delay" waits before the
                          answer (a large value never answers). Unmatched requests get 200
                          with an empty body.
  GET  /_standin/requests JSON array of the recorded requests.
  POST /_standin/clear    forgets the record.
  POST /_standin/reset    forgets the script and the record.
  POST /_standin/unscript forgets the script, keeping the record.
  POST /_standin/release  answers every request still held by a "delay" now (a hang ends).
  --record FILE           also appends each record to FILE as one JSON line.
  --cert/--key            serve HTTPS.
"""
import argparse
import base64
import gzip
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
records = []
script = []
record_file = None
# Held answers wait on this until their delay passes or a release moves the generation on.
release_cv = threading.Condition()
release_gen = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(n) if n > 0 else b""
        return data

    def _reply(self, status, body=b"", headers=None, reason=None):
        self.send_response(status, reason)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client gave up waiting (a held answer released after it left)

    def _control(self, data):
        global script, records, release_gen
        if self.path == "/_standin/requests":
            with lock:
                out = json.dumps(records).encode()
            return self._reply(200, out, {"Content-Type": "application/json"})
        if self.path == "/_standin/clear":
            with lock:
                records = []
            return self._reply(200)
        if self.path == "/_standin/reset":
            with lock:
                script = []
                records = []
            return self._reply(200)
        if self.path == "/_standin/unscript":
            with lock:
                script = []
            return self._reply(200)
        if self.path == "/_standin/release":
            with release_cv:
                release_gen += 1
                release_cv.notify_all()
            return self._reply(200)
        if self.path == "/_standin/script":
            entry = json.loads(data)
            with lock:
                script.append(entry)
            return self._reply(200)
        return self._reply(404)

    def _handle(self):
        raw = self._read_body()
        if self.path.startswith("/_standin/"):
            return self._control(raw)
        body = raw
        if self.headers.get("Content-Encoding") == "gzip" and raw:
            body = gzip.decompress(raw)
        rec = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_b64": base64.b64encode(body).decode(),
            "wire_bytes": len(raw),
            "client_port": self.client_address[1],
        }
        answer = None
        with lock:
            records.append(rec)
            if record_file:
                with open(record_file, "a") as f:
                    f.write(json.dumps(rec) + "\n")
            for entry in script:
                if entry.get("method", self.command) != self.command:
                    continue
                if entry.get("path", self.path) != self.path:
                    continue
                if "times" in entry:
                    if entry["times"] <= 0:
                        continue
                    entry["times"] -= 1
                answer = dict(entry)
                break
        if answer is None:
            return self._reply(200)
        delay = float(answer.get("delay", 0))
        if delay > 0:
            with release_cv:
                gen = release_gen
                release_cv.wait_for(lambda: release_gen != gen, timeout=delay)
        if "body_b64" in answer:
            out = base64.b64decode(answer["body_b64"])
        else:
            out = answer.get("body", "").encode()
        headers = dict(answer.get("headers", {}))
        if answer.get("gzip"):
            out = gzip.compress(out)
            headers["Content-Encoding"] = "gzip"
        self._reply(int(answer.get("status", 200)), out, headers, answer.get("reason"))

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _handle


def main():
    global record_file
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record")
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()
    record_file = a.record
    srv = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    srv.daemon_threads = True
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
