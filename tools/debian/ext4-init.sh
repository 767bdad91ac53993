#!/bin/sh
# Process 1 of the ext4 Debian root: the second disk holds an empty ext4 volume smaller than
# the disk, with one file /hostattr whose attribute the host set. Our names probe fills one
# directory with 100,000 names; Debian's mv, rm and ls -f work over part of it; setfattr and
# getfattr set and read attributes; resize2fs grows the mounted volume to the whole disk; the
# attribute tools on an in-memory volume as root and as an ordinary user.
# One line per check, then the closing count; tools/run-debian-test.sh reads the volume with
# e2fsck, debugfs, dumpe2fs and resize2fs afterwards.
export PATH=/usr/bin:/usr/sbin LC_ALL=C
. /sbin/checks.sh
ms() { echo $(($(date +%s%N) / 1000000)); }

echo "ext4 root: checks start"
mount -t proc proc /proc
[ -e /dev/hdb ] || mknod /dev/hdb b 3 64
mkdir -p /mnt
mount -t ext4 /dev/hdb /mnt; st=$?
check mount-ext4 "0 1" "$st $(grep -c '^/dev/hdb /mnt ext4 ' /proc/mounts)"

t0=$(ms)
names_probe /mnt/big 100000; st=$?
t1=$(ms)
check names-probe 0 $st
echo "figure: 100000 names made and every tenth looked up in $((t1 - t0)) ms"

# A tenth of the names moves to another directory, another tenth goes; the directory is read
# in its own (hash) order each time.
cd /mnt/big
mkdir /mnt/moved
t0=$(ms)
check ls-f-all "100002 1" "$(ls -f | wc -l) $(ls -f | grep -c '^name-54321$')"
ls -f | grep '^name-1' | xargs mv -t /mnt/moved; a=$?
ls -f | grep '^name-2' | xargs rm; b=$?
t1=$(ms)
echo "figure: ls -f, mv and rm over 20000 names in $((t1 - t0)) ms"
check mv-rm "0 0" "$a $b"
check ls-f-after "80002 10002 0 0" "$(ls -f | wc -l) $(ls -f /mnt/moved | wc -l) $(ls -f | grep -c '^name-[12]') $(
    ls -f /mnt/moved | grep -vc '^name-1\|^\.')"
check ls-sorted-ends "name-00000 name-99999 name-10000 name-19999" "$(ls | head -n 1) $(ls | tail -n 1) $(
    ls /mnt/moved | head -n 1) $(ls /mnt/moved | tail -n 1)"
check names-stat "yes yes no" "$([ -f name-30000 ] && echo yes) $([ -f /mnt/moved/name-15555 ] && echo yes) $(
    [ -e name-25555 ] || [ -e name-15555 ] || echo no)"
cd /

# Attributes: a short value that fits in the inode, a long one that needs a block, a removed
# one; the host's attribute read back.
: >/mnt/attr-file
setfattr -n user.colour -v blue /mnt/attr-file; a=$?
long=$(seq 1000 1300 | tr -d '\n')
setfattr -n user.long -v "$long" /mnt/attr-file; b=$?
setfattr -n user.gone -v x /mnt/attr-file && setfattr -x user.gone /mnt/attr-file; c=$?
check setfattr "0 0 0" "$a $b $c"
check getfattr-own "blue $long" "$(getfattr --absolute-names -n user.colour --only-values /mnt/attr-file) $(
    getfattr --absolute-names -n user.long --only-values /mnt/attr-file)"
check getfattr-list "user.colour user.long" "$(getfattr --absolute-names -d -m - /mnt/attr-file | sed -n 's/=.*//p' | sort | tr '\n' ' ' | sed 's/ $//')"
check getfattr-host "host-value" "$(getfattr --absolute-names -n user.origin --only-values /mnt/hostattr)"

# Online growth to the whole disk.
before=$(stat -f -c %b /mnt)
resize2fs /dev/hdb >resize.log 2>&1; st=$?
[ $st -eq 0 ] || cat resize.log
after=$(stat -f -c %b /mnt)
echo "figure: the mounted volume grew from $before to $after blocks"
check resize2fs-online "0 yes" "$st $([ "$after" -gt "$before" ] && echo yes)"
check grown-volume-writable "0 0" "$(seq 1 50000 >/mnt/after-resize; echo $?) $(seq 1 50000 | cmp -s - /mnt/after-resize; echo $?)"

umount /mnt; check umount-ext4 0 $?

# Attributes on an in-memory volume: trusted names round-trip for root and stay hidden from,
# and closed to, an ordinary user; security names are closed to that user; user names are not
# kept there.
mount -t ramstore none /mnt; st=$?
: >/mnt/f; chmod 666 /mnt/f
setfattr -n trusted.t -v one /mnt/f; a=$?
check ramstore-trusted "0 0 one" "$st $a $(getfattr --absolute-names -n trusted.t --only-values /mnt/f 2>&1)"
as_user() { setpriv --reuid=1000 --regid=1000 --clear-groups "$@" 2>&1; }
check ramstore-trusted-user "hidden denied" "$(as_user getfattr -n trusted.t /mnt/f | grep -q 'No such attribute\|No data available' &&
    echo hidden) $(as_user setfattr -n trusted.t -v two /mnt/f | grep -q 'Operation not permitted' && echo denied)"
check ramstore-security-user denied "$(as_user setfattr -n security.s -v x /mnt/f | grep -q 'Operation not permitted' && echo denied)"
check ramstore-user-names unsupported "$(setfattr -n user.u -v x /mnt/f 2>&1 | grep -q 'Operation not supported' && echo unsupported)"
umount /mnt
umount /proc
mount -n -o remount,ro / || echo "remount read-only failed"
echo "ext4: $passed passed, $failed failed"
while :; do sleep 1000; done
