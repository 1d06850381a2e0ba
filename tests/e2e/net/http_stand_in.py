#!/usr/bin/python3
"""Loopback stand-in servers for the remote-input tests.

Modes:
  files DIR   serves DIR with ranges plus special paths (see Handler.route)
  s3 DIR      path-style S3 (/BUCKET/KEY) that verifies every SigV4 signature
  imds        instance-metadata service (role, credentials, availability zone)

Binds 127.0.0.1 on a free port, writes the port to --port-file, logs one line
per request to --log, and exits after --lifetime seconds at most.
"""
import argparse
import datetime
import hashlib
import hmac
import http.server
import os
import re
import ssl
import sys
import threading
import time

ARGS = None
LOCK = threading.Lock()
COUNTERS = {}


def log(line):
    if ARGS.log:
        with LOCK, open(ARGS.log, "a") as f:
            f.write(line + "\n")


def bump(key):
    with LOCK:
        COUNTERS[key] = COUNTERS.get(key, 0) + 1
        return COUNTERS[key]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def send(self, code, body=b"", headers=None, head=False, length=True):
        self.send_response(code)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if not head and body:
            self.wfile.write(body)
        self.close_connection = True

    def serve_file(self, path, head, honour_range=True, chunked=False, lengthless_head=False):
        if not os.path.isfile(path):
            return self.send(404, b"not found\n", head=head)
        size = os.path.getsize(path)
        if head:
            if lengthless_head:
                return self.send(200, head=True, length=False)
            return self.send(200, headers={"Content-Length": str(size)}, head=True, length=False)
        rng = self.headers.get("Range")
        if rng and honour_range:
            m = re.fullmatch(r"bytes=(\d+)-(\d+)", rng)
            if not m:
                return self.send(416)
            a, b = int(m.group(1)), min(int(m.group(2)), size - 1)
            if a >= size:
                return self.send(416, headers={"Content-Range": "bytes */%d" % size})
            with open(path, "rb") as f:
                f.seek(a)
                body = f.read(b + 1 - a)
            hdrs = {"Content-Range": "bytes %d-%d/%d" % (a, b, size)}
            if chunked:
                self.send_response(206)
                for k, v in hdrs.items():
                    self.send_header(k, v)
                self.send_header("Transfer-Encoding", "chunked")
                self.send_header("Connection", "close")
                self.end_headers()
                step = 100000
                for i in range(0, len(body), step):
                    piece = body[i:i + step]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
                self.close_connection = True
                return
            return self.send(206, body, headers=hdrs)
        # Whole object, streamed.
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        with open(path, "rb") as f:
            while True:
                piece = f.read(1 << 20)
                if not piece:
                    break
                self.wfile.write(piece)
        self.close_connection = True

    def route(self, head):
        path = self.path.split("?", 1)[0]
        log("%s %s range=%s host=%s" % (self.command, path, self.headers.get("Range"),
                                        self.headers.get("Host")))
        parts = path.lstrip("/").split("/", 1)
        kind, rest = (parts[0], parts[1]) if len(parts) == 2 else ("", parts[0])
        base = ARGS.dir
        if kind == "missing":
            return self.send(404, b"no such object\n", head=head)
        if kind == "forbidden":
            return self.send(403, b"forbidden\n", head=head)
        if kind == "fail":
            return self.send(500, b"internal failure\n", head=head)
        if kind == "redir":
            # Absolute target: the client must move Host along with it.
            host = self.headers.get("Host", "127.0.0.1")
            target = "http://%s:%d/throttle/%s" % (host.split(":")[0], self.server.server_port, rest)
            return self.send(302, headers={"Location": target}, head=head)
        if kind == "throttle":
            # Every other request is answered 429 first.
            if bump("throttle") % 2 == 1:
                return self.send(429, b"slow down\n", head=head)
            return self.serve_file(os.path.join(base, rest), head)
        if kind == "always429":
            return self.send(429, b"slow down\n", head=head)
        if kind == "norange":
            return self.serve_file(os.path.join(base, rest), head, honour_range=False)
        if kind == "chunked":
            return self.serve_file(os.path.join(base, rest), head, chunked=True)
        if kind == "nolen":
            return self.serve_file(os.path.join(base, rest), head, lengthless_head=True)
        if kind == "stall":
            time.sleep(30)
            return self.send(500, head=head)
        return self.serve_file(os.path.join(base, path.lstrip("/")), head)

    def do_HEAD(self):
        self.dispatch(True)

    def do_GET(self):
        self.dispatch(False)

    def dispatch(self, head):
        if ARGS.mode == "files":
            self.route(head)
        elif ARGS.mode == "s3":
            self.s3(head)
        else:
            self.imds(head)

    # ------------------------------------------------------------ S3

    def s3(self, head):
        auth = self.headers.get("Authorization", "")
        m = re.fullmatch(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request, "
                         r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})", auth)
        if not m:
            log("REJECT malformed authorization %r" % auth)
            return self.send(403, b"bad authorization\n", head=head)
        key_id, date, region, signed, signature = m.groups()
        secret = ARGS.secret
        if key_id != ARGS.key_id:
            log("REJECT key id %s" % key_id)
            return self.send(403, b"unknown key\n", head=head)
        amz_date = self.headers.get("X-Amz-Date", "")
        if not amz_date.startswith(date):
            return self.send(403, b"date mismatch\n", head=head)
        names = signed.split(";")
        if "host" not in names or "x-amz-date" not in names or "range" in names:
            log("REJECT signed headers %s" % signed)
            return self.send(403, b"bad signed headers\n", head=head)
        if ARGS.token and (self.headers.get("X-Amz-Security-Token") != ARGS.token or
                           "x-amz-security-token" not in names):
            log("REJECT token")
            return self.send(403, b"bad token\n", head=head)
        path, _, query = self.path.partition("?")
        canon = "\n".join([self.command, path, query] +
                          ["%s:%s" % (n, self.headers.get(n, "").strip()) for n in names] +
                          ["", signed, self.headers.get("X-Amz-Content-SHA256", "")])
        scope = "%s/%s/s3/aws4_request" % (date, region)
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                             hashlib.sha256(canon.encode()).hexdigest()])
        k = hmac.new(("AWS4" + secret).encode(), date.encode(), hashlib.sha256).digest()
        for part in (region, "s3", "aws4_request"):
            k = hmac.new(k, part.encode(), hashlib.sha256).digest()
        expect = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
        if expect != signature:
            log("REJECT signature")
            return self.send(403, b"SignatureDoesNotMatch\n", head=head)
        log("OK %s %s region=%s signed=%s range=%s" % (self.command, path, region, signed,
                                                       self.headers.get("Range")))
        return self.serve_file(os.path.join(ARGS.dir, path.lstrip("/")), head)

    # ------------------------------------------------------------ IMDS

    def imds(self, head):
        path = self.path
        log("IMDS %s" % path)
        prefix = "/latest/meta-data/iam/security-credentials/"
        if path == prefix:
            return self.send(200, b"test-role\n", head=head)
        if path == prefix + "test-role":
            exp = datetime.datetime.utcfromtimestamp(time.time() + ARGS.expires_in)
            body = ('{\n  "Code" : "Success",\n  "AccessKeyId" : "%s",\n'
                    '  "SecretAccessKey" : "%s",\n  "Token" : "%s",\n'
                    '  "Expiration" : "%s"\n}\n' % (ARGS.key_id, ARGS.secret, ARGS.token,
                                                    exp.strftime("%Y-%m-%dT%H:%M:%SZ")))
            return self.send(200, body.encode(), head=head)
        if path == "/latest/meta-data/placement/availability-zone":
            return self.send(200, b"eu-west-3b", head=head)
        return self.send(404, head=head)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["files", "s3", "imds"])
    ap.add_argument("dir", nargs="?", default=".")
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log")
    ap.add_argument("--lifetime", type=float, default=300)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--sni-file")
    ap.add_argument("--key-id", default="AKIDTEST")
    ap.add_argument("--secret", default="secretkey")
    ap.add_argument("--token", default="")
    ap.add_argument("--expires-in", type=float, default=3600)
    ARGS = ap.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if ARGS.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.tls_cert, ARGS.tls_key)

        def on_sni(sock, name, _ctx):
            if ARGS.sni_file:
                with LOCK, open(ARGS.sni_file, "a") as f:
                    f.write("%s\n" % name)
        ctx.sni_callback = on_sni
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(ARGS.port_file + ".tmp", "w") as f:
        f.write(str(server.server_port))
    os.rename(ARGS.port_file + ".tmp", ARGS.port_file)
    threading.Timer(ARGS.lifetime, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
