#!/usr/bin/env bash
# The ext4 power-cut test: boots the test image with an ext4 volume as QEMU's second IDE disk,
# once per chosen point. The in-image case writes the empty file /f, fsyncs it and prints
# "ext4 cut: fsynced", then runs committed rounds of allocation, printing "ext4 cut: round <n>"
# after each; this script kills QEMU (no clean shutdown, no unmount) as soon as the serial log
# shows the point's line. On a copy of the disk the checker then replays the log
# (e2fsck -E journal_only -y) and must find the volume clean (e2fsck -fn status 0), and /f
# must hold the whole pattern it was fsynced with.
#   tools/run-ext4-cut-test.sh <image> <tcg|kvm>
set -u
image=$1
accel=$2
dir=$(mktemp -d)
qemu=
stop_qemu() {
  [ -n "$qemu" ] || return 0
  kill -9 "$qemu" 2>/dev/null
  wait "$qemu" 2>/dev/null
  qemu=
}
trap 'stop_qemu; rm -rf "$dir"' EXIT
trap 'exit 1' INT TERM HUP
limit=${KERN_IMAGE_TIMEOUT:-600}
cpu=()
[ "$accel" = kvm ] && cpu=(-cpu host)
python3 -c 'import sys; sys.stdout.write("".join(chr(97 + (i * 7 + i // 1000) % 26) for i in range(300000)))' > "$dir/want"
fail=0
for point in "ext4 cut: fsynced" "ext4 cut: round 1" "ext4 cut: round 12"; do
  disk=$dir/hdb.img
  log=$dir/serial.log
  rm -rf "$disk" "$log" "$dir/tree"
  mkdir -p "$dir/tree" && : > "$dir/tree/f"
  mke2fs -q -F -t ext4 -O ^metadata_csum -b 4096 -d "$dir/tree" "$disk" 16M >/dev/null 2>&1 ||
    { echo "mke2fs failed"; exit 1; }
  ino=$(debugfs -R "stat /f" "$disk" 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')
  : > "$log"
  qemu-system-i386 -kernel "$image" -append "console=ttyS0 test.ext4cut=$ino test.only=ext4_cut_on_ide_disk${KERN_IMAGE_APPEND:+ $KERN_IMAGE_APPEND}" \
    -accel "$accel" "${cpu[@]}" -smp 4 -m 256M -display none -no-reboot -monitor none \
    -serial "file:$log" -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -drive "file=$disk,format=raw,if=ide,index=1" </dev/null &
  qemu=$!
  start=$SECONDS
  seen=
  while kill -0 "$qemu" 2>/dev/null && (( SECONDS - start < limit )); do
    if grep -qF "$point" "$log"; then
      seen=1
      break
    fi
    sleep 0.1
  done
  stop_qemu
  if [ -z "$seen" ]; then
    tail -20 "$log"
    echo "ext4 cut ($point): the line never came"
    fail=1
    continue
  fi
  # What the case checked before the kill must have held.
  if grep -q '^\[[ 0-9.]*\] FAIL ' "$log"; then
    grep 'FAIL ' "$log"
    echo "ext4 cut ($point): the case failed before the kill"
    fail=1
  fi
  # Killed while mounted: the volume still says its log needs replaying.
  features=$(dumpe2fs -h "$disk" 2>/dev/null | sed -n 's/^Filesystem features: *//p')
  case " $features " in
    *" needs_recovery "*) ;;
    *) echo "ext4 cut ($point): the kill came after the unmount ($features)"; fail=1 ;;
  esac
  cp "$disk" "$dir/copy.img"
  e2fsck -E journal_only -y "$dir/copy.img" >/dev/null 2>&1
  report=$(e2fsck -fn "$dir/copy.img" 2>&1); st=$?
  [ $st -eq 0 ] || { echo "$report"; echo "ext4 cut ($point): e2fsck -fn exit status $st after the replay"; fail=1; }
  debugfs -R "dump /f $dir/got" "$dir/copy.img" >/dev/null 2>&1
  cmp -s "$dir/got" "$dir/want" || { echo "ext4 cut ($point): /f does not hold what was fsynced"; fail=1; }
  rm -f "$dir/got" "$dir/copy.img"
done
[ $fail -eq 0 ] && echo "ext4 cut: every cut replays clean with the fsynced file whole"
exit $fail
