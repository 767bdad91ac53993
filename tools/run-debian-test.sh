#!/usr/bin/env bash
# Boots the kernel on a root made of Debian's own i386 programs (tools/mkroot-debian.sh) as
# QEMU's first IDE disk and judges the serial log: every check the root's script names must
# say ok, its closing line must count no failure, and no warning or crash may appear. QEMU is
# stopped once the closing line is there (or at the time limit); then e2fsck -fn must find
# the disk the guest wrote clean. The guest's timing figure is printed for information.
# With a cut line, QEMU is killed (no unmount) five seconds after the guest printed it: the
# checks printed until then must say ok, and the second disk is judged after e2fsck replayed
# its journal on a copy (the ext4data kind).
#   tools/run-debian-test.sh <kernel> <busybox|minbase|threads|ext4|ext4data|ext3> <cache folder> <tcg|kvm> [seconds [cut line]]
set -u
kernel=$1
kind=$2
cache=$3
accel=$4
limit=${5:-240}
cut=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
disk=$dir/root.img
log=$dir/serial.log
"$here/mkroot-debian.sh" "$kind" "$cache" "$disk" || { echo "run-debian-test: no $kind root"; exit 1; }
# The debugger checks run a program of ours, built with debug information beside the kernel;
# the ext4 checks our names probe, the busybox root's memory groups our event-counter probe
# and its modules our probe of the load and unload calls.
ours=
[ "$kind" = busybox ] && ours="memgroup_probe module_probe"
[ "$kind" = minbase ] && ours=debug_target
[ "$kind" = ext4 ] && ours=names_probe
[ "$kind" = ext4data ] && ours="shared_write_probe flag_request_probe"
# The busybox root loads the modules the build signed, and our probe of the raw calls.
if [ "$kind" = busybox ]; then
  mods=$(dirname "$kernel")/modules
  printf 'mkdir /lib\nmkdir /lib/test-modules\nmkdir /usr\nmkdir /usr/bin\n' | debugfs -w -f - "$disk" >/dev/null 2>&1
  for m in exporter importer with_params failing_init plain plain-unsigned; do
    [ -f "$mods/$m.ko" ] || { echo "run-debian-test: no $mods/$m.ko"; exit 1; }
    printf 'cd /lib/test-modules\nwrite %s %s.ko\n' "$mods/$m.ko" "$m" | debugfs -w -f - "$disk" >/dev/null 2>&1
  done
  debugfs -R "stat /lib/test-modules/plain-unsigned.ko" "$disk" 2>/dev/null | grep -q 'Inode:' ||
    { echo "run-debian-test: could not put the modules on the root"; exit 1; }
fi
for p in $ours; do
  target=$(dirname "$kernel")/user/$p
  [ -x "$target" ] || { echo "run-debian-test: no $target"; exit 1; }
  # The busybox root has no /usr/bin of its own: made here when missing.
  printf 'mkdir /usr\nmkdir /usr/bin\ncd /usr/bin\nwrite %s %s\n' "$target" "$p" | debugfs -w -f - "$disk" >/dev/null 2>&1
  debugfs -R "stat /usr/bin/$p" "$disk" 2>/dev/null | grep -q 'Mode:  0755' ||
    { echo "run-debian-test: could not put $p on the root"; exit 1; }
done
case $kind in
  busybox) init=/sbin/init ;;
  minbase|threads|ext4|ext4data|ext3) init=/sbin/debian-checks ;;
esac
# The threads root also has every robust-list registration logged: each thread of a program
# registers its list once.
extra=""
[ "$kind" = threads ] && extra=" syscall.trace=311"
# The busybox root reads back a built-in parameter the command line set, and mounts an ext4
# volume from the second disk; its disks complete requests from their interrupt line (the
# default), whose files the root checks. The register debug files are asked for too.
drives=()
if [ "$kind" = busybox ]; then
  extra=" ptynode.limit=300 soc.registers"
  ext4=$dir/hdb.img
  mke2fs -q -F -t ext4 -O ^metadata_csum "$ext4" 16M >/dev/null 2>&1 || { echo "run-debian-test: mke2fs failed"; exit 1; }
  drives=(-drive "file=$ext4,format=raw,if=ide,index=1")
fi
# The minimal root reads a partitioned second disk with Debian's own partition tools.
if [ "$kind" = minbase ]; then
  "$here/partition-test-disk.sh" "$dir/hdb.img" || { echo "run-debian-test: no partitioned disk"; exit 1; }
  drives=(-drive "file=$dir/hdb.img,format=raw,if=ide,index=1")
fi
# The ext4 root gets an empty 4 KiB-block volume of 200 MB with room for 100,000 names, on
# a 400 MB disk it grows onto, and one file whose attribute the host sets.
if [ "$kind" = ext4 ]; then
  ext4=$dir/hdb.img
  mke2fs -q -F -t ext4 -O ^metadata_csum -b 4096 -N 110000 "$ext4" 200M >/dev/null 2>&1 &&
    truncate -s 400M "$ext4" &&
    debugfs -w -R "write /dev/null hostattr" "$ext4" >/dev/null 2>&1 &&
    debugfs -w -R "ea_set /hostattr user.origin host-value" "$ext4" >/dev/null 2>&1 ||
    { echo "run-debian-test: no ext4 disk"; exit 1; }
  drives=(-drive "file=$ext4,format=raw,if=ide,index=1")
fi
# The ext4 data root writes an empty 512 MB volume (tools/ext4data-host.sh).
if [ "$kind" = ext4data ]; then
  . "$here/ext4data-host.sh"
  ext4=$dir/hdb.img
  ext4data_disk "$ext4" || { echo "run-debian-test: no ext4 disk"; exit 1; }
  drives=(-drive "file=$ext4,format=raw,if=ide,index=1")
fi
# The ext3 root fills and empties an ext3 volume on the second disk: a tar archive made here
# (10,000 names in one folder, hard and symbolic links, a sparse file, device nodes, a FIFO)
# is unpacked there, copied with cp -a after access lists and attributes were set, compared
# and removed; then resize2fs grows the mounted volume from 24 MB to the disk's 40 MB.
if [ "$kind" = ext3 ]; then
  src=$dir/src
  mkdir -p "$src/t/many" "$src/t/nodes" && : >"$src/t/many/keep" &&
    (cd "$src/t/many" && seq -f 'name-%05g' 1 9999 | xargs touch) &&
    seq 1 5000 >"$src/t/numbers" && ln "$src/t/numbers" "$src/t/hard" && ln -s numbers "$src/t/soft" &&
    truncate -s 8M "$src/t/sparse" && printf middle | dd of="$src/t/sparse" bs=1 seek=4000000 conv=notrunc 2>/dev/null &&
    mknod "$src/t/nodes/null" c 1 3 && mknod "$src/t/nodes/loop" b 7 0 && mkfifo "$src/t/nodes/fifo" &&
    (cd "$src" && tar --format=gnu -S -cf "$src/tree.tar" t) && mkdir -p "$src/img" && mv "$src/tree.tar" "$src/img/" ||
    { echo "run-debian-test: the archive could not be made"; exit 1; }
  ext3=$dir/hdb.img
  mke2fs -q -F -t ext3 -O dir_index -b 1024 -N 24576 -d "$src/img" "$ext3" 24M >/dev/null 2>&1 &&
    truncate -s 40M "$ext3" || { echo "run-debian-test: mke2fs failed"; exit 1; }
  drives=(-drive "file=$ext3,format=raw,if=ide,index=1")
fi
# As for the image tests, KERN_IMAGE_APPEND adds words to the command line.
[ -n "${KERN_IMAGE_APPEND:-}" ] && extra="$extra $KERN_IMAGE_APPEND"
script=$here/debian/$kind-init.sh
closing="^$kind: [0-9]+ passed, [0-9]+ failed\$"

cpu=()
[ "$accel" = kvm ] && cpu=(-cpu host)
# The busybox root lists the range registers the firmware set: an emulated CPU that has them.
[ "$accel" = tcg ] && [ "$kind" = busybox ] && cpu=(-cpu qemu32,+mtrr)
qemu-system-i386 -kernel "$kernel" -append "console=ttyS0 root=/dev/hda rw init=$init$extra" \
  -drive "file=$disk,format=raw,if=ide,index=0" "${drives[@]}" -accel "$accel" "${cpu[@]}" -smp 4 -m 512M \
  -display none -no-reboot -monitor none -serial "file:$log" </dev/null &
qemu=$!
touch "$log"
for _ in $(seq "$limit"); do
  tr -d '\r' <"$log" | grep -Eq "$closing|Kernel panic|init: no program to run" && break
  [ -n "$cut" ] && grep -aqxF "$cut" <(tr -d '\r' <"$log") && { sleep 5; kill -9 "$qemu" 2>/dev/null; break; }
  kill -0 "$qemu" 2>/dev/null || break
  sleep 1
done
# The guest remounted its root read-only before the closing line: nothing is left to write.
sleep 1
kill "$qemu" 2>/dev/null
wait "$qemu" 2>/dev/null
tr -d '\r' <"$log" >"$log.text"
grep -av '^\[' "$log.text"

fail=0
bad() { echo "run-debian-test: $*"; fail=1; }
mapfile -t names < <(sed -n 's/^check \([A-Za-z0-9.-]*\) .*/\1/p' "$script")
[ ${#names[@]} -gt 0 ] || bad "no check names in $script"
grep -aq "could not be started" "$log.text" && grep -a "could not be started" "$log.text"
if [ -n "$cut" ]; then
  grep -aqxF "$cut" "$log.text" || bad "the cut line '$cut' never came (timed out after $limit s?)"
  grep -aEq "$closing" "$log.text" && bad "the run ended before the kill"
  grep -a '^check .*: FAIL' "$log.text" && bad "checks failed before the kill"
else
  for n in "${names[@]}"; do
    grep -aqx "check $n: ok" "$log.text" || bad "check $n did not pass"
  done
  grep -aEq "$closing" "$log.text" || bad "no closing line (timed out after $limit s?)"
  grep -aEq "^$kind: [0-9]+ passed, 0 failed\$" "$log.text" || bad "the closing line counts failures"
fi
grep -aq 'WARNING\|warning:\|Kernel panic\|kernel page fault' "$log.text" && bad "the boot logged a warning or a crash" &&
  grep -a -m5 'WARNING\|warning:\|Kernel panic\|kernel page fault' "$log.text"
# A killed guest left its root mounted: only a finished run's root is judged.
if [ -z "$cut" ]; then
  report=$(e2fsck -fn "$disk" 2>&1); st=$?
  [ $st -eq 0 ] || { echo "$report" | head -30; bad "e2fsck -fn exit status $st on the disk the guest wrote"; }
fi
if [ "$kind" = busybox ]; then
  report=$(e2fsck -fn "$ext4" 2>&1); st=$?
  [ $st -eq 0 ] || { echo "$report" | head -30; bad "e2fsck -fn exit status $st on the ext4 disk"; }
  # The exporter's section files are readelf's allocated sections less the two the loader
  # keeps out (module information and version), with the symbol and string tables it loads.
  want=$( (readelf -SW "$(dirname "$kernel")/modules/exporter.o" |
    awk 'index($0, "] ") { sub(/^.*\] /, ""); if (NF == 10 && $7 ~ /A/) print $1 }' |
    grep -vx '\.module_info\|\.module_version'; echo .symtab; echo .strtab) | sort | tr '\n' ' ' | sed 's/ $//')
  got=$(sed -n 's/^module-sections: //p' "$log.text" | head -1)
  [ -n "$got" ] && [ "$got" = "$want" ] || bad "the exporter's section files are '$got', readelf gives '$want'"
  # With one CPU left the code went uniprocessor, and back once the others returned.
  switches=$(sed -n 's/.*switching to \(uniprocessor\|multi-processor\) code$/\1/p' "$log.text" | tr '\n' ' ')
  [ "$switches" = "uniprocessor multi-processor " ] || bad "the code switches were '$switches'"
  # The notes file shows the note section readelf finds in the kernel file.
  readelf -nW "$kernel" | grep -Eq '^ +kern +0x00000006' || bad "readelf finds no kern note in $kernel"
  objcopy -O binary --only-section=kern_notes "$kernel" "$dir/notes.bin"
  want=$(od -An -tx1 -v "$dir/notes.bin" | tr -d ' \n')
  got=$(sed -n 's/^kernel-notes: //p' "$log.text" | head -1)
  [ -n "$want" ] && [ "$want" = "$got" ] || bad "the notes file shows '$got', the kernel file holds '$want'"
fi
if [ "$kind" = threads ]; then
  # "syscall: <id> <command>: 311 (...) = 0": one line per thread and program image.
  regs=$(sed -n 's/.*syscall: \([0-9]*\) python3[.0-9]*: 311 .*/\1/p' "$log.text" | sort | uniq -c)
  threads=$(echo "$regs" | grep -c .)
  twice=$(echo "$regs" | awk '$1 != 1' | grep -c .)
  [ "$threads" -ge 20 ] || bad "python3 registered robust lists from $threads threads, want at least 20"
  [ "$twice" -eq 0 ] || bad "$twice python3 threads registered their robust list more than once"
fi
if [ "$kind" = minbase ]; then
  # What dd conv=fsync and cp + sync wrote must be on the disk itself.
  seq 1 20000 >"$dir/numbers"
  for f in dd-fsync cp-sync; do
    debugfs -R "dump /var/tmp/$f $dir/$f" "$disk" >/dev/null 2>&1
    cmp -s "$dir/numbers" "$dir/$f" || bad "/var/tmp/$f on the disk does not hold the numbers"
  done
  # The core image as readelf sees it: a core file whose load segment for the kernel's base
  # starts right after the first page (the guest copied the text from there), and whose
  # text pages hold the kernel file's text byte for byte (but for the function-entry sites).
  debugfs -R "dump /var/tmp/kcore-head $dir/kcore-head" "$disk" >/dev/null 2>&1
  debugfs -R "dump /var/tmp/kcore-text $dir/kcore-text" "$disk" >/dev/null 2>&1
  ph=$(readelf -lW "$dir/kcore-head" 2>/dev/null)
  echo "$ph" | grep -q "Elf file type is CORE" || bad "readelf does not see a core file in the core image"
  echo "$ph" | grep -Eq "^ +NOTE +0x0+[0-9a-f]+ 0x0+ " || bad "the core image has no note segment"
  off=$(echo "$ph" | awk '$1 == "LOAD" && $3 == "0xc0000000" { print $2 }')
  [ "$off" = 0x001000 ] || bad "the core image's load segment for 0xc0000000 starts at '$off', not 0x001000"
  read -r taddr tsize < <(readelf -SW "$kernel" |
    sed -n 's/.* \.text  *PROGBITS  *\([0-9a-f]*\) [0-9a-f]* \([0-9a-f]*\) .*/\1 \2/p')
  [ "$taddr" = c1200000 ] || bad "the kernel's text starts at $taddr, the guest copied from c1200000"
  objcopy -O binary --only-section=.text "$kernel" "$dir/text.bin"
  # The guest copies the first 300 text pages; the text may be longer than that.
  n=$(stat -c %s "$dir/kcore-text" 2>/dev/null || echo 0)
  [ "$n" -gt $((0x$tsize)) ] && n=$((0x$tsize))
  [ "$n" -gt 0 ] || bad "the core image's text copy is empty"
  # The function-entry sites are rewritten at start-up (no-ops until traced): left out.
  python3 "$here/kernel-text-equal.py" "$kernel" "$dir/text.bin" "$dir/kcore-text" "$n" ||
    bad "the core image's text pages differ from the kernel's text"
fi
if [ "$kind" = ext4 ]; then
  report=$(e2fsck -fn "$ext4" 2>&1); st=$?
  [ $st -eq 0 ] || { echo "$report" | head -30; bad "e2fsck -fn exit status $st on the ext4 disk"; }
  # The big directory is indexed with a level of nodes under its root.
  levels=$(debugfs -R "htree_dump /big" "$ext4" 2>/dev/null | sed -n 's/^[[:space:]]*Indirect levels: //p')
  [ "${levels:-0}" -ge 1 ] 2>/dev/null || bad "htree_dump /big shows indirect levels '$levels', want a node level"
  # 100 names drawn at random: the ones mv took are in /moved and not in /big, the ones rm
  # took in neither, the others in /big.
  found() { debugfs -R "stat $1" "$ext4" 2>/dev/null | grep -q '^Inode: [0-9]'; }
  for i in $(shuf -i 0-99999 -n 100); do
    n=$(printf 'name-%05d' "$i")
    case $n in
      name-1*) want="no yes" ;;
      name-2*) want="no no" ;;
      *) want="yes no" ;;
    esac
    got="$(found "/big/$n" && echo yes || echo no) $(found "/moved/$n" && echo yes || echo no)"
    [ "$got" = "$want" ] || bad "debugfs stat of $n in /big and /moved: $got, want $want"
  done
  # What setfattr wrote, read by debugfs.
  [ "$(debugfs -R "ea_get -V /attr-file user.colour" "$ext4" 2>/dev/null)" = blue ] ||
    bad "debugfs ea_get finds no user.colour = blue on /attr-file"
  long=$(seq 1000 1300 | tr -d '\n')
  [ "$(debugfs -R "ea_get -V /attr-file user.long" "$ext4" 2>/dev/null)" = "$long" ] ||
    bad "debugfs ea_get finds no long user.long on /attr-file"
  names=$(debugfs -R "ea_list /attr-file" "$ext4" 2>/dev/null | sed -n 's/^  \([a-z.]*\) (.*/\1/p' | sort | tr '\n' ' ')
  [ "$names" = "user.colour user.long " ] || bad "debugfs ea_list /attr-file shows '$names'"
  # The volume fills the disk after the guest's online resize, and the offline tool agrees.
  count=$(dumpe2fs -h "$ext4" 2>/dev/null | sed -n 's/^Block count: *//p')
  [ "$count" = $((400 * 256)) ] || bad "dumpe2fs -h block count $count, want $((400 * 256))"
  estimate=$(resize2fs -P "$ext4" 2>&1); st=$?
  { [ $st -eq 0 ] && echo "$estimate" | grep -q '^Estimated minimum size' && ! echo "$estimate" | grep -qi 'run\|error\|bad'; } ||
    { echo "$estimate"; bad "resize2fs -P complains (exit $st)"; }
fi
if [ "$kind" = ext4data ]; then
  stage=4
  if [ -n "$cut" ]; then
    # What the guest had made durable before the kill, replayed the way the checker does.
    stage=$(grep -acxE 'ext4data: (big fsynced|parallel fsynced|tree synced)' "$log.text")
    echo "run-debian-test: killed at stage $stage"
    dumpe2fs -h "$ext4" 2>/dev/null | grep -q '^Filesystem features:.* needs_recovery' ||
      bad "the ext4 volume was not left mounted by the kill"
    e2fsck -E journal_only -y "$ext4" >/dev/null 2>&1
  fi
  ext4data_judge "$ext4" "$dir" "$stage" || bad "the ext4 volume does not hold what the guest wrote"
fi
if [ "$kind" = ext3 ]; then
  report=$(e2fsck -fn "$ext3" 2>&1); st=$?
  [ $st -eq 0 ] || { echo "$report" | head -30; bad "e2fsck -fn exit status $st on the ext3 disk"; }
  # Grown to the whole disk: 40 MB of 1 KB blocks, in five groups.
  head=$(dumpe2fs -h "$ext3" 2>/dev/null)
  blocks=$(echo "$head" | sed -n 's/^Block count: *//p')
  [ "$blocks" = 40960 ] || bad "the ext3 volume has $blocks blocks after resize2fs, want 40960"
  groups=$(dumpe2fs "$ext3" 2>/dev/null | grep -c '^Group [0-9]')
  [ "$groups" = 5 ] || bad "the ext3 volume has $groups groups after resize2fs, want 5"
  # The kept copy's list and attribute as the format's own tools read them.
  ea=$(debugfs -R "ea_list /copy/t/numbers" "$ext3" 2>/dev/null)
  echo "$ea" | grep -q 'user.note.*kept' || bad "debugfs finds no user.note on /copy/t/numbers: $ea"
  echo "$ea" | grep -q 'system.posix_acl_access' || bad "debugfs finds no access list on /copy/t/numbers: $ea"
fi
grep -a '^figure:' "$log.text" | sed 's/^/run-debian-test: /'
[ $fail -eq 0 ] && echo "run-debian-test: $kind passed (${#names[@]} checks, e2fsck clean)"
exit $fail
