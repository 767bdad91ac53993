#!/usr/bin/env bash
# Makes an ext2 image of a staging folder (mke2fs -d) and adds the device nodes of the base
# layer's device table under /dev with debugfs, so that building needs no privileges; then
# e2fsck must accept the image. An optional file of further debugfs commands runs with them.
#   tools/mkext2-image.sh <staging folder> <image> <size in MB> [debugfs commands file]
set -euo pipefail
staging=$1
image=$2
size_mb=$3
extra=${4:-}
mkdir -p "$staging/dev"
rm -f "$image"
mke2fs -q -F -t ext2 -b 1024 -d "$staging" "$image" "${size_mb}M" >/dev/null
# The nodes and numbers of the device table (the base layer's devices).
cmds=$(mktemp)
trap 'rm -f "$cmds"' EXIT
echo "cd /dev" >"$cmds"
while read -r name kind major minor mode; do
  echo "mknod $name $kind $major $minor" >>"$cmds"
  if [ "$kind" = c ]; then t=020; else t=060; fi
  echo "sif $name mode 0${t}${mode}" >>"$cmds"
done <<'TABLE'
console c 5 1 600
tty c 5 0 666
mem c 1 1 640
null c 1 3 666
port c 1 4 640
zero c 1 5 666
full c 1 7 666
random c 1 8 666
urandom c 1 9 666
machine_check c 10 227 600
ttyS0 c 4 64 660
ttyS1 c 4 65 660
ttyS2 c 4 66 660
ttyS3 c 4 67 660
ram0 b 1 0 660
hda b 3 0 660
hdb b 3 64 660
TABLE
# Each CPU's identification and model-register nodes in a folder of its own, as the kernel
# names them (cpu/<n>/cpuid, cpu/<n>/msr): identification is open to all, model registers
# only to their owner.
echo "mkdir cpu" >>"$cmds"
for c in 0 1 2 3; do
  printf 'mkdir cpu/%s\ncd /dev/cpu/%s\nmknod cpuid c 203 %s\nsif cpuid mode 020444\nmknod msr c 202 %s\nsif msr mode 020600\ncd /dev\n' \
    "$c" "$c" "$c" "$c" >>"$cmds"
done
[ -n "$extra" ] && cat "$extra" >>"$cmds"
debugfs -w -f "$cmds" "$image" >/dev/null 2>&1
# The checker must accept what was made.
e2fsck -fn "$image" >/dev/null 2>&1
