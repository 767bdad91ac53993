#!/usr/bin/env bash
# The copy disk test: a 64 MB machine with the root image as the RAM disk and an empty ext2
# volume as QEMU's second IDE disk; /bin/copy_probe writes a 200 MB /src there, copies it to
# /dst and syncs, then has busybox-static's cp and Debian's cp (put on the volume with the
# loader and libraries it needs) copy /src to /dst-busybox and /dst-debian. After QEMU exits
# debugfs dumps the three copies, which must hold the probe's pattern (block b: (j + 13 b) &
# 255 at offset j, its first four bytes b), and e2fsck -fn must accept the volume.
#   tools/run-copy-disk-test.sh <image> <root image> <tcg|kvm> <Debian cache folder>
set -u
image=$1
root=$2
accel=$3
cache=$4
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
disk=$dir/hdb.img
# The copiers come from the packages the Debian roots are made of (fetched once, cached).
for kind in busybox minbase; do
  "$here/mkroot-debian.sh" "$kind" "$cache" "$dir/$kind.img" >/dev/null || { echo "copy disk: no $kind packages"; exit 1; }
  rm -f "$dir/$kind.img"
done
unpacked=$dir/unpacked
staging=$dir/staging
mkdir -p "$unpacked" "$staging/bin" "$staging/lib/i386-linux-gnu"
for p in busybox-static coreutils libc6 libselinux1 libacl1 libattr1 libpcre2-8-0; do
  deb=$(grep -h "/${p}_[^/]*_i386.deb\$" "$cache/busybox.resolved" "$cache/minbase.resolved" | head -1)
  deb=$cache/debs/${deb##*/}
  [ -s "$deb" ] || { echo "copy disk: no package $p in $cache"; exit 1; }
  dpkg-deb -x "$deb" "$unpacked"
done
cp "$unpacked/bin/busybox" "$unpacked/bin/cp" "$staging/bin/"
cp -L "$unpacked/lib/ld-linux.so.2" "$staging/lib/"
for l in $(readelf -dW "$unpacked/bin/cp" "$unpacked"/lib/i386-linux-gnu/libselinux.so.1 |
           sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | sort -u); do
  f=$(find "$unpacked" -name "$l" | head -1)
  [ -n "$f" ] || { echo "copy disk: no $l"; exit 1; }
  cp -L "$f" "$staging/lib/i386-linux-gnu/"
done
mke2fs -q -F -t ext2 -b 4096 -d "$staging" "$disk" 1G >/dev/null 2>&1 || { echo "mke2fs failed"; exit 1; }
log=$dir/log
# Only the copy runs: the other cases are judged by their own boots (those that count pages or
# objects exactly could not be here, in a machine whose memory the copy left full of cache).
if ! "$here/run-image-test.sh" "$image" "$accel" "console=ttyS0 root=/dev/ram0 ro test.copy test.only=copy_probe_" -- \
    -initrd "$root" -m 64M -drive "file=$disk,format=raw,if=ide,index=1" >"$log" 2>&1; then
  # A boot that failed after the copy passed and the run ended does not void the copy.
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
want=$(python3 -c '
import hashlib, sys
base = bytes(range(256)) * 18
h = hashlib.md5()
for b in range(200 * 256):
    s = (13 * b) & 255
    h.update(b.to_bytes(4, "little") + base[s + 4:s + 4096])
print(h.hexdigest())')
fail=0
for f in dst dst-busybox dst-debian; do
  rm -f "$dir/got"
  debugfs -R "dump /$f $dir/got" "$disk" >/dev/null 2>&1
  got=$(md5sum <"$dir/got" | cut -d" " -f1)
  if [ "$want" != "$got" ]; then
    echo "copy disk: /$f does not hold the pattern ($got, want $want)"
    fail=1
  fi
done
[ $fail -eq 0 ] || exit 1
echo "copy disk: the three 200 MB copies reached the disk intact"
