#!/bin/sh
# The server's pace for one object: N ranged GETs signed by curl at once,
# range k into OUT.k (k = 0..N-1), the last range taking the odd bytes.
# Keys from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY, region "test".
#   ceiling.sh URL SIZE N OUT
set -u
url=$1 size=$2 n=$3 out=$4
block=$((size / n))
i=0
pids=""
while [ "$i" -lt "$n" ]; do
  first=$((i * block))
  last=$((first + block - 1))
  [ "$i" -eq $((n - 1)) ] && last=$((size - 1))
  curl -sf --aws-sigv4 "aws:amz:test:s3" --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" -r "$first-$last" -o "$out.$i" "$url" &
  pids="$pids $!"
  i=$((i + 1))
done
fail=0
for pid in $pids; do wait "$pid" || fail=1; done
exit $fail
