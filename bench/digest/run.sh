#!/bin/sh
# Builds the digest benchmark in a Release tree and prints our throughput as
# a ratio of OpenSSL's.  Extra arguments go to the benchmark program.
#   bench/digest/run.sh                 (build tree: build-bench/)
#   BUILD_DIR=/tmp/b bench/digest/run.sh --benchmark_repetitions=9
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" digest_bench >/dev/null
out="$build/digest_bench.json"
"$build/bin/digest_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 - "$out" <<'PY'
import json, sys
rates = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        rates[b["run_name"]] = b["bytes_per_second"]
def ratio(ours, theirs, target):
    if ours in rates and theirs in rates:
        r = rates[ours] / rates[theirs]
        print(f"{ours[3:]:>20}: {rates[ours]/1e6:8.0f} MB/s = {r:.2f} x OpenSSL "
              f"({rates[theirs]/1e6:.0f} MB/s), target {target:.2f}: "
              f"{'met' if r >= target else 'NOT met'}")
print()
ratio("BM_Sha256_Ours", "BM_Sha256_OpenSSL", 0.95)
ratio("BM_Md5_Ours", "BM_Md5_OpenSSL", 0.70)
if "BM_Sha256_OursPortable" in rates:
    print(f"{'Sha256_OursPortable':>20}: {rates['BM_Sha256_OursPortable']/1e6:8.0f} MB/s")
PY
