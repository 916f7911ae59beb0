#!/usr/bin/env python3
"""A forwarding proxy in front of the S3 server that injects faults.

usage: fault_proxy.py UPSTREAM_HOST:PORT PORTFILE MODE

Requests are forwarded unchanged (the Host header too, so signatures hold).
MODE:
  failpart=N    a PUT of part number N is refused with 403 AccessDenied
                before its bytes are sent (instead of "100 Continue")
  stallpart=N   a PUT of part number N gets "100 Continue", its bytes are
                read, then nothing is answered until the client goes
  stall=range   every ranged GET that does not start at byte 0 sends 64 KiB
                of its body, then nothing more until the client goes
  reset=once    the first ranged GET that does not start at byte 0 sends
                half its body, then the connection is dropped
  reset=always  every ranged GET that does not start at byte 0 does that
  none          forwards everything
"""
import http.client
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

UPSTREAM = sys.argv[1]
MODE = sys.argv[3]
state = {"resets": 0}
lock = threading.Lock()

DENIED = (b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>AccessDenied</Code>'
          b'<Message>part refused by the test</Message></Error>')


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def refused_part(self):
        if not MODE.startswith("failpart=") or self.command != "PUT":
            return False
        q = parse_qs(urlsplit(self.path).query)
        return q.get("partNumber", [""])[0] == MODE.split("=", 1)[1]

    def handle_expect_100(self):
        if self.refused_part():
            self.send_response(403)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(DENIED)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(DENIED)
            self.close_connection = True
            return False
        return super().handle_expect_100()

    def wait_for_the_client_to_go(self):
        self.wfile.flush()
        while self.connection.recv(65536):
            pass
        self.close_connection = True

    def forward(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        if MODE.startswith("stallpart=") and self.command == "PUT":
            q = parse_qs(urlsplit(self.path).query)
            if q.get("partNumber", [""])[0] == MODE.split("=", 1)[1]:
                self.wait_for_the_client_to_go()
                return
        if self.refused_part():
            self.send_response(403)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(DENIED)))
            self.end_headers()
            self.wfile.write(DENIED)
            return
        host, port = UPSTREAM.rsplit(":", 1)
        up = http.client.HTTPConnection(host, int(port), timeout=120)
        up.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
        for name, value in self.headers.items():
            if name.lower() in ("expect", "connection"):
                continue
            up.putheader(name, value)
        up.endheaders(body if body else None)
        r = up.getresponse()
        data = r.read()
        up.close()
        rng = self.headers.get("Range", "")
        cut = False
        if self.command == "GET" and rng and not rng.startswith("bytes=0-") and r.status == 206:
            with lock:
                if MODE == "reset=always" or (MODE == "reset=once" and state["resets"] == 0):
                    state["resets"] += 1
                    cut = True
        self.send_response(r.status)
        for name, value in r.getheaders():
            if name.lower() in ("transfer-encoding", "content-length", "connection"):
                continue
            self.send_header(name, value)
        if self.command == "HEAD":
            self.send_header("Content-Length", r.getheader("Content-Length", "0"))
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if (MODE == "stall=range" and self.command == "GET" and rng and
                not rng.startswith("bytes=0-") and r.status == 206):
            self.wfile.write(data[:65536])
            self.wait_for_the_client_to_go()
            return
        if cut:
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = forward


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
