#!/usr/bin/env bash
# The ext2 disk test: boots the test image with an empty mke2fs volume as QEMU's second IDE
# disk (hdb), where the in-image case writes, renames and removes files; after QEMU exits,
# e2fsck -fn must accept the volume and debugfs must show what the case did.
#   tools/run-ext2-disk-test.sh <image> <tcg|kvm>
set -u
image=$1
accel=$2
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
disk=$dir/hdb.img
mke2fs -q -F -t ext2 -b 1024 "$disk" 8M >/dev/null 2>&1 || { echo "mke2fs failed"; exit 1; }
"$here/run-image-test.sh" "$image" "$accel" "console=ttyS0 test.ext2disk test.only=ext2_on_ide_disk,suspend_ide_disk" -- \
  -drive "file=$disk,format=raw,if=ide,index=1" || exit 1
fail=0
check() {  # what, then the command whose success says it holds
  local what=$1; shift
  if ! "$@"; then echo "ext2 disk: $what"; fail=1; fi
}
report=$(e2fsck -fn "$disk" 2>&1); st=$?
[ $st -eq 0 ] || { echo "$report"; echo "ext2 disk: e2fsck -fn exit status $st"; fail=1; }
ls_root=$(debugfs -R "ls -l /" "$disk" 2>/dev/null)
ls_work=$(debugfs -R "ls /work" "$disk" 2>/dev/null)
check "moved, sub2, link and big in /" sh -c 'for n in moved sub2 link big; do echo "$0" | grep -qw "$n" || exit 1; done' "$ls_root"
check "file-03 and file-05 gone from /work" sh -c '! echo "$0" | grep -qwE "file-03|file-05"' "$ls_work"
check "file-39 and big-again in /work" sh -c 'echo "$0" | grep -qw file-39 && echo "$0" | grep -qw big-again' "$ls_work"
check "/big has two links" sh -c 'debugfs -R "stat /big" "$0" 2>/dev/null | grep -q "Links: 2"' "$disk"
check "/link reads moved" sh -c 'debugfs -R "stat /link" "$0" 2>/dev/null | grep -q "Fast link dest: \"moved\""' "$disk"
want=$dir/want
awk 'BEGIN { for (i = 0; i < 300000; i++) printf "%c", 97 + (i * 7 + int(i / 1000)) % 26 }' >"$want"
debugfs -R "dump /big $dir/got" "$disk" >/dev/null 2>&1
check "/big holds the pattern" cmp -s "$want" "$dir/got"
[ $fail -eq 0 ] && echo "ext2 disk: e2fsck and debugfs agree"
exit $fail
