#!/usr/bin/env python3
"""boto3 as an independent peer of the parallel transfer tests.

usage: peer.py ENDPOINT KEY SECRET COMMAND ARGS...   (one JSON result line)

  mkbucket B                  creates the bucket
  head B K                    {"length": N, "etag": ETAG} or {"error": CODE}
  md5 B K                     {"md5": hex of the object's bytes}
  filemd5 PATH                {"md5": hex of the file's bytes}
  partetag PATH PARTSIZE      {"etag": the multipart form "md5-of-md5s-N"}
  uploads B                   {"count": open multipart uploads of the bucket}
  put B K PATH                uploads the file's bytes as one object
  putsize B K SIZE            uploads SIZE bytes of 'b'
  keys B PREFIX               {"keys": [...]}
"""
import hashlib
import json
import sys

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError


def main():
    endpoint, key, secret, cmd, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
    s3 = boto3.client(
        "s3", endpoint_url="http://" + endpoint, region_name="test",
        aws_access_key_id=key, aws_secret_access_key=secret,
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 2},
                      connect_timeout=10, read_timeout=120))
    try:
        if cmd == "mkbucket":
            s3.create_bucket(Bucket=args[0], CreateBucketConfiguration={"LocationConstraint": "test"})
            out = {"ok": True}
        elif cmd == "head":
            h = s3.head_object(Bucket=args[0], Key=args[1])
            out = {"length": h["ContentLength"], "etag": h["ETag"]}
        elif cmd == "md5":
            body = s3.get_object(Bucket=args[0], Key=args[1])["Body"]
            m = hashlib.md5()
            for piece in iter(lambda: body.read(1 << 20), b""):
                m.update(piece)
            out = {"md5": m.hexdigest()}
        elif cmd == "filemd5":
            m = hashlib.md5()
            with open(args[0], "rb") as f:
                for piece in iter(lambda: f.read(1 << 20), b""):
                    m.update(piece)
            out = {"md5": m.hexdigest()}
        elif cmd == "partetag":
            size = int(args[1])
            digests = []
            with open(args[0], "rb") as f:
                for piece in iter(lambda: f.read(size), b""):
                    digests.append(hashlib.md5(piece).digest())
            out = {"etag": '"%s-%d"' % (hashlib.md5(b"".join(digests)).hexdigest(), len(digests))}
        elif cmd == "uploads":
            r = s3.list_multipart_uploads(Bucket=args[0])
            out = {"count": len(r.get("Uploads", []))}
        elif cmd == "put":
            with open(args[2], "rb") as f:
                s3.put_object(Bucket=args[0], Key=args[1], Body=f.read())
            out = {"ok": True}
        elif cmd == "putsize":
            s3.put_object(Bucket=args[0], Key=args[1], Body=b"b" * int(args[2]))
            out = {"ok": True}
        elif cmd == "keys":
            r = s3.list_objects_v2(Bucket=args[0], Prefix=args[1])
            out = {"keys": [c["Key"] for c in r.get("Contents", [])]}
        else:
            out = {"error": "unknown command"}
    except ClientError as e:
        out = {"error": e.response["Error"]["Code"],
               "status": e.response["ResponseMetadata"]["HTTPStatusCode"]}
    print(json.dumps(out, sort_keys=True))


main()
