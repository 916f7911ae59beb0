#!/usr/bin/env python3
"""Signing oracle for the vxs3 signer tests: signs each request read from
standard input with botocore's S3 Signature Version 4 signer at a fixed clock
and prints the canonical request, the string to sign, the signature and the
Authorization value.

Input: cases separated by blank lines; each line is "field=hex" with the
field's bytes in hexadecimal.  Fields: name, method, host, path (the object
path as the caller wrote it, not encoded), query (the caller's query text),
header (repeatable: hex(name) ":" hex(value)), token, body, amzdate, region,
keyid, secret.

Output: for each case, "name=", "cr=", "sts=", "sig=", "auth=" lines (hex)
and a blank line; a case botocore refuses gives "error=" instead.
"""
import datetime
import sys
from unittest import mock
from urllib.parse import unquote_to_bytes

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode


def unhex(text):
    return bytes.fromhex(text)


def query_pairs(query):
    """The caller's query text as (name, value) pairs of text: split at "&",
    empty parts dropped, name and value split at the first "=", %XX decoded
    ("+" stays a plus sign); botocore encodes them again itself."""
    pairs = []
    for part in query.split(b'&'):
        if not part:
            continue
        name, _, value = part.partition(b'=')
        pairs.append((unquote_to_bytes(name).decode('utf-8'),
                      unquote_to_bytes(value).decode('utf-8')))
    return pairs


class Capturing(S3SigV4Auth):
    def canonical_request(self, request):
        self.cr = super().canonical_request(request)
        return self.cr

    def string_to_sign(self, request, canonical_request):
        self.sts = super().string_to_sign(request, canonical_request)
        return self.sts

    def signature(self, string_to_sign, request):
        self.sig = super().signature(string_to_sign, request)
        return self.sig


def sign(case):
    amzdate = case['amzdate'][0].decode()
    clock = datetime.datetime.strptime(amzdate, '%Y%m%dT%H%M%SZ')
    path = case['path'][0].decode('utf-8')
    url = 'http://' + case['host'][0].decode() + percent_encode(path, safe='/~')
    headers = {}
    for item in case.get('header', []):
        name, value = item.split(b':', 1)
        headers[unhex(name.decode()).decode('utf-8')] = unhex(value.decode()).decode('utf-8')
    headers['Host'] = case['host'][0].decode()
    token = case['token'][0].decode() if case.get('token') else None
    request = AWSRequest(method=case['method'][0].decode(), url=url, headers=headers,
                         data=case.get('body', [b''])[0],
                         params=query_pairs(case.get('query', [b''])[0]))
    credentials = Credentials(case['keyid'][0].decode(), case['secret'][0].decode('utf-8'),
                              token)
    auth = Capturing(credentials, 's3', case['region'][0].decode())
    with mock.patch('botocore.auth.get_current_datetime', return_value=clock):
        auth.add_auth(request)
    return {
        'cr': auth.cr.encode('utf-8'),
        'sts': auth.sts.encode('utf-8'),
        'sig': auth.sig.encode(),
        'auth': request.headers['Authorization'].encode(),
    }


def main():
    cases, current = [], {}
    for line in sys.stdin.read().split('\n'):
        line = line.strip()
        if not line:
            if current:
                cases.append(current)
                current = {}
            continue
        field, _, value = line.partition('=')
        if field == 'header':
            current.setdefault(field, []).append(value.encode())
        else:
            current.setdefault(field, []).append(unhex(value))
    if current:
        cases.append(current)
    out = []
    for case in cases:
        out.append('name=' + case['name'][0].hex())
        try:
            result = sign(case)
        except Exception as error:  # reported to the test, which fails the case
            out.append('error=' + str(error).encode().hex())
        else:
            for key in ('cr', 'sts', 'sig', 'auth'):
                out.append(key + '=' + result[key].hex())
        out.append('')
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
