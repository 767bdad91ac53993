#!/usr/bin/env bash
# Boots the test image once and judges the run: the isa-debug-exit status must say "all passed"
# (QEMU exits 1 for a write of 0) and the serial log must end the tests with "N passed, 0 failed".
#   tools/run-image-test.sh <image> <tcg|kvm> [kernel command line] [-- extra QEMU arguments]
set -u
image=$1
accel=$2
append=${3-}
shift 3 2>/dev/null || shift $#
[ "${1:-}" = "--" ] && shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT

cpu=()
[ "$accel" = kvm ] && cpu=(-cpu host)
timeout --kill-after=5 120 qemu-system-i386 -kernel "$image" -append "$append" \
  -accel "$accel" "${cpu[@]}" -smp 4 -m 256M -display none -no-reboot -monitor none \
  -serial "file:$log" -device isa-debug-exit,iobase=0xf4,iosize=0x04 "$@" </dev/null
status=$?
cat "$log"
if [ $status -eq 124 ] || [ $status -eq 137 ]; then
  echo "run-image-test: timed out"
  exit 1
fi
if [ $status -ne 1 ]; then
  echo "run-image-test: QEMU exit status $status (1 means all passed)"
  exit 1
fi
if ! tr -d '\r' <"$log" | grep -Eq '^[0-9]+ passed, 0 failed$'; then
  echo "run-image-test: no \"N passed, 0 failed\" line"
  exit 1
fi
exit 0
