#!/usr/bin/env python3
"""Scripted HTTP/1.1 server for the bucket and directory tests.

usage: script_server.py SCENARIO LOG [PORTS]

Listens on PORTS (default 1) free ports of 127.0.0.1, prints one line
"READY p0 p1 ..." on standard output, and answers every request from the
scenario, a JSON document:

  {"routes": [{"port": 0, "method": "GET", "path": "/", "queryHas": ["x=1"],
               "replies": [{"status": 307,
                            "headers": {"Location": "http://127.0.0.1:{port1}/"},
                            "body": "..."}]}]}

With "tls": {"cert": PEM, "key": PEM, "ports": [0, ...]} the listed ports
speak TLS with that certificate.

The first route whose given fields all match serves the request (absent
fields match anything; "port" is the index of the listening port).  A route
hands out its replies in turn and repeats the last one.  "{port0}",
"{port1}", ... in header values and bodies become the listening ports.  A
reply with "close": true closes the connection after it; one with "drop": true
closes it at once without a reply.  Route paths may use "{portN}" too (a
proxy sees absolute targets).  A request that no
route matches gets 500 with the body "no route".

Every request is appended to LOG as lines
  REQ <port index> <method> <target>
  H <name>: <value>        (one per header, as sent)
  B <hex of the body>
  END
The server stops when its standard input reaches end of file (the test
closes it, or dies), or on SIGTERM.
"""
import json
import os
import socket
import ssl
import sys
import threading

REASONS = {200: "OK", 201: "Created", 204: "No Content", 307: "Temporary Redirect",
           400: "Bad Request", 403: "Forbidden", 404: "Not Found", 409: "Conflict",
           500: "Internal Server Error", 503: "Service Unavailable"}


def main():
    scenario_path, log_path = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    with open(scenario_path, "r", encoding="utf-8") as f:
        scenario = json.load(f)
    routes = scenario.get("routes", [])
    counters = [0] * len(routes)
    lock = threading.Lock()
    # latin-1 writes every byte of the request as it came.
    log = open(log_path, "a", encoding="latin-1")

    listeners = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        listeners.append(s)
    ports = [s.getsockname()[1] for s in listeners]

    def subst(text):
        for i, p in enumerate(ports):
            text = text.replace("{port%d}" % i, str(p))
        return text

    def pick(index, method, target):
        path, _, query = target.partition("?")
        for n, r in enumerate(routes):
            if "port" in r and r["port"] != index:
                continue
            if "method" in r and r["method"] != method:
                continue
            if "path" in r and subst(r["path"]) != path:
                continue
            if "pathPrefix" in r and not path.startswith(r["pathPrefix"]):
                continue
            if any(q not in query for q in r.get("queryHas", [])):
                continue
            replies = r.get("replies") or [{"status": 200}]
            with lock:
                reply = replies[min(counters[n], len(replies) - 1)]
                counters[n] += 1
            return reply
        return {"status": 500, "body": "no route"}

    def read_line(conn, buf):
        while b"\r\n" not in buf[0]:
            data = conn.recv(65536)
            if not data:
                return None
            buf[0] += data
        line, _, rest = buf[0].partition(b"\r\n")
        buf[0] = rest
        return line

    def read_exact(conn, buf, n):
        while len(buf[0]) < n:
            data = conn.recv(65536)
            if not data:
                return None
            buf[0] += data
        out, buf[0] = buf[0][:n], buf[0][n:]
        return out

    def serve(conn, index):
        buf = [b""]
        try:
            while True:
                line = read_line(conn, buf)
                if line is None:
                    return
                if not line:
                    continue
                parts = line.decode("latin-1").split(" ")
                method, target = parts[0], parts[1] if len(parts) > 1 else ""
                headers = []
                while True:
                    h = read_line(conn, buf)
                    if h is None:
                        return
                    if not h:
                        break
                    name, _, value = h.decode("latin-1").partition(":")
                    headers.append((name, value.strip()))
                lower = {n.lower(): v for n, v in headers}
                if lower.get("expect", "").lower() == "100-continue":
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                body = b""
                length = int(lower.get("content-length", "0") or "0")
                if length:
                    body = read_exact(conn, buf, length)
                    if body is None:
                        return
                with lock:
                    log.write("REQ %d %s %s\n" % (index, method, target))
                    for n, v in headers:
                        log.write("H %s: %s\n" % (n, v))
                    log.write("B %s\nEND\n" % body.hex())
                    log.flush()
                reply = pick(index, method, target)
                if reply.get("drop"):
                    return
                status = int(reply.get("status", 200))
                payload = subst(reply.get("body", "")).encode("utf-8")
                head = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Status"))
                for n, v in reply.get("headers", {}).items():
                    head += "%s: %s\r\n" % (n, subst(str(v)))
                if status != 204 and method != "HEAD":
                    head += "Content-Length: %d\r\n" % len(payload)
                if reply.get("close"):
                    head += "Connection: close\r\n"
                out = head.encode("latin-1") + b"\r\n"
                if status != 204 and method != "HEAD":
                    out += payload
                conn.sendall(out)
                if reply.get("close"):
                    return
        except OSError:
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    tls = scenario.get("tls")
    context = None
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls["cert"], tls["key"])

    def start(conn, index):
        if context is not None and index in tls.get("ports", [0]):
            try:
                conn.settimeout(10)
                conn = context.wrap_socket(conn, server_side=True)
                conn.settimeout(None)
            except (OSError, ssl.SSLError):
                conn.close()
                return
        serve(conn, index)

    def accept_loop(s, index):
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            threading.Thread(target=start, args=(conn, index), daemon=True).start()

    for i, s in enumerate(listeners):
        threading.Thread(target=accept_loop, args=(s, i), daemon=True).start()
    sys.stdout.write("READY %s\n" % " ".join(str(p) for p in ports))
    sys.stdout.flush()
    # Runs until standard input closes.
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except (OSError, KeyboardInterrupt):
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
