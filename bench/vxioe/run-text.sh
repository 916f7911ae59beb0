#!/bin/sh
# Lines of one 1 GiB UTF-8 text file read through the engine's text
# interface against wc -l, and the file converted to UTF-16LE through the
# engine against iconv, in the same run; prints the median times and the
# engine's ratios (target: at most 2 for each).
#   bench/vxioe/run-text.sh                    (file in /tmp, build tree build-vxioe-bench/)
#   BENCH_DIR=/dev/shm SIZE_MIB=256 ROUNDS=5 bench/vxioe/run-text.sh
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-vxioe-bench}
dir=${BENCH_DIR:-/tmp}
mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-3}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" vxioe_text_bench vxioe >/dev/null
file="$dir/vxioe-text-bench.$$.txt"
ours="$dir/vxioe-text-bench.$$.ours"
theirs="$dir/vxioe-text-bench.$$.iconv"
out=$(mktemp)
trap 'rm -f "$file" "$ours" "$theirs" "$out"' EXIT INT TERM
# Log-like lines of 20 to 200 bytes, mostly ASCII, one in eight with
# accented letters, euro signs or an emoji: one MiB, repeated.
python3 - "$file.block" <<'PY'
import random, sys
random.seed(7)
words = ["GET", "PUT", "bucket", "object", "200", "404", "key/path/to/file.txt", "bytes=0-1023",
         "request-id", "0x80bfe80a", "retry", "upload", "part", "etag", "2024-05-01T12:00:00Z"]
rare = ["Grüße", "naïve", "€", "東京", "😀", "déjà"]
out, size = [], 0
while size < 1 << 20:
    n = random.randint(3, 25)
    line = " ".join(random.choice(rare if random.random() < 0.02 else words) for _ in range(n)) + "\n"
    b = line.encode()
    if size + len(b) > 1 << 20:
        b = b"x" * (max(0, (1 << 20) - size - 1)) + b"\n"
    out.append(b)
    size += len(b)
open(sys.argv[1], "wb").write(b"".join(out))
PY
i=0
while [ "$i" -lt "$mib" ]; do cat "$file.block"; i=$((i + 1)); done >"$file"
rm -f "$file.block"
cat "$file" >/dev/null  # every pass reads it from the page cache
seconds() { s=$(date +%s.%N); "$@" >/dev/null; t=$(date +%s.%N); echo "$t - $s" | bc; }
i=0
while [ "$i" -lt "$rounds" ]; do
  i=$((i + 1))
  echo "wc $(seconds wc -l "$file")" >>"$out"
  echo "lines $(seconds "$build/bin/vxioe_text_bench" lines "$file")" >>"$out"
  rm -f "$theirs" "$ours"
  echo "iconv $(seconds sh -c "iconv -f UTF-8 -t UTF-16LE '$file' >'$theirs'")" >>"$out"
  echo "convert $(seconds "$build/bin/vxioe_text_bench" convert "$file" "$ours")" >>"$out"
  cmp -s "$ours" "$theirs" || { echo "the engine's UTF-16LE differs from iconv's" >&2; exit 1; }
done
count=$(wc -l <"$file")
got=$("$build/bin/vxioe_text_bench" lines "$file" | awk '{print $2}')
[ "$count" = "$got" ] || { echo "the engine read $got lines, wc -l counts $count" >&2; exit 1; }
python3 - "$out" "$mib" "$count" <<'PY'
import sys, statistics
rows = {}
for line in open(sys.argv[1]):
    k, v = line.split()
    rows.setdefault(k, []).append(float(v))
m = {k: statistics.median(v) for k, v in rows.items()}
mib, n = int(sys.argv[2]), int(sys.argv[3])
print(f"{mib} MiB, {n} lines, median of {len(rows['wc'])} rounds")
for ours, theirs, what in (("lines", "wc", "wc -l"), ("convert", "iconv", "iconv -t UTF-16LE")):
    r = m[ours] / m[theirs]
    print(f"{ours:>8}: {m[ours]:6.3f} s   {what}: {m[theirs]:6.3f} s   ratio {r:4.2f}, target 2: {'met' if r <= 2 else 'NOT met'}")
PY
