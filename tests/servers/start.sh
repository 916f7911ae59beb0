#!/bin/bash
# start.sh OUTDIR - starts the S3 servers the tests talk to, once per test run:
# a one-node Ceph RGW (strict SigV4, multipart, SSE) and a moto S3 server
# (signature checks switched on after an IAM user and its key are made), both
# on free ports of 127.0.0.1.  Writes OUTDIR/servers.env (name=value lines)
# that the tests read:
#   RGW_HOST RGW_PORT RGW_ENDPOINT RGW_ACCESS_KEY RGW_SECRET_KEY RGW_DIR RGW_MON_PORT
#   RGW_TLS_PORT RGW_TLS_ENDPOINT RGW_TLS_CERT (the same RGW over HTTPS; trust RGW_TLS_CERT)
#   MOTO_HOST MOTO_PORT MOTO_ENDPOINT MOTO_ACCESS_KEY MOTO_SECRET_KEY MOTO_PID
# Stop them with stop.sh OUTDIR (only the processes started here).
set -u
OUT=${1:?usage: start.sh OUTDIR}
HERE=$(cd "$(dirname "$0")" && pwd)
TOP=$(cd "$HERE/../.." && pwd)
mkdir -p "$OUT"
rm -f "$OUT/servers.env"
log() { echo "s3servers: $*" >&2; }

# The servers themselves must not inherit the caller's proxies or keys.
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy ALL_PROXY all_proxy NO_PROXY no_proxy
unset AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN AWS_DEFAULT_REGION \
      AWS_DEFAULT_PROFILE AWS_PROFILE AWS_CONFIG_FILE AWS_SHARED_CREDENTIALS_FILE

# An earlier run in the same folder: stop what it left.
[ -f "$OUT/started.env" ] && bash "$HERE/stop.sh" "$OUT" >/dev/null 2>&1

freeport() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

RGW_PORT=$(freeport); RGW_MON_PORT=$(freeport); RGW_TLS_PORT=$(freeport); MOTO_PORT=$(freeport)
RGW_DIR="$OUT/rgw"
MOTO_DIR="$OUT/moto"
mkdir -p "$MOTO_DIR"
echo "RGW_PORT=$RGW_PORT RGW_DIR=$RGW_DIR MOTO_DIR=$MOTO_DIR" >"$OUT/started.env"

# moto first (it starts in the background while RGW builds its cluster).
export INITIAL_NO_AUTH_ACTION_COUNT=3
HOME="$MOTO_DIR" setsid python3 -m moto.server -H 127.0.0.1 -p "$MOTO_PORT" \
  >"$MOTO_DIR/moto.log" 2>&1 </dev/null &
MOTO_PID=$!
echo "$MOTO_PID" >"$MOTO_DIR/moto.pid"
unset INITIAL_NO_AUTH_ACTION_COUNT

# RGW: about 15 s for a fresh cluster.
RGW_MON_PORT=$RGW_MON_PORT RGW_TLS_PORT=$RGW_TLS_PORT timeout 180 bash "$TOP/scripts/servers/rgw-up.sh" "$RGW_PORT" "$RGW_DIR" \
  >"$OUT/rgw-up.log" 2>&1 || { log "RGW did not start (see $OUT/rgw-up.log)"; cat "$OUT/rgw-up.log" >&2; exit 1; }

# moto: wait until it answers, then make the IAM user and key (the three
# requests that go through unsigned); every later request is checked.
# (The wait only connects: an HTTP request would use up one of the three.)
for _ in $(seq 1 200); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), 1).close()" \
    "$MOTO_PORT" 2>/dev/null && break
  kill -0 "$MOTO_PID" 2>/dev/null || break
  sleep 0.1
done
KEYS=$(timeout 60 python3 - "$MOTO_PORT" <<'PY'
import sys, boto3
port = sys.argv[1]
iam = boto3.client("iam", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                   aws_access_key_id="setup", aws_secret_access_key="setup")
iam.create_user(UserName="vxs3test")
iam.put_user_policy(UserName="vxs3test", PolicyName="all",
                    PolicyDocument='{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]}')
k = iam.create_access_key(UserName="vxs3test")["AccessKey"]
print(k["AccessKeyId"], k["SecretAccessKey"])
PY
) || { log "moto did not start (see $MOTO_DIR/moto.log)"; exit 1; }
read -r MOTO_ACCESS_KEY MOTO_SECRET_KEY <<<"$KEYS"

cat >"$OUT/servers.env.tmp" <<EOT
RGW_HOST=127.0.0.1
RGW_PORT=$RGW_PORT
RGW_ENDPOINT=127.0.0.1:$RGW_PORT
RGW_ACCESS_KEY=${RGW_ACCESS_KEY:-S3RVER}
RGW_SECRET_KEY=${RGW_SECRET_KEY:-S3RVER}
RGW_DIR=$RGW_DIR
RGW_MON_PORT=$RGW_MON_PORT
RGW_TLS_PORT=$RGW_TLS_PORT
RGW_TLS_ENDPOINT=127.0.0.1:$RGW_TLS_PORT
RGW_TLS_CERT=$RGW_DIR/tls.crt
MOTO_HOST=127.0.0.1
MOTO_PORT=$MOTO_PORT
MOTO_ENDPOINT=127.0.0.1:$MOTO_PORT
MOTO_ACCESS_KEY=$MOTO_ACCESS_KEY
MOTO_SECRET_KEY=$MOTO_SECRET_KEY
MOTO_PID=$MOTO_PID
EOT
mv "$OUT/servers.env.tmp" "$OUT/servers.env"
log "RGW on 127.0.0.1:$RGW_PORT, moto on 127.0.0.1:$MOTO_PORT"
