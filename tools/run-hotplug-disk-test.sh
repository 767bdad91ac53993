#!/usr/bin/env bash
# The CPU down/up boot with QEMU's second IDE disk (hdb, 4 MiB) read throughout: each 32-bit
# word of the disk holds its own word index xor 0xa5a5a5a5, so the guest checks every read.
#   tools/run-hotplug-disk-test.sh <image> <tcg|kvm> <command line>
set -u
image=$1
accel=$2
cmdline=$3
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
disk=$dir/hdb.img
python3 -c '
import array, sys
words = array.array("I", (i ^ 0xa5a5a5a5 for i in range(1 << 20)))
if sys.byteorder != "little": words.byteswap()
open(sys.argv[1], "wb").write(words.tobytes())
' "$disk" || exit 1
"$here/run-image-test.sh" "$image" "$accel" "$cmdline" -- -drive "file=$disk,format=raw,if=ide,index=1"
