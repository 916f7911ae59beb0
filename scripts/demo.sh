#!/usr/bin/env bash
# The main job: build everything, start a one-node Ceph RGW on a free port of
# 127.0.0.1, and drive it with real vxs3client commands: create a bucket, put
# a file and a directory tree, list, info, get them back and compare, copy,
# delete, remove directories, destroy.  Every step is printed with its
# outcome; the last line is "demo: OK" or "demo: FAILED at <step>" (exit 1).
# Every command must succeed: one that answers "Not available." fails the
# demo like any other.  The server started here is stopped at the end,
# whatever happens.
#
# usage: scripts/demo.sh [--no-build]   (VXS3_DEMO_BUILD: another build folder)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${VXS3_DEMO_BUILD:-$top/build/plain}"

if [ "${1:-}" != "--no-build" ]; then
  echo "demo: building in $build"
  bash "$top/scripts/deps.sh" || { echo "demo: FAILED at dependencies"; exit 1; }
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    ninja -C "$build" -j "$(nproc)" vxs3client >/dev/null ||
    { echo "demo: FAILED at build"; exit 1; }
fi
client="$build/bin/vxs3client"
[ -x "$client" ] || { echo "demo: FAILED at build (no $client)"; exit 1; }

# A private world: temporary HOME, no outside keys or proxies.
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy ALL_PROXY all_proxy NO_PROXY no_proxy
unset AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN AWS_DEFAULT_REGION \
      AWS_DEFAULT_PROFILE AWS_PROFILE AWS_CONFIG_FILE AWS_SHARED_CREDENTIALS_FILE
work=$(mktemp -d /tmp/vxs3demo.XXXXXX)
export HOME="$work/home"
mkdir -p "$HOME"

freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=$(freeport)
monport=$(freeport)
rgwdir="$work/rgw"
started=0
cleanup() {
  if [ "$started" = 1 ]; then
    echo "demo: stopping RGW on port $port"
    bash "$top/scripts/servers/rgw-down.sh" "$port" "$rgwdir" >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "demo: starting Ceph RGW on 127.0.0.1:$port (about 15 s)"
started=1
if ! RGW_MON_PORT=$monport timeout 240 bash "$top/scripts/servers/rgw-up.sh" "$port" "$rgwdir" \
    >"$work/rgw-up.log" 2>&1; then
  cat "$work/rgw-up.log"
  echo "demo: FAILED at starting RGW"
  exit 1
fi

export VXS3_TEST_ENDPOINT="127.0.0.1:$port"
cat >"$HOME/.vxs3.conf" <<CONF
# The demo's server: the test endpoint, plain HTTP.
keyId=${RGW_ACCESS_KEY:-S3RVER}
secret=${RGW_SECRET_KEY:-S3RVER}
region=test
ssl=no
CONF
chmod 600 "$HOME/.vxs3.conf"

bucket="vxs3demo-$$"
ok=0
out="$work/out"
err="$work/err"

fail() {
  echo "demo: FAILED at $1"
  exit 1
}

# step NAME COMMAND...: runs a vxs3client command, shows what it printed;
# a failure ends the demo.
step() {
  local name=$1
  shift
  echo
  echo "== $name: vxs3client $*"
  "$client" "$@" >"$out" 2>"$err"
  local rc=$?
  sed 's/^/   | /' "$out"
  sed 's/^/   ! /' "$err"
  [ "$rc" = 0 ] || fail "$name (exit status $rc)"
  echo "   -> ok"
  ok=$((ok + 1))
  return 0
}

# check NAME COMMAND...: a local comparison after a command.
check() {
  local name=$1
  shift
  if "$@" >"$work/check" 2>&1; then
    echo "   -> $name: same"
  else
    cat "$work/check"
    fail "$name"
  fi
}

# The local data: one file and a tree with nested and empty folders, blanks
# and UTF-8 in names.
data="$work/data"
resumes=$'r\xc3\xa9sum\xc3\xa9s'
euro=$'\xe2\x82\xac.txt'
mkdir -p "$data/tree/photos/2019/jan" "$data/tree/empty folder" "$data/tree/$resumes"
head -c 300000 /dev/urandom >"$data/report.bin"
echo "hello from the demo" >"$data/tree/readme.txt"
echo "jan" >"$data/tree/photos/2019/jan/one.txt"
head -c 70000 /dev/urandom >"$data/tree/photos/2019/pic 1.jpg"
printf 'caf\xc3\xa9\n' >"$data/tree/$resumes/$euro"
back="$work/back"
mkdir -p "$back"

step "create a bucket" create "$bucket"
step "put a file" put "$data/report.bin" "/$bucket/files/report.bin"
step "put a directory tree" putdir "$data/tree" "/$bucket/"
step "list the buckets" list
step "list a directory" list "/$bucket/tree/"
step "list directories only" list -short -dir "/$bucket/tree/"
step "show object information" info "/$bucket/files/report.bin"
step "show the S3 path" path "/$bucket/files/report.bin"
grep -q ':\*\*\*\*\*\*\*\*@' "$out" || fail "path does not mask the secret"
step "get the file back" get "/$bucket/files/report.bin" "$back/report.bin"
check "file compared" cmp "$data/report.bin" "$back/report.bin"
step "get the tree back" getdir "/$bucket/tree/" "$back"
check "tree compared" diff -r "$data/tree" "$back/tree"
step "copy an object" copy "/$bucket/files/report.bin" "/$bucket/copies/report copy.bin"
step "get the copy" get "/$bucket/copies/report copy.bin" "$back/copy.bin"
check "copy compared" cmp "$data/report.bin" "$back/copy.bin"
step "get every bucket" getdir / "$work/everything"
check "every bucket in its own folder" diff -r "$data/tree" "$work/everything/$bucket/tree"
step "delete an object" delete "/$bucket/files/report.bin"
step "make a directory" mkdir "/$bucket/made/"
step "remove the directory" rmdir "/$bucket/made/"
step "remove the rest recursively" rmdir -r "/$bucket/tree/"
step "delete the copy" delete "/$bucket/copies/report copy.bin"
step "list what is left" list -short "/$bucket/"
step "destroy the bucket" destroy "$bucket"

# A failure is reported as one: a missing object ends with a non-zero status.
echo
echo "== a missing object: vxs3client get /$bucket-none/none"
"$client" get "/$bucket-none/none" "$back/none" >"$out" 2>"$err"
rc=$?
sed 's/^/   ! /' "$err"
[ "$rc" != 0 ] || fail "a missing object reported as success"
[ ! -e "$back/none" ] || fail "a failed get left a file behind"
echo "   -> failed as it should (exit status $rc)"

echo
echo "demo: $ok steps ok"
echo "demo: OK"
