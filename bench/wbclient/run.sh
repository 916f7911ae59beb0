#!/bin/sh
# Reads a large file from nginx on loopback through the HTTP client
# (wbClientReadInto into a 1 MiB buffer) and with curl -o /dev/null, over
# HTTP and HTTPS, in the same run, and prints the wall times, their ratio
# against the target (at most 1.2 x curl) and the client's peak memory.
#   bench/wbclient/run.sh            1 GiB body, 3 runs each (build tree: build-bench/)
#   SIZE_MIB=256 RUNS=5 BUILD_DIR=/tmp/b bench/wbclient/run.sh
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
size=${SIZE_MIB:-1024}
runs=${RUNS:-3}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" wbclient_bench >/dev/null
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

state=$(mktemp -d /tmp/wbclient-bench-XXXXXX)
cleanup() {
  if [ -f "$state/nginx.pid" ]; then kill "$(cat "$state/nginx.pid")" 2>/dev/null || true; fi
  sleep 0.2
  rm -rf "$state"
}
trap cleanup EXIT INT TERM

# The body: random bytes, kept between runs.
body=/tmp/wbclient-bench-$size.bin
if [ ! -f "$body" ]; then
  head -c $((size * 1024 * 1024)) /dev/urandom > "$body.tmp" && mv "$body.tmp" "$body"
fi
mkdir -p "$state/www"
ln "$body" "$state/www/body.bin" 2>/dev/null || cp "$body" "$state/www/body.bin"
chmod 755 "$state" "$state/www"; chmod 644 "$state/www/body.bin"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=wbclient bench CA" \
  -keyout "$state/ca.key" -out "$state/ca.pem" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout "$state/server.key" -out "$state/server.csr" >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost\n' > "$state/ext.cnf"
openssl x509 -req -in "$state/server.csr" -CA "$state/ca.pem" -CAkey "$state/ca.key" \
  -CAcreateserial -days 2 -extfile "$state/ext.cnf" -out "$state/server.pem" >/dev/null 2>&1

set -- $(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(" ".join(str(x.getsockname()[1]) for x in s))
for x in s: x.close()')
http=$1 https=$2
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root root;"
cat > "$state/nginx.conf" <<CONF
$user_line
worker_processes 2;
pid $state/nginx.pid;
error_log $state/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  client_body_temp_path $state/body;
  proxy_temp_path $state/proxy;
  fastcgi_temp_path $state/fastcgi;
  uwsgi_temp_path $state/uwsgi;
  scgi_temp_path $state/scgi;
  server { listen 127.0.0.1:$http; root $state/www; }
  server {
    listen 127.0.0.1:$https ssl;
    ssl_certificate $state/server.pem;
    ssl_certificate_key $state/server.key;
    root $state/www;
  }
}
CONF
"$NGINX" -p "$state" -c "$state/nginx.conf" -e "$state/error.log"
python3 - "$http" "$https" <<'PY'
import socket, sys, time
deadline = time.time() + 10
for port in map(int, sys.argv[1:]):
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close(); break
        except OSError:
            if time.time() > deadline: sys.exit("nginx does not answer")
            time.sleep(0.1)
PY

now() { python3 -c 'import time; print(time.monotonic())'; }
# Wall time of a command (seconds), its output kept in $state/out.
wall() {
  t0=$(now); "$@" > "$state/out"; t1=$(now)
  python3 -c "print(f'{$t1 - $t0:.3f}')"
}

echo "body: $size MiB; $runs runs each; best wall time of the runs"
for scheme in http https; do
  if [ $scheme = http ]; then url="http://127.0.0.1:$http/body.bin"; tls=""
  else url="https://localhost:$https/body.bin"; tls="--ca $state/ca.pem"; fi
  curl_best=""; ours_best=""; rss=0
  i=0
  while [ $i -lt "$runs" ]; do
    # shellcheck disable=SC2086
    c=$(wall curl -s -o /dev/null --cacert "$state/ca.pem" "$url")
    o=$(wall "$build/bin/wbclient_bench" "$url" $tls)
    r=$(awk '{for (i = 1; i < NF; ++i) if ($i == "peak-rss") print $(i + 1)}' "$state/out")
    bytes=$(awk '{print $2}' "$state/out")
    [ "$bytes" = $((size * 1024 * 1024)) ] || { echo "short body: $bytes"; exit 1; }
    [ "$r" -gt "$rss" ] && rss=$r
    curl_best=$(python3 -c "print(min([float(x) for x in '$curl_best $c'.split()]))")
    ours_best=$(python3 -c "print(min([float(x) for x in '$ours_best $o'.split()]))")
    i=$((i + 1))
  done
  python3 - "$scheme" "$curl_best" "$ours_best" "$rss" "$size" <<'PY'
import sys
scheme, curl, ours, rss, size = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
ratio = ours / curl
mb = size * 1024 * 1024 / 1e6
print(f"{scheme:>5}: wbclient {ours:6.3f} s ({mb / ours:6.0f} MB/s), curl {curl:6.3f} s "
      f"({mb / curl:6.0f} MB/s): {ratio:.2f} x curl, target 1.20: "
      f"{'met' if ratio <= 1.2 else 'NOT met'}; wbclient peak RSS {rss / 1024:.1f} MiB")
PY
done
