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
# A named pipe for the pipe cases of the test runner.
extra=$(mktemp)
trap 'rm -f "$extra"' EXIT
printf 'cd /tmp\nmknod probe_fifo p\nsif probe_fifo mode 010666\n' >"$extra"
"$(dirname "$0")/mkext2-image.sh" "$staging" "$image" "$size_mb" "$extra"
