#!/bin/sh
# Starts and stops the HTTP client's test peers on 127.0.0.1:
#   nginx   plain (keepalive_requests 3), TLS (certificate for "localhost"
#           from a throwaway CA), and plain with a 1 s keep-alive time-out
#   tinyproxy twice: open, and with Basic credentials (user "wbuser")
#   framing_server.py: scripted replies
# State (configs, logs, the CA, served files, pids) lives in the folder given.
# "start" writes DIR/servers.env (NAME=VALUE lines) once everything answers.
#   servers.sh start DIR | stop DIR
set -eu
cmd=${1:?start or stop}
dir=${2:?state folder}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# Sends TERM to every pid named by the files, waits (bounded) for all of
# them together, then KILLs what is left.
stop_pids() {
  pids=""
  for f in "$@"; do
    [ -f "$f" ] || continue
    p=$(cat "$f")
    [ -n "$p" ] && kill "$p" 2>/dev/null && pids="$pids $p"
    rm -f "$f"
  done
  i=0
  while [ $i -lt 50 ]; do
    alive=""
    for p in $pids; do kill -0 "$p" 2>/dev/null && alive="$alive $p"; done
    [ -z "$alive" ] && return 0
    sleep 0.1; i=$((i + 1))
  done
  for p in $alive; do kill -9 "$p" 2>/dev/null || true; done
}

if [ "$cmd" = stop ]; then
  stop_pids "$dir"/*.pid "$dir"/nginx/nginx.pid
  rm -f "$dir/servers.env"
  exit 0
fi

[ "$cmd" = start ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
have() { command -v "$1" >/dev/null 2>&1 || [ -x "/usr/sbin/$1" ]; }
if ! have nginx || ! have tinyproxy; then
  echo "servers.sh: installing nginx-light and tinyproxy" >&2
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends nginx-light tinyproxy >/dev/null
fi
for tool in nginx tinyproxy openssl python3; do
  have "$tool" || { echo "servers.sh: $tool is missing" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
TINYPROXY=$(command -v tinyproxy || echo /usr/sbin/tinyproxy)

sh "$0" stop "$dir" >/dev/null 2>&1 || true
mkdir -p "$dir/www" "$dir/nginx" "$dir/pki"
chmod 755 "$dir" "$dir/www"

# Free ports of 127.0.0.1 (bound by the system, then released).
set -- $(python3 -c '
import socket
socks = [socket.socket() for _ in range(5)]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
for s in socks: s.close()')
HTTP_PORT=$1 HTTPS_PORT=$2 IDLE_PORT=$3 PROXY_PORT=$4 AUTH_PROXY_PORT=$5

# A throwaway CA and a server certificate for the name "localhost" only.
pki=$dir/pki
if [ ! -f "$pki/server.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=wbclient test CA" \
    -keyout "$pki/ca.key" -out "$pki/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$pki/server.key" -out "$pki/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost\n' > "$pki/ext.cnf"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
    -CAcreateserial -days 30 -extfile "$pki/ext.cnf" -out "$pki/server.pem" >/dev/null 2>&1
fi

# Served files.
printf 'hello from nginx\n' > "$dir/www/hello.txt"
[ -f "$dir/www/big.bin" ] || head -c 3000000 /dev/urandom > "$dir/www/big.bin"
chmod 644 "$dir/www/"*

user_line=""
[ "$(id -u)" = 0 ] && user_line="user root root;"
cat > "$dir/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 256; }
http {
  access_log $dir/nginx/access.log;
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 3;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  server {
    listen 127.0.0.1:$HTTP_PORT;
    root $dir/www;
    location = /whoami { return 200 "\$request_uri|\$http_host|\$http_via|\$http_user_agent|\$http_proxy_authorization\n"; }
  }
  server {
    listen 127.0.0.1:$HTTPS_PORT ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $dir/www;
    location = /whoami { return 200 "\$request_uri|\$http_host|\$http_via|\$http_user_agent|\$http_proxy_authorization\n"; }
  }
  server {
    listen 127.0.0.1:$IDLE_PORT;
    keepalive_timeout 1s;
    keepalive_requests 1000;
    root $dir/www;
  }
}
CONF
"$NGINX" -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log" 2>>"$dir/nginx/start.log"

proxy_conf() { # name port [auth]
  cat > "$dir/$1.conf" <<CONF
Port $2
Listen 127.0.0.1
Timeout 60
MaxClients 64
Allow 127.0.0.1
LogFile "$dir/$1.log"
LogLevel Info
PidFile "$dir/$1.tinyproxy-pid"
DisableViaHeader No
CONF
  [ $# -ge 3 ] && printf 'BasicAuth wbuser %s\n' "$3" >> "$dir/$1.conf"
  [ "$(id -u)" = 0 ] && printf 'User root\nGroup root\n' >> "$dir/$1.conf"
  "$TINYPROXY" -d -c "$dir/$1.conf" >>"$dir/$1.out" 2>&1 &
  echo $! > "$dir/$1.pid"
}
proxy_conf proxy "$PROXY_PORT"
proxy_conf authproxy "$AUTH_PROXY_PORT" "s3cr3t-pw"

rm -f "$dir/framing.port"
python3 "$here/framing_server.py" --port-file "$dir/framing.port" >>"$dir/framing.out" 2>&1 &
echo $! > "$dir/framing.pid"

# Wait (bounded) until every port answers.
i=0
while [ ! -f "$dir/framing.port" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
FRAMING_PORT=$(cat "$dir/framing.port" 2>/dev/null || echo 0)
python3 - "$HTTP_PORT" "$HTTPS_PORT" "$IDLE_PORT" "$PROXY_PORT" "$AUTH_PROXY_PORT" "$FRAMING_PORT" <<'PY'
import socket, sys, time
deadline = time.time() + 15
for port in map(int, sys.argv[1:]):
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if time.time() > deadline:
                sys.exit(f"servers.sh: port {port} does not answer")
            time.sleep(0.1)
PY

cat > "$dir/servers.env.tmp" <<ENV
HTTP_PORT=$HTTP_PORT
HTTPS_PORT=$HTTPS_PORT
IDLE_PORT=$IDLE_PORT
PROXY_PORT=$PROXY_PORT
AUTH_PROXY_PORT=$AUTH_PROXY_PORT
PROXY_USER=wbuser
PROXY_PASSWORD=s3cr3t-pw
FRAMING_PORT=$FRAMING_PORT
CA_FILE=$pki/ca.pem
WWW=$dir/www
ENV
mv "$dir/servers.env.tmp" "$dir/servers.env"
