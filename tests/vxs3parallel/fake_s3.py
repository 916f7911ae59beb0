#!/usr/bin/env python3
"""A minimal multipart-capable S3 stand-in that records every request.

usage: fake_s3.py PORTFILE LOGFILE

Answers: GET ?accelerate (not configured), POST ?uploads (an upload id),
PUT ?partNumber (an ETag; a part copy gets a CopyPartResult), POST
?uploadId (completed), DELETE ?uploadId (204), GET with list-type=2 (the
blocks d/f/f.1 and d/f/f.2 of 6 MiB each), anything else 404.  Each request
is logged as one JSON line (with FAKE_COMPLETE_ERROR set, a completion is
answered 200 with an InternalError document) {"method", "path", "query", "headers"} (header
names in lower case).
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

LOG = sys.argv[2]
lock = threading.Lock()

LISTING = """<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult><Name>b</Name><Prefix>d/f/</Prefix><KeyCount>2</KeyCount><IsTruncated>false</IsTruncated>
<Contents><Key>d/f/f.1</Key><LastModified>2020-01-01T00:00:00.000Z</LastModified><ETag>"x"</ETag><Size>6291456</Size><StorageClass>STANDARD</StorageClass></Contents>
<Contents><Key>d/f/f.2</Key><LastModified>2020-01-01T00:00:00.000Z</LastModified><ETag>"y"</ETag><Size>6291456</Size><StorageClass>STANDARD</StorageClass></Contents>
</ListBucketResult>"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        if body:
            self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def any(self):
        n = int(self.headers.get("Content-Length", "0") or "0")
        if n:
            self.rfile.read(n)
        u = urlsplit(self.path)
        with lock, open(LOG, "a") as f:
            f.write(json.dumps({"method": self.command, "path": u.path, "query": u.query,
                                "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        q = u.query
        if self.command == "GET" and q.startswith("accelerate"):
            return self.reply(200, b'<?xml version="1.0"?><AccelerateConfiguration/>')
        if self.command == "POST" and q in ("uploads", "uploads="):
            return self.reply(200, b'<?xml version="1.0"?><InitiateMultipartUploadResult>'
                                   b'<Bucket>b</Bucket><Key>k</Key><UploadId>UP1</UploadId>'
                                   b'</InitiateMultipartUploadResult>')
        if self.command == "PUT" and "partNumber=" in q:
            if "x-amz-copy-source" in {k.lower() for k in self.headers.keys()}:
                return self.reply(200, b'<?xml version="1.0"?><CopyPartResult>'
                                       b'<ETag>"c"</ETag></CopyPartResult>')
            return self.reply(200, headers=[("ETag", '"p"')])
        if self.command == "POST" and q.startswith("uploadId=") and os.environ.get("FAKE_COMPLETE_ERROR"):
            return self.reply(200, b'<?xml version="1.0"?><Error><Code>InternalError</Code>'
                                   b'<Message>completion failed</Message></Error>')
        if self.command == "POST" and q.startswith("uploadId="):
            return self.reply(200, b'<?xml version="1.0"?><CompleteMultipartUploadResult>'
                                   b'<ETag>"e-2"</ETag></CompleteMultipartUploadResult>')
        if self.command == "DELETE":
            return self.reply(204)
        if self.command == "GET" and "list-type=2" in q:
            return self.reply(200, LISTING.encode())
        return self.reply(404, b'<?xml version="1.0"?><Error><Code>NoSuchKey</Code></Error>')

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
