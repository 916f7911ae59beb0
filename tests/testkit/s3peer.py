#!/usr/bin/env python3
"""boto3 as an independent peer on the same S3 server as the code under test.

usage: s3peer.py ENDPOINT KEY SECRET

ENDPOINT is host:port (plain HTTP, path style, region "test").  Standard input
holds one request per line, a JSON array [COMMAND, ARGS...]; each request is
answered with its result lines and then a line "__END__ STATUS": 0 done,
2 unknown command, 3 service error (one line "error CODE HTTPSTATUS"),
4 any other failure (one line "exception NAME").  The peer ends at the end of
its input, so one boto3 start-up serves a whole test process.

Arguments are strings; OPTIONS is a JSON object: ContentType, Metadata,
ServerSideEncryption, SSEKMSKeyId, StorageClass and SSECustomerKey (hex).
Bodies travel as hexadecimal text where they may hold any byte.

  buckets                      the names of the account's buckets
  exists BUCKET [KEY]          "yes" or "no" for the bucket, or its object
  location BUCKET              the bucket's LocationConstraint ("" for none)
  mkbucket BUCKET [CONSTRAINT] creates a bucket (constraint "test" unless
                               given; "" for none)
  rmbucket BUCKET              deletes every version and object, then the
                               bucket; a missing bucket is fine
  deletebucket BUCKET          "deleted", or the service's Code and Message
  put BUCKET KEY [TEXT [OPTIONS]]  writes an object with the UTF-8 text
  puthex BUCKET KEY HEX [OPTIONS]  writes an object with the bytes
  putfile BUCKET KEY PATH      writes an object with the file's bytes
  putsize BUCKET KEY SIZE      writes SIZE bytes "b"
  putmany BUCKET PREFIX COUNT  writes COUNT objects PREFIX0000, PREFIX0001, ...
  get BUCKET KEY [OPTIONS]     the body in hex, then the Content-Type
  head BUCKET KEY [OPTIONS]    one JSON line: ContentLength, ContentType,
                               ETag, Metadata, StorageClass,
                               WebsiteRedirectLocation, ServerSideEncryption,
                               SSEKMSKeyId, SSECustomerAlgorithm
  size BUCKET KEY              the object's size, or "missing"
  md5 BUCKET KEY               the MD5 of the object's bytes (hex)
  filemd5 PATH                 the MD5 of the file's bytes (hex)
  partetag PATH PARTSIZE       the multipart ETag of the file in such parts
  uploads BUCKET               the count of open multipart uploads
  keys BUCKET [PREFIX]         every key under PREFIX, all pages
  level BUCKET [PREFIX]        one level under PREFIX, names relative to it
  delete BUCKET KEY            deletes the object
  acl BUCKET KEY               one JSON line: [[grantee type, id or uri,
                               permission], ...] sorted
  versioning BUCKET            switches versioning on
  versions BUCKET              "key versionId latest|old object|marker" each
  getaccel BUCKET              the acceleration Status, or "none"
  putaccel BUCKET STATUS       sets the acceleration Status
"""
import binascii
import hashlib
import json
import sys
from concurrent.futures import ThreadPoolExecutor

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError

MISSING = ("404", "NoSuchKey", "NotFound", "NoSuchBucket")


def client(endpoint, key, secret):
    return boto3.client(
        "s3", endpoint_url="http://" + endpoint, region_name="test",
        aws_access_key_id=key, aws_secret_access_key=secret,
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 2},
                      connect_timeout=10, read_timeout=120))


def options_of(args, at):
    return dict(args[at]) if len(args) > at else {}


def sse(options):
    if "SSECustomerKey" not in options:
        return {}
    return {"SSECustomerAlgorithm": "AES256",
            "SSECustomerKey": binascii.unhexlify(options["SSECustomerKey"])}


def put_extra(options):
    extra = sse(options)
    for k in ("ContentType", "Metadata", "ServerSideEncryption", "SSEKMSKeyId", "StorageClass"):
        if k in options:
            extra[k] = options[k]
    return extra


def file_md5(path, size=1 << 20):
    digests = []
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(size), b""):
            digests.append(hashlib.md5(piece))
    return digests


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"))


def empty_bucket(s3, bucket):
    for page in s3.get_paginator("list_object_versions").paginate(Bucket=bucket):
        for v in page.get("Versions", []) + page.get("DeleteMarkers", []):
            s3.delete_object(Bucket=bucket, Key=v["Key"], VersionId=v["VersionId"])
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket):
        for o in page.get("Contents", []):
            s3.delete_object(Bucket=bucket, Key=o["Key"])


def run(s3, command, args, out):
    if command == "buckets":
        out += [b["Name"] for b in s3.list_buckets().get("Buckets", [])]
    elif command == "exists":
        try:
            if len(args) > 1:
                s3.head_object(Bucket=args[0], Key=args[1])
            else:
                s3.head_bucket(Bucket=args[0])
            out.append("yes")
        except ClientError as e:
            if e.response["Error"]["Code"] not in MISSING:
                raise
            out.append("no")
    elif command == "location":
        out.append(s3.get_bucket_location(Bucket=args[0]).get("LocationConstraint") or "")
    elif command == "mkbucket":
        constraint = args[1] if len(args) > 1 else "test"
        if constraint:
            s3.create_bucket(Bucket=args[0],
                             CreateBucketConfiguration={"LocationConstraint": constraint})
        else:
            s3.create_bucket(Bucket=args[0])
    elif command == "rmbucket":
        try:
            empty_bucket(s3, args[0])
            s3.delete_bucket(Bucket=args[0])
        except ClientError as e:
            if e.response["Error"]["Code"] != "NoSuchBucket":
                raise
    elif command == "deletebucket":
        try:
            s3.delete_bucket(Bucket=args[0])
            out.append("deleted")
        except ClientError as e:
            out.append(e.response["Error"]["Code"])
            out.append(e.response["Error"].get("Message") or "")
    elif command == "put":
        body = (args[2] if len(args) > 2 else "").encode("utf-8")
        s3.put_object(Bucket=args[0], Key=args[1], Body=body, **put_extra(options_of(args, 3)))
    elif command == "puthex":
        s3.put_object(Bucket=args[0], Key=args[1], Body=binascii.unhexlify(args[2]),
                      **put_extra(options_of(args, 3)))
    elif command == "putfile":
        with open(args[2], "rb") as f:
            s3.put_object(Bucket=args[0], Key=args[1], Body=f.read())
    elif command == "putsize":
        s3.put_object(Bucket=args[0], Key=args[1], Body=b"b" * int(args[2]))
    elif command == "putmany":
        bucket, prefix, count = args[0], args[1], int(args[2])
        with ThreadPoolExecutor(16) as pool:
            list(pool.map(lambda i: s3.put_object(Bucket=bucket, Key="%s%04d" % (prefix, i),
                                                  Body=b"x"), range(count)))
    elif command == "get":
        r = s3.get_object(Bucket=args[0], Key=args[1], **sse(options_of(args, 2)))
        out.append(r["Body"].read().hex())
        out.append(r.get("ContentType") or "")
    elif command == "head":
        r = s3.head_object(Bucket=args[0], Key=args[1], **sse(options_of(args, 2)))
        keys = ("ContentLength", "ContentType", "ETag", "Metadata", "StorageClass",
                "WebsiteRedirectLocation", "ServerSideEncryption", "SSEKMSKeyId",
                "SSECustomerAlgorithm")
        out.append(compact({k: r.get(k) for k in keys}))
    elif command == "size":
        try:
            out.append(str(s3.head_object(Bucket=args[0], Key=args[1])["ContentLength"]))
        except ClientError as e:
            if e.response["Error"]["Code"] not in MISSING:
                raise
            out.append("missing")
    elif command == "md5":
        body = s3.get_object(Bucket=args[0], Key=args[1])["Body"]
        m = hashlib.md5()
        for piece in iter(lambda: body.read(1 << 20), b""):
            m.update(piece)
        out.append(m.hexdigest())
    elif command == "filemd5":
        m = hashlib.md5()
        with open(args[0], "rb") as f:
            for piece in iter(lambda: f.read(1 << 20), b""):
                m.update(piece)
        out.append(m.hexdigest())
    elif command == "partetag":
        digests = [d.digest() for d in file_md5(args[0], int(args[1]))]
        out.append('"%s-%d"' % (hashlib.md5(b"".join(digests)).hexdigest(), len(digests)))
    elif command == "uploads":
        out.append(str(len(s3.list_multipart_uploads(Bucket=args[0]).get("Uploads", []))))
    elif command == "keys":
        prefix = args[1] if len(args) > 1 else ""
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=args[0], Prefix=prefix):
            out += [o["Key"] for o in page.get("Contents", [])]
    elif command == "level":
        prefix = args[1] if len(args) > 1 else ""
        names = []
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=args[0], Prefix=prefix,
                                                                 Delimiter="/"):
            names += [o["Key"] for o in page.get("Contents", [])]
            names += [p["Prefix"] for p in page.get("CommonPrefixes", [])]
        out += [name[len(prefix):] for name in sorted(set(names)) if name != prefix]
    elif command == "delete":
        s3.delete_object(Bucket=args[0], Key=args[1])
    elif command == "acl":
        grants = []
        for g in s3.get_object_acl(Bucket=args[0], Key=args[1]).get("Grants", []):
            grantee = g["Grantee"]
            grants.append([grantee.get("Type"), grantee.get("ID") or grantee.get("URI") or
                           grantee.get("EmailAddress"), g["Permission"]])
        out.append(compact(sorted(grants)))
    elif command == "versioning":
        s3.put_bucket_versioning(Bucket=args[0], VersioningConfiguration={"Status": "Enabled"})
    elif command == "versions":
        for page in s3.get_paginator("list_object_versions").paginate(Bucket=args[0]):
            for v in page.get("Versions", []):
                out.append("%s %s %s object" % (v["Key"], v["VersionId"],
                                                "latest" if v["IsLatest"] else "old"))
            for v in page.get("DeleteMarkers", []):
                out.append("%s %s %s marker" % (v["Key"], v["VersionId"],
                                                "latest" if v["IsLatest"] else "old"))
    elif command == "getaccel":
        r = s3.get_bucket_accelerate_configuration(Bucket=args[0])
        out.append(r.get("Status") or "none")
    elif command == "putaccel":
        s3.put_bucket_accelerate_configuration(Bucket=args[0],
                                               AccelerateConfiguration={"Status": args[1]})
    else:
        out.append("unknown command " + command)
        return 2
    return 0


def main():
    endpoint, key, secret = sys.argv[1:4]
    s3 = client(endpoint, key, secret)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        out = []
        try:
            request = json.loads(line)
            status = run(s3, request[0], request[1:], out)
        except ClientError as e:
            out = ["error %s %s" % (e.response["Error"].get("Code"),
                                    e.response["ResponseMetadata"].get("HTTPStatusCode"))]
            status = 3
        except Exception as e:  # keeps serving; the test sees the failure
            out = ["exception " + type(e).__name__]
            status = 4
        sys.stdout.write("".join(o.replace("\n", " ") + "\n" for o in out))
        sys.stdout.write("__END__ %d\n" % status)
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
