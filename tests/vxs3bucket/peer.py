#!/usr/bin/env python3
"""boto3 as an independent peer on the same S3 server as the library.

usage: peer.py ENDPOINT KEY SECRET COMMAND [ARGS...]
       peer.py ENDPOINT KEY SECRET serve

"serve" reads one JSON array [COMMAND, ARGS...] per line from standard input
and answers each with its output lines and a line "__END__ STATUS"; it ends
at end of input (one boto3 start-up for many commands).

ENDPOINT is host:port (plain HTTP, path style, region "test").  Commands
print one result per line:
  buckets                       the names of the account's buckets
  exists BUCKET                 "yes" or "no"
  location BUCKET               the bucket's LocationConstraint ("" for none)
  create BUCKET [CONSTRAINT]    creates a bucket
  rmbucket BUCKET               deletes every version and object, then the bucket
  deletebucket BUCKET           "deleted", or the service's Code and Message lines
  put BUCKET KEY [TEXT]         writes an object
  putmany BUCKET PREFIX COUNT   writes COUNT objects PREFIX0000, PREFIX0001, ...
  keys BUCKET [PREFIX]          every key under PREFIX, all pages
  level BUCKET [PREFIX]         one level under PREFIX, names relative to it
  head BUCKET KEY               the object's size, or "missing"
  versioning BUCKET             switches versioning on
  versions BUCKET               "key versionId latest|old object|marker" per version
Exit status 0; a service error prints "error CODE" and exits 3.
"""
import json
import sys
from concurrent.futures import ThreadPoolExecutor

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError


def client(endpoint, key, secret):
    return boto3.client(
        "s3", endpoint_url="http://" + endpoint, region_name="test",
        aws_access_key_id=key, aws_secret_access_key=secret,
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 2},
                      connect_timeout=10, read_timeout=60))


def run(s3, command, args):
    try:
        if command == "buckets":
            for b in s3.list_buckets().get("Buckets", []):
                print(b["Name"])
        elif command == "exists":
            try:
                s3.head_bucket(Bucket=args[0])
                print("yes")
            except ClientError as e:
                if e.response["Error"]["Code"] in ("404", "NoSuchBucket"):
                    print("no")
                else:
                    raise
        elif command == "location":
            print(s3.get_bucket_location(Bucket=args[0]).get("LocationConstraint") or "")
        elif command == "create":
            if len(args) > 1:
                s3.create_bucket(Bucket=args[0],
                                 CreateBucketConfiguration={"LocationConstraint": args[1]})
            else:
                s3.create_bucket(Bucket=args[0])
        elif command == "rmbucket":
            bucket = args[0]
            try:
                for page in s3.get_paginator("list_object_versions").paginate(Bucket=bucket):
                    for v in page.get("Versions", []) + page.get("DeleteMarkers", []):
                        s3.delete_object(Bucket=bucket, Key=v["Key"], VersionId=v["VersionId"])
                for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket):
                    for o in page.get("Contents", []):
                        s3.delete_object(Bucket=bucket, Key=o["Key"])
                s3.delete_bucket(Bucket=bucket)
            except ClientError as e:
                if e.response["Error"]["Code"] != "NoSuchBucket":
                    raise
        elif command == "deletebucket":
            try:
                s3.delete_bucket(Bucket=args[0])
                print("deleted")
            except ClientError as e:
                print(e.response["Error"]["Code"])
                print(e.response["Error"].get("Message") or "")
        elif command == "put":
            s3.put_object(Bucket=args[0], Key=args[1],
                          Body=(args[2] if len(args) > 2 else "").encode("utf-8"))
        elif command == "putmany":
            bucket, prefix, count = args[0], args[1], int(args[2])
            with ThreadPoolExecutor(16) as pool:
                list(pool.map(lambda i: s3.put_object(Bucket=bucket, Key="%s%04d" % (prefix, i),
                                                      Body=b"x"), range(count)))
        elif command == "keys":
            prefix = args[1] if len(args) > 1 else ""
            for page in s3.get_paginator("list_objects_v2").paginate(Bucket=args[0],
                                                                     Prefix=prefix):
                for o in page.get("Contents", []):
                    print(o["Key"])
        elif command == "level":
            prefix = args[1] if len(args) > 1 else ""
            names = []
            for page in s3.get_paginator("list_objects_v2").paginate(Bucket=args[0],
                                                                     Prefix=prefix,
                                                                     Delimiter="/"):
                names += [o["Key"] for o in page.get("Contents", [])]
                names += [p["Prefix"] for p in page.get("CommonPrefixes", [])]
            for name in sorted(set(names)):
                if name != prefix:
                    print(name[len(prefix):])
        elif command == "head":
            try:
                print(s3.head_object(Bucket=args[0], Key=args[1])["ContentLength"])
            except ClientError as e:
                if e.response["Error"]["Code"] in ("404", "NoSuchKey"):
                    print("missing")
                else:
                    raise
        elif command == "versioning":
            s3.put_bucket_versioning(Bucket=args[0],
                                     VersioningConfiguration={"Status": "Enabled"})
        elif command == "versions":
            for page in s3.get_paginator("list_object_versions").paginate(Bucket=args[0]):
                for v in page.get("Versions", []):
                    print("%s %s %s object" % (v["Key"], v["VersionId"],
                                               "latest" if v["IsLatest"] else "old"))
                for v in page.get("DeleteMarkers", []):
                    print("%s %s %s marker" % (v["Key"], v["VersionId"],
                                               "latest" if v["IsLatest"] else "old"))
        else:
            print("unknown command " + command)
            return 2
    except ClientError as e:
        print("error " + e.response["Error"]["Code"])
        return 3
    return 0


def main():
    endpoint, key, secret, command = sys.argv[1:5]
    s3 = client(endpoint, key, secret)
    if command != "serve":
        return run(s3, command, sys.argv[5:])
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        request = json.loads(line)
        try:
            status = run(s3, request[0], request[1:])
        except Exception as e:  # keeps serving; the test sees the failure
            print("exception " + type(e).__name__)
            status = 4
        sys.stdout.write("__END__ %d\n" % status)
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
