#!/usr/bin/env bash
# Boots what `make run` boots (the kernel and the root image) and judges the first program's
# pipeline from the serial console: the consumer must print the sum of 1..1000, both ends must
# exit with status 0 and init must reach its idle wait. QEMU is stopped once it did, or after
# the time limit.
#   tools/run-pipeline-test.sh <kernel> <root image> [seconds]
set -u
kernel=$1
root=$2
limit=${3:-120}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
qemu-system-i386 -kernel "$kernel" -initrd "$root" -append "console=ttyS0 root=/dev/ram0 rw" \
  -serial "file:$log" -monitor none -display none -smp 4 -m 256M -no-reboot -accel tcg &
qemu=$!
for _ in $(seq "$limit"); do
  grep -aq '^init: idle' "$log" && break
  kill -0 "$qemu" 2>/dev/null || break
  sleep 1
done
kill "$qemu" 2>/dev/null
wait "$qemu" 2>/dev/null
tr -d '\r' <"$log" >"$log.text" && mv "$log.text" "$log"
grep -a 'init:\|sum_lines:' "$log"
for want in 'sum_lines: sum 500500' 'init: producer exited with status 0' \
            'init: consumer exited with status 0' 'init: idle'; do
  if ! grep -aqF "$want" "$log"; then
    echo "run-pipeline-test: missing \"$want\""
    exit 1
  fi
done
if grep -aq 'WARNING\|warning:' "$log"; then
  echo "run-pipeline-test: the boot logged a warning"
  exit 1
fi
echo "run-pipeline-test: passed"
