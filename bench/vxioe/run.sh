#!/bin/sh
# Sequential write then read of one 1 GiB file, through vxioe and through
# dd bs=1M, on the same file system in the same run; prints the times and
# vxioe's time as a ratio of dd's (target: at most 1.2).
#   bench/vxioe/run.sh                       (file in /tmp, build tree build-vxioe-bench/)
#   BENCH_DIR=/dev/shm SIZE_MIB=2048 ROUNDS=5 bench/vxioe/run.sh
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-vxioe-bench}
dir=${BENCH_DIR:-/tmp}
mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-3}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" vxioe_bench vxioe >/dev/null
file="$dir/vxioe-bench.$$"
trap 'rm -f "$file"' EXIT INT TERM
out=$(mktemp)
i=0
while [ "$i" -lt "$rounds" ]; do
  i=$((i + 1))
  rm -f "$file"
  sync  # every write pass starts without dirty pages of the one before
  s=$(date +%s.%N)
  dd if=/dev/zero of="$file" bs=1M count="$mib" status=none
  m=$(date +%s.%N)
  dd if="$file" of=/dev/null bs=1M status=none
  t=$(date +%s.%N)
  echo "dd write $(echo "$m - $s" | bc) read $(echo "$t - $m" | bc)" >>"$out"
  for mode in buffered direct; do
    rm -f "$file"
    sync
    "$build/bin/vxioe_bench" "$file" "$mib" "$mode" |
      awk -v m="$mode" '{print "vxioe-" m " write " $3 " read " $8}' >>"$out"
  done
done
python3 - "$out" "$mib" <<'PY'
import sys, statistics
rows = {}
for line in open(sys.argv[1]):
    name, _, w, _, r = line.split()
    rows.setdefault(name, []).append((float(w), float(r)))
mib = int(sys.argv[2])
med = {k: (statistics.median(x[0] for x in v), statistics.median(x[1] for x in v)) for k, v in rows.items()}
dw, dr = med["dd"]
print(f"{mib} MiB, median of {len(rows['dd'])} rounds")
print(f"{'dd bs=1M':>16}: write {dw:6.3f} s ({mib*1.048576/dw:6.0f} MB/s)  read {dr:6.3f} s ({mib*1.048576/dr:6.0f} MB/s)")
for k in ("vxioe-buffered", "vxioe-direct"):
    w, r = med[k]
    rw, rr, rt = w / dw, r / dr, (w + r) / (dw + dr)
    ok = "met" if rt <= 1.2 else "NOT met"
    print(f"{k:>16}: write {w:6.3f} s ({rw:4.2f} x dd)  read {r:6.3f} s ({rr:4.2f} x dd)"
          f"  write+read {rt:4.2f} x dd, target 1.2: {ok}")
PY
rm -f "$out"
