#!/usr/bin/env bash
# The killed ext3 boot: a mke2fs -t ext3 volume as QEMU's second IDE disk (hdb), one boot per
# block size and data mode. The first boot writes and syncs /synced, prints a marker and keeps
# writing /busy; the host kills QEMU a random moment after the marker, as a power cut would.
# Then a copy of the disk must replay (e2fsck -E journal_only -p), pass e2fsck -fn and hold
# /synced whole; and a second boot on the disk itself must recover it (our mount replays the
# log), after which e2fsck -fn passes with no recovery left and /synced is still whole.
#   tools/run-ext3-killed-test.sh <image> <tcg|kvm>
set -u
image=$1 accel=$2 here=$(dirname "$0") fail=0
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
. "$here/disk-pattern.sh"
pattern 0 50000 >"$dir/want-synced"
synced_whole() {  # disk, what: /synced holds the bytes its sync returned with
  debugfs -R "dump /synced $dir/got-synced" "$1" >/dev/null 2>&1
  cmp -s "$dir/want-synced" "$dir/got-synced" || { echo "ext3 killed ($2): /synced differs"; fail=1; }
}
needs_recovery() { dumpe2fs -h "$1" 2>/dev/null | grep -q '^Filesystem features:.*needs_recovery'; }
for run in "1024 ordered" "4096 journal"; do
  set -- $run
  bs=$1; mode=$2; what="$bs $mode"
  disk=$dir/hdb-$bs-$mode.img
  tree=$dir/tree
  rm -rf "$tree"; mkdir -p "$tree"
  : >"$tree/synced"
  : >"$tree/busy"
  mke2fs -q -F -t ext3 -b "$bs" -d "$tree" "$disk" 16M >/dev/null 2>&1 || { echo "mke2fs failed"; exit 1; }
  ino() { debugfs -R "stat /$1" "$disk" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p'; }
  files="$mode,$(ino synced),$(ino busy)"
  # Tenths of a second past the marker: the cut falls somewhere else each run.
  delay=$(awk -v s="$RANDOM" 'BEGIN { srand(s); printf "%.1f", rand() * 3 }')
  KERN_IMAGE_KILL_AT="ext3kill: writing after the sync" KERN_IMAGE_KILL_DELAY=$delay \
    "$here/run-image-test.sh" "$image" "$accel" "console=ttyS0 test.only=ext3_killed test.ext3kill=w,$files" -- \
    -drive "file=$disk,format=raw,if=ide,index=1" || { echo "ext3 killed ($what): the writing boot was not killed"; fail=1; continue; }
  echo "ext3 killed ($what): killed $delay s after the marker"
  needs_recovery "$disk" || { echo "ext3 killed ($what): the killed volume needs no recovery"; fail=1; }
  cp "$disk" "$dir/copy.img"
  e2fsck -E journal_only -p "$dir/copy.img" >/dev/null 2>&1
  report=$(e2fsck -fn "$dir/copy.img" 2>&1); st=$?
  [ $st -eq 0 ] || { echo "$report"; echo "ext3 killed ($what): after replay e2fsck -fn exit status $st"; fail=1; }
  synced_whole "$dir/copy.img" "$what, replayed by e2fsck"
  "$here/run-image-test.sh" "$image" "$accel" "console=ttyS0 test.only=ext3_killed test.ext3kill=r,$files" -- \
    -drive "file=$disk,format=raw,if=ide,index=1" || { echo "ext3 killed ($what): recovery boot failed"; fail=1; continue; }
  ! needs_recovery "$disk" || { echo "ext3 killed ($what): still needs recovery after our mount"; fail=1; }
  report=$(e2fsck -fn "$disk" 2>&1); st=$?
  [ $st -eq 0 ] || { echo "$report"; echo "ext3 killed ($what): after our recovery e2fsck -fn exit status $st"; fail=1; }
  synced_whole "$disk" "$what, recovered by our mount"
done
[ $fail -eq 0 ] && echo "ext3 killed: e2fsck and our recovery agree"
exit $fail
