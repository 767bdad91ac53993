#!/usr/bin/env bash
# Two machines on one protected ext4 volume: an `mke2fs -O mmp` image (4 KiB blocks) with one
# spare block after it is the second IDE disk of two QEMU instances at once (file locking
# off). The first mounts it writable and holds it; a second instance's mount must be refused
# meanwhile. The host then writes "release" into the spare block, the first unmounts, and a
# third instance's mount must succeed. Afterwards e2fsck -fn must accept the volume and
# debugfs dump_mmp must show the block clean with our node's last write.
#   tools/run-ext4-mmp-test.sh <test image> <tcg|kvm>
set -u
image=$1
accel=$2
limit=${KERN_IMAGE_TIMEOUT:-600}
dir=$(mktemp -d)
first=
cleanup() {
  [ -n "$first" ] && kill "$first" 2>/dev/null && wait "$first" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
disk=$dir/hdb.img
blocks=4096
mke2fs -q -F -t ext4 -O mmp,^metadata_csum -b 4096 "$disk" "$blocks" >/dev/null 2>&1 ||
  { echo "run-ext4-mmp-test: mke2fs -O mmp failed"; exit 1; }
truncate -s $(((blocks + 1) * 4096)) "$disk"
fail=0
bad() { echo "run-ext4-mmp-test: $*"; fail=1; }

cpu=()
[ "$accel" = kvm ] && cpu=(-cpu host)
# boot <role> <log>: one instance, in the background; QEMU's exit status 1 means all passed.
boot() {
  : >"$2"
  qemu-system-i386 -kernel "$image" -append "console=ttyS0 test.ext4mmp=$1 test.only=ext4_mmp_second_machine${KERN_IMAGE_APPEND:+ $KERN_IMAGE_APPEND}" \
    -accel "$accel" "${cpu[@]}" -smp 4 -m 256M -display none -no-reboot -monitor none \
    -serial "file:$2" -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -drive "file=$disk,format=raw,if=ide,index=1,file.locking=off" </dev/null &
}
# waitfor <log> <text>: until the line is in the log, the limit passes or QEMU ($!) ends.
waitfor() {
  for _ in $(seq $((limit * 2))); do
    tr -d '\r' <"$1" 2>/dev/null | grep -q "$2" && return 0
    kill -0 "$3" 2>/dev/null || { tr -d '\r' <"$1" 2>/dev/null | grep -q "$2"; return; }
    sleep 0.5
  done
  return 1
}
# run <role> <log>: one instance to its end; 0 when its cases all passed.
run() {
  boot "$1" "$2"
  local q=$!
  waitfor "$2" '^[0-9]* passed, [0-9]* failed' "$q"
  sleep 1
  kill "$q" 2>/dev/null
  wait "$q"
  local st=$?
  tr -d '\r' <"$2" | grep -q '^[0-9]* passed, 0 failed$' && [ $st -eq 1 ]
}

boot first "$dir/first.log"
first=$!
if waitfor "$dir/first.log" '] ext4 mmp: first mounted$' "$first"; then
  run busy "$dir/busy.log" || { cat "$dir/busy.log"; bad "the second machine's mount was not refused"; }
  grep -aq 'in use on another node' "$dir/busy.log" || bad "the refusal does not say the volume is in use"
  printf 'release' | dd of="$disk" bs=4096 seek="$blocks" conv=notrunc 2>/dev/null
  waitfor "$dir/first.log" '] ext4 mmp: first unmounted$' "$first" || bad "the first machine did not unmount"
  waitfor "$dir/first.log" '^[0-9]* passed, [0-9]* failed' "$first"
  kill "$first" 2>/dev/null
  wait "$first"
  first=
  tr -d '\r' <"$dir/first.log" | grep -q '^[0-9]* passed, 0 failed$' || { cat "$dir/first.log"; bad "the first machine's case failed"; }
  run free "$dir/free.log" || { cat "$dir/free.log"; bad "the mount after the first unmounted failed"; }
else
  cat "$dir/first.log"
  bad "the first machine did not mount the volume"
fi

report=$(e2fsck -fn "$disk" 2>&1); st=$?
[ $st -eq 0 ] || { echo "$report"; bad "e2fsck -fn exit status $st"; }
mmp=$(debugfs -R dump_mmp "$disk" 2>/dev/null)
echo "$mmp" | grep -Eq '^sequence: *(0x)?ff4d4d50$' || { echo "$mmp"; bad "dump_mmp does not show a clean block"; }
echo "$mmp" | grep -q '^device_name: *hdb$' || { echo "$mmp"; bad "dump_mmp does not show our device"; }
[ $fail -eq 0 ] && echo "run-ext4-mmp-test: second mount refused while the first was live, accepted after"
exit $fail
