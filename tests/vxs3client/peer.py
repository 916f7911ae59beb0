#!/usr/bin/env python3
"""boto3 on the same server as the console, for cross-checks.

usage: peer.py ENDPOINT ACCESS SECRET COMMAND ARGS...
  mkbucket B            create bucket B
  put B KEY TEXT        put an object with TEXT as its body
  get B KEY             print the object's body (exit 3 when missing)
  keys B                print every key of B, one per line, sorted
  rmbucket B            delete every object of B, then B (missing: fine)
  buckets               print every bucket name
"""
import sys

import boto3
from botocore.config import Config


def main():
    endpoint, access, secret, command, *args = sys.argv[1:]
    s3 = boto3.client("s3", endpoint_url="http://" + endpoint, aws_access_key_id=access,
                      aws_secret_access_key=secret, region_name="test",
                      config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 2},
                                    connect_timeout=10, read_timeout=30))
    if command == "mkbucket":
        s3.create_bucket(Bucket=args[0], CreateBucketConfiguration={"LocationConstraint": "test"})
    elif command == "put":
        s3.put_object(Bucket=args[0], Key=args[1], Body=args[2].encode())
    elif command == "get":
        try:
            body = s3.get_object(Bucket=args[0], Key=args[1])["Body"].read()
        except s3.exceptions.NoSuchKey:
            return 3
        sys.stdout.buffer.write(body)
    elif command == "keys":
        keys = []
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=args[0]):
            keys += [o["Key"] for o in page.get("Contents", [])]
        sys.stdout.write("".join(k + "\n" for k in sorted(keys)))
    elif command == "rmbucket":
        try:
            for page in s3.get_paginator("list_objects_v2").paginate(Bucket=args[0]):
                for o in page.get("Contents", []):
                    s3.delete_object(Bucket=args[0], Key=o["Key"])
            s3.delete_bucket(Bucket=args[0])
        except s3.exceptions.NoSuchBucket:
            pass
    elif command == "buckets":
        sys.stdout.write("".join(b["Name"] + "\n" for b in s3.list_buckets().get("Buckets", [])))
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
