#!/usr/bin/env python3
"""boto3 as an independent peer on the same S3 server as the library.

usage: peer.py ENDPOINT KEY SECRET < commands.json > results.json

ENDPOINT is host:port (plain HTTP, path style, region "test").  stdin holds a
JSON list of commands, each a list [NAME, ARGS...]; stdout gets one line per
command: its result as compact JSON with sorted keys (a service error gives
{"error": CODE, "status": HTTP code}).  Bytes travel as hexadecimal text; customer keys as hexadecimal.

  ["mkbucket", B]                       creates a bucket (LocationConstraint "test")
  ["put", B, K, HEX, {options}]         options: ContentType, Metadata, SSECustomerKey (hex),
                                        ServerSideEncryption, SSEKMSKeyId, StorageClass
  ["get", B, K, {options}]              {"hex": ..., "ContentType": ...}
  ["head", B, K, {options}]             ContentLength, ContentType, Metadata, StorageClass,
                                        WebsiteRedirectLocation, ETag, ServerSideEncryption,
                                        SSEKMSKeyId, SSECustomerAlgorithm
  ["delete", B, K]
  ["acl", B, K]                         [[grantee type, id or uri, permission], ...]
  ["exists", B, K]                      true or false
  ["getaccel", B]                       the Status, or null
  ["putaccel", B, STATUS]
"""
import binascii
import json
import sys

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError


def client(endpoint, key, secret):
    return boto3.client(
        "s3", endpoint_url="http://" + endpoint, region_name="test",
        aws_access_key_id=key, aws_secret_access_key=secret,
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                      connect_timeout=10, read_timeout=60))


def sse(options):
    out = {}
    if "SSECustomerKey" in options:
        out["SSECustomerAlgorithm"] = "AES256"
        out["SSECustomerKey"] = binascii.unhexlify(options["SSECustomerKey"])
    return out


def run(s3, cmd):
    name, args = cmd[0], cmd[1:]
    if name == "mkbucket":
        s3.create_bucket(Bucket=args[0], CreateBucketConfiguration={"LocationConstraint": "test"})
        return True
    if name == "put":
        options = dict(args[3]) if len(args) > 3 else {}
        extra = sse(options)
        for k in ("ContentType", "Metadata", "ServerSideEncryption", "SSEKMSKeyId",
                  "StorageClass"):
            if k in options:
                extra[k] = options[k]
        s3.put_object(Bucket=args[0], Key=args[1], Body=binascii.unhexlify(args[2]), **extra)
        return True
    if name == "get":
        options = args[2] if len(args) > 2 else {}
        r = s3.get_object(Bucket=args[0], Key=args[1], **sse(options))
        return {"hex": r["Body"].read().hex(), "ContentType": r.get("ContentType")}
    if name == "head":
        options = args[2] if len(args) > 2 else {}
        r = s3.head_object(Bucket=args[0], Key=args[1], **sse(options))
        keys = ("ContentLength", "ContentType", "Metadata", "StorageClass",
                "WebsiteRedirectLocation", "ETag", "ServerSideEncryption", "SSEKMSKeyId",
                "SSECustomerAlgorithm")
        return {k: r.get(k) for k in keys}
    if name == "delete":
        s3.delete_object(Bucket=args[0], Key=args[1])
        return True
    if name == "acl":
        r = s3.get_object_acl(Bucket=args[0], Key=args[1])
        out = []
        for g in r.get("Grants", []):
            grantee = g["Grantee"]
            out.append([grantee.get("Type"), grantee.get("ID") or grantee.get("URI") or
                        grantee.get("EmailAddress"), g["Permission"]])
        return sorted(out)
    if name == "exists":
        try:
            s3.head_object(Bucket=args[0], Key=args[1])
            return True
        except ClientError as e:
            if e.response["Error"]["Code"] in ("404", "NoSuchKey", "NotFound"):
                return False
            raise
    if name == "getaccel":
        return s3.get_bucket_accelerate_configuration(Bucket=args[0]).get("Status")
    if name == "putaccel":
        s3.put_bucket_accelerate_configuration(Bucket=args[0],
                                               AccelerateConfiguration={"Status": args[1]})
        return True
    raise SystemExit("unknown command " + name)


def main():
    endpoint, key, secret = sys.argv[1:4]
    s3 = client(endpoint, key, secret)
    results = []
    for cmd in json.load(sys.stdin):
        try:
            results.append(run(s3, cmd))
        except ClientError as e:
            results.append({"error": e.response["Error"].get("Code"),
                            "status": e.response["ResponseMetadata"].get("HTTPStatusCode")})
    for r in results:
        print(json.dumps(r, sort_keys=True, separators=(",", ":")))


if __name__ == "__main__":
    main()
