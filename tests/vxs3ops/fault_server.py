#!/usr/bin/env python3
"""A scripted HTTP server on 127.0.0.1 for what real S3 servers cannot show.

usage: fault_server.py SCRIPT.json LOG.jsonl PORTFILE

Writes its port to PORTFILE once it listens.  Every request received is
logged to LOG.jsonl as one JSON line: {"conn", "method", "target", "headers"
(names in lower case), "body_len", "body_hex" (first 512 bytes)}.

The script is a JSON object:
  "accelerate":  the answer to every GET ...?accelerate: "Enabled",
                 "Suspended", "none" (a configuration without Status, the
                 default), "denied" (403 with an Error document) or "listing"
                 (a bucket listing, as a server without acceleration sends); these
                 requests are logged and do not use up steps
  "steps":       replies, used in order by all other requests:
     status, reason        the status line ("reason" defaults to "Scripted")
     headers               [[name, value], ...] sent as they are
     body / body_hex       the body (latin-1 text or hexadecimal)
     content_length        the Content-Length sent (default: the body's
                           length; null: no Content-Length header)
     chunked               send the body chunked (no Content-Length)
     continue              a request with "Expect: 100-continue" gets
                           "100 Continue" first and its body is read (default
                           true); false: the reply is sent without reading
     cut_after             send only the first N bytes of the reply, then
                           reset the connection
     stall_after           send only the first N bytes of the reply, then
                           send nothing more until the client goes
     close                 close the connection after the reply
     repeat                use the step this many times (default 1)
  Requests after the last step get 599 "Unscripted".
The server exits after 60 seconds without a connection, or on SIGTERM.
"""
import binascii
import json
import socket
import struct
import sys
import threading
import time

script = {}
steps = []
lock = threading.Lock()
log_lock = threading.Lock()
last_activity = [time.time()]
conn_counter = [0]

ACCEL_NONE = ('<?xml version="1.0" encoding="UTF-8"?>'
              '<AccelerateConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"/>')


def accel_doc(status):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<AccelerateConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
            '<Status>%s</Status></AccelerateConfiguration>' % status)


def next_step():
    with lock:
        while steps:
            step = steps[0]
            n = step.get("repeat", 1)
            if n <= 1:
                steps.pop(0)
            else:
                step = dict(step)
                steps[0]["repeat"] = n - 1
            return step
    return {"status": 599, "reason": "Unscripted", "body": "unscripted"}


def write_log(entry):
    with log_lock:
        with open(sys.argv[2], "a") as f:
            f.write(json.dumps(entry) + "\n")


def reset(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def exact(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                break
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def build_reply(step, method):
    if "body_hex" in step:
        body = binascii.unhexlify(step["body_hex"])
    else:
        body = step.get("body", "").encode("latin-1")
    head = "HTTP/1.1 %d %s\r\n" % (step.get("status", 200), step.get("reason", "Scripted"))
    names = set()
    for name, value in step.get("headers", []):
        head += "%s: %s\r\n" % (name, value)
        names.add(name.lower())
    if step.get("chunked"):
        head += "Transfer-Encoding: chunked\r\n"
        payload = b""
        for i in range(0, len(body), 7):
            piece = body[i:i + 7]
            payload += b"%x\r\n" % len(piece) + piece + b"\r\n"
        payload += b"0\r\n\r\n"
        body = payload
    elif "content-length" not in names:
        cl = step.get("content_length", len(body))
        if cl is not None:
            head += "Content-Length: %d\r\n" % cl
    if step.get("close"):
        head += "Connection: close\r\n"
    head += "\r\n"
    if method == "HEAD":
        body = b""
    return head.encode("latin-1") + body


def serve(sock, conn_id):
    reader = Reader(sock)
    try:
        while True:
            request_line = reader.line()
            if request_line is None:
                break
            if not request_line:
                continue
            method, target, _ = request_line.decode("latin-1").split(" ", 2)
            headers = {}
            while True:
                line = reader.line()
                if line is None:
                    return
                if not line:
                    break
                name, value = line.decode("latin-1").split(":", 1)
                headers[name.strip().lower()] = value.strip()
            last_activity[0] = time.time()
            length = int(headers.get("content-length", "0") or 0)
            accel = method == "GET" and "?accelerate" in target
            step = None if accel else next_step()
            body = b""
            expect = headers.get("expect", "").lower() == "100-continue"
            read_body = True
            if expect and length:
                if step is not None and not step.get("continue", True):
                    read_body = False
                else:
                    sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            if read_body and length:
                body = reader.exact(length)
            write_log({"conn": conn_id, "method": method, "target": target,
                       "headers": headers, "body_len": len(body),
                       "body_hex": body[:512].hex()})
            if accel:
                mode = script.get("accelerate", "none")
                if mode == "denied":
                    step = {"status": 403, "reason": "Forbidden",
                            "headers": [["Content-Type", "application/xml"]],
                            "body": '<?xml version="1.0"?><Error><Code>AccessDenied</Code>'
                                    '<Message>Access Denied</Message></Error>'}
                elif mode == "listing":  # a server that lists the bucket instead
                    step = {"status": 200, "reason": "OK",
                            "headers": [["Content-Type", "application/xml"]],
                            "body": '<?xml version="1.0"?><ListBucketResult><Name>bkt</Name>'
                                    '<IsTruncated>false</IsTruncated></ListBucketResult>'}
                else:
                    doc = ACCEL_NONE if mode == "none" else accel_doc(mode)
                    step = {"status": 200, "reason": "OK",
                            "headers": [["Content-Type", "application/xml"]], "body": doc}
            reply = build_reply(step, method)
            if "cut_after" in step:
                sock.sendall(reply[:step["cut_after"]])
                time.sleep(0.05)
                reset(sock)
                return
            if "stall_after" in step:
                sock.sendall(reply[:step["stall_after"]])
                while sock.recv(65536):
                    pass
                return
            sock.sendall(reply)
            if step.get("close") or (read_body is False and expect and length):
                if step.get("close"):
                    sock.shutdown(socket.SHUT_WR)
                    time.sleep(0.05)
                    sock.close()
                    return
    except (ConnectionError, OSError, ValueError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main():
    global script, steps
    with open(sys.argv[1]) as f:
        script = json.load(f)
    steps = list(script.get("steps", []))
    open(sys.argv[2], "w").close()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    listener.settimeout(0.5)
    with open(sys.argv[3] + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    import os
    os.rename(sys.argv[3] + ".tmp", sys.argv[3])
    while time.time() - last_activity[0] < 60:
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            continue
        last_activity[0] = time.time()
        conn_counter[0] += 1
        threading.Thread(target=serve, args=(sock, conn_counter[0]), daemon=True).start()


if __name__ == "__main__":
    main()
