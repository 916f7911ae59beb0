#!/usr/bin/env bash
# The main job for now: build everything, boot the kernel and load every
# module by name through it, printing what each answers.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
dir="$top/build/plain"
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$dir" -j "$(nproc)" >/dev/null
"$dir/bin/vxmkinfo" "$@"
