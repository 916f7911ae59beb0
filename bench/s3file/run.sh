#!/bin/sh
# Sequential read of one 256 MiB object through the file engine's S3 file
# type (s3file_bench) and vxs3client get of the same object, in the same run
# against an RGW started here.  Prints both throughputs, their ratio and the
# requests per MiB of the S3 file read.  Targets: ratio >= 0.5, <= 2 per MiB.
#   bench/s3file/run.sh                  (build-s3file/, RGW started here)
#   SIZE_MIB=64 ROUNDS=5 bench/s3file/run.sh
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-s3file}
mib=${SIZE_MIB:-256}
rounds=${ROUNDS:-3}
key=S3RVER
secret=S3RVER
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j"${JOBS:-6}" s3file_bench vxs3client >/dev/null
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy AWS_SESSION_TOKEN AWS_PROFILE \
      AWS_CONFIG_FILE AWS_SHARED_CREDENTIALS_FILE
freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
work=$(mktemp -d /tmp/s3file-bench.XXXXXX)
port=$(freeport)
rgwdir=$(mktemp -d /tmp/s3file-rgw.XXXXXX)
cleanup() {
  bash "$root/scripts/servers/rgw-down.sh" "$port" "$rgwdir" >/dev/null 2>&1 || true
  rm -rf "$work" "$rgwdir"
}
trap cleanup EXIT INT TERM
RGW_MEM_BYTES=$(((2 * mib + 512) * 1024 * 1024)) RGW_MON_PORT=$(freeport) \
  bash "$root/scripts/servers/rgw-up.sh" "$port" "$rgwdir" >/dev/null 2>&1
endpoint=127.0.0.1:$port
export HOME="$work/home" VXS3_TEST_ENDPOINT=$endpoint VX_MODULE_DIR="$build/modules"
mkdir -p "$HOME"
printf 'keyId=%s\nsecret=%s\nregion=test\nssl=no\n' "$key" "$secret" >"$HOME/.vxs3.conf"
chmod 600 "$HOME/.vxs3.conf"
client="$build/bin/vxs3client"
bucket="s3file-$$"
"$client" create "$bucket" >/dev/null
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/source"
"$client" put "$work/source" "test:/$bucket/object.bin" >/dev/null
rm -f "$work/source"
: >"$work/results"
i=0
while [ $i -lt "$rounds" ]; do
  start=$(date +%s.%N)
  "$client" get "test:/$bucket/object.bin" "$work/got.bin" >/dev/null
  end=$(date +%s.%N)
  rm -f "$work/got.bin"
  echo "get $(echo "$end - $start" | bc)" >>"$work/results"
  mkdir -p "$work/log$i"
  set -- $("$build/bin/s3file_bench" "$endpoint" "$key" "$secret" "$bucket" /object.bin "$work/log$i")
  [ "$2" -eq $((mib * 1024 * 1024)) ] || { echo "s3file read $2 bytes" >&2; exit 1; }
  echo "file $1 $3" >>"$work/results"
  i=$((i + 1))
done
python3 - "$work/results" "$mib" <<'PY'
import statistics, sys
get, file, req = [], [], []
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == "get":
        get.append(float(f[1]))
    else:
        file.append(float(f[1])); req.append(int(f[2]))
mib = int(sys.argv[2])
g, s = statistics.median(get), statistics.median(file)
print("vxs3client get   %7.1f MiB/s  (median of %d, wall %.2f s)" % (mib / g, len(get), g))
print("S3 file type     %7.1f MiB/s  (median of %d, wall %.2f s)" % (mib / s, len(file), s))
print("ratio S3 file / get  %.2f  (>= 0.5)" % (g / s))
print("requests per MiB     %.3f  (%d requests for %d MiB; <= 2)" % (max(req) / mib, max(req), mib))
PY
