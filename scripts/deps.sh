#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing.
# Quiet and idempotent: packages already present are not touched.
# boto3 (the tests' cross-checks) comes from Debian when the python3 on PATH
# lacks it; the moto server is not packaged by Debian and must already be
# installed for that python3 (pip install "moto[server]").
set -euo pipefail
pkgs=(cmake ninja-build g++ clang pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      libicu-dev libexpat1-dev libssl-dev openssl python3 curl
      radosgw ceph-mon ceph-osd nginx-light tinyproxy)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
has_module() { command -v python3 >/dev/null && python3 -c "import $1" 2>/dev/null; }
has_module boto3 || missing+=(python3-boto3)
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
for m in boto3 moto.server; do
  if ! has_module "$m"; then
    echo "deps: $(command -v python3) cannot import $m; install it for that python3" \
         "(pip install boto3 \"moto[server]\")" >&2
    exit 1
  fi
done
