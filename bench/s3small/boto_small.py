#!/usr/bin/env python3
"""boto3 doing what s3small_bench does: COUNT sequential PUTs of 1 KiB, then
COUNT sequential HEADs, through one client.  Prints the same lines, with the
TCP connects each phase made.

usage: boto_small.py ENDPOINT KEY SECRET BUCKET [COUNT]
"""
import socket
import sys
import time

import boto3
from botocore.config import Config

connects = [0]
_connect = socket.socket.connect


def counting_connect(self, address):
    connects[0] += 1
    return _connect(self, address)


socket.socket.connect = counting_connect


def main():
    endpoint, key, secret, bucket = sys.argv[1:5]
    count = int(sys.argv[5]) if len(sys.argv) > 5 else 1000
    s3 = boto3.client("s3", endpoint_url="http://" + endpoint, region_name="test",
                      aws_access_key_id=key, aws_secret_access_key=secret,
                      config=Config(s3={"addressing_style": "path"},
                                    retries={"max_attempts": 3}))
    body = bytes((i * 7 + 1) & 0xff for i in range(1024))
    connects[0] = 0
    t0 = time.perf_counter()
    for i in range(count):
        s3.put_object(Bucket=bucket, Key="small/%06d" % i, Body=body)
    t1 = time.perf_counter()
    put_connects = connects[0]
    for i in range(count):
        r = s3.head_object(Bucket=bucket, Key="small/%06d" % i)
        assert r["ContentLength"] == 1024
    t2 = time.perf_counter()
    print("boto3 put %d %.3f s opens %d" % (count, t1 - t0, put_connects))
    print("boto3 head %d %.3f s opens %d" % (count, t2 - t1, connects[0] - put_connects))


if __name__ == "__main__":
    main()
