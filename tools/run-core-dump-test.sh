#!/usr/bin/env bash
# The core-dump test: boots the test image with the root image as the RAM disk and an empty
# mke2fs volume as QEMU's second IDE disk, on which /bin/core_probe's children crash; after QEMU
# exits the cores are taken out with debugfs and read with readelf and gdb. /bin/block_probe
# traces its own direct reads of the same disk.
#   tools/run-core-dump-test.sh <image> <root image> <probe program with symbols> <tcg|kvm>
set -u
image=$1
root=$2
probe=$3
accel=$4
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
disk=$dir/hdb.img
mke2fs -q -F -t ext2 -b 1024 "$disk" 16M >/dev/null 2>&1 || { echo "mke2fs failed"; exit 1; }
"$here/run-image-test.sh" "$image" "$accel" "console=ttyS0 root=/dev/ram0 ro test.coredisk test.only=core_probe_,piped_cores_,block_probe_" -- \
  -initrd "$root" -drive "file=$disk,format=raw,if=ide,index=1" || exit 1
fail=0
check() {  # what, then the command whose success says it holds
  local what=$1; shift
  if ! "$@"; then echo "core dump: $what"; fail=1; fi
}
report=$(e2fsck -fn "$disk" 2>&1); st=$?
[ $st -eq 0 ] || { echo "$report"; echo "core dump: e2fsck -fn exit status $st"; fail=1; }
debugfs -R "dump /one/core $dir/one" "$disk" >/dev/null 2>&1
debugfs -R "dump /three/core $dir/three" "$disk" >/dev/null 2>&1
debugfs -R "dump /linked/core $dir/linked" "$disk" >/dev/null 2>&1
debugfs -R "dump /foreign/core $dir/foreign" "$disk" >/dev/null 2>&1
debugfs -R "dump /piped/core $dir/piped" "$disk" >/dev/null 2>&1
header=$(readelf -h "$dir/one" 2>&1)
check "type CORE" sh -c 'echo "$0" | grep -q "Type: *CORE"' "$header"
check "machine 80386" sh -c 'echo "$0" | grep -q "Machine: *Intel 80386"' "$header"
loads=$(readelf -l "$dir/one" 2>&1 | grep -c LOAD)
check "load headers ($loads)" test "$loads" -ge 4
notes=$(readelf -n "$dir/one" 2>&1)
for n in NT_PRSTATUS NT_FPREGSET NT_PRPSINFO NT_AUXV; do
  check "note $n" sh -c 'echo "$0" | grep -q "$1"' "$notes" "$n"
done
bt=$(gdb -batch -nx -ex "bt" -ex "info registers eip" "$probe" "$dir/one" 2>&1)
check "gdb names the signal" sh -c 'echo "$0" | grep -q SIGSEGV' "$bt"
check "gdb names crash_here" sh -c 'echo "$0" | grep -q crash_here' "$bt"
check "gdb shows eip" sh -c 'echo "$0" | grep -q "^eip "' "$bt"
statuses=$(readelf -n "$dir/three" 2>&1 | grep -c NT_PRSTATUS)
check "three status notes ($statuses)" test "$statuses" -eq 3
threads=$(gdb -batch -nx -ex "info threads" "$probe" "$dir/three" 2>&1 | grep -cE '^[ *]+[0-9]+ +(Thread|LWP|process)')
check "gdb sees three threads ($threads)" test "$threads" -eq 3
piped=$(gdb -batch -nx -ex "bt" "$probe" "$dir/piped" 2>&1)
check "the piped core is a core" sh -c 'readelf -h "$0" 2>&1 | grep -q "Type: *CORE"' "$dir/piped"
check "gdb reads the piped core" sh -c 'echo "$0" | grep -q crash_here' "$piped"
check "a core with two links is left as it was" sh -c 'printf "keep\n" | cmp -s - "$0"' "$dir/linked"
check "another user's core is left as it was" sh -c 'printf "keep\n" | cmp -s - "$0"' "$dir/foreign"
check "no core without a core limit" sh -c '! debugfs -R "ls /" "$0" 2>/dev/null | grep -qw core' "$disk"
if [ $fail -ne 0 ]; then echo "$header"; echo "$notes"; echo "$bt"; fi
[ $fail -eq 0 ] && echo "core dump: readelf and gdb read the cores"
exit $fail
