#!/bin/sh
# Process 1 of the ext3 Debian root: Debian's tar, cp -a, diff and rm -r fill and empty an
# ext3 volume on the second disk, the access-list and attribute tools mark what cp -a must
# keep, and resize2fs grows the mounted volume; one line per check, then a closing count that
# tools/run-debian-test.sh judges; the host then checks the disk with e2fsck and debugfs.
export PATH=/usr/bin:/usr/sbin LC_ALL=C
. /sbin/checks.sh
ms() { echo $(($(date +%s%N) / 1000000)); }

echo "ext3 root: checks start"
mount -n -t proc proc /proc
mkdir -p /mnt
check mount-ext3 0 "$(mount -n -t ext3 -o acl,user_xattr /dev/hdb /mnt; echo $?)"
cd /mnt || exit 1

t0=$(ms)
check tar-unpack 0 "$(tar -xpf tree.tar; echo $?)"
t1=$(ms)
check tar-names "10000 2 numbers 5000" "$(ls t/many | wc -l) $(stat -c %h t/numbers) $(readlink t/soft) $(wc -l <t/soft)"
check tar-sparse "8388608 yes middle" "$(stat -c %s t/sparse) $([ "$(stat -c %b t/sparse)" -lt 64 ] && echo yes) $(
    dd if=t/sparse bs=1 skip=4000000 count=6 2>/dev/null)"
check tar-nodes "character special file 1 3|block special file 7 0|fifo" \
    "$(stat -c '%F %t %T' t/nodes/null)|$(stat -c '%F %t %T' t/nodes/loop)|$(stat -c %F t/nodes/fifo)"

# ext3's trace events name the inode stat gives: a file made, written, synced and removed,
# read back with cat from the tracing directory.
mkdir -p /dbg && mount -n -t debugfs none /dbg
e=/dbg/tracing/events tr=/dbg/tracing/trace
echo 1 >$e/ext3/enable
echo data >/mnt/traced && sync
ino=$(stat -c %i /mnt/traced)
rm /mnt/traced
echo 0 >$e/ext3/enable
check ext3-events "yes yes yes yes yes" "$(grep -q "e3_ev_inode_allocated: dev 3,64 ino $ino dir " $tr && echo yes) $(
    grep -q "e3_ev_write_begin: dev 3,64 ino $ino pos 0 len 5 " $tr && echo yes) $(
    grep -q "e3_ev_unlink_begin: dev 3,64 ino $ino size 5 parent " $tr && echo yes) $(
    grep -q "e3_ev_unlink_end: dev 3,64 ino $ino ret 0$" $tr && echo yes) $(
    grep -q "e3_ev_fs_sync: dev 3,64 wait " $tr && echo yes)"
# The file's one block: mapped with create, allocated where the mapping put it, and freed from
# there when the file goes; the root's ext2 volume (3,0) fires none of ext3's events through the
# routines the two share.
map=$(grep -o "e3_ev_map_end: dev 3,64 ino $ino lblk 0 pblk [0-9]* len 1 ret 1\$" $tr | head -1)
pblk=${map#*pblk }; pblk=${pblk%% *}
check ext3-block-events "yes yes yes yes 0" "$(
    grep -q "e3_ev_map_begin: dev 3,64 ino $ino lblk 0 len [0-9]* create 1\$" $tr && echo yes) $(
    [ -n "$map" ] && echo yes) $(
    grep -q "e3_ev_blocks_allocated: dev 3,64 ino $ino count 1 goal [0-9]* block $pblk\$" $tr && echo yes) $(
    grep -q "e3_ev_blocks_free: dev 3,64 ino $ino mode 0100644 block $pblk count 1\$" $tr && echo yes) $(
    grep 'e3_ev_' $tr | grep -vc 'e3_ev_[a-z_]*: dev 3,64 ')"
umount -n /dbg

setfacl -m u:1234:rw,g:77:r t/numbers && setfattr -n user.note -v kept t/numbers &&
    setfacl -d -m u:1234:rwx t/many && touch t/many/new
check acl-set-and-inherit "user:1234:rw- user:1234:rwx kept" "$(getfacl -cp t/numbers 2>/dev/null | grep '^user:1234') $(
    getfacl -cp t/many/new 2>/dev/null | grep '^user:1234' | cut -d'#' -f1 | tr -d '\t ') $(
    getfattr --only-values -n user.note t/numbers 2>/dev/null)"

# The list decides for someone who is neither owner nor in the group: the named user may
# write, anyone else may not even read (chroot to / switches the ids as a plain user would).
echo first >probe && chmod 640 probe && setfacl -m u:1234:rw probe
as() { id=$1; shift; chroot --userspec=$id:$id --groups= / "$@"; }
# setpriv keeps its capabilities across the change of ids, then drops them.
check setpriv-changes-ids "1234 1234" "$(setpriv --reuid=1234 --regid=1234 --clear-groups sh -c 'echo $(id -u) $(id -g)' 2>&1)"
check acl-named-user-probe "0 1 first+granted" "$(as 1234 sh -c 'echo granted >>/mnt/probe' 2>&1; echo $?) $(
    as 4321 cat /mnt/probe >/dev/null 2>&1; echo $?) $(tr '\n' + <probe | sed 's/+$//')"
rm probe

mkdir copy
t2=$(ms)
check cp-a 0 "$(cp -a t copy/; echo $?)"
t3=$(ms)
check copies-compare 0 "$(diff -r --no-dereference -x nodes t copy/t; echo $?)"
# Names, kinds, modes, sizes (folders' sizes depend on the order names came in), link
# targets and counts.
shape() { (cd "$1" && find . \( -type d -printf '%p %y %m %n\n' \) -o -printf '%p %y %m %s %l %n\n' | sort | cksum); }
check copies-keep-shape "$(shape t)" "$(shape copy/t)"
check copies-keep-lists "$(getfacl -cp t/numbers t/many 2>/dev/null | cksum) kept" \
    "$(getfacl -cp copy/t/numbers copy/t/many 2>/dev/null | cksum) $(getfattr --only-values -n user.note copy/t/numbers 2>/dev/null)"
check copies-keep-nodes "$(stat -c '%F %t %T' t/nodes/*)" "$(stat -c '%F %t %T' copy/t/nodes/*)"

t4=$(ms)
check rm-r "0 absent" "$(rm -r t; echo $?) $([ -e t ] && echo present || echo absent)"
t5=$(ms)
echo "figure: tar -x $((t1 - t0)) ms, cp -a $((t3 - t2)) ms, rm -r $((t5 - t4)) ms"

check resize2fs-online 0 "$(resize2fs /dev/hdb >/dev/null 2>&1; echo $?)"

cd /
check umount-ext3 0 "$(umount -n /mnt; echo $?)"
umount -n /proc
sync
mount -n -o remount,ro / || echo "remount read-only failed"
echo "ext3: $passed passed, $failed failed"
while :; do sleep 1000; done
