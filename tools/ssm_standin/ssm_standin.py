#!/usr/bin/env python3
"""Local stand-in for the parameter store and the AWS credential endpoints.

Serves on 127.0.0.1 (port 0 unless --port) and prints the port as its first output line:
  POST /                     GetParametersByPath (JSON 1.1, X-Amz-Target
                             AmazonSSM.GetParametersByPath), Signature Version 4 checked
                             against --access-key/--secret-key (and --session-token)
  PUT  /latest/api/token     instance-metadata session token (IMDSv2)
  GET  /latest/meta-data/... role list, role credentials, placement/region
  GET  /container-creds      container credentials (Authorization checked if given)
Each parameter-store request is appended as one JSON line to --record.
"""
import argparse
import hashlib
import hmac
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

IMDS_TOKEN = "imds-session-token"


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def hmac_sha256(key, msg):
    return hmac.new(key, msg.encode("utf-8"), hashlib.sha256).digest()


def check_sigv4(method, path, query, headers, body, args):
    """Returns (ok, reason, signed_headers)."""
    auth = headers.get("Authorization", "")
    m = re.match(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request,"
                 r"\s*SignedHeaders=([^,]+),\s*Signature=([0-9a-f]{64})$", auth)
    if not m:
        return False, "missing or malformed Authorization", []
    key_id, date, region, service, signed, signature = m.groups()
    signed_list = signed.split(";")
    if key_id != args.access_key:
        return False, "unknown access key", signed_list
    if region != args.region or service != "ssm":
        return False, "wrong scope %s/%s" % (region, service), signed_list
    amz_date = headers.get("X-Amz-Date", "")
    if not amz_date.startswith(date):
        return False, "X-Amz-Date does not match the credential scope", signed_list
    for required in ("host", "x-amz-date", "x-amz-target", "content-type"):
        if required not in signed_list:
            return False, "header %s not signed" % required, signed_list
    if args.session_token:
        if headers.get("X-Amz-Security-Token") != args.session_token:
            return False, "missing or wrong session token", signed_list
        if "x-amz-security-token" not in signed_list:
            return False, "session token not signed", signed_list
    canonical_headers = ""
    for name in signed_list:
        value = headers.get(name)
        if value is None:
            return False, "signed header %s absent" % name, signed_list
        canonical_headers += name + ":" + " ".join(value.strip().split()) + "\n"
    canonical = "\n".join([method, path or "/", query, canonical_headers, signed,
                           sha256_hex(body)])
    scope = "%s/%s/%s/aws4_request" % (date, region, service)
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                         sha256_hex(canonical.encode("utf-8"))])
    k = hmac_sha256(("AWS4" + args.secret_key).encode("utf-8"), date)
    k = hmac_sha256(k, region)
    k = hmac_sha256(k, service)
    k = hmac_sha256(k, "aws4_request")
    expected = hmac.new(k, to_sign.encode("utf-8"), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, signature):
        return False, "signature mismatch", signed_list
    return True, "", signed_list


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):  # keep test output quiet
        pass

    def reply(self, status, body, ctype="application/x-amz-json-1.1"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def aws_error(self, status, kind, message):
        self.reply(status, json.dumps({"__type": kind, "message": message}))

    def creds_doc(self):
        return json.dumps({"Code": "Success", "AccessKeyId": self.server.args.access_key,
                           "SecretAccessKey": self.server.args.secret_key,
                           "Token": self.server.args.session_token or "",
                           "Expiration": "2099-01-01T00:00:00Z"})

    def do_PUT(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        if self.path == "/latest/api/token" and self.headers.get(
                "X-aws-ec2-metadata-token-ttl-seconds"):
            self.reply(200, IMDS_TOKEN, "text/plain")
        else:
            self.reply(400, "bad token request", "text/plain")

    def do_GET(self):
        args = self.server.args
        if self.path.startswith("/latest/"):
            if self.headers.get("X-aws-ec2-metadata-token") != IMDS_TOKEN:
                self.reply(401, "", "text/plain")
            elif self.path == "/latest/meta-data/placement/region":
                self.reply(200, args.region, "text/plain")
            elif self.path == "/latest/meta-data/iam/security-credentials/":
                self.reply(200, args.imds_role + "\n", "text/plain")
            elif self.path == "/latest/meta-data/iam/security-credentials/" + args.imds_role:
                self.reply(200, self.creds_doc(), "application/json")
            else:
                self.reply(404, "", "text/plain")
        elif self.path == "/container-creds":
            if args.container_auth and self.headers.get("Authorization") != args.container_auth:
                self.reply(403, "", "text/plain")
            else:
                self.reply(200, self.creds_doc(), "application/json")
        else:
            self.reply(404, "", "text/plain")

    def do_POST(self):
        args = self.server.args
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        path, _, query = self.path.partition("?")
        ok, reason, signed = check_sigv4("POST", path, query, self.headers, body, args)
        record = {"target": self.headers.get("X-Amz-Target"), "signature_ok": ok,
                  "reason": reason, "signed_headers": signed}
        try:
            req = json.loads(body)
        except ValueError:
            req = None
        if isinstance(req, dict):
            record.update({"path": req.get("Path"), "next_token": req.get("NextToken"),
                           "with_decryption": req.get("WithDecryption"),
                           "recursive": req.get("Recursive")})
        with self.server.lock:
            self.server.requests += 1
            if args.record:
                with open(args.record, "a") as f:
                    f.write(json.dumps(record) + "\n")
        if not ok:
            return self.aws_error(400, "InvalidSignatureException", reason)
        if self.headers.get("X-Amz-Target") != "AmazonSSM.GetParametersByPath":
            return self.aws_error(400, "UnknownOperationException", "unsupported target")
        if args.fail:
            status, kind = args.fail.split(":", 1)
            return self.aws_error(int(status), kind, "stand-in told to fail")
        if args.empty_answer:
            return self.reply(200, "")
        if not isinstance(req, dict) or not isinstance(req.get("Path"), str):
            return self.aws_error(400, "ValidationException", "Path is required")
        prefix = req["Path"]
        names = [n for n in self.server.params
                 if n.startswith(prefix) and "/" not in n[len(prefix):]]
        start = 0
        token = req.get("NextToken")
        if token:
            if not token.startswith("page-"):
                return self.aws_error(400, "InvalidNextToken", "bad token")
            start = int(token[5:])
        page = names[start:start + args.page_size]
        answer = {"Parameters": [{"Name": n, "Type": "SecureString",
                                  "Value": self.server.params[n], "Version": 1}
                                 for n in page]}
        if start + args.page_size < len(names):
            answer["NextToken"] = "page-%d" % (start + args.page_size)
        self.reply(200, json.dumps(answer))


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--access-key", required=True)
    p.add_argument("--secret-key", required=True)
    p.add_argument("--session-token", default="")
    p.add_argument("--region", default="us-east-1")
    p.add_argument("--param", action="append", default=[], metavar="NAME=VALUE",
                   help="a parameter; repeat, order is kept")
    p.add_argument("--page-size", type=int, default=10)
    p.add_argument("--record", help="append one JSON line per store request")
    p.add_argument("--fail", metavar="STATUS:TYPE", help="answer every store request so")
    p.add_argument("--empty-answer", action="store_true", help="answer 200 with no body")
    p.add_argument("--imds-role", default="nv-agent-role")
    p.add_argument("--container-auth", default="")
    args = p.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.args = args
    server.lock = threading.Lock()
    server.requests = 0
    server.params = {}
    for item in args.param:
        name, _, value = item.partition("=")
        server.params[name] = value
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
