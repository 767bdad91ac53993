#!/usr/bin/env bash
# Makes the root file-system image: an ext2 volume holding the staging folder (user programs
# in /usr/sbin and /usr/bin, reached through the links /sbin and /bin), with the device nodes
# added afterwards, so that building needs no privileges.
#   tools/mkroot.sh <staging folder> <image> [size in MB]
set -euo pipefail
staging=$1
image=$2
size_mb=${3:-16}
mkdir -p "$staging/sbin" "$staging/bin" "$staging/dev" "$staging/etc" "$staging/tmp" "$staging/mnt"
# A merged /usr: the programs live in /usr/bin and /usr/sbin, and /bin and /sbin are links to
# them, so that every program path (init's, an interpreter's, a script's) crosses a link.
mkdir -p "$staging/usr"
for d in bin sbin; do
  if [ ! -L "$staging/$d" ]; then
    rm -rf "$staging/usr/$d"
    mv "$staging/$d" "$staging/usr/$d"
    ln -s "usr/$d" "$staging/$d"
  fi
done
# Links of each kind for the walk cases: fast (text in the inode) and slow (text in a block,
# past 59 bytes), absolute and relative, to a program, a directory and a script's
# interpreter, and a loop and a dangling one.
links=$staging/etc/links
rm -rf "$links"
mkdir -p "$links"
ln -s /usr/bin/arg_probe "$links/abs"
ln -s ../../bin/arg_probe "$links/rel"
ln -s "/usr/bin/$(printf './%.0s' $(seq 40))arg_probe" "$links/slow"
ln -s "../..$(printf '/.%.0s' $(seq 40))/bin" "$links/slow_dir"
ln -s ../../usr/bin "$links/dir"
ln -s loop "$links/loop"
ln -s /no/such/program "$links/dangling"
ln -s arg_probe "$staging/usr/bin/sh"
printf '#!/bin/sh x\n' >"$links/script"
chmod 755 "$links/script"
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
ttyS0 c 4 64 660
ttyS1 c 4 65 660
ttyS2 c 4 66 660
ttyS3 c 4 67 660
ram0 b 1 0 660
hda b 3 0 660
hdb b 3 64 660
TABLE
# A named pipe for the pipe cases of the test runner.
printf 'cd /tmp\nmknod probe_fifo p\nsif probe_fifo mode 010666\n' >>"$cmds"
debugfs -w -f "$cmds" "$image" >/dev/null 2>&1
# The checker must accept what was made.
e2fsck -fn "$image" >/dev/null 2>&1
