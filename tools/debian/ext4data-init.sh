#!/bin/sh
# Process 1 of the ext4 data root: the second disk holds an empty ext4 volume. Debian's dd
# writes a 64 MB file with one fsync, four pipelines pinned to the four CPUs write 16 MB each
# at once, split makes 10,000 small files that tar and cp -a copy; our probe writes a file
# through a shared mapping; fallocate, truncate, cp --sparse=always and filefrag work on
# preallocated and punched files; one file is read from four CPUs while it is grown and
# punched; chattr sets and refuses flags; busybox mounts with options,
# shows the volume with df, syncs, remounts it read-only and unmounts it. The data are lines
# of seq, so every block differs and the host rebuilds them. One line per check, then the
# closing count; the host reads the volume with e2fsck and debugfs afterwards, also after a
# run it cut short by killing QEMU at one of the "ext4data:" lines.
export PATH=/usr/bin:/usr/sbin LC_ALL=C
. /sbin/checks.sh
ms() { echo $(($(date +%s%N) / 1000000)); }
# lines FIRST BYTES: the first BYTES bytes of the nine-byte lines of seq counting from FIRST.
lines() { seq "$1" 99999999 | head -c "$2"; }

echo "ext4 data root: checks start"
mount -t proc proc /proc
[ -e /dev/hdb ] || mknod /dev/hdb b 3 64
mkdir -p /mnt
busybox mount -t ext4 -o noatime,data=ordered,commit=5 /dev/hdb /mnt; st=$?
check busybox-mount-options "0 1" "$st $(grep -c '^/dev/hdb /mnt ext4 rw,noatime' /proc/mounts)"

t0=$(ms)
lines 10000000 67108864 | dd of=/mnt/big bs=1M iflag=fullblock conv=fsync status=none; st=$?
t1=$(ms)
check dd-fsync "0 67108864" "$st $(stat -c %s /mnt/big)"
echo "figure: 64 MB by dd bs=1M conv=fsync in $((t1 - t0)) ms"
echo "ext4data: big fsynced"

# Four writers at once, each pinned to its own CPU; each syncs its file.
t0=$(ms)
for k in 0 1 2 3; do
    taskset -c $k sh -c "seq $((20000000 + k * 2000000)) 99999999 | head -c 16777216 |
        dd of=/mnt/par$k bs=1M iflag=fullblock conv=fsync status=none; echo \$? >/mnt/par$k.rc" &
done
wait
t1=$(ms)
check parallel-writers "0 0 0 0" "$(cat /mnt/par0.rc /mnt/par1.rc /mnt/par2.rc /mnt/par3.rc | tr '\n' ' ' | sed 's/ $//')"
check parallel-sizes "16777216 16777216 16777216 16777216" "$(stat -c %s /mnt/par0 /mnt/par1 /mnt/par2 /mnt/par3 | tr '\n' ' ' | sed 's/ $//')"
rm -f /mnt/par?.rc
echo "figure: four 16 MB writers on four CPUs in $((t1 - t0)) ms"
echo "ext4data: parallel fsynced"

# 10,000 small files in one directory, then copied by tar and by cp -a.
t0=$(ms)
mkdir /mnt/small && seq 1 200000 | split -l 20 -a 4 - /mnt/small/f; st=$?
check split-small-files "0 10000" "$st $(ls -f /mnt/small | grep -c '^f')"
echo "ext4data: tree copying"
mkdir /mnt/untar && tar -cf - -C /mnt small | tar -xf - -C /mnt/untar; st=$?
check tar-copy "0" "$st"
cp -a /mnt/small /mnt/cp-a; st=$?
check cp-a "0" "$st"
check trees-equal "0 0" "$(diff -r /mnt/small /mnt/untar/small >/dev/null; echo $?) $(diff -r /mnt/small /mnt/cp-a >/dev/null; echo $?)"
sync; check sync $? 0
t1=$(ms)
echo "figure: 10000 small files made, copied by tar and cp -a and compared in $((t1 - t0)) ms"
echo "ext4data: tree synced"

# Pages written only through a shared mapping (blocks allocated at fault time).
shared_write_probe /mnt/mapped 300; check shared-mapping-writes 0 $?

# Space allocated, then half overwritten in place: the rest still reads as zeros.
fallocate -l 4M /mnt/prealloc; a=$?
lines 30000000 2097152 | dd of=/mnt/prealloc bs=64k iflag=fullblock conv=notrunc,fsync status=none; b=$?
check prealloc-overwrite "0 0 4194304" "$a $b $(stat -c %s /mnt/prealloc)"
check prealloc-contents "0 0" "$(lines 30000000 2097152 | cmp -s - /mnt/prealloc -n 2097152; echo $?) $(
    head -c 2097152 /dev/zero | cmp -s - /mnt/prealloc -i 0:2097152; echo $?)"

# Keep-size preallocation, a punched hole, coreutils' truncate, a sparse copy; filefrag's view
# of the punched file is kept for the host to compare with its own reading of the tree.
: >/mnt/keep; fallocate -n -l 1M /mnt/keep; a=$?
check fallocate-keep-size "0 0 1024" "$a $(stat -c %s /mnt/keep) $(du -k /mnt/keep | cut -f1)"
lines 40000000 4194304 >/mnt/holes; a=$?
fallocate -p -o 1048576 -l 1048576 /mnt/holes; b=$?
truncate -s 3M /mnt/holes; c=$?
check punch-truncate "0 0 0 3145728 2048" "$a $b $c $(stat -c %s /mnt/holes) $(du -k /mnt/holes | cut -f1)"
check punched-zeros 0 "$(head -c 1048576 /dev/zero | cmp -s - /mnt/holes -i 0:1048576 -n 1048576; echo $?)"
cp --sparse=always /mnt/holes /mnt/holes-copy; a=$?
check cp-sparse-always "0 0 2048" "$a $(cmp -s /mnt/holes /mnt/holes-copy; echo $?) $(du -k /mnt/holes-copy | cut -f1)"
sync
filefrag -v /mnt/holes >/mnt/holes.frag 2>&1; check filefrag $? 0

# Flag requests: immutable and append-only need the capability; the extents flag stays.
: >/mnt/immutable; : >/mnt/append; : >/mnt/denied
chattr +i /mnt/immutable; a=$?
chattr +a /mnt/append; b=$?
has() { case $(lsattr "$1" | cut -d' ' -f1) in *$2*) echo yes ;; *) echo no ;; esac; }
check chattr-set "0 0 yes yes yes yes" "$a $b $(has /mnt/immutable i) $(has /mnt/append a) $(has /mnt/immutable e) $(
    has /mnt/append e)"
refused() { if (eval "$1") 2>/dev/null; then echo taken; else echo refused; fi; }
check immutable-append-refuse "refused refused refused" "$(refused 'echo x >>/mnt/immutable') $(
    refused 'echo x >/mnt/append') $(refused 'rm -f /mnt/immutable')"
check append-appends "taken 2" "$(refused 'echo x >>/mnt/append') $(stat -c %s /mnt/append)"
out=$(setpriv --bounding-set=-linux_immutable chattr +i /mnt/denied 2>&1); a=$?
check chattr-without-capability "1 yes no" "$a $(echo "$out" | grep -q 'Operation not permitted' && echo yes) $(
    has /mnt/denied i)"
flag_request_probe /mnt/big; check flag-requests 0 $?

# One file read from four CPUs while one writer allocates past its end and another punches
# holes into its first half: its second half reads its lines all along.
lines 50000000 8388608 | dd of=/mnt/race bs=1M iflag=fullblock conv=fsync status=none
tail -c 4194304 /mnt/race >/mnt/race-half
pids=
for k in 0 1 2 3; do
    taskset -c $k sh -c 'for r in 1 2 3 4 5 6; do cmp -s -i 4194304:0 /mnt/race /mnt/race-half -n 4194304 || exit 1; done' &
    pids="$pids $!"
done
taskset -c 2 sh -c 'for i in $(seq 0 15); do seq 60000000 99999999 | head -c 262144 |
    dd of=/mnt/race bs=64k seek=$((128 + i * 4)) iflag=fullblock conv=notrunc status=none || exit 1; done' &
pids="$pids $!"
taskset -c 3 sh -c 'for j in 0 1 2 3 4 5 6 7; do fallocate -p -o $((j * 524288)) -l 131072 /mnt/race || exit 1; done' &
pids="$pids $!"
rcs=
for p in $pids; do wait $p; rcs="$rcs $?"; done
check race-readers-allocator-puncher " 0 0 0 0 0 0" "$rcs"
rm -f /mnt/race-half
check race-size 12582912 "$(stat -c %s /mnt/race)"

# busybox's own view and calls: df, sync, a read-only remount, the unmount.
check busybox-df "yes" "$(busybox df /mnt | grep -q '^/dev/hdb .* /mnt$' && echo yes)"
busybox sync; check busybox-sync 0 $?
busybox mount -o remount,ro /mnt; st=$?
check busybox-remount-ro "0 1 refused" "$st $(grep -c '^/dev/hdb /mnt ext4 ro' /proc/mounts) $(refused ': >/mnt/after-ro')"
busybox umount /mnt; check busybox-umount "0 0" "$? $(grep -c ' /mnt ' /proc/mounts)"
umount /proc
mount -n -o remount,ro / || echo "remount read-only failed"
echo "ext4data: $passed passed, $failed failed"
while :; do sleep 1000; done
