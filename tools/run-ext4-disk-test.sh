#!/usr/bin/env bash
# The ext4 disk test: boots the test image with an mke2fs -t ext4 volume as QEMU's second IDE
# disk (hdb), once per recipe; the in-image case mounts it read-only, remounts it writable
# (refused for a checksummed volume), takes and gives back an inode and blocks, freezes,
# syncs and unmounts. After QEMU exits, e2fsck -fn must accept the volume and dumpe2fs must
# show it clean with its free counts unchanged. A last boot races inode takers and a truncater
# at four CPUs while the mount zeroes the inode tables (see below). The first recipe holds an empty file /f that
# the case writes through its file operations and sets no-dump on with a flag request:
# debugfs must dump the pattern it wrote and show the flag.
#   tools/run-ext4-disk-test.sh <image> <tcg|kvm>
set -u
image=$1
accel=$2
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
for run in "1f:-O ^metadata_csum -b 4096" "1:-O ^metadata_csum,^has_journal,^extent,^64bit -b 1024" "0:-b 4096"; do
  rw=${run%%:*}; opts=${run#*:}
  disk=$dir/hdb.img
  rm -f "$disk"
  file=; extra=
  if [ "$rw" = 1f ]; then
    rw=1; file=1
    mkdir -p "$dir/tree" && : > "$dir/tree/f"
    opts="$opts -d $dir/tree"
  fi
  mke2fs -q -F -t ext4 $opts "$disk" 16M >/dev/null 2>&1 || { echo "mke2fs $opts failed"; exit 1; }
  if [ -n "$file" ]; then
    ino=$(debugfs -R "stat /f" "$disk" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')
    extra=" test.ext4file=$ino"
  fi
  before=$(dumpe2fs -h "$disk" 2>/dev/null | grep -E '^Free (blocks|inodes):')
  "$here/run-image-test.sh" "$image" "$accel" "console=ttyS0 test.ext4disk=$rw$extra test.only=ext4_on_ide_disk" -- \
    -drive "file=$disk,format=raw,if=ide,index=1" || { echo "ext4 disk ($opts): boot failed"; fail=1; continue; }
  report=$(e2fsck -fn "$disk" 2>&1); st=$?
  [ $st -eq 0 ] || { echo "$report"; echo "ext4 disk ($opts): e2fsck -fn exit status $st"; fail=1; }
  after=$(dumpe2fs -h "$disk" 2>/dev/null | grep -E '^Free (blocks|inodes):')
  if [ -n "$file" ]; then
    debugfs -R "dump /f $dir/got" "$disk" >/dev/null 2>&1
    python3 -c 'import sys; sys.stdout.write("".join(chr(97 + (i * 7 + i // 1000) % 26) for i in range(300000)))' > "$dir/want"
    cmp -s "$dir/got" "$dir/want" || { echo "ext4 disk ($opts): /f does not hold what was written"; fail=1; }
    # The flag requests left no-dump set beside the extents flag.
    flags=$(debugfs -R "stat /f" "$disk" 2>/dev/null | sed -n 's/.*Flags: \(0x[0-9a-f]*\).*/\1/p')
    [ "$flags" = 0x80040 ] || { echo "ext4 disk ($opts): /f flags $flags, want 0x80040"; fail=1; }
    rm -rf "$dir/tree" "$dir/got" "$dir/want"
    before=$after  # the file's blocks are taken
  fi
  [ "$before" = "$after" ] || { echo "ext4 disk ($opts): free counts changed: $before / $after"; fail=1; }
  state=$(dumpe2fs -h "$disk" 2>/dev/null | sed -n 's/^Filesystem state: *//p')
  [ "$state" = clean ] || { echo "ext4 disk ($opts): state $state"; fail=1; }
done
# Races at four CPUs on a volume whose inode tables mke2fs left for lazy zeroing: takers of
# every free inode (each number once, all given back) and a truncater of block-mapped files,
# while the mount zeroes the tables. e2fsck -fn, the free counts and each file's first 5000
# bytes judge it.
disk=$dir/hdb.img
rm -rf "$disk" "$dir/tree"
mkdir -p "$dir/tree"
for k in 0 1 2 3; do
  python3 -c "import sys; sys.stdout.write(''.join(chr(65 + (i * 13 + $k) % 26) for i in range(150000 + $k * 40000)))" > "$dir/tree/t$k"
done
mke2fs -q -F -t ext4 -O ^metadata_csum,uninit_bg,^extent,^64bit -b 1024 -N 32768 -E lazy_itable_init=1,nodiscard \
  -d "$dir/tree" "$disk" 64M >/dev/null 2>&1 || { echo "mke2fs for the races failed"; exit 1; }
inos=$(for k in 0 1 2 3; do debugfs -R "stat /t$k" "$disk" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p'; done | sort -n)
first=$(echo "$inos" | head -1)
[ "$(echo $inos)" = "$first $((first + 1)) $((first + 2)) $((first + 3))" ] || { echo "race files at $inos"; exit 1; }
before=$(dumpe2fs -h "$disk" 2>/dev/null | grep -E '^Free (blocks|inodes):' | grep inodes)
"$here/run-image-test.sh" "$image" "$accel" \
  "console=ttyS0 test.ext4race=$first test.ext4files=4 test.only=ext4_races_on_ide_disk" -- \
  -drive "file=$disk,format=raw,if=ide,index=1" || { echo "ext4 races: boot failed"; fail=1; }
report=$(e2fsck -fn "$disk" 2>&1); st=$?
[ $st -eq 0 ] || { echo "$report"; echo "ext4 races: e2fsck -fn exit status $st"; fail=1; }
after=$(dumpe2fs -h "$disk" 2>/dev/null | grep -E '^Free (blocks|inodes):' | grep inodes)
[ "$before" = "$after" ] || { echo "ext4 races: free inodes changed: $before / $after"; fail=1; }
# The mount zeroed every table mke2fs left (groups 1 to 7).
zeroed=$(dumpe2fs "$disk" 2>/dev/null | grep -c 'ITABLE_ZEROED')
[ "$zeroed" -ge 7 ] || { echo "ext4 races: $zeroed inode tables zeroed, want 7 or more"; fail=1; }
for k in 0 1 2 3; do
  debugfs -R "dump /t$k $dir/got" "$disk" >/dev/null 2>&1
  size=$(stat -c %s "$dir/got" 2>/dev/null)
  [ "$size" = 5000 ] || { echo "ext4 races: /t$k is $size bytes, want 5000"; fail=1; }
  head -c 5000 "$dir/tree/t$k" | cmp -s - "$dir/got" || { echo "ext4 races: /t$k lost its first bytes"; fail=1; }
done
[ $fail -eq 0 ] && echo "ext4 disk: e2fsck and dumpe2fs agree"
exit $fail
