#!/bin/bash
# rgw-up.sh - a one-node Ceph RGW on 127.0.0.1 for tests and the demo: one ceph-mon,
# one ceph-osd on memstore (objects live in RAM), one radosgw (beast), no cephx, no mgr.
# Prints the pids "mon osd rgw" on one line.
#
# usage: rgw-up.sh [PORT] [DIR]     PORT default 7480, DIR default /tmp/rgw-PORT
# environment (all optional):
#   RGW_ACCESS_KEY / RGW_SECRET_KEY  S3 user's keys (default S3RVER / S3RVER)
#   RGW_API_NAME   zonegroup api_name = the LocationConstraint accepted on bucket create (default "test",
#                  the test endpoint signing region; "" keeps Ceph's "default")
#   RGW_MON_PORT   mon msgr2 port on 127.0.0.1 (default 3300); OSD takes ports in 6800-7300
#   RGW_MEM_BYTES  memstore size (default 4294967296); deleted data is freed by RGW's GC (60 s here)
#   RGW_TLS=1      serve HTTPS instead (self-signed cert made with openssl: DIR/tls.crt)
#   RGW_TLS_PORT   serve HTTPS on this port as well as HTTP on PORT (the same cert: DIR/tls.crt)
# Idempotent: when the cluster in DIR already answers, prints its pids and exits 0. Memstore is
# volatile, so a cluster whose daemons died is rebuilt from scratch (buckets are lost).
# SSE: SSE-C allowed over plain HTTP; SSE-KMS uses the "testing" backend with key ids testkey-1, testkey-2.
# Storage classes STANDARD and REDUCED_REDUNDANCY. Virtual-host style with Host: BUCKET.localhost:PORT.
# Fresh start takes about 13 s (mon, osd, pools, user); memory: about 0.3 GB plus the objects held.
# Stop with rgw-down.sh [PORT].
set -u
PORT=${1:-7480}
DIR=${2:-/tmp/rgw-$PORT}
AK=${RGW_ACCESS_KEY:-S3RVER}; SK=${RGW_SECRET_KEY:-S3RVER}
API=${RGW_API_NAME-test}
MONPORT=${RGW_MON_PORT:-3300}
MEM=${RGW_MEM_BYTES:-4294967296}
SCHEME=http; [ "${RGW_TLS:-0}" = 1 ] && SCHEME=https
CONF=$DIR/ceph.conf
log() { echo "rgw-up: $*" >&2; }
ready() { curl -sk -o /dev/null -m 2 "$SCHEME://127.0.0.1:$PORT/"; }
alive() { [ -s "$DIR/$1.pid" ] && kill -0 "$(cat "$DIR/$1.pid")" 2>/dev/null; }
pids() { echo "$(cat "$DIR/mon.pid") $(cat "$DIR/osd.pid") $(cat "$DIR/rgw.pid")"; }

if alive mon && alive osd && alive rgw && ready; then pids; exit 0; fi

# packages (about 70 MB download, 261 MB installed, 67 packages)
if ! command -v radosgw >/dev/null || ! command -v ceph-osd >/dev/null || ! command -v ceph-mon >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -mtime -1 2>/dev/null | head -1)" ]; then
    apt-get update -qq >/tmp/rgw-install.log 2>&1
  fi
  apt-get install -y -qq --no-install-recommends radosgw ceph-mon ceph-osd curl openssl >>/tmp/rgw-install.log 2>&1 \
    || { log "apt-get install failed, see /tmp/rgw-install.log"; exit 1; }
fi

# stop leftovers of an earlier cluster in DIR (only our own pids), then rebuild
for d in rgw osd mon; do
  if alive $d; then kill "$(cat "$DIR/$d.pid")"; fi
done
sleep 0.5
rm -rf "$DIR"; mkdir -p "$DIR"/{run,log,mon,osd} || exit 1

FSID=$(cat /proc/sys/kernel/random/uuid)
FRONT="beast endpoint=127.0.0.1:$PORT"
if [ "$SCHEME" = https ] || [ -n "${RGW_TLS_PORT:-}" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$DIR/tls.key" -out "$DIR/tls.crt" -days 3650 \
    -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" >/dev/null 2>&1 || { log "openssl failed"; exit 1; }
  cat "$DIR/tls.crt" "$DIR/tls.key" >"$DIR/tls.pem"
  if [ "$SCHEME" = https ]; then
    FRONT="beast ssl_endpoint=127.0.0.1:$PORT ssl_certificate=$DIR/tls.pem"
  else
    FRONT="beast endpoint=127.0.0.1:$PORT ssl_endpoint=127.0.0.1:$RGW_TLS_PORT ssl_certificate=$DIR/tls.pem"
  fi
fi
K1=$(head -c 32 /dev/urandom | base64); K2=$(head -c 32 /dev/urandom | base64)
cat >"$CONF" <<EOF
[global]
fsid = $FSID
mon_initial_members = a
mon_host = v2:127.0.0.1:$MONPORT
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
ms_bind_ipv6 = false
ms_bind_msgr1 = false
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
ms_mon_client_mode = crc
ms_client_mode = crc
auth_allow_insecure_global_id_reclaim = true
osd_pool_default_size = 1
osd_pool_default_min_size = 1
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
osd_crush_chooseleaf_type = 0
mon_allow_pool_size_one = true
mon_max_pg_per_osd = 1000
mon_warn_on_pool_no_redundancy = false
mon_data_avail_warn = 1
run_dir = $DIR/run
log_file = $DIR/log/\$name.log
admin_socket = $DIR/run/\$name.\$pid.asok
keyring = $DIR/keyring
mon_data = $DIR/mon/\$cluster-\$id
osd_data = $DIR/osd/\$cluster-\$id
osd_objectstore = memstore
memstore_device_bytes = $MEM
[client.rgw.local]
rgw_frontends = $FRONT
rgw_data = $DIR/rgw
rgw_dns_name = localhost
rgw_gc_obj_min_wait = 60
rgw_gc_processor_period = 60
rgw_crypt_require_ssl = false
rgw_crypt_s3_kms_backend = testing
rgw_crypt_s3_kms_encryption_keys = testkey-1=$K1 testkey-2=$K2
EOF

step() { "$@" >>"$DIR/log/setup.log" 2>&1 || { log "failed: $* (see $DIR/log/setup.log)"; exit 1; }; }
step ceph-authtool --create-keyring "$DIR/keyring" --gen-key -n mon. --cap mon 'allow *'
step monmaptool --create --addv a "[v2:127.0.0.1:$MONPORT]" --fsid "$FSID" "$DIR/monmap"
step ceph-mon -c "$CONF" --mkfs -i a --monmap "$DIR/monmap" --keyring "$DIR/keyring"
setsid ceph-mon -c "$CONF" -i a -f >"$DIR/log/mon.out" 2>&1 </dev/null & echo $! >"$DIR/mon.pid"
C="ceph -c $CONF --connect-timeout 20"
OSD=$($C osd create 2>>"$DIR/log/setup.log") || { log "ceph osd create failed (see $DIR/log/setup.log)"; exit 1; }
mkdir -p "$DIR/osd/ceph-$OSD"
step ceph-osd -c "$CONF" -i "$OSD" --mkfs
setsid ceph-osd -c "$CONF" -i "$OSD" -f >"$DIR/log/osd.out" 2>&1 </dev/null & echo $! >"$DIR/osd.pid"
for _ in $(seq 1 100); do $C osd stat 2>/dev/null | grep -q '1 up' && break; sleep 0.2; done
RA="radosgw-admin -c $CONF -n client.admin"
# radosgw-admin creates the default realm-less zonegroup/zone and their pools on first use
step $RA user create --uid=tester --display-name=Tester --access-key="$AK" --secret-key="$SK"
[ -n "$API" ] && step $RA zonegroup modify --rgw-zonegroup=default --api-name="$API"
# accept x-amz-storage-class REDUCED_REDUNDANCY (Ceph knows only STANDARD out of the box)
step $RA zonegroup placement add --rgw-zonegroup=default --placement-id=default-placement --storage-class=REDUCED_REDUNDANCY
step $RA zone placement add --rgw-zone=default --placement-id=default-placement --storage-class=REDUCED_REDUNDANCY --data-pool=default.rgw.rrs.data
setsid radosgw -c "$CONF" -n client.rgw.local -f >"$DIR/log/rgw.out" 2>&1 </dev/null & echo $! >"$DIR/rgw.pid"
for _ in $(seq 1 600); do ready && break; alive rgw || break; sleep 0.05; done
ready || { log "radosgw did not come up; see $DIR/log/"; exit 1; }
pids
