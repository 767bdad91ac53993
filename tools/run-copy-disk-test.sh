#!/usr/bin/env bash
# The copy disk test: a 64 MB machine with the root image as the RAM disk and an empty ext2
# volume as QEMU's second IDE disk; /bin/copy_probe writes a 200 MB /src there, copies it to
# /dst and syncs. After QEMU exits debugfs dumps /dst, which must hold the probe's pattern
# (block b: (j + 13 b) & 255 at offset j, its first four bytes b), and e2fsck -fn must accept
# the volume.
#   tools/run-copy-disk-test.sh <image> <root image> <tcg|kvm>
set -u
image=$1
root=$2
accel=$3
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
disk=$dir/hdb.img
mke2fs -q -F -t ext2 -b 4096 "$disk" 512M >/dev/null 2>&1 || { echo "mke2fs failed"; exit 1; }
log=$dir/log
if ! "$here/run-image-test.sh" "$image" "$accel" "console=ttyS0 root=/dev/ram0 ro test.copy" -- \
    -initrd "$root" -m 64M -drive "file=$disk,format=raw,if=ide,index=1" >"$log" 2>&1; then
  # The boot runs every other case too, in a machine whose memory the copy left full of cache:
  # cases that count pages or objects exactly are judged by their own boots, not this one.
  if tr -d '\r' <"$log" | grep -q 'ok copy_probe_copies_a_file_larger_than_memory$' &&
     tr -d '\r' <"$log" | grep -Eq '^[0-9]+ passed, [0-9]+ failed$'; then
    echo "copy disk: note: other cases failed in this boot:"
    grep -a '] FAIL ' "$log"
  else
    cat "$log"; echo "copy disk: the boot failed"; exit 1
  fi
fi
report=$(e2fsck -fn "$disk" 2>&1); st=$?
[ $st -eq 0 ] || { echo "$report"; echo "copy disk: e2fsck -fn exit status $st"; exit 1; }
debugfs -R "dump /dst $dir/got" "$disk" >/dev/null 2>&1
want=$(python3 -c '
import hashlib, sys
base = bytes(range(256)) * 18
h = hashlib.md5()
for b in range(200 * 256):
    s = (13 * b) & 255
    h.update(b.to_bytes(4, "little") + base[s + 4:s + 4096])
print(h.hexdigest())')
got=$(md5sum <"$dir/got" | cut -d" " -f1)
if [ "$want" != "$got" ]; then
  echo "copy disk: /dst does not hold the pattern ($got, want $want)"
  exit 1
fi
echo "copy disk: the 200 MB copy reached the disk intact"
