#!/bin/sh
# Process 1 of the minimal Debian root (dash, started through the dynamic loader like every
# program here): one line per check on the console, then a closing count that
# tools/run-debian-test.sh judges with the lines themselves; the host then checks the disk
# this wrote with e2fsck.
export PATH=/usr/bin:/usr/sbin LC_ALL=C
. /sbin/checks.sh
ms() { echo $(($(date +%s%N) / 1000000)); }

echo "minbase root: checks start"
mkdir -p /tmp/w && cd /tmp/w || exit 1

# The root's one dynamic loader, by the name the packages give it.
loader=$(echo /lib/ld-*.so.2)
check loader-maps-libc 1 "$($loader --list /usr/bin/ls | grep -c 'libc\.so\.6 => /lib/i386-[a-z-]*/libc\.so\.6')"
check dash-exit-status "0 1 7 127" "$(true; a=$?; false; b=$?; sh -c 'exit 7'; c=$?; no-such-program 2>/dev/null; echo "$a $b $c $?")"

seq 1 20000 >numbers
check sha256sum f6351f5ead9a700e34275480b3856ea738122a7c57bdeb744a631251c069587a "$(sha256sum <numbers | cut -d' ' -f1)"
check text-tools "42:1 78:1 120" "$(cat numbers | sort -r | head -n 300 | tail -n 120 | cut -c1-2 | sort | uniq -c |
    tr -s ' ' | sed 's/^ //' | mawk '{ n[$1]++ } END { for (k in n) print k ":" n[k] }' | sort -n | tr '\n' ' ')$(
    head -n 300 numbers | tail -n 120 | wc -l)"
check grep-sed-mawk "12 x9x 45" "$(grep -cE '^(19|1)99$|^1999[0-9]$' numbers) $(echo 191 | sed 's/1/x/g') $(seq 1 9 | mawk '{ s += $1 } END { print s }')"

mkdir -p a/b/c && echo one >a/b/c/f && mv a/b/c/f a/b/c/g && cp -a a copy && ln -s b/c/g a/link
check mkdir-mv-cp-a-ln "one one b/c/g one" "$(cat a/b/c/g) $(cat copy/b/c/g) $(readlink a/link) $(cat a/link)"
touch -d '2001-02-03 04:05:06' copy/b/c/g && chmod 600 copy/b/c/g
check touch-d-stat "981173106 600 4" "$(stat -c '%Y %a %s' copy/b/c/g)"
check ls-la "total -rw------- g" "$(ls -la copy/b/c | head -n 1 | cut -d' ' -f1) $(ls -la copy/b/c | grep ' g$' | cut -d' ' -f1) $(ls copy/b/c)"
rm -r copy
check rm-r "absent" "$([ -e copy ] && echo present || echo absent)"
check pwd-id-env "/tmp/w uid=0(root) gid=0(root) 1" "$(pwd) $(id | cut -d' ' -f1-2) $(env | grep -c '^PATH=/usr/bin:/usr/sbin$')"
check date "2001-02-03" "$(date -u -d @981173106 +%F)"

mkdir -p tree/x tree/y && cp numbers tree/x/n1 && seq 5 5 50000 >tree/y/n2
sha=$(cat tree/x/n1 tree/y/n2 | sha256sum)
tar czf tree.tgz tree && mkdir out && tar xzf tree.tgz -C out
check tar-gzip-sha256 "$sha" "$(cat out/tree/x/n1 out/tree/y/n2 | sha256sum)"
check gzip-pipe "$sha" "$(cat tree/x/n1 tree/y/n2 | gzip -9 | gzip -dc | sha256sum)"
check find-xargs "2 n1 n2" "$(find out -type f | wc -l) $(find out -type f -name 'n*' -print0 | xargs -0 -n1 basename | sort | tr '\n' ' ' | sed 's/ $//')"
diff -r tree out/tree; d1=$?
echo extra >>out/tree/y/n2; diff -r tree out/tree >/dev/null; d2=$?
check diff-r "0 1" "$d1 $d2"

# A round trip with /proc not mounted: tar restores each directory's mode through a no-follow
# mode change, which the C library makes on a path-only descriptor through /proc/self/fd and,
# when that name is missing, by the plain descriptor-relative call; neither may fail.
mkdir -p rt/tree/sub/deeper && echo data >rt/tree/file && ln -s file rt/tree/link && chmod 751 rt/tree/sub
(cd rt && tar cf ../rt.tar tree) && mkdir rt-out && tar xf rt.tar -C rt-out; st=$?
check tar-modes-without-proc "0 no-proc 755 751 755 file data" "$st $([ -e /proc/self ] && echo proc || echo no-proc) $(
    stat -c %a rt-out/tree rt-out/tree/sub rt-out/tree/sub/deeper | tr '\n' ' ')$(readlink rt-out/tree/link) $(cat rt-out/tree/link)"

# A whole-file lock held by another process: a non-blocking attempt exits 1, one after the
# holder's end takes it.
: >lockfile
flock -x lockfile sleep 1 &
sleep 0.3
flock -n lockfile true; held=$?
wait
flock -n lockfile true; free=$?
check flock-n "1 0" "$held $free"

# A crash under an unlimited core limit leaves a core file (the shell's exit status says so)
# that gdb reads: the signal and the registers.
mkdir -p /tmp/cores && (cd /tmp/cores && ulimit -c unlimited && sh -c 'kill -SEGV $$'); st=$?
check core-dump "139 1" "$st $(ls /tmp/cores | grep -c '^core$')"
gdbout=$(gdb -batch -nx -ex 'info registers eip' /usr/bin/dash /tmp/cores/core 2>&1)
check core-gdb "SIGSEGV eip" "$(echo "$gdbout" | grep -o 'signal SIGSEGV' | head -n 1 | cut -d' ' -f2) $(
    echo "$gdbout" | grep -o '^eip' | head -n 1)"

# Following a file with a poll interval of 1000 seconds: an appended line shows within a
# second only when tail hears of it through a watch.
: >follow
tail -s 1000 -f follow >followed 2>&1 &
tp=$!
sleep 0.3
echo appended >>follow
sleep 0.7
check tail-follow-by-watch appended "$(cat followed)"
kill $tp 2>/dev/null; wait $tp 2>/dev/null

# The packaged tracer follows a pipeline's processes and reports each one's calls and end.
strace -f -o trace.log sh -c 'echo a | cat; exit 3' >trace.out; st=$?
check strace-exit-status "3 a" "$st $(cat trace.out)"
check strace-log "1 3" "$(grep -c '+++ exited with 3 +++' trace.log) $(cut -d' ' -f1 trace.log | sort -u | wc -l)"
check strace-calls "yes yes" "$(grep -q 'execve(' trace.log && echo yes) $(grep -F 'write(1, "a\n", 2)' trace.log | grep -q '= 2$' && echo yes)"

# For information: how fast a tracer turns system-call stops round (two stops per call).
t0=$(ms)
strace -o trace.count dd if=/dev/zero of=/dev/null bs=1 count=2000 2>/dev/null
t1=$(ms)
calls=$(grep -c . trace.count)
echo "figure: strace followed $calls system calls in $((t1 - t0)) ms, $((2 * calls * 1000 / (t1 - t0 + 1))) stops per second"
rm -f trace.count

# The packaged debugger on a program of ours built with debug information: a software
# breakpoint, a hardware one, a hardware watchpoint, a back trace and a single step. Its
# breakpoints must not reach the program's file, and the program runs untraced afterwards.
mount -t proc proc /proc
sum0=$(sha256sum </usr/bin/debug_target)
cat >gdb.cmds <<'EOF_GDB'
set startup-with-shell off
break main
run
hbreak step_once
continue
bt
watch ticks
continue
info registers eip
stepi
info registers eip
delete
continue
print $_exitcode
EOF_GDB
gdb -batch -nx -x gdb.cmds /usr/bin/debug_target >gdb.log 2>&1; st=$?
check gdb-exit-status 0 $st
check gdb-break-hbreak-bt "1 1 1 1" "$(grep -c '^Breakpoint 1, main (' gdb.log) $(
    grep -c '^Breakpoint 2, step_once (by=by@entry=1)' gdb.log) $(grep -c '^#0  step_once (by=by@entry=1)' gdb.log) $(
    grep -c '^#1  0x[0-9a-f]* in main (' gdb.log)"
check gdb-watch "1 1 ticks 6" "$(grep -c '^Old value = 0$' gdb.log) $(grep -c '^New value = 1$' gdb.log) $(grep '^ticks' gdb.log)"
eips=$(mawk '/^eip/ { print $2 }' gdb.log)
check gdb-stepi "2 yes" "$(echo "$eips" | wc -l) $([ "$(echo "$eips" | head -1)" != "$(echo "$eips" | tail -1)" ] && echo yes)"
check gdb-exited "1 0" "$(grep -c '^\$1 = 0$' gdb.log) $(grep -c 'warning' gdb.log)"
check gdb-file-unchanged "$sum0" "$(sha256sum </usr/bin/debug_target)"
out=$(/usr/bin/debug_target); st=$?
check untraced-run "ticks 6 0" "$out $st"
grep -q '^\$1 = 0$' gdb.log || cat gdb.log
# A breakpoint that several threads reach at once, deleted at its first stop: the threads that
# hit it meanwhile are stepped back over it by the debugger, and every thread runs to the end.
# The debugger attaches to the running program (the shell stays its parent and reaps it).
cat >gdb-threads.cmds <<'EOF_GDB'
break thread_step
set var go = 1
continue
delete
continue
print $_exitcode
EOF_GDB
/usr/bin/debug_target threads >threads.out & pid=$!
gdb -batch -nx -x gdb-threads.cmds -p $pid /usr/bin/debug_target >gdb-threads.log 2>&1; gst=$?
wait $pid; st=$?
check gdb-thread-breakpoint "0 yes 1 0 0 threads done" "$gst $(grep -q 'Breakpoint 1, thread_step' gdb-threads.log && echo yes) $(
    grep -c '^\$1 = 0$' gdb-threads.log) $(grep -c 'received signal' gdb-threads.log) $st $(cat threads.out)"
grep -q '^\$1 = 0$' gdb-threads.log || cat gdb-threads.log

# Namespace files name their namespace: two tasks in one namespace see one device and inode
# number, a task in a new mount namespace another.
check ns-files-shared "yes yes" "$([ "$(stat -L -c '%d %i' /proc/self/ns/pid)" = "$(stat -L -c '%d %i' /proc/$$/ns/pid)" ] && echo yes) $(
    [ "$(stat -L -c '%d %i' /proc/self/ns/mnt)" = "$(stat -L -c '%d %i' /proc/1/ns/mnt)" ] && echo yes)"
check ns-files-new-mount "yes" "$([ "$(unshare -m stat -L -c %i /proc/self/ns/mnt)" != "$(stat -L -c %i /proc/self/ns/mnt)" ] && echo yes)"
umount /proc

# Debian's register tools through the per-CPU nodes. Each read runs on the CPU named: only
# the boot CPU's APIC base register has the boot-processor bit. The time-stamp register reads
# on every CPU and never goes back (an emulator may hold it at 0; real processors count). A
# write the processor refuses is reported as such; CPUID through the nodes is what the
# instruction gives on each CPU; a user without raw access is refused the model registers
# even where the node's mode would let him open it, and may still read CPUID.
bases=""; tsc_ok=0
for n in 0 1 2 3; do
  bases="$bases $(rdmsr -p $n 0x1b)"
  a=$(rdmsr -d -p $n 0x10) && b=$(rdmsr -d -p $n 0x10) && [ "$b" -ge "$a" ] && tsc_ok=$((tsc_ok + 1))
  echo "figure: cpu $n time-stamp register $a then $b"
done
check rdmsr-per-cpu " fee00900 fee00800 fee00800 fee00800 4" "$bases $tsc_ok"
wrmsr -p 2 0x6e1 0x100000000 2>wrmsr.err; st=$?
check wrmsr-refused "4 wrmsr: CPU 2 cannot set MSR 0x000006e1 to 0x0000000100000000" "$st $(cat wrmsr.err)"
cpuid -r >cpuid.inst 2>&1; a=$?
cpuid -k -r >cpuid.kern 2>&1; b=$?
check cpuid-k-equals-instruction "0 0 0 4 yes" "$a $b $(cmp -s cpuid.inst cpuid.kern; echo $?) $(grep -c '^CPU [0-9]*:$' cpuid.kern) $(
    [ "$(wc -l <cpuid.kern)" -gt 40 ] && echo yes)"
cmp -s cpuid.inst cpuid.kern || diff cpuid.inst cpuid.kern | head -n 20
chmod 666 /dev/cpu/1/msr
nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
out=$(nobody rdmsr -p 1 0x1b 2>&1); st=$?
chmod 600 /dev/cpu/1/msr
check msr-node-needs-raw-access "127 rdmsr: open: Operation not permitted" "$st $out"
# (Past the last CPU the program makes a node of its own to tell a missing CPU from a missing
# node, which only root may; so only what it printed about the CPUs is compared.)
check cpuid-node-open-to-all "$(cpuid -k -r -l 0)" "$(nobody cpuid -k -r -l 0 2>/dev/null)"
rm -f wrmsr.err cpuid.inst cpuid.kern

# Direct transfers: dd opens with 0x4000 on an ext2 file and on the root disk, compared with
# buffered copies; a block size the disk cannot take directly is refused.
seq 1 5000 | head -c 16384 >dsrc
dd if=dsrc of=ddst bs=4096 oflag=direct 2>/dev/null; a=$?
dd if=ddst of=dback bs=4096 iflag=direct 2>/dev/null; b=$?
cmp -s dsrc ddst && cmp -s dsrc dback; c=$?
dd if=dsrc of=dodd bs=100 count=1 oflag=direct 2>/dev/null; d=$?
check dd-direct-file "0 0 0 1" "$a $b $c $d"
check dd-direct-disk "$(dd if=/dev/hda bs=1024 count=1 2>/dev/null | sha256sum)" \
    "$(dd if=/dev/hda bs=1024 count=1 iflag=direct 2>/dev/null | sha256sum)"
rm -f dsrc ddst dback dodd

t0=$(ms)
i=0; while [ $i -lt 1000 ]; do /bin/true || break; i=$((i + 1)); done
t1=$(ms)
check loop-1000-true 1000 $i
echo "figure: 1000 fork+exec+wait of /bin/true took $((t1 - t0)) ms"

# Debian's procps reads the process-information file system; its libraries come from the root.
mount -t proc proc /proc
sleep 30 & sp=$!
check procps-ps "$sp $$ sleep" "$(ps -o pid=,ppid=,comm= -p $sp | tr -s ' ' | sed 's/^ //')"
check ps-aux "root $sp sleep 30" "$(ps aux | mawk -v p=$sp '$2 == p { print $1, $2, $(NF - 1), $NF }')"
memtotal=$(mawk '/^MemTotal:/ { print $2 }' /proc/meminfo)
check procps-free "$memtotal" "$(free -k | mawk '/^Mem:/ { print $2 }')"
check procps-uptime yes "$(uptime | grep -q 'load average' && echo yes)"
# procps's tunables tool: the whole tree listed, one name read, the host name written.
check procps-sysctl-list yes "$(sysctl -a 2>/dev/null | grep -q '^kernel.id_max = ' && sysctl -a 2>/dev/null | grep -q '^fs.pipe_size_limit = ' && echo yes)"
sysctl -w kernel.hostname=procps-host >/dev/null; st=$?
check procps-sysctl-hostname "0 kernel.hostname = procps-host procps-host" "$st $(sysctl kernel.hostname) $(uname -n)"
check pmap-libc yes "$(pmap $$ | grep -q 'libc\.so\.6' && echo yes)"
check dash-maps "yes yes" "$(grep -q ' /usr/lib/i386-[a-z-]*/ld-[a-z]*\.so\.2$' /proc/$$/maps && echo yes) $(grep -q ' /usr/lib/i386-[a-z-]*/libc\.so\.6$' /proc/$$/maps && echo yes)"
# The per-task files, judged by what the shell itself knows: its limits, the sleeper's
# environment (this script's), its mappings, its system call and its adjustments.
wchan=$(ps -o wchan= -p $sp | tr -d ' ')
echo "figure: the sleeper waits in $wchan"
check ps-wchan yes "$(echo "$wchan" | grep -Eq '^[a-z_][a-z0-9_.]*$' && echo "$wchan" | grep -qv sched && echo yes)"
check limits-open-files "$(ulimit -Sn) $(ulimit -Hn)" "$(mawk '/^Max open files/ { print $4, $5 }' /proc/self/limits)"
check limits-rows 17 "$(wc -l </proc/self/limits)"
check environ-path 1 "$(tr '\0' '\n' </proc/$sp/environ | grep -c '^PATH=/usr/bin:/usr/sbin$')"
kb=0
while read -r range rest; do kb=$((kb + (0x${range#*-} - 0x${range%-*}) / 1024)); done </proc/$sp/maps
set -- $(pmap -x $sp | tail -n 1)
echo "figure: pmap -x total $3 kB, $4 kB resident, $5 kB dirty"
check pmap-x-total "total kB $kb yes" "$1 $2 $3 $([ "$4" -gt 0 ] && [ "$4" -le "$3" ] && [ "$5" -le "$4" ] && echo yes)"
check pmap-x-libc yes "$(pmap -x $sp | mawk '/libc\.so\.6/ && $3 > 0 { y = 1 } END { if (y) print "yes" }')"
call=$(cut -d' ' -f1 /proc/$sp/syscall)
check syscall-sleeping yes "$(case $call in 162|267|407) echo yes ;; esac)"
echo 500 >/proc/$sp/oom_score_adj
check oom-adjust-scales "500 7" "$(cat /proc/$sp/oom_score_adj) $(cat /proc/$sp/oom_adj)"
check oom-score yes "$(mawk '{ if ($1 > 0 && $1 <= 2000) print "yes" }' /proc/$sp/oom_score)"
check auxv-page-size yes "$(od -An -tu4 -w8 /proc/self/auxv | mawk '$1 == 6 && $2 == 4096 { print "yes" }')"
exec 8</etc/passwd
check fdinfo-position "pos:	0" "$(head -n 1 /proc/$$/fdinfo/8)"
exec 8<&-
check stack-separator yes "$(grep -q '^\[<ffffffff>\]' /proc/$sp/stack && echo yes)"
# The sleeper runs nothing: once its referenced bits are cleared, none of its own pages (its
# stack and heap; library pages are touched by every new program) counts.
referenced() { mawk '$1 ~ /-/ { own = ($6 == "[stack]" || $6 == "[heap]") } own && /^Referenced:/ { s += $2 }
    END { print s + 0 }' /proc/$sp/smaps; }
before=$(referenced)
echo 1 >/proc/$sp/clear_refs
check clear-refs "yes 0 1" "$([ "$before" -gt 0 ] && echo yes) $(referenced) $(echo 4 2>/dev/null >/proc/$sp/clear_refs; echo $?)"
# The system files, judged by what procps makes of them and by the machine's four CPUs.
check vmstat-total "$memtotal" "$(vmstat -s | mawk '/K total memory/ { print $1 }')"
check vmstat-1-2 "0 4" "$(vmstat 1 2 >vm.out; echo $?) $(wc -l <vm.out)"
# The disk was read (the direct reads above) and every program here took page faults; the sleeper's
# network directory is the caller's, with the interface headings and no interface.
echo "figure: $(mawk '$1 == "pgpgin" || $1 == "pgpgout" || $1 == "pgfault" { printf "%s %s ", $1, $2 }' /proc/vmstat)"
check vmstat-events "81 yes yes" "$(wc -l </proc/vmstat) $(mawk '$1 == "pgpgin" && $2 > 0 { print "yes" }' /proc/vmstat) $(
    mawk '$1 == "pgfault" && $2 > 0 { print "yes" }' /proc/vmstat)"
check net-dev-headings "2 2" "$(wc -l </proc/net/dev) $(wc -l </proc/$sp/net/dev)"
check interrupts-cpus "CPU0 CPU1 CPU2 CPU3" "$(head -n 1 /proc/interrupts | tr -s ' ' | sed 's/^ //; s/ $//')"
check interrupts-lines yes "$(mawk '$1 == "LOC:" && $2 + $3 + $4 + $5 > 0 { l = 1 } $1 == "ERR:" { e = 1 }
    $1 ~ /^[0-9]+:$/ && $2 + $3 + $4 + $5 > 0 { n = 1 } END { if (l && e && n) print "yes" }' /proc/interrupts)"
check softirqs-rows 11 "$(wc -l </proc/softirqs)"
check devices-headings "Character devices: Block devices:" "$(grep devices: /proc/devices | tr '\n' ' ' | sed 's/ $//')"
check devices-cpu-nodes "202 cpu/msr 203 cpu/cpuid" "$(mawk '$2 ~ /^cpu\// { printf "%s%s %s", s, $1, $2; s = " " }' /proc/devices)"
# No driver here claims an ISA DMA channel: only the cascade between the two controllers.
check isa-dma-listing " 4: cascade" "$(cat /proc/dma)"
check kmsg-levels "<" "$(head -c 1 /proc/kmsg)"
# The shell itself holds a whole-file lock while the lock listing is read.
exec 9<lockfile
flock 9
check locks-listing "FLOCK WRITE $(stat -c %i lockfile)" "$(mawk -v i=$(stat -c %i lockfile) '{ split($6, f, ":") }
    f[3] == i { print $2, $4, f[3] }' /proc/locks)"
flock -u 9
exec 9<&-
# The core image: its first page (headers and notes) and the pages of the kernel's text go to
# the disk, where the host reads them with readelf and compares them with the kernel file.
dd if=/proc/kcore of=/var/tmp/kcore-head bs=4096 count=1 2>/dev/null
dd if=/proc/kcore of=/var/tmp/kcore-text bs=4096 skip=4609 count=300 2>/dev/null
check kcore-copied "7f454c46 1228800" "$(od -An -tx1 -N4 /var/tmp/kcore-head | tr -d ' ') $(wc -c </var/tmp/kcore-text)"
kill $sp; wait $sp
# The partitioned second disk (tools/partition-test-disk.sh): sizes through the control
# requests, the table as Debian's own tool reads it, and the kernel's list of partitions.
[ -e /dev/hdb ] || mknod /dev/hdb b 3 64
[ -e /dev/hdb5 ] || mknod /dev/hdb5 b 3 69
check blockdev-getsize64 "16777216 4194304" "$(blockdev --getsize64 /dev/hdb) $(blockdev --getsize64 /dev/hdb5)"
check sfdisk-dump "hdb1:2048:4096:83 hdb2:8192:24576:5 hdb5:10240:8192:83 hdb6:22528:2048:83 " "$(sfdisk --dump /dev/hdb 2>/dev/null |
    sed -n 's|^/dev/\(hdb[0-9]*\) : start= *\([0-9]*\), size= *\([0-9]*\), type=\([0-9a-f]*\).*|\1:\2:\3:\4|p' | tr '\n' ' ')"
check proc-partitions "64:16384:hdb 65:2048:hdb1 69:4096:hdb5 70:1024:hdb6 " "$(mawk '$4 ~ /^hdb/ { printf "%s:%s:%s ", $2, $3, $4 }' /proc/partitions)"
# Process accounting read back by Debian's tools: the accton that switched it on (it used the
# accounting privilege), a program, one ending with a code, one killing itself, a subshell that
# forks without exec; switching off writes nothing. No command substitution runs while
# accounting is on: each would be a record.
# The file must exist: the kernel opens it without creating it.
: >/var/log/acct-run
accton /var/log/acct-run >/dev/null; on=$?
/bin/true
sh -c 'exit 3'
sh -c 'kill -9 $$'
(exit 5)
accton off >/dev/null; off=$?
check accton-on-off "0 0 5" "$on $off $(dump-acct /var/log/acct-run | wc -l)"
# dump-acct: command, flags (S superuser, F forked without exec, X killed) and exit code.
# lastcomm, newest first: user and flags.
check dump-acct-fields "accton:S:0 true:S:0 sh:S:3 sh:SX:0 debian-checks:F:5" "$(dump-acct /var/log/acct-run |
    mawk -F'|' '{ gsub(/ /, ""); printf "%s%s:%s:%s", s, $1, $12, $13; s = " " }')"
check lastcomm-user-flags "debian-checks F root|sh S X root" "$(lastcomm -f /var/log/acct-run | head -n 1 |
    mawk '{ print $1, $2, $3 }')|$(lastcomm -f /var/log/acct-run sh | head -n 1 | mawk '{ print $1, $2, $3, $4 }')"
# Nearly full: suspend and resume just above the volume's free share, a check each second.
# The program ending after the next check is not written, nor one after it; with the limits
# back under the free share, the next check resumes writing.
free_share=$(df -P / | mawk 'NR == 2 { print int($4 * 100 / $2) }')
saved_limits=$(cat /proc/sys/kernel/accounting)
echo "$((free_share + 2)) $((free_share + 1)) 1" >/proc/sys/kernel/accounting
: >/var/log/acct-full
accton /var/log/acct-full >/dev/null
/bin/true
sleep 2
/bin/true
echo "1 0 1" >/proc/sys/kernel/accounting
sleep 2
accton off >/dev/null
echo "$saved_limits" >/proc/sys/kernel/accounting
check accounting-pause-resume "accton true sleep" "$(dump-acct /var/log/acct-full | cut -d'|' -f1 | tr -d ' ' | tr '\n' ' ' | sed 's/ $//')"
umount /proc

# Data put on the disk by the programs' own sync calls: dd's fsync, and cp followed by sync.
# The host compares both files with the numbers after QEMU stops.
want=$(sha256sum </tmp/w/numbers | cut -d' ' -f1)
dd if=/tmp/w/numbers of=/var/tmp/dd-fsync bs=4k conv=fsync 2>/dev/null; st=$?
check dd-conv-fsync "0 $want" "$st $(sha256sum </var/tmp/dd-fsync | cut -d' ' -f1)"
cp /tmp/w/numbers /var/tmp/cp-sync && sync; st=$?
check cp-then-sync "0 $want" "$st $(sha256sum </var/tmp/cp-sync | cut -d' ' -f1)"

# Flush what was written before the host checks the disk.
cd /
mount -n -o remount,ro / || echo "remount read-only failed"
echo "minbase: $passed passed, $failed failed"
while :; do sleep 1000; done
