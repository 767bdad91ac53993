#!/bin/busybox sh
# Process 1 of the busybox root for the restart check: the first boot leaves a mark on the
# disk and restarts the machine; the boot after it finds the mark, removes it and switches
# the machine off. tools/run-restart-test.sh judges the console and the disk.
export PATH=/bin:/sbin
if [ -e /restart-mark ]; then
    echo "restart-check: second boot, mark '$(cat /restart-mark)'"
    rm /restart-mark
    mount -o remount,ro /dev/root / || echo "restart-check: remount read-only failed"
    poweroff -f
else
    echo first >/restart-mark
    echo "restart-check: first boot"
    mount -o remount,ro /dev/root / || echo "restart-check: remount read-only failed"
    reboot -f
fi
echo "restart-check: still running after the call"
while :; do sleep 1000; done
