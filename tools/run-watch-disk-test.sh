#!/usr/bin/env bash
# The file-event disk test: boots the test image (four CPUs, 2 GB) with the root image as the
# RAM disk and a small mke2fs volume as QEMU's second IDE disk (hdb), on which /bin/watch_probe
# watches names, files and directories; after QEMU exits, e2fsck -fn must accept the volume
# and debugfs must show the files the probe left.
#   tools/run-watch-disk-test.sh <image> <root image> <tcg|kvm>
set -u
image=$1
root=$2
accel=$3
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
disk=$dir/hdb.img
mke2fs -q -F -t ext2 -b 1024 "$disk" 4M >/dev/null 2>&1 || { echo "mke2fs failed"; exit 1; }
"$here/run-image-test.sh" "$image" "$accel" "console=ttyS0 root=/dev/ram0 ro test.watchdisk test.only=watch_probe_,ide_read_of_256_sectors" -- \
  -m 2G -initrd "$root" -drive "file=$disk,format=raw,if=ide,index=1" || exit 1
report=$(e2fsck -fn "$disk" 2>&1); st=$?
[ $st -eq 0 ] || { echo "$report"; echo "watch disk: e2fsck -fn exit status $st"; exit 1; }
got=$(debugfs -R "cat /seeded" "$disk" 2>/dev/null)
[ "$got" = "watched and kept" ] || { echo "watch disk: /seeded holds '$got'"; exit 1; }
# The spliced file: 100 bytes of hole, then the user memory that went through a pipe.
debugfs -R "dump /spliced $dir/spliced" "$disk" >/dev/null 2>&1
{ head -c 100 /dev/zero; printf 'spliced through user pages'; } >"$dir/want_spliced"
cmp -s "$dir/want_spliced" "$dir/spliced" || { echo "watch disk: /spliced differs"; exit 1; }
# The wide splice at 4090 and its copy through send-file: a hole, then the pattern.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(4090) + bytes(97 + i * 7 % 26 for i in range(9000)))' >"$dir/want_wide"
for f in spliced-wide spliced-copy; do
  debugfs -R "dump /$f $dir/$f" "$disk" >/dev/null 2>&1
  cmp -s "$dir/want_wide" "$dir/$f" || { echo "watch disk: /$f differs"; exit 1; }
done
# The file written directly: a buffered write put DIRECT over its first bytes.
debugfs -R "dump /direct $dir/direct" "$disk" >/dev/null 2>&1
{ printf 'DIRECT transfer\n'; yes 'direct transfer' | head -c 8176; } >"$dir/want_direct"
cmp -s "$dir/want_direct" "$dir/direct" || { echo "watch disk: /direct differs"; exit 1; }
# The file written asynchronously: 8192 bytes of the alphabet's first 23 letters, repeated.
debugfs -R "dump /aio $dir/aio" "$disk" >/dev/null 2>&1
python3 -c 'import sys; sys.stdout.buffer.write(bytes(97 + i % 23 for i in range(8192)))' >"$dir/want_aio"
cmp -s "$dir/want_aio" "$dir/aio" || { echo "watch disk: /aio differs"; exit 1; }
# Block k of /aio_deep is what the probe's sixteenth-minus-k write carried.
debugfs -R "dump /aio_deep $dir/aio_deep" "$disk" >/dev/null 2>&1
python3 -c 'import sys; sys.stdout.buffer.write(bytes(((15 - k) * 7 + (4096 * (15 - k) + j) % 251) % 256 for k in range(16) for j in range(4096)))' >"$dir/want_aio_deep"
cmp -s "$dir/want_aio_deep" "$dir/aio_deep" || { echo "watch disk: /aio_deep differs"; exit 1; }
for gone in w1 w2 ds; do
  if debugfs -R "stat /$gone" "$disk" 2>&1 | grep -q '^Inode:'; then
    echo "watch disk: /$gone is still there"; exit 1
  fi
done
echo "watch disk: e2fsck and debugfs agree"
