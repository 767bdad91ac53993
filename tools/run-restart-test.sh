#!/usr/bin/env bash
# Restart and power-off as Debian's busybox asks for them: the busybox root's
# /sbin/restart-check (tools/debian/restart-init.sh) runs `reboot -f` on the first boot and
# `poweroff -f` on the second. QEMU runs without -no-reboot, so the restart must bring the
# guest up again, and the power-off must end QEMU by itself, with status 0, before the time
# limit; the console must show both boots and both kernel messages, and no warning or crash;
# e2fsck -fn must find the disk clean.
#   tools/run-restart-test.sh <kernel> <cache folder> <tcg|kvm> [seconds]
set -u
kernel=$1
cache=$2
accel=$3
limit=${4:-300}
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
disk=$dir/root.img
log=$dir/serial.log
"$here/mkroot-debian.sh" busybox "$cache" "$disk" || { echo "run-restart-test: no busybox root"; exit 1; }

cpu=()
[ "$accel" = kvm ] && cpu=(-cpu host)
touch "$log"
timeout --foreground "$limit" qemu-system-i386 -kernel "$kernel" \
  -append "console=ttyS0 root=/dev/hda rw init=/sbin/restart-check${KERN_IMAGE_APPEND:+ $KERN_IMAGE_APPEND}" \
  -drive "file=$disk,format=raw,if=ide,index=0" -accel "$accel" "${cpu[@]}" -smp 4 -m 256M \
  -display none -monitor none -serial "file:$log" </dev/null
status=$?
tr -d '\r' <"$log" >"$log.text"
grep -av '^\[' "$log.text"

fail=0
bad() { echo "run-restart-test: $*"; fail=1; }
[ $status -eq 124 ] && bad "QEMU still ran after $limit s: the power-off did not end it"
[ $status -ne 124 ] && [ $status -ne 0 ] && bad "QEMU exited with status $status"
count() { grep -ac "$1" "$log.text"; }
[ "$(count '^restart-check: first boot$')" = 1 ] || bad "the first boot did not run once"
[ "$(count "^restart-check: second boot, mark 'first'\$")" = 1 ] ||
  bad "the guest did not come up again after the restart with the mark it left"
[ "$(count 'Restarting system$')" = 1 ] || bad "the kernel did not say once that it restarts"
[ "$(count 'Power down$')" = 1 ] || bad "the kernel did not say once that it powers down"
grep -aq 'still running after the call\|remount read-only failed' "$log.text" && bad "a call failed in the guest"
grep -aq 'WARNING\|warning:\|Kernel panic\|kernel page fault' "$log.text" && bad "the boot logged a warning or a crash" &&
  grep -a -m5 'WARNING\|warning:\|Kernel panic\|kernel page fault' "$log.text"
report=$(e2fsck -fn "$disk" 2>&1); st=$?
[ $st -eq 0 ] || { echo "$report" | head -30; bad "e2fsck -fn exit status $st on the disk the guest wrote"; }
debugfs -R "stat /restart-mark" "$disk" 2>&1 | grep -q "not found" || bad "the mark is still on the disk"
[ $fail -eq 0 ] && echo "run-restart-test: restarted once and powered off (e2fsck clean)"
exit $fail
