#!/usr/bin/python3
"""Loopback proxies for the remote-input tests.

  connect   HTTP CONNECT proxy demanding Basic credentials (407 challenge)
  socks5    SOCKS5 proxy demanding user/password (RFC 1928/1929)

Tunnels only to 127.0.0.1/localhost; anything else is refused. Writes its
port to --port-file, logs to --log, exits after --lifetime seconds.
"""
import argparse
import base64
import os
import select
import socket
import socketserver
import struct
import threading

ARGS = None
LOCK = threading.Lock()
LOOPBACK = {"127.0.0.1", "localhost"}


def log(line):
    if ARGS.log:
        with LOCK, open(ARGS.log, "a") as f:
            f.write(line + "\n")


def pipe(a, b):
    socks = [a, b]
    while True:
        r, _, _ = select.select(socks, [], [], 60)
        if not r:
            return
        for s in r:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        part = sock.recv(n - len(buf))
        if not part:
            raise ConnectionError("short read")
        buf += part
    return buf


class ConnectHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        data = b""
        while b"\r\n\r\n" not in data:
            part = sock.recv(4096)
            if not part:
                return
            data += part
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        method, target, _ = head[0].split(" ", 2)
        headers = {}
        for line in head[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        expected = "Basic " + base64.b64encode(("%s:%s" % (ARGS.user, ARGS.password)).encode()).decode()
        got = headers.get("proxy-authorization")
        log("CONNECT %s auth=%s" % (target, "none" if got is None else ("ok" if got == expected else "bad")))
        if method != "CONNECT":
            sock.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        if got != expected:
            sock.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Basic realm=\"stand-in\"\r\n"
                         b"Content-Length: 0\r\nConnection: close\r\n\r\n")
            return
        host, _, port = target.rpartition(":")
        if host not in LOOPBACK:
            sock.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        try:
            pipe(sock, upstream)
        finally:
            upstream.close()


class Socks5Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        ver, n = recv_exact(sock, 2)
        methods = recv_exact(sock, n)
        if ver != 5 or 2 not in methods:
            sock.sendall(b"\x05\xff")
            return
        sock.sendall(b"\x05\x02")
        _, ulen = recv_exact(sock, 2)
        user = recv_exact(sock, ulen).decode()
        plen = recv_exact(sock, 1)[0]
        password = recv_exact(sock, plen).decode()
        ok = user == ARGS.user and password == ARGS.password
        log("SOCKS auth %s" % ("ok" if ok else "bad"))
        sock.sendall(b"\x01\x00" if ok else b"\x01\x01")
        if not ok:
            return
        ver, cmd, _, atype = recv_exact(sock, 4)
        if atype == 1:
            host = socket.inet_ntoa(recv_exact(sock, 4))
        elif atype == 3:
            host = recv_exact(sock, recv_exact(sock, 1)[0]).decode()
        else:
            recv_exact(sock, 16)
            host = "::"
        port = struct.unpack(">H", recv_exact(sock, 2))[0]
        log("SOCKS connect %s:%d" % (host, port))
        if cmd != 1 or host not in LOOPBACK:
            sock.sendall(b"\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00")
            return
        upstream = socket.create_connection(("127.0.0.1", port), timeout=30)
        sock.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", port))
        try:
            pipe(sock, upstream)
        finally:
            upstream.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["connect", "socks5"])
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log")
    ap.add_argument("--user", default="u")
    ap.add_argument("--password", default="p")
    ap.add_argument("--lifetime", type=float, default=300)
    ARGS = ap.parse_args()
    handler = ConnectHandler if ARGS.mode == "connect" else Socks5Handler
    server = Server(("127.0.0.1", 0), handler)
    with open(ARGS.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(ARGS.port_file + ".tmp", ARGS.port_file)
    threading.Timer(ARGS.lifetime, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
