#!/usr/bin/env bash
# Boots a kernel image in QEMU with the serial console on this terminal (leave with Ctrl-A X).
#   tools/run-qemu.sh [--debug] [image] [-- extra QEMU arguments]
# --debug: QEMU waits for gdb on port 1234 before the first instruction.
set -euo pipefail
debug=0
if [ "${1:-}" = "--debug" ]; then debug=1; shift; fi
image=${1:-build/image/kernel.elf}
[ $# -gt 0 ] && shift
[ "${1:-}" = "--" ] && shift

args=(-kernel "$image" -serial mon:stdio -display none -smp 4 -m 256M -no-reboot)
# KVM when usable: a paravirtual kvm_pvm host without kvm_intel/kvm_amd runs only 64-bit guests.
kvm_usable() {
  [ -r /dev/kvm ] && [ -w /dev/kvm ] || return 1
  if [ -d /sys/module/kvm_pvm ] && [ ! -d /sys/module/kvm_intel ] && [ ! -d /sys/module/kvm_amd ]; then
    return 1
  fi
}
if kvm_usable; then
  args+=(-accel kvm -cpu host)
else
  args+=(-accel tcg)
fi
if [ $debug -eq 1 ]; then
  args+=(-s -S)
  echo "QEMU is waiting for gdb: gdb $image -ex 'target remote :1234'"
fi
echo "Leave QEMU with Ctrl-A X."
exec qemu-system-i386 "${args[@]}" "$@"
