#!/usr/bin/env bash
# The file-mapping disk test: boots the test image with the root image as the RAM disk (mounted
# read-only) and a small mke2fs volume as QEMU's second IDE disk (hdb), which /bin/map_probe
# mounts and writes through shared mappings; after QEMU exits, e2fsck -fn must accept the
# volume and debugfs must show the bytes the mappings wrote and a mapped file's new access time.
# /bin/sleep_probe sleeps the machine in the memory state with a file of the volume open
# (the chipset's S3 switched on explicitly, though it is QEMU's default).
#   tools/run-map-disk-test.sh <image> <root image> <tcg|kvm>
set -u
image=$1
root=$2
accel=$3
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
disk=$dir/hdb.img
# The volume holds one file read long ago: mapping it must move its access time on.
mkdir "$dir/files"
printf 'mapped, never read\n' >"$dir/files/map_atime"
touch -d 2001-01-01 "$dir/files/map_atime"
mke2fs -q -F -t ext2 -b 1024 -d "$dir/files" "$disk" 4M >/dev/null 2>&1 || { echo "mke2fs failed"; exit 1; }
"$here/run-image-test.sh" "$image" "$accel" "console=ttyS0 root=/dev/ram0 ro test.mapdisk test.only=map_probe_,sleep_to_memory" -- \
  -initrd "$root" -drive "file=$disk,format=raw,if=ide,index=1" -global PIIX4_PM.disable_s3=0 || exit 1
report=$(e2fsck -fn "$disk" 2>&1); st=$?
[ $st -eq 0 ] || { echo "$report"; echo "map disk: e2fsck -fn exit status $st"; exit 1; }
# Two pages of 'x' with the two bytes the probe wrote through its mapping.
awk 'BEGIN { for (i = 0; i < 8192; i++) printf "%s", i == 5 ? "M" : i == 4103 ? "N" : "x" }' >"$dir/want"
debugfs -R "dump /map_shared $dir/got" "$disk" >/dev/null 2>&1
if ! cmp -s "$dir/want" "$dir/got"; then
  echo "map disk: /map_shared does not hold what the mapping wrote"
  exit 1
fi
# One page of zeros but the byte written through a shared mapping before the cut.
awk 'BEGIN { for (i = 0; i < 4096; i++) printf "%s", i == 10 ? "S" : "\0" }' >"$dir/want_sparse"
debugfs -R "dump /map_sparse $dir/got_sparse" "$disk" >/dev/null 2>&1
if ! cmp -s "$dir/want_sparse" "$dir/got_sparse"; then
  echo "map disk: /map_sparse does not hold what the mapping wrote"
  exit 1
fi
if debugfs -R "stat /map_atime" "$disk" 2>/dev/null | grep -E '^ *atime:' | grep -q 2001; then
  echo "map disk: mapping /map_atime left its access time in 2001"
  exit 1
fi
echo "map disk: e2fsck and debugfs agree"
