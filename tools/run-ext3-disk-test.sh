#!/usr/bin/env bash
# The ext3 disk test: boots the test image with a mke2fs -t ext3 -d volume as QEMU's second
# IDE disk (hdb), once per block size and data mode; the in-image case extends one file, cuts
# another and writes a third, by inode number, sends control requests and grows the volume
# into a disk made larger than it, then syncs and unmounts. After QEMU exits, e2fsck -fn must
# accept the volume, debugfs must show the bytes and the generation, dumpe2fs the new size.
#   tools/run-ext3-disk-test.sh <image> <tcg|kvm>
set -u
image=$1
accel=$2
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
. "$here/disk-pattern.sh"
# The last field: the block count once the last group is finished (1 KB: one block short of
# two whole groups; 4 KB: the one group grows to the disk's 17 MB).
for run in "1024 ordered 16385" "4096 journal 4352" "1024 writeback 16385"; do
  set -- $run
  bs=$1; mode=$2; grown=$3
  disk=$dir/hdb-$bs-$mode.img
  tree=$dir/tree
  rm -rf "$tree"; mkdir -p "$tree"
  pattern 0 5000 >"$tree/grow"
  head -c 300000 /dev/zero | tr '\0' 'c' >"$tree/cut"
  : >"$tree/synced"
  mke2fs -q -F -t ext3 -b "$bs" -d "$tree" "$disk" 16M >/dev/null 2>&1 || { echo "mke2fs failed"; exit 1; }
  truncate -s 17M "$disk"
  ino() { debugfs -R "stat /$1" "$disk" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p'; }
  arg="test.ext3disk=$mode,$(ino grow),$(ino cut),$(ino synced),$((17 * 1024 * 1024 / bs))"
  "$here/run-image-test.sh" "$image" "$accel" "console=ttyS0 $arg test.only=ext3_on_ide_disk" -- \
    -drive "file=$disk,format=raw,if=ide,index=1" || { echo "ext3 disk ($bs $mode): boot failed"; fail=1; continue; }
  report=$(e2fsck -fn "$disk" 2>&1); st=$?
  [ $st -eq 0 ] || { echo "$report"; echo "ext3 disk ($bs $mode): e2fsck -fn exit status $st"; fail=1; }
  pattern 0 205000 >"$dir/want-grow"
  debugfs -R "dump /grow $dir/got-grow" "$disk" >/dev/null 2>&1
  cmp -s "$dir/want-grow" "$dir/got-grow" || { echo "ext3 disk ($bs $mode): /grow differs"; fail=1; }
  size=$(debugfs -R "stat /cut" "$disk" 2>/dev/null | sed -n 's/.*Size: \([0-9]*\).*/\1/p' | head -1)
  [ "$size" = 1000 ] || { echo "ext3 disk ($bs $mode): /cut has size $size"; fail=1; }
  debugfs -R "stat /grow" "$disk" 2>/dev/null | grep -q "Generation: 31337 " || { echo "ext3 disk ($bs $mode): /grow lacks its generation"; fail=1; }
  count=$(dumpe2fs -h "$disk" 2>/dev/null | sed -n 's/^Block count: *//p')
  [ "$count" = "$grown" ] || { echo "ext3 disk ($bs $mode): $count blocks, want $grown"; fail=1; }
  pattern 0 50000 >"$dir/want-synced"
  debugfs -R "dump /synced $dir/got-synced" "$disk" >/dev/null 2>&1
  cmp -s "$dir/want-synced" "$dir/got-synced" || { echo "ext3 disk ($bs $mode): /synced differs"; fail=1; }
done
[ $fail -eq 0 ] && echo "ext3 disk: e2fsck and debugfs agree"
exit $fail
