#!/usr/bin/env python3
"""Scripted HTTP/1.1 peer for the client's framing tests.

Listens on 127.0.0.1 (a port of the system's choosing, written to the file
named by --port-file) and answers each request by the first segment of its
path; query parameters tune the answer.  Every reply carries
X-Connection-Id (one number per accepted connection) and X-Request-Number
(requests seen on this connection), so a test can tell reuse from a new
connection.  Runs until SIGTERM.
"""
import argparse
import hashlib
import itertools
import os
import signal
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse

CONNECTION_IDS = itertools.count(1)


def pattern(n, seed=0):
    return bytes((i * 7 + seed) % 251 for i in range(n))


class Closed(Exception):
    pass


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.sock = self.request
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(60)
        self.buf = b""
        self.received = b""
        self.conn_id = next(CONNECTION_IDS)
        self.requests = 0

    # ---- input -------------------------------------------------------------
    def recv_more(self):
        data = self.sock.recv(65536)
        if not data:
            raise Closed()
        self.buf += data
        self.received += data

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            self.recv_more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _version = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return method, target, headers

    def read_exact(self, n):
        while len(self.buf) < n:
            self.recv_more()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    # ---- output ------------------------------------------------------------
    def send(self, data, split=False, delay=0.0):
        if split:
            for i in range(len(data)):
                self.sock.sendall(data[i:i + 1])
                if delay:
                    time.sleep(delay)
        else:
            self.sock.sendall(data)

    def head(self, code, reason, headers=(), version="HTTP/1.1"):
        lines = [f"{version} {code} {reason}"]
        lines.append(f"X-Connection-Id: {self.conn_id}")
        lines.append(f"X-Request-Number: {self.requests}")
        lines.extend(headers)
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()
        raise Closed()

    # ---- dispatch ----------------------------------------------------------
    def handle(self):
        try:
            while True:
                method, target, headers = self.read_head()
                self.requests += 1
                url = urllib.parse.urlsplit(target)
                query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
                name = url.path.strip("/").split("/")[0] or "root"
                body = b""
                expect = headers.get("expect", "").lower() == "100-continue"
                if not expect and "content-length" in headers:
                    body = self.read_exact(int(headers["content-length"]))
                fn = getattr(self, "do_" + name.replace("-", "_"), None)
                if fn is None:
                    self.send(self.head(404, "Not Found", ["Content-Length: 0"]))
                    continue
                if fn(method, query, headers, body) == "close":
                    return
        except (Closed, ConnectionError, socket.timeout, OSError):
            return

    # ---- scenarios ---------------------------------------------------------
    def do_echo(self, method, q, h, body):
        data = self.received
        self.send(self.head(200, "OK", [f"Content-Length: {len(data)}"]) + data)

    def do_body(self, method, q, h, body):
        n = int(q.get("n", "10"))
        data = b"" if method == "HEAD" else pattern(n)
        extra = [x for x in [q.get("h")] if x]
        self.send(self.head(200, "OK", [f"Content-Length: {n}"] + extra) + data)

    def do_split(self, method, q, h, body):
        n = int(q.get("n", "100"))
        delay = float(q.get("delay", "0"))
        self.send(self.head(200, "OK", [f"Content-Length: {n}"]) + pattern(n), True, delay)

    def do_slow(self, method, q, h, body):
        # A few pieces with pauses between them.
        n = int(q.get("n", "30000"))
        data = self.head(200, "OK", [f"Content-Length: {n}"]) + pattern(n)
        step = max(1, len(data) // 5)
        for i in range(0, len(data), step):
            self.send(data[i:i + step])
            time.sleep(0.05)

    def do_chunked(self, method, q, h, body):
        sizes = [int(x) for x in q.get("sizes", "5").split(",") if x]
        ext = q.get("ext") == "1"
        trailers = q.get("trailers") == "1"
        split = q.get("split") == "1"
        out = self.head(200, "OK", ["Transfer-Encoding: chunked"])
        seed = 0
        for s in sizes:
            out += (f"{s:x}" + (";name=value" if ext else "") + "\r\n").encode()
            out += pattern(s, seed) + b"\r\n"
            seed += s
        out += b"0\r\n"
        if trailers:
            out += b"X-Trailer: yes\r\nX-Amz-Security-Token: TRAILERSECRET\r\n"
        out += b"\r\n"
        self.send(out, split)

    def do_head403(self, method, q, h, body):
        data = b"" if method == "HEAD" else pattern(50)
        self.send(self.head(403, "Forbidden", ["Content-Length: 50"]) + data)

    def do_nobody(self, method, q, h, body):
        code = int(q.get("code", "204"))
        reason = {204: "No Content", 304: "Not Modified"}.get(code, "X")
        extra = ["Connection: close"] if q.get("close") == "1" else []
        self.send(self.head(code, reason, ["Content-Length: 10"] + extra))
        if extra:
            return "close"

    def do_reset(self, method, q, h, body):
        n = int(q.get("n", "1000"))
        cut = int(q.get("cut", "100"))
        self.send(self.head(200, "OK", [f"Content-Length: {n}"]) + pattern(cut))
        time.sleep(0.05)
        self.reset()

    def do_untilclose(self, method, q, h, body):
        n = int(q.get("n", "1000"))
        self.send(self.head(200, "OK") + pattern(n))
        self.sock.shutdown(socket.SHUT_WR)
        return "close"

    def do_http10(self, method, q, h, body):
        n = int(q.get("n", "1000"))
        self.send(self.head(200, "OK", version="HTTP/1.0") + pattern(n))
        self.sock.shutdown(socket.SHUT_WR)
        return "close"

    def do_close(self, method, q, h, body):
        n = int(q.get("n", "10"))
        self.send(self.head(200, "OK", [f"Content-Length: {n}", "Connection: close"]) +
                  pattern(n))
        self.sock.shutdown(socket.SHUT_WR)
        return "close"

    def do_never(self, method, q, h, body):
        # Answers nothing; waits for the client to go.
        try:
            while True:
                self.recv_more()
        except Closed:
            pass
        return "close"

    def do_hugechunk(self, method, q, h, body):
        # A small chunk, a chunk size of 2^64 - 1 and some of its data, then
        # silence.
        self.send(self.head(200, "OK", ["Transfer-Encoding: chunked"]) +
                  b"5\r\nhello\r\nffffffffffffffff\r\n" + pattern(100))
        return self.do_never(method, q, h, body)

    def do_claim(self, method, q, h, body):
        # A Content-Length of 3,000,000,000 and a few bytes of it.
        self.send(self.head(200, "OK", ["Content-Length: 3000000000"]) + pattern(10))
        self.sock.shutdown(socket.SHUT_WR)
        return "close"

    def do_continue(self, method, q, h, body):
        n = int(h.get("content-length", "0"))
        if q.get("refuse") == "1":
            self.send(self.head(403, "Forbidden", ["Content-Length: 5"]) + b"nope!")
            return
        if h.get("expect", "").lower() == "100-continue":
            self.send(b"HTTP/1.1 100 Continue\r\n\r\n")
            body = self.read_exact(n)
        digest = hashlib.sha256(body).hexdigest().encode()
        self.send(self.head(200, "OK", [f"Content-Length: {len(digest)}"]) + digest)

    def do_sink(self, method, q, h, body):
        text = f"{len(body)} {hashlib.sha256(body).hexdigest()}".encode()
        self.send(self.head(200, "OK", [f"Content-Length: {len(text)}"]) + text)

    def do_interim(self, method, q, h, body):
        self.send(b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
                  b"HTTP/1.1 102 Processing\r\n\r\n" +
                  self.head(200, "OK", ["Content-Length: 2"]) + b"ok")

    def do_bigcl(self, method, q, h, body):
        self.send(self.head(200, "OK", ["Content-Length: 99999999999999999999"]) + b"xx")
        return "close"

    def do_badcl(self, method, q, h, body):
        self.send(self.head(200, "OK", ["Content-Length: abc"]) + b"xx")
        return "close"

    def do_dupcl(self, method, q, h, body):
        self.send(self.head(200, "OK", ["Content-Length: 5", "Content-Length: 6"]) + b"hello!")
        return "close"

    def do_bighex(self, method, q, h, body):
        self.send(self.head(200, "OK", ["Transfer-Encoding: chunked"]) +
                  b"00000000000000001\r\nx\r\n0\r\n\r\n")
        return "close"

    def do_longline(self, method, q, h, body):
        self.send(self.head(200, "OK", ["X-Long: " + "a" * 70000, "Content-Length: 0"]))
        return "close"

    def do_manyheaders(self, method, q, h, body):
        self.send(self.head(200, "OK", [f"X-H{i}: {i}" for i in range(300)] +
                            ["Content-Length: 0"]))
        return "close"

    def do_tecl(self, method, q, h, body):
        self.send(self.head(200, "OK", ["Content-Length: 100", "Transfer-Encoding: chunked"]) +
                  b"5\r\nhello\r\n0\r\n\r\n")

    def do_secrets(self, method, q, h, body):
        self.send(self.head(200, "OK", [
            "X-Amz-Security-Token: TOKENSECRET",
            "x-amz-server-side-encryption-customer-key-MD5: MD5SECRET",
            "Authorization: AUTHSECRET",
            "Proxy-Authorization: PROXYSECRET",
            "X-Plain: visible",
            "Content-Length: 2"]) + b"ok")

    def do_emptylines(self, method, q, h, body):
        self.send(b"\r\n\r\n" + self.head(200, "OK", ["Content-Length: 2"]) + b"ok")

    def do_lf(self, method, q, h, body):
        self.send(b"HTTP/1.1 200 OK\nContent-Length: 2\nX-Lf: yes\n\nok")

    def do_fold(self, method, q, h, body):
        self.send(b"HTTP/1.1 200 OK\r\nX-Folded: one\r\n  two\r\nContent-Length: 2\r\n\r\nok")

    def do_status(self, method, q, h, body):
        self.send(q.get("line", "HTTP/1.1 200 OK").encode("latin-1") +
                  b"\r\nContent-Length: 2\r\n\r\nok")

    def do_garbage(self, method, q, h, body):
        # A reply followed by bytes nobody asked for.
        self.send(self.head(200, "OK", ["Content-Length: 2"]) + b"okJUNK")


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{port}\n")
    os.rename(tmp, args.port_file)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    main()
