#!/bin/sh
# Upload and download of one 1 GiB file against RGW through the vxs3
# library (s3transfer_bench), /usr/bin/aws s3 cp and rclone copyto at their
# defaults, in the same run; then the peak resident size of vxs3 during a
# 4 GiB upload and download.
#
# Downloads go to a folder on disk (BENCH_DIR) and to /dev/shm, in ROUNDS
# interleaved rounds (the median run is reported), next to the ceiling: the
# same object fetched by GET_WORKERS ranged curl requests at once, each
# into a file of its own on the same file system (ceiling.sh).
#
# Prints wall time, client CPU seconds per GiB and the ratios against the
# targets:
#   upload wall <= 0.5 x aws and <= 0.8 x rclone; download wall <= 1.1 x the
#   ceiling on /dev/shm and <= 0.4 x rclone; CPU s/GiB <= 0.5 x aws; peak
#   RSS of the 4 GiB transfers <= 64 MiB.
#   bench/s3transfer/run.sh                  (RGW started here, build-s3transfer/)
#   SIZE_MIB=256 BIG_MIB=1024 bench/s3transfer/run.sh
#   S3TRANSFER_ENDPOINT=127.0.0.1:7480 bench/s3transfer/run.sh   (a running RGW, keys S3RVER)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-s3transfer}
mib=${SIZE_MIB:-1024}
bigmib=${BIG_MIB:-4096}
dir=${BENCH_DIR:-/tmp}
rounds=${ROUNDS:-3}
workers=${GET_WORKERS:-10}   # the download's workers for a 1 GiB object
key=${RGW_ACCESS_KEY:-S3RVER}
secret=${RGW_SECRET_KEY:-S3RVER}

if [ ! -x /usr/bin/aws ] || ! command -v rclone >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y awscli rclone >/dev/null
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" s3transfer_bench >/dev/null
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy AWS_SESSION_TOKEN AWS_PROFILE \
      AWS_CONFIG_FILE AWS_SHARED_CREDENTIALS_FILE

freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
work=$(mktemp -d "$dir/s3transfer.XXXXXX")
shm=$(mktemp -d /dev/shm/s3transfer.XXXXXX)
rgwdir=""
port=""
# RGW keeps objects in RAM (memstore): each phase gets a server of its own,
# sized for what that phase stores.
start_rgw() {
  if [ -n "${S3TRANSFER_ENDPOINT:-}" ]; then
    endpoint=$S3TRANSFER_ENDPOINT
    return
  fi
  port=$(freeport)
  rgwdir=$(mktemp -d /tmp/s3transfer-rgw.XXXXXX)
  RGW_MEM_BYTES=$1 RGW_MON_PORT=$(freeport) \
    bash "$root/scripts/servers/rgw-up.sh" "$port" "$rgwdir" >/dev/null 2>&1
  endpoint=127.0.0.1:$port
}
stop_rgw() {
  if [ -n "$rgwdir" ]; then
    bash "$root/scripts/servers/rgw-down.sh" "$port" "$rgwdir" >/dev/null 2>&1 || true
    rm -rf "$rgwdir"
    rgwdir=""
  fi
}
cleanup() {
  rm -rf "$work" "$shm"
  stop_rgw
}
trap cleanup EXIT INT TERM

export AWS_ACCESS_KEY_ID=$key AWS_SECRET_ACCESS_KEY=$secret AWS_DEFAULT_REGION=test
export HOME="$work/home"
mkdir -p "$HOME"
bucket="s3transfer-$$"
mkbucket() {
  /usr/bin/aws --endpoint-url "http://$endpoint" s3api create-bucket --bucket "$bucket" \
    --create-bucket-configuration LocationConstraint=test >/dev/null
}
start_rgw $(((4 * mib + 512) * 1024 * 1024))
mkbucket
export RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Ceph \
       RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=$key RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=$secret \
       RCLONE_CONFIG_BENCH_ENDPOINT="http://$endpoint" RCLONE_CONFIG_BENCH_REGION=test \
       RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true

src="$work/source"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$src"
out="$work/results"
: >"$out"
# who phase wall cpu rss_kib, one line per run
timed() {
  who=$1 phase=$2
  shift 2
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
    cat "$work/err" >&2
    exit 1
  }
  read -r wall user sys rss <"$work/time"
  echo "$who $phase $wall $(echo "$user + $sys" | bc) $rss" >>"$out"
}
bench="$build/bin/s3transfer_bench"
export VX_MODULE_DIR="$build/modules"
sync
timed vxs3 put "$bench" "$endpoint" "$key" "$secret" "$bucket" put "$src" vxs3.bin
timed aws put /usr/bin/aws --endpoint-url "http://$endpoint" s3 cp "$src" "s3://$bucket/aws.bin"
timed rclone put env -u AWS_CA_BUNDLE rclone copyto "$src" "bench:$bucket/rclone.bin"

round=1
while [ "$round" -le "$rounds" ]; do
  for place in disk shm; do
    to=$work
    [ "$place" = shm ] && to=$shm
    sync
    timed vxs3 "get-$place" "$bench" "$endpoint" "$key" "$secret" "$bucket" get "$to/vxs3.out" vxs3.bin
    [ "$round" -eq 1 ] && cmp "$src" "$to/vxs3.out"
    rm -f "$to/vxs3.out"
    sync
    timed ceiling "get-$place" sh "$root/bench/s3transfer/ceiling.sh" \
      "http://$endpoint/$bucket/vxs3.bin" $((mib * 1024 * 1024)) "$workers" "$to/ceiling"
    rm -f "$to"/ceiling.*
    sync
    timed rclone "get-$place" env -u AWS_CA_BUNDLE rclone copyto "bench:$bucket/rclone.bin" "$to/rclone.out"
    rm -f "$to/rclone.out"
    sync
    timed aws "get-$place" /usr/bin/aws --endpoint-url "http://$endpoint" s3 cp "s3://$bucket/aws.bin" "$to/aws.out"
    rm -f "$to/aws.out"
  done
  round=$((round + 1))
done
rm -f "$src"

# Peak resident size of a 4 GiB upload and download (a sparse source).
stop_rgw
start_rgw $(((bigmib + 512) * 1024 * 1024))
mkbucket
big="$work/big"
truncate -s $((bigmib * 1024 * 1024)) "$big"
timed vxs3 bigput "$bench" "$endpoint" "$key" "$secret" "$bucket" put "$big" big.bin
rm -f "$big"
timed vxs3 bigget "$bench" "$endpoint" "$key" "$secret" "$bucket" get "$work/big.out" big.bin
rm -f "$work/big.out"

python3 - "$out" "$mib" "$bigmib" <<'PY'
import sys
runs = {}
for line in open(sys.argv[1]):
    who, phase, wall, cpu, rss = line.split()
    runs.setdefault((who, phase), []).append((float(wall), float(cpu), int(rss)))
# Per client and phase, the median run by wall time.
rows = {k: sorted(v)[len(v) // 2] for k, v in runs.items()}
gib = int(sys.argv[2]) / 1024.0
def show(phase, who):
    w, c, r = rows[(who, phase)]
    print("%-8s %-7s wall %7.2f s  cpu %6.2f s/GiB  rss %6.1f MiB  (median of %d)" % (
        phase, who, w, c / gib, r / 1024.0, len(runs[(who, phase)])))
for who in ("vxs3", "aws", "rclone"):
    show("put", who)
for place in ("disk", "shm"):
    for who in ("vxs3", "ceiling", "rclone", "aws"):
        show("get-" + place, who)
v, a, r = rows[("vxs3", "put")], rows[("aws", "put")], rows[("rclone", "put")]
print("upload wall vxs3/aws %.2f (<= 0.5)  vxs3/rclone %.2f (<= 0.8)  cpu vxs3/aws %.2f (<= 0.5)"
      % (v[0] / a[0], v[0] / r[0], v[1] / a[1]))
for place, goal in (("disk", ""), ("shm", " (<= 1.1)")):
    v, c, r, a = (rows[(w, "get-" + place)] for w in ("vxs3", "ceiling", "rclone", "aws"))
    print("download %s wall vxs3/ceiling %.2f%s  vxs3/rclone %.2f (<= 0.4)  vxs3/aws %.2f"
          "  cpu vxs3/aws %.2f (<= 0.5)" % (place, v[0] / c[0], goal, v[0] / r[0], v[0] / a[0],
                                            v[1] / a[1]))
print("peak RSS %d MiB upload %.1f MiB, download %.1f MiB (<= 64)" % (
    int(sys.argv[3]), rows[("vxs3", "bigput")][2] / 1024.0, rows[("vxs3", "bigget")][2] / 1024.0))
PY
