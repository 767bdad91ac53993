#!/usr/bin/env bash
# The partitioned disk test: QEMU's second IDE disk (hdb, 16 MiB) gets the table of
# tools/partition-test-disk.sh with its bad entries and ext2 inside logical partition 5; the
# in-image case mounts and writes it and marks the last sector of partition 6. Afterwards
# e2fsck -fn must accept partition 5, the mark must sit at disk sector 24575, and the sectors
# around them must be as they were. This boot polls the channel ("ide.poll"), so the polled
# transfers stay in use.
#   tools/run-partition-disk-test.sh <image> <tcg|kvm>
set -u
image=$1
accel=$2
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
disk=$dir/hdb.img
"$here/partition-test-disk.sh" "$disk" bad || exit 1
before=$dir/before
cp "$disk" "$before"
"$here/run-image-test.sh" "$image" "$accel" "console=ttyS0 test.partdisk ide.poll test.only=partitions_of_an_ide_disk" -- \
  -drive "file=$disk,format=raw,if=ide,index=1" || exit 1
fail=0
part=$dir/hdb5.img
dd if="$disk" of="$part" bs=512 skip=10240 count=8192 status=none
report=$(e2fsck -fn "$part" 2>&1); st=$?
[ $st -eq 0 ] || { echo "$report"; echo "partition disk: e2fsck -fn exit status $st"; fail=1; }
debugfs -R "ls /" "$part" 2>/dev/null | grep -qw written-in-a-partition ||
  { echo "partition disk: the file written in hdb5 is missing"; fail=1; }
sector() { dd if="$1" bs=512 skip="$2" count="${3:-1}" status=none | od -An -v -tx1 | tr -d ' \n'; }
mark=$(printf '6b%.0s' $(seq 512))
[ "$(sector "$disk" 24575)" = "$mark" ] || { echo "partition disk: the mark is not at sector 24575"; fail=1; }
# Outside hdb5 and the marked sector nothing changed: the table, hdb1, the gaps, hdb6's rest.
for range in "0 10240" "18432 6143" "24576 8192"; do
  set -- $range
  [ "$(sector "$disk" "$1" "$2" | sha256sum)" = "$(sector "$before" "$1" "$2" | sha256sum)" ] ||
    { echo "partition disk: sectors $1 (+$2) changed"; fail=1; }
done
[ $fail -eq 0 ] && echo "partition disk: e2fsck and the bytes around the partitions agree"
exit $fail
