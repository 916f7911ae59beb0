#!/bin/bash
# stop.sh OUTDIR - stops the servers start.sh OUTDIR started (by their own pids).
set -u
OUT=${1:?usage: stop.sh OUTDIR}
HERE=$(cd "$(dirname "$0")" && pwd)
TOP=$(cd "$HERE/../.." && pwd)
[ -f "$OUT/started.env" ] || exit 0
RGW_PORT=; RGW_DIR=; MOTO_DIR=
# shellcheck disable=SC1091
for kv in $(cat "$OUT/started.env"); do
  case "$kv" in
    RGW_PORT=*) RGW_PORT=${kv#RGW_PORT=} ;;
    RGW_DIR=*) RGW_DIR=${kv#RGW_DIR=} ;;
    MOTO_DIR=*) MOTO_DIR=${kv#MOTO_DIR=} ;;
  esac
done
if [ -n "$MOTO_DIR" ] && [ -s "$MOTO_DIR/moto.pid" ]; then
  p=$(cat "$MOTO_DIR/moto.pid")
  kill "$p" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$p" 2>/dev/null
  rm -f "$MOTO_DIR/moto.pid"
fi
[ -n "$RGW_PORT" ] && [ -n "$RGW_DIR" ] && bash "$TOP/scripts/servers/rgw-down.sh" "$RGW_PORT" "$RGW_DIR"
rm -f "$OUT/servers.env" "$OUT/started.env"
exit 0
