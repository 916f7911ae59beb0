#!/usr/bin/env python3
# tlsfront.py CERT KEY TARGET_HOST TARGET_PORT - a TLS front for a plain
# HTTP server: listens on a free port of 127.0.0.1, prints the port on its
# first output line, and copies the bytes of every decrypted connection to
# the target and back.  Ends on SIGTERM or when its standard input closes.
import os, signal, socket, ssl, sys, threading

cert, key, host, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(raw):
    try:
        raw.settimeout(30)
        tls = context.wrap_socket(raw, server_side=True)
        back = socket.create_connection((host, port), 10)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    tls.settimeout(None)
    threading.Thread(target=pump, args=(back, tls), daemon=True).start()
    pump(tls, back)


def watch_stdin():
    try:
        while os.read(0, 1024):
            pass
    except OSError:
        pass
    os._exit(0)


signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
threading.Thread(target=watch_stdin, daemon=True).start()
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
