#!/bin/sh
# 1,000 sequential PUTs of 1 KiB and then 1,000 sequential HEADs through one
# vxs3 connection, and boto3 doing the same, against one RGW in the same run;
# prints the wall times, vxs3's time as a ratio of boto3's (target: at most
# 1.0) and the TCP connections each phase opened.
#   bench/s3small/run.sh                       (RGW started here, build-s3small/)
#   COUNT=500 ROUNDS=3 bench/s3small/run.sh
#   S3SMALL_ENDPOINT=127.0.0.1:7480 bench/s3small/run.sh   (a running RGW, keys S3RVER)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-s3small}
count=${COUNT:-1000}
rounds=${ROUNDS:-1}
key=${RGW_ACCESS_KEY:-S3RVER}
secret=${RGW_SECRET_KEY:-S3RVER}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" s3small_bench >/dev/null
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY \
      AWS_SESSION_TOKEN AWS_DEFAULT_REGION AWS_PROFILE AWS_CONFIG_FILE

freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
out=$(mktemp)
rgwdir=""
if [ -z "${S3SMALL_ENDPOINT:-}" ]; then
  port=$(freeport)
  rgwdir=$(mktemp -d /tmp/s3small-rgw.XXXXXX)
  RGW_MON_PORT=$(freeport) bash "$root/scripts/servers/rgw-up.sh" "$port" "$rgwdir" >/dev/null 2>&1
  endpoint=127.0.0.1:$port
else
  endpoint=$S3SMALL_ENDPOINT
fi
cleanup() {
  rm -f "$out"
  if [ -n "$rgwdir" ]; then
    bash "$root/scripts/servers/rgw-down.sh" "$port" "$rgwdir" >/dev/null 2>&1 || true
    rm -rf "$rgwdir"
  fi
}
trap cleanup EXIT INT TERM

mkbucket() {
  python3 - "$endpoint" "$key" "$secret" "$1" <<'PY'
import sys, boto3
from botocore.config import Config
e, k, s, b = sys.argv[1:5]
c = boto3.client("s3", endpoint_url="http://" + e, region_name="test", aws_access_key_id=k,
                 aws_secret_access_key=s, config=Config(s3={"addressing_style": "path"}))
c.create_bucket(Bucket=b, CreateBucketConfiguration={"LocationConstraint": "test"})
PY
}

# TCP connections to the server, counted by ss: the client ports seen after
# a run (open or in TIME-WAIT, which outlasts a run) and not before it.
sport=${endpoint##*:}
ports() { ss -tanH "( dport = :$sport )" 2>/dev/null | awk '{print $4}' | sort -u; }
newports() { ports | comm -13 "$1" - | wc -l; }
before=$(mktemp)
i=0
while [ "$i" -lt "$rounds" ]; do
  i=$((i + 1))
  mkbucket "s3small-vxs3-$$-$i"
  mkbucket "s3small-boto-$$-$i"
  ports >"$before"
  "$build/bin/s3small_bench" "$endpoint" "$key" "$secret" "s3small-vxs3-$$-$i" "$count" >>"$out"
  echo "ss vxs3 $(newports "$before")" >>"$out"
  ports >"$before"
  python3 "$root/bench/s3small/boto_small.py" "$endpoint" "$key" "$secret" \
    "s3small-boto-$$-$i" "$count" >>"$out"
  echo "ss boto3 $(newports "$before")" >>"$out"
done
rm -f "$before"
python3 - "$out" <<'PY'
import sys, statistics
rows = {}
ss = {}
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == "ss":
        ss.setdefault(f[1], []).append(int(f[2]))
        continue
    who, phase, n, secs, _, _, opens = f
    rows.setdefault((who, phase), []).append((float(secs), int(opens), int(n)))
for phase in ("put", "head"):
    v = [r[0] for r in rows[("vxs3", phase)]]
    b = [r[0] for r in rows[("boto3", phase)]]
    n = rows[("vxs3", phase)][0][2]
    vm, bm = statistics.median(v), statistics.median(b)
    print("%-4s x%d  vxs3 %.3f s (%.2f ms each, %d TCP opens)  boto3 %.3f s (%.2f ms each, "
          "%d TCP opens)  ratio %.2f" % (phase, n, vm, 1000 * vm / n, rows[("vxs3", phase)][0][1],
                                        bm, 1000 * bm / n, rows[("boto3", phase)][0][1], vm / bm))
print("TCP connections seen by ss per run: vxs3 %s, boto3 %s" % (ss.get("vxs3"), ss.get("boto3")))
PY
