#!/bin/bash
# rgw-down.sh [PORT] [DIR] - stops the cluster that rgw-up.sh started in DIR (only its own pids).
set -u
PORT=${1:-7480}
DIR=${2:-/tmp/rgw-$PORT}
for d in rgw osd mon; do
  f="$DIR/$d.pid"
  [ -s "$f" ] || continue
  p=$(cat "$f")
  kill "$p" 2>/dev/null || true
done
for d in rgw osd mon; do
  f="$DIR/$d.pid"
  [ -s "$f" ] || continue
  p=$(cat "$f")
  for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$p" 2>/dev/null || true
  rm -f "$f"
done
