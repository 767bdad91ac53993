#!/bin/busybox sh
# Process 1 of the busybox root: one line per check on the console, then a closing count that
# tools/run-debian-test.sh judges with the lines themselves. Every command below is an
# external program (a link to /bin/busybox), run by the shell through fork and exec.
export PATH=/bin:/sbin
cd /tmp || exit 1
. /sbin/checks.sh
# Milliseconds a command took, from the time applet's "real" line (10 ms steps).
took_ms() {
    time "$@" 2>&1 >/dev/null | awk '/^real/ { sub("m", "", $2); sub("s", "", $3); printf "%d\n", ($2 * 60 + $3) * 1000 + 0.5 }'
}

echo "busybox root: checks start"

true; a=$?; false; b=$?; sh -c 'exit 7'; c=$?; /no/such/program 2>/dev/null; d=$?
check exit-status "0 1 7 127" "$a $b $c $d"

check pipeline-5 271 "$(seq 1 1000 | grep 5 | sed 's/5/x/' | sort -r | wc -l)"

echo one >f1; echo two >>f1; ls /no/such 2>f2 >/dev/null
check redirect "one two 1" "$(cat <f1 | tr '\n' ' ')$(grep -c such f2)"
v=value
cat >f3 <<END
expanded $v
END
cat >>f3 <<'END'
literal $v
END
check here-document "expanded value|literal \$v" "$(sed -n 1p f3)|$(sed -n 2p f3)"

check command-substitution "a-b-c 3" "$(echo a-$(echo b-`echo c`)) $(echo $(echo x y z | wc -w))"

(sleep 0.3; echo late >bg1) & p1=$!
(exit 3) & p2=$!
wait $p2; s2=$?
wait $p1; s1=$?
check background-wait "3 0 late" "$s2 $s1 $(cat bg1)"

got=none
trap 'got=usr1' USR1
kill -USR1 $$
trap - USR1
sleep 10 & p=$!
kill -TERM $p; wait $p; st=$?
check trap-kill "usr1 143" "$got $st"

dt=$(took_ms sleep 0.2)
if [ "$dt" -ge 190 ] && [ "$dt" -lt 2000 ]; then slept=yes; else slept="no ($dt ms)"; fi
check sleep-0.2 yes "$slept"

awk 'BEGIN { for (i = 0; i < 10000; i++) print (i * 7919) % 10007 }' >unsorted
want=$(awk '{ s += $1 } END { print NR, s, 0 }' unsorted)
check sort-n-10000 "$want" "$(sort -n unsorted | awk 'NR > 1 && $1 < p { bad = 1 } { p = $1; s += $1 } END { print NR, s, bad + 0 }')"

check sed "Hell0 w0rld" "$(echo hello world | sed -e 's/o/0/g' -e 's/^h/H/')"
check grep-E "2" "$(printf 'ab\nabc\nxyz\nabxc\n' | grep -E '^a(b|x)c?$' | wc -l)"
check awk "12 3 b=2" "$(echo '3 4 b b a' | awk '{ for (i = 3; i <= NF; i++) n[$i]++; print $1 * $2, length("abc"), "b=" n["b"] }')"

check dd-16M-pipe "080acf35a507ac9849cfcba47dc2ad83e01b75663a516279c8b9d243b719643e" \
    "$(dd if=/dev/zero bs=64k count=256 2>/dev/null | dd bs=4k 2>/dev/null | sha256sum | cut -d' ' -f1)"

rm -rf src dst copy
mkdir -p src/a/b src/c
seq 1 5000 >src/a/b/numbers
echo small >src/c/small
awk 'BEGIN { for (i = 0; i < 3000; i++) printf "%c", 65 + i % 26 }' >src/a/letters
tar cf src.tar src && mkdir dst && tar xf src.tar -C dst
ok=yes
for f in a/b/numbers c/small a/letters; do cmp -s src/$f dst/src/$f || ok="no: $f"; done
check tar-cmp yes "$ok"
check find "3 numbers" "$(find src -type f | wc -l) $(find src -name 'num*' -exec basename {} \;)"
cp -r src copy && diff -r src copy >/dev/null; st=$?
echo changed >>copy/c/small; diff -r src copy >/dev/null; st2=$?
check cp-r-diff-r "0 1" "$st $st2"

ln -s src/c/small link
check ln-s-readlink "src/c/small small" "$(readlink link) $(cat link)"

echo data >mode; chmod 640 mode
check chmod-stat "640 -rw-r----- 5" "$(stat -c '%a %A %s' mode)"

# The disk's size by sectors and by bytes agree.
sectors=$(blockdev --getsize /dev/hda); bytes=$(blockdev --getsize64 /dev/hda)
check blockdev-sizes "$((sectors * 512)) 0" "$bytes $(blockdev --getro /dev/hda)"

loop='i=0; while [ $i -lt 1000 ]; do /bin/busybox true || break; i=$((i + 1)); done; echo $i'
ms=$(took_ms sh -c "$loop >count")
check loop-1000-true 1000 "$(cat count)"
echo "figure: 1000 fork+exec+wait of /bin/busybox true took $ms ms"

# The process-information file system, read by busybox's own process and memory tools.
mount -t proc proc /proc; st=$?
check proc-mount "0 proc" "$st $(awk '$2 == "/proc" { print $3 }' /proc/mounts)"
sleep 30 & sp=$!
# The child runs the shell until its exec: wait (a few seconds at most) until it is sleep.
for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  case $(tr '\0' ' ' </proc/$sp/cmdline 2>/dev/null) in sleep*) break ;; esac
  usleep 200000 2>/dev/null || sleep 1
done
check ps "$sp 0 sleep 30" "$(ps | awk -v p=$sp '$1 == p { print $1, $2, $(NF - 1), $NF }')"
check proc-status "sleep $$ 1 0" "$(awk '/^Name:/ { n = $2 } /^PPid:/ { p = $2 } /^Threads:/ { t = $2 } /^Uid:/ { u = $2 } END { print n, p, t, u }' /proc/$sp/status)"
check proc-stat "$sp (sleep) S $$" "$(cut -d' ' -f1-4 /proc/$sp/stat)"
check proc-task "$sp" "$(ls /proc/$sp/task)"
check proc-ns "mnt net pid uts" "$(ls /proc/$sp/ns | tr '\n' ' ' | sed 's/ $//')"
check proc-children-slack-tty "yes yes 4" "$(grep -qw $sp /proc/$$/children && echo yes) $(grep -qx '[0-9][0-9]*' /proc/$sp/task/$sp/timerslack_ns && echo yes) $(wc -l </proc/tty/drivers)"
check proc-links "/ /tmp /bin/busybox" "$(readlink /proc/$sp/root) $(readlink /proc/$sp/cwd) $(readlink /proc/$sp/exe)"
check proc-maps yes "$(grep -q ' /bin/busybox$' /proc/$sp/maps && grep -q '\[stack\]$' /proc/$sp/maps && echo yes)"
# The memory type ranges the firmware set: listed one register a line, each counted once.
mtrr=$(cat /proc/mtrr)
echo "$mtrr"
check proc-mtrr "yes 0" "$(echo "$mtrr" | grep -q ': base=0x[0-9a-f]*000 .* count=1: ' && echo yes) $(echo "$mtrr" | grep -vc '^reg[0-9][0-9]: base=0x[0-9a-f]*000 ( *[0-9]*MB), size= *[0-9]*[MK], count=[0-9]*: [a-z-]*$')"
check top "yes yes" "$(top -b -n1 >top.out; grep -q '^Mem:' top.out && echo yes) $(awk -v p=$sp '$1 == p { f = 1 } END { print f ? "yes" : "no" }' top.out)"
memtotal=$(awk '/^MemTotal:/ { print $2 }' /proc/meminfo)
check free "$memtotal" "$(free | awk '/^Mem:/ { print $2 }')"
check uptime yes "$(uptime | grep -q 'load average' && awk '{ if ($1 > 0) print "yes" }' /proc/uptime)"
check mount-list yes "$(mount | grep -q '^proc on /proc type proc' && echo yes)"
check df yes "$(df | awk '$NF == "/" { f = 1 } END { if (f) print "yes" }')"
# The top stack page of the shell is present: its page-frame word says so, and the frame's
# map count is at least 1. Misaligned reads are refused.
top=$(awk '/\[stack\]$/ { split($1, a, "-"); print a[2] }' /proc/$$/maps)
word=$(dd if=/proc/$$/pagemap bs=8 skip=$(( (0x$top >> 12) - 1 )) count=1 2>/dev/null | od -An -tx8 | tr -d ' ')
frame=$(( 0x${word:-0} & 0xffffffff ))
count=$(dd if=/proc/kpagecount bs=8 skip=$frame count=1 2>/dev/null | od -An -tu8 | tr -d ' ')
check pagemap "86 yes" "$(echo $word | cut -c1-2) $([ "${count:-0}" -ge 1 ] && echo yes)"
dd if=/proc/self/pagemap bs=4 count=1 >/dev/null 2>&1; st=$?
check pagemap-misaligned 1 "$st"
check mountinfo proc "$(awk '$5 == "/proc" { for (i = 6; i <= NF; i++) if ($i == "-") { print $(i + 1); exit } }' /proc/self/mountinfo)"
check proc-fd "/tmp/f1 l-wx" "$(exec 5</tmp/f1; readlink /proc/self/fd/5) $(exec 6>>/tmp/f1; ls -l /proc/self/fd/6 | cut -c1-4)"
kill $sp; wait $sp
# Interrupt files: the disk's line with its action's directory; its affinity narrowed to
# one CPU and widened again; a mask without any online CPU gives it the default choice (which
# keeps what a user set while it has an online CPU), and the default itself refuses one.
check irq-files "affinity_hint ide node smp_affinity smp_affinity_list spurious f" \
    "$(ls /proc/irq/14 | tr '\n' ' ')$(cat /proc/irq/default_smp_affinity)"
echo 2 >/proc/irq/14/smp_affinity; a=$?
b="$(cat /proc/irq/14/smp_affinity) $(cat /proc/irq/14/smp_affinity_list)"
# A move completes with the line's next interrupt on its new CPU: read the disk past the cache.
dd if=/dev/hda of=/dev/null bs=4096 count=8 skip=100 iflag=direct 2>/dev/null
# Moved: the disk's further interrupts count only in CPU 1's column of the listing.
before=$(awk '$1 == "14:" { print $2, $3, $4, $5 }' /proc/interrupts)
dd if=/dev/hda of=/dev/null bs=4096 count=8 skip=200 iflag=direct 2>/dev/null
after=$(awk '$1 == "14:" { print $2, $3, $4, $5 }' /proc/interrupts)
check irq-count-in-its-column "same grew same same" "$(echo $before $after | awk '{ for (i = 1; i <= 4; i++) printf "%s%s", (i > 1 ? " " : ""), ($(i + 4) > $i ? "grew" : $(i + 4) == $i ? "same" : "fell") }')"
echo 0-3 >/proc/irq/14/smp_affinity_list; c=$?
check irq-affinity-write "0 2 1 0 f 0-3" "$a $b $c $(cat /proc/irq/14/smp_affinity) $(cat /proc/irq/14/smp_affinity_list)"
echo 0 >/proc/irq/14/smp_affinity; a=$?
echo 10 >/proc/irq/14/smp_affinity 2>/dev/null; b=$?
echo 0 >/proc/irq/default_smp_affinity 2>/dev/null; c=$?
check irq-affinity-refusals "0 f 1 1 f" "$a $(cat /proc/irq/14/smp_affinity) $b $c $(cat /proc/irq/default_smp_affinity)"
# Timers: the listing has every CPU and its tick device; a second of usage counting sees
# expiries with their start sites, and a bad control write is refused.
check timer-listing "4 4 1" "$(grep -c '^CPU [0-3]$' /proc/timers) $(grep -c '^device of CPU [0-3]$' /proc/timers) $(
    grep -c '^broadcast device$' /proc/timers)"
echo 1 >/proc/timer_usage; a=$?
sleep 1
echo 0 >/proc/timer_usage; b=$?
echo 11 >/proc/timer_usage 2>/dev/null; c=$?
check timer-usage "0 0 1 1 yes" "$a $b $c $(grep -c 'expiries in all' /proc/timer_usage) $(
    grep -q ' started at ' /proc/timer_usage && echo yes)"
# The region listings: the boot map's RAM with the kernel's code inside it and the APIC window;
# the drivers' ports. Nested records are indented by two.
check iomem "yes yes yes" "$(grep -q '^[0-9a-f]\{8\}-[0-9a-f]\{8\} : system RAM$' /proc/iomem && echo yes) $(grep -q '^  [0-9a-f]\{8\}-[0-9a-f]\{8\} : kernel code$' /proc/iomem && echo yes) $(grep -q '^fee00000-fee00fff : local APIC$' /proc/iomem && echo yes)"
check ioports "0020-0021 : pic1|0040-0043 : timer0|0060-0060 : keyboard|0064-0064 : keyboard|0070-0071 : rtc0|00a0-00a1 : pic2|01f0-01f7 : ide0|03f6-03f6 : ide0|03f8-03ff : serial|0cf8-0cff : PCI conf1" "$(cat /proc/ioports | tr '\n' '|' | sed 's/|$//')"
# Tunables: busybox's tool lists the tree and writes the pipe size limit; a plain write of the
# file is read back the same.
limit=$(cat /proc/sys/fs/pipe_size_limit)
sysctl -w fs.pipe_size_limit=65536 >/dev/null; st=$?
check sysctl-write "0 65536 65536" "$st $(sysctl -n fs.pipe_size_limit) $(cat /proc/sys/fs/pipe_size_limit)"
check sysctl-list yes "$(sysctl -a 2>/dev/null | grep -q '^kernel.id_max = ' && sysctl -a 2>/dev/null | grep -q '^fs.pipe_size_limit = 65536$' && echo yes)"
echo 3 >/proc/sys/fs/pipe_size_limit 2>/dev/null; st=$?
echo $limit >/proc/sys/fs/pipe_size_limit
check tunable-refused "1 $limit" "$st $(cat /proc/sys/fs/pipe_size_limit)"
# The host name written as a tunable is the one the identity calls report, and back.
echo guest-tun >/proc/sys/kernel/hostname
check hostname-tunable "guest-tun guest-tun guest-tun" "$(hostname) $(uname -n) $(sysctl -n kernel.hostname)"
hostname busybox-two
check hostname-call "busybox-two localdomain" "$(cat /proc/sys/kernel/hostname) $(echo localdomain >/proc/sys/kernel/domainname; cat /proc/sys/kernel/domainname)"
# The kernel-object file system: the CPU lists and directories, and busybox's CPU count.
mkdir -p /sys; mount -t sysfs sysfs /sys; st=$?
check sysfs-mount "0 sysfs" "$st $(awk '$2 == "/sys" { print $3 }' /proc/mounts)"
check cpu-lists "0-3 0-3 0-3" "$(cat /sys/devices/system/cpu/online /sys/devices/system/cpu/possible /sys/devices/system/cpu/present | tr '\n' ' ' | sed 's/ $//')"
check cpu-dirs "cpu0 cpu1 cpu2 cpu3" "$(cd /sys/devices/system/cpu && ls -d cpu[0-9]* | tr '\n' ' ' | sed 's/ $//')"
check nproc-all 4 "$(nproc --all)"
# The administrator takes CPU 2 down and back through its online file, and busybox's CPU count
# follows; the boot CPU refuses (busy) and a word other than 0 or 1 is refused.
echo 0 >/sys/devices/system/cpu/cpu2/online; a=$?
n=$(nproc); l=$(cat /sys/devices/system/cpu/online)
echo 0 >/sys/devices/system/cpu/cpu0/online 2>/dev/null; b=$?
echo 2 >/sys/devices/system/cpu/cpu2/online 2>/dev/null; c=$?
echo 1 >/sys/devices/system/cpu/cpu2/online; d=$?
check cpu-online-file "0 3 0-1,3 1 1 0 4 0-3 1" "$a $n $l $b $c $d $(nproc) $(cat /sys/devices/system/cpu/online) $(cat /sys/devices/system/cpu/cpu2/online)"
# QEMU's CPU model describes a 32 KB, 8-way level-1 data cache of 64-byte lines per CPU.
check cache-l1d "1 Data 32K 64 8 64 3" "$(cd /sys/devices/system/cpu/cpu3/cache/index0 && echo $(cat level type size coherency_line_size ways_of_associativity number_of_sets shared_cpu_list))"
check kernel-attrs "0 0" "$(cat /sys/kernel/new_kernel_loaded) $(cat /sys/kernel/crash_kernel_loaded)"
# The clock-source files: the current source is one of those listed, and naming it again keeps it.
cs=/sys/devices/system/clock_source/source0
cur=$(cat $cs/current)
echo "$cur" >$cs/current; st=$?
check clock-source "yes 0 $cur" "$(grep -qw "$cur" $cs/available && echo yes) $st $(cat $cs/current)"
# Every cache of the slab text has a directory (or a link to the one it merged into) whose slab
# size is the text's.
bad=$(tail -n +3 /proc/slabinfo | while read -r name _ _ size _; do
  [ "$(cat /sys/kernel/slab/$name/slab_size 2>/dev/null)" = "$size" ] || echo "$name"; done | head -3)
n=$(tail -n +3 /proc/slabinfo | wc -l)
check slab-dirs "none yes" "${bad:-none} $([ "$n" -gt 10 ] && echo yes)"
# The image's note section, byte for byte; the host compares it with the kernel file's.
echo "kernel-notes: $(od -An -tx1 -v /sys/kernel/notes | tr -d ' \n')"
check param-from-command-line "300 300" "$(cat /sys/module/ptynode/parameters/limit) $(cat /proc/sys/kernel/pty/max)"
mount -t debugfs none /sys/kernel/debug; st=$?
check debug-fs "0 700 yes" "$st $(stat -c %a /sys/kernel/debug) $(test -r /sys/kernel/debug/memtype && echo yes)"
check debug-backing-stats yes "$(grep -q '^dirty inodes:' /sys/kernel/debug/backing_devices/3:0/stats && echo yes)"
# The register debug files read QEMU's machine: the host bridge's ids through PCI configuration
# space, the keyboard controller's status port, the local APIC's base register of every CPU
# (only the boot CPU's has bit 8; the time-stamp counter's register would do as well, but
# QEMU's emulation reads it as 0); RAM is in no device's window, and a misaligned line is refused.
r=/sys/kernel/debug/soc_registers
echo "r4 pci 0 0 0 0" > $r/command; pci=$(cat $r/command)
echo "rd port 0x64" > $r/command; port=$(cat $r/command | cut -d: -f1)
echo "rd msr all 0x1b" > $r/command; apic=$(cat $r/command | awk '{print $NF}' | tr '\n' ' ')
echo "r4 mmio 0x100000" > $r/command; mem=$(cat $r/command)
echo "r4 mmio 0x100002" > $r/command 2>/dev/null; st=$?
check soc-registers "pci 00:00.0 0: 12378086|port 0x64|00000000fee00900 00000000fee00800 00000000fee00800 00000000fee00800 |mmio 0x100000: in no device's window|1|r4 mmio 0x100002|600" \
  "$pci|$port|$apic|$mem|$st|$(cat $r/last_command)|$(stat -c %a $r/command)"

# The tracing directory: the no-op tracer, options by name and as files, a marker written from
# all four CPUs at once and read back from the listing (merged in time order, each CPU's lines
# in order on that CPU) and through the pipe by cat and head, a blocking pipe read woken by a
# later marker, a clock switch, a resize while a writer runs, the statistics.
t=/sys/kernel/debug/tracing
# Booted with the interrupts-off tracer on (trace.tracer=irqsoff), it has timed sections since.
if [ "$(cat $t/current_tracer)" = irqsoff ]; then
  check trace-irqsoff-boot "yes" "$([ "$(cat $t/max_latency)" -gt 0 ] && echo yes)"
fi
echo nop >$t/current_tracer; a=$?; echo bogus >$t/current_tracer 2>/dev/null; b=$?
# The tracers list in name order (registration order is the start-up's).
check trace-tracer "0 1 nop block call_graph function irqsoff nop preemptirqsoff preemptoff wakeup wakeup_rt" \
  "$a $b $(cat $t/current_tracer) $(tr ' ' '\n' <$t/tracers | grep . | sort | tr '\n' ' ' | sed 's/ $//')"
echo noparent >$t/options; a=$?; echo nosuch >$t/options 2>/dev/null; b=$?
c=$(grep -c '^noparent$' $t/options); d=$(cat $t/option/parent)
echo 1 >$t/option/parent; echo 2 >$t/option/parent 2>/dev/null; e=$?
check trace-options "0 1 1 0 1 1" "$a $b $c $d $e $(cat $t/option/parent)"
# A user stack record after each event: the writer's own address first (the system-call entry
# of the virtual shared object, which no file maps, or a file's with the object-file option).
echo >$t/trace; echo 1 >$t/option/userstacktrace; echo 1 >$t/option/sym-userobj
echo ustack >$t/marker
echo 0 >$t/option/userstacktrace; echo 0 >$t/option/sym-userobj
check trace-user-stack "yes" "$(grep -A1 '<user stack trace>' $t/trace | grep -q -E '^ => (/|0x[0-9ab][0-9a-f]{7})' && echo yes)"
echo >$t/trace
for m in 1 2 4 8; do
  taskset $m sh -c "i=0; while [ \$i -lt 50 ]; do echo mark$m-\$i >$t/marker; i=\$((i+1)); done" &
done
wait
cat $t/trace >listing
order=$(awk '/: mark[0-9]-/ {
    for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+\.[0-9]+:$/) ts = substr($i, 1, length($i) - 1) + 0
    if (ts < last) bad++; last = ts
    split($NF, w, "-"); m = substr(w[1], 5)
    if (w[2] != seen[m] + 0) bad++; seen[m] = w[2] + 1
    match($0, /\[00[0-3]\]/); c = substr($0, RSTART + 3, 1)
    if ((m in cpu) && cpu[m] != c) bad++; cpu[m] = c
  } END { print bad + 0 }' listing)
check trace-marker-listing "200 0" "$(grep -c ': mark[0-9]-' listing) $order"
check trace-marker-cpus "1:0 2:1 4:2 8:3" "$(for m in 1 2 4 8; do grep -m1 ": mark$m-" listing | sed "s/.*\[00\([0-3]\)\].*/$m:\1/"; done | tr '\n' ' ' | sed 's/ $//')"
check trace-pipe "200 0" "$(timeout 20 head -n 200 $t/trace_pipe | grep -c ': mark[0-9]-') $(grep -c ': mark' $t/trace)"
(timeout 20 head -n 1 $t/trace_pipe >piped) & hp=$!
sleep 0.5
before=$(wc -c <piped)
echo wake-up >$t/marker
wait $hp; st=$?
check trace-pipe-wakes "0 0 1" "$before $st $(grep -c ': wake-up$' piped)"
echo global >$t/clock; a=$?; echo bogus >$t/clock 2>/dev/null; b=$?
check trace-clock "0 1 local [global] counter" "$a $b $(cat $t/clock)"
echo local >$t/clock
# Writes made while the buffers change size are refused (recording is stopped meanwhile).
(i=0; while [ $i -lt 300 ]; do echo w$i >$t/marker; i=$((i+1)); done) 2>/dev/null & w=$!
echo 64 >$t/buffer_kb; a=$?; echo 0 >$t/buffer_kb 2>/dev/null; b=$?
wait $w
echo after-resize >$t/marker; c=$?
check trace-resize "0 1 0 64 yes" "$a $b $c $(cat $t/buffer_kb) $(grep -q ': after-resize$' $t/trace && echo yes)"
check trace-stats "entries: overrun:" "$(sed -n 1p $t/per_cpu/cpu0/stats | cut -d' ' -f1) $(sed -n 2p $t/per_cpu/cpu0/stats | cut -d' ' -f1)"
echo >$t/trace
# Markers from CPU 0 spliced out of its raw page file as whole pages, the rest read; then
# markers spliced out of the pipe as lines.
check trace-raw-splice "trace_splice_probe: ok" "$(/usr/bin/trace_splice_probe)"
echo >$t/trace
# The function tracer limited to one function: every record is that function, entered from
# the system-call path; a pattern naming nothing is refused and keeps the filter. Then a
# trace-off command with count 2 stops recording twice and no more.
echo uname_call >$t/set_function_filter; a=$?
echo no_such_function_anywhere >>$t/set_function_filter 2>/dev/null; b=$?
echo function >$t/current_tracer; c=$?
uname -a >/dev/null; uname -r >/dev/null
echo 0 >$t/recording
grep ' <-' $t/trace | sed 's/.*: //; s/+0x[0-9a-f]*\/0x[0-9a-f]*//g' >fnlist
echo nop >$t/current_tracer; echo 1 >$t/recording
check fn-filter "0 1 0 uname_call yes 1" "$a $b $c $(cat $t/set_function_filter) $(test $(grep -c '^uname_call <-[a-z_]' fnlist) -ge 2 && echo yes) $(sort -u fnlist | wc -l)"
echo 'uname_call:traceoff:2' >>$t/set_function_filter; a=$?
echo function >$t/current_tracer
uname >/dev/null; r1=$(cat $t/recording); echo 1 >$t/recording
uname >/dev/null; r2=$(cat $t/recording); echo 1 >$t/recording
uname >/dev/null; r3=$(cat $t/recording)
echo nop >$t/current_tracer; echo '!uname_call:traceoff' >>$t/set_function_filter; b=$?
echo >$t/set_function_filter; echo 1 >$t/recording; echo >$t/trace
check fn-traceoff-count "0 0 0 1 0 #### all functions enabled ####" "$a $r1 $r2 $r3 $b $(cat $t/set_function_filter)"
# The graph tracer limited to the uname call and the helper it calls: a nested tree whose
# block opens at the call, holds the helper as a leaf with its duration, and closes with the
# call's duration.
echo uname_call >$t/set_function_filter; echo release_override_text >>$t/set_function_filter
echo call_graph >$t/current_tracer; a=$?
uname -r >/dev/null
echo 0 >$t/recording
grep -v '^#' $t/trace >graph
echo nop >$t/current_tracer; echo >$t/set_function_filter; echo 1 >$t/recording; echo >$t/trace
yes_if() { test "$1" -ge 1 && echo yes; }
check fn-graph-tree "0 yes yes yes" "$a $(yes_if $(grep -c ') *|  uname_call() {$' graph)) $(yes_if $(grep -c '[0-9] us *|    release_override_text();$' graph)) $(yes_if $(grep -c '[0-9] us *|  }$' graph))"
# The listings: every traceable function, those a tracer references (with the count) while
# the function tracer runs limited to one, and the graph filter's functions.
echo uname_call >$t/set_function_filter; echo function >$t/current_tracer
check fn-listings "yes uname_call (1)" "$(grep -qx uname_call $t/available_filter_functions && echo yes) $(cat $t/enabled_functions)"
echo nop >$t/current_tracer; echo >$t/set_function_filter
# (The graph hooks the uname call and its helper; the graph filter leaves only calls below
# the uname call, so the helper never opens a tree of its own.)
echo release_override_text >$t/set_function_filter; echo uname_call >>$t/set_function_filter
echo uname_call >$t/set_graph_function; a=$?
echo no_such_function_anywhere >>$t/set_graph_function 2>/dev/null; b=$?
echo call_graph >$t/current_tracer
uname -r >/dev/null; echo 0 >$t/recording
first=$(grep -v '^#' $t/trace | grep -m1 '[a-z_]()' | sed 's/.*|  *//')
echo nop >$t/current_tracer; echo 1 >$t/recording; echo >$t/trace
echo >$t/set_graph_function; echo >$t/set_function_filter
check fn-graph-function "0 1 uname_call() { #### all functions enabled ####" "$a $b $first $(cat $t/set_graph_function)"
# The pid filter: with this shell's pid set, every record of the function tracer is this
# shell's (the uname child and every other task stay out).
echo $$ >$t/set_function_pid; a=$?
echo function >$t/current_tracer
uname -r >/dev/null; echo x >/dev/null; echo 0 >$t/recording
pids=$(grep ' <-' $t/trace | awk '{ p = $1; sub(".*-", "", p); print p }' | sort -u | tr '\n' ' ' | sed 's/ $//')
echo nop >$t/current_tracer; echo 1 >$t/recording; echo >$t/trace
listed=$(cat $t/set_function_pid); echo >$t/set_function_pid
check fn-pid-filter "0 $$ $$ no pid" "$a $pids $listed $(cat $t/set_function_pid)"
# The function profiler on the uname call: five calls counted at least five times over the
# CPUs' statistics files, which list the function with its hits; off again, then a restart
# clears the counts.
echo uname_call >$t/set_function_filter
echo 1 >$t/function_profile_enabled; a=$?
for i in 1 2 3 4 5; do uname >/dev/null; done
echo 0 >$t/function_profile_enabled; b=$?
hits=$(cat $t/stat/function0 $t/stat/function1 $t/stat/function2 $t/stat/function3 | awk '$1 == "uname_call" { s += $2 } END { print s + 0 }')
echo 1 >$t/function_profile_enabled; echo 0 >$t/function_profile_enabled
again=$(cat $t/stat/function0 $t/stat/function1 $t/stat/function2 $t/stat/function3 | grep -c '^  uname_call ')
echo >$t/set_function_filter
check fn-profile "0 0 yes 0 0" "$a $b $([ "$hits" -ge 5 ] && echo yes || echo "$hits hits") $again $(cat $t/function_profile_enabled)"
# Trace events: the power system's format file, one idle event and then the whole system
# enabled (idle CPUs record it, each line on the CPU it names), a filter on a field, and the
# enabled-events listing written word by word and emptied by truncation.
e=$t/events
fmt=$(cat $e/power/idle_state_event/format)
check event-format "name: idle_state_event|yes|yes|yes" "$(echo "$fmt" | sed -n 1p)|$(echo "$fmt" | grep -q '^	field:unsigned short common_type;	offset:0;	size:2;	signed:0;$' && echo yes)|$(echo "$fmt" | grep -q '^	field:u32 state;	offset:12;	size:4;	signed:0;$' && echo yes)|$(echo "$fmt" | grep -c '^$' | grep -q '^2$' && echo yes)"
echo 2 >$e/power/idle_end_event/enable 2>/dev/null; a=$?
echo 1 >$e/power/idle_end_event/enable; b=$?
sleep 0.5
echo 0 >$e/power/idle_end_event/enable
cat $t/trace >events
cpus=$(awk '/ idle_end_event: cpu_id=/ { sub(".*cpu_id=", ""); if (!($0 in seen)) k++; seen[$0] = 1 } END { print k + 0 }' events)
wrong=$(awk '/ idle_end_event: cpu_id=/ { match($0, /\[00[0-3]\]/); c = substr($0, RSTART + 3, 1); v = $NF; sub("cpu_id=", "", v); if (c != v) bad++ } END { print bad + 0 }' events)
check event-enable-one "1 0 yes 0" "$a $b $([ "$cpus" -ge 2 ] && echo yes || echo "$cpus cpus") $wrong"
echo >$t/trace
echo 1 >$e/power/enable; a=$(cat $e/power/enable)
sleep 0.3
echo 0 >$e/power/idle_end_event/enable; b=$(cat $e/power/enable)
echo 0 >$e/power/enable; c=$(cat $e/power/enable)
check event-enable-system "1 X 0 yes yes" "$a $b $c $(grep -q ' idle_start_event: type=1 state=1 cpu_id=' $t/trace && echo yes) $(grep -q ' idle_state_event: state=4294967295 cpu_id=' $t/trace && echo yes)"
echo >$t/trace
echo 'nosuch == 1' >$e/power/idle_state_event/filter 2>/dev/null; a=$?
echo 'state == 1' >$e/power/idle_state_event/filter; b=$?
echo 1 >$e/power/idle_state_event/enable; sleep 0.3; echo 0 >$e/power/idle_state_event/enable
check event-filter "1 0 yes 0 state == 1" "$a $b $(grep -q ' idle_state_event: state=1 cpu_id=' $t/trace && echo yes) $(grep -c ' idle_state_event: state=4294967295' $t/trace) $(cat $e/power/idle_state_event/filter)"
echo 0 >$e/power/idle_state_event/filter
echo idle_end_event >$e/enabled_events; a=$?
echo power:nosuch >>$e/enabled_events 2>/dev/null; b=$?
l=$(cat $e/enabled_events)
echo >$e/enabled_events
check event-set-listing "0 1 power:idle_end_event 0 0 yes" "$a $b $l $(cat $e/enabled_events | wc -l) $(cat $e/power/idle_end_event/enable) $(grep -q '^power:suspend_state_event$' $e/all_events && echo yes)"
# System-call events: every call's events on, a system filter on the call number, and the
# shell's own changes of directory (one refused) listed with their arguments and results.
echo >$t/trace
echo 'call_number == 12' >$e/syscalls/filter; a=$?
echo 1 >$e/syscalls/enable; b=$?
cd /tmp; cd /; cd /no/such 2>/dev/null; cd /tmp
echo 0 >$e/syscalls/enable; c=$(cat $e/syscalls/enable)
echo 0 >$e/syscalls/filter
cat $t/trace >calls
check syscall-events "0 0 0 4 0x0 0x0 0xfffffffe 0x0 0" "$a $b $c $(grep -c ': chdir(name: [0-9a-f]*)$' calls) $(grep ': chdir -> ' calls | sed 's/.*-> //' | tr '\n' ' ')$(grep -v ': chdir' calls | grep -vc '^#')"
check syscall-format "yes yes" "$(grep -q '^	field:unsigned long buffer;	offset:20;	size:4;	signed:0;$' $e/syscalls/enter_read/format && echo yes) $(grep -q '^	field:long result;	offset:16;	size:4;	signed:1;$' $e/syscalls/exit_read/format && echo yes)"
# Probe events on the open path: an entry probe records the name and flags each open is
# given, a return probe its result; a fetch of the result at an entry is refused; an enabled
# event cannot be removed; the arm switch stops the hits and starts them again; the profile
# counts them; removing both leaves no definition and no event directory.
p=$t/probe_events
sw=/sys/kernel/debug/probes/enabled
echo 'p:probes/open_in open_by_name name=%dx:string flags=%cx:x32' >$p; a=$?
echo 'r:probes/open_out open_by_name res=$retval:s32' >>$p; b=$?
echo 'p:probes/bad open_by_name $retval' >>$p 2>/dev/null; c=$?
echo >$t/trace
echo 1 >$e/probes/enable
cat /no/such/probe-file-one 2>/dev/null
echo '-:probes/open_in' >>$p 2>/dev/null; d=$?
echo 0 >$sw; s0=$(cat $sw)
cat /no/such/probe-file-two 2>/dev/null
echo 1 >$sw; s1=$(cat $sw)
cat /no/such/probe-file-three 2>/dev/null
echo 0 >$e/probes/enable
cat $t/trace >probes
hits=$(awk '$1 == "open_in" { print ($2 >= 2) ? "yes" : $2 }' $t/probe_profile)
check probe-events-define "0 0 1 1 0 1 2" "$a $b $c $d $s0 $s1 $(grep -c -e '^p:probes/open_in open_by_name name=%dx:string flags=%cx:x32$' -e '^r:probes/open_out open_by_name res=$retval:s32$' $p)"
check probe-events-hits "yes yes 0 yes yes" "$(grep -q ' open_in: (open_by_name+0x0/0x[0-9a-f]*) name="/no/such/probe-file-one" flags=0x[0-9a-f]*$' probes && echo yes) $(
    grep -q ' open_out: (open_by_name+0x0/0x[0-9a-f]* <- .*+0x[0-9a-f]*/0x[0-9a-f]*) res=-2$' probes && echo yes) $(
    grep -c 'probe-file-two' probes) $(grep -q 'name="/no/such/probe-file-three"' probes && echo yes) $hits"
check probe-events-format "yes yes" "$(grep -q '^	field:__data_loc char\[\] name;	offset:16;	size:4;	signed:0;$' $e/probes/open_in/format && echo yes) $(
    grep -q '^	field:s32 res;	offset:20;	size:4;	signed:1;$' $e/probes/open_out/format && echo yes)"
echo '-:probes/open_in' >>$p; a=$?
echo '-:open_out' >>$p; b=$?
check probe-events-remove "0 0 0 gone" "$a $b $(cat $p | wc -l) $(test -d $e/probes/open_in || test -d $e/probes && echo still || echo gone)"
echo >$t/trace
# Timer events: a sleep's precise timer is started, taken off its queue, run and left, in
# that order, under one address.
echo >$t/trace
echo 1 >$e/timer/enable; a=$?
sleep 0.2
echo 0 >$e/timer/enable
runs=$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^timer=/) t = $i }
  / precise_timer_start: / { s[t] = "start" }
  / precise_timer_cancel: / { if (s[t] == "start") s[t] = "cancel" }
  / precise_timer_expire_entry: / { if (s[t] == "cancel") s[t] = "entry" }
  / precise_timer_expire_exit: / { if (s[t] == "entry") { n++; s[t] = "" } }
  END { print n + 0 }' $t/trace)
check timer-events "0 yes" "$a $([ "$runs" -ge 1 ] && echo yes || echo "$runs runs")"
echo >$t/trace
# Allocator events: the page allocations of a command, briefly, each with its frame and flags.
echo 1 >$e/alloc/page_alloc/enable; a=$?
ls / >/dev/null
echo 0 >$e/alloc/page_alloc/enable
check alloc-events "0 yes" "$a $(grep -q ' page_alloc: page=0x[0-9a-f]* pfn=[0-9]* order=[0-9]* flags=[a-z_|0-9x]* type=[0-9]$' $t/trace && echo yes)"
echo >$t/trace
# Work-queue events: over a second (each CPU's statistics fold is queued once a second) and
# a sync, some item is queued, activated, started and finished, in that order, under one address.
echo 1 >$e/work/enable; a=$?
sync; sleep 1.2
echo 0 >$e/work/enable
items=$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^work=/) w = $i }
  / work_queued: / { s[w] = "queued" }
  / work_activated: / { if (s[w] == "queued") s[w] = "active" }
  / work_started: / { if (s[w] == "active") s[w] = "started" }
  / work_finished: / { if (s[w] == "started") { n++; s[w] = "" } }
  END { print n + 0 }' $t/trace)
check work-events "0 yes" "$a $([ "$items" -ge 1 ] && echo yes || echo "$items items")"
echo >$t/trace
# Scheduler events: the switch event's format, and switches on several CPUs where, CPU by
# CPU, each switch's next pid is the following switch's previous pid.
fmt=$(cat $e/sched/sched_switch/format)
echo 1 >$e/sched/sched_switch/enable; a=$?
sleep 0.3; ls / >/dev/null; sleep 0.2
echo 0 >$e/sched/sched_switch/enable
cat $t/trace >switches
chain=$(awk '/ sched_switch: prev_comm=/ {
    match($0, /\[00[0-3]\]/); c = substr($0, RSTART + 3, 1)
    for (i = 1; i <= NF; i++) { if ($i ~ /^prev_pid=/) p = substr($i, 10); if ($i ~ /^next_pid=/) q = substr($i, 10) }
    if (c in last && last[c] != p) bad++
    last[c] = q; n++; if (!(c in seen)) k++; seen[c] = 1
  } END { print (n >= 8 ? "yes" : n + 0 " switches"), (k >= 2 ? "yes" : k + 0 " cpus"), bad + 0 }' switches)
check sched-switch "0 yes yes 0 yes" "$a $chain $(echo "$fmt" | grep -q '^	field:char next_comm\[16\];	offset:40;	size:16;	signed:0;$' && echo yes)"
echo >$t/trace
# Task and signal events: a shell that sends itself SIGUSR1 and takes it in a handler, then a
# program run.
echo 1 >$e/task/enable; echo 1 >$e/signal/enable; sh -c 'trap : USR1; kill -USR1 $$'; /bin/true; echo 0 >$e/task/enable; echo 0 >$e/signal/enable
check task-signal-events "yes yes yes yes" "$(grep -q ' task_new: pid=[0-9]* comm=[^ ]* clone_flags=0x' $t/trace && echo yes) $(grep -q ' task_rename: pid=[0-9]* oldcomm=[^ ]* newcomm=true oom_score_adj=0$' $t/trace && echo yes) $(grep -q ' signal_generate: sig=10 errno=0 code=0 comm=sh pid=[0-9]* group=1 result=0$' $t/trace && echo yes) $(grep -q ' signal_deliver: sig=10 errno=0 code=0 sa_handler=0x[1-9a-f][0-9a-f]* sa_flags=0x' $t/trace && echo yes)"
echo >$t/trace
check block-dirs "3:0 0 yes" "$(cat /sys/block/hda/dev) $(cat /sys/block/hda/ro) $(test -d /sys/block/hda/holders && echo yes)"

# The ext4 volume on the second disk (tools/run-debian-test.sh made it): mounted with an
# option the mount table shows, its sizes as df reports them, its tuning attributes and
# options text, remounted read-only and unmounted.
mkdir -p /mnt
mount -t ext4 -o commit=7 /dev/hdb /mnt; st=$?
check ext4-mount "0 ext4 rw yes" "$st $(awk '$2 == "/mnt" { split($4, o, ","); print $3, o[1] }' /proc/mounts) $(grep -q '^/dev/hdb /mnt ext4 rw.*,commit=7' /proc/mounts && echo yes)"
check ext4-df yes "$(df -k /mnt | awk '$NF == "/mnt" && $2 > 14000 && $2 < 16384 && $4 > 0 { print "yes" }')"
check ext4-attributes "32 0" "$(cat /sys/fs/ext4/hdb/inode_readahead_blks) $(cat /sys/fs/ext4/hdb/delayed_allocation_blocks)"
check ext4-options-text "rw commit=7" "$(sed -n 1p /proc/fs/ext4/hdb/options) $(grep '^commit=' /proc/fs/ext4/hdb/options)"
# A file written, synced and removed there: the write-back and ext4 events name its inode
# as stat gives it, on the volume's device.
echo >$t/trace
echo 1 >$e/writeback/writeback_inode_written/enable
echo 1 >$e/ext4/enable
echo 1 >$e/page_cache/enable
dd if=/dev/zero of=/mnt/wbfile bs=4k count=4 2>/dev/null
sync
ino=$(stat -c %i /mnt/wbfile)
rm /mnt/wbfile
echo 0 >$e/page_cache/enable
echo 0 >$e/ext4/enable
echo 0 >$e/writeback/writeback_inode_written/enable
check page-cache-events "yes yes" "$(grep -q " page_cache_add: dev 3:64 ino $ino page=0x[0-9a-f]* pfn=[0-9]* ofs=12288$" $t/trace && echo yes) $(
    grep -q " page_cache_delete: dev 3:64 ino $ino page=" $t/trace && echo yes)"
# The shell's own adjustment written through its process file shows in the adjustment event.
echo 1 >$e/oom/enable
echo 500 >/proc/$$/oom_score_adj; echo 0 >/proc/$$/oom_score_adj
echo 0 >$e/oom/enable
check oom-adjust-event "yes yes" "$(grep -q " oom_adjust: pid=$$ comm=[^ ]* adjustment=500$" $t/trace && echo yes) $(
    grep -q " oom_adjust: pid=$$ comm=[^ ]* adjustment=0$" $t/trace && echo yes)"
check writeback-inode "yes" "$(grep -q " writeback_inode_written: name=3:64 inode=$ino " $t/trace && echo yes)"
check ext4-events "yes yes yes yes yes" "$(grep -q " e4_ev_inode_allocated: dev 3,64 ino $ino dir " $t/trace && echo yes) $(
    grep -q " e4_ev_[a-z_]*write_begin: dev 3,64 ino $ino pos 0 len 4096 " $t/trace && echo yes) $(
    grep -q " e4_ev_unlink_begin: dev 3,64 ino $ino size 16384 parent " $t/trace && echo yes) $(
    grep -q " e4_ev_unlink_end: dev 3,64 ino $ino ret 0$" $t/trace && echo yes) $(
    grep -q " e4_ev_fs_sync: dev 3,64 wait " $t/trace && echo yes)"
# The allocator's events for that file: its request, the search's or preallocation's result,
# and the blocks it got (first block and length) freed again, every one, by the removal.
alloc=$(awk -v ino=$ino '{ for (i = 1; i < NF; i++) if ($i ~ /^e4_ev_/ && $(i + 4) == ino) {
      if ($i == "e4_ev_blocks_request:") r = "yes"
      if ($i == "e4_ev_allocator_result:" || $i == "e4_ev_allocator_prealloc_result:") s = "yes"
      if ($i == "e4_ev_blocks_allocated:") for (b = 0; b < $(i + 8); b++) a[$(i + 10) + b] = 1
      if ($i == "e4_ev_blocks_free:") for (b = 0; b < $(i + 10); b++) f[$(i + 8) + b] = 1
    } } END { n = 0; for (k in a) { n++; if (!(k in f)) bad++ }
      print (r ? r : "no-request"), (s ? s : "no-result"), (n ? "yes" : "no-blocks"), bad + 0 }' $t/trace)
check ext4-alloc-events "yes yes yes 0" "$alloc"
check ext4-inode-events "yes yes yes yes yes" "$(grep -q " e4_ev_delalloc_reserve: dev 3,64 ino $ino mode " $t/trace && echo yes) $(
    grep -q " e4_ev_delalloc_writepages: dev 3,64 ino $ino " $t/trace && echo yes) $(
    grep -q " e4_ev_inode_mark_dirty: dev 3,64 ino $ino caller 0x" $t/trace && echo yes) $(
    grep -q " e4_ev_journal_start: dev 3,64 credits [0-9]* caller 0x" $t/trace && echo yes) $(
    grep -q " e4_ev_inode_drop: dev 3,64 ino $ino drop 1$" $t/trace && echo yes)"
# Interrupt events around a synced write: on one CPU the disk line's handler is entered and
# then left having handled it, and a soft interrupt's handler is entered and left.
echo >$t/trace
echo 1 >$e/irq/enable; a=$?
dd if=/dev/zero of=/mnt/irqfile bs=4k count=2 2>/dev/null; sync
echo 0 >$e/irq/enable
rm /mnt/irqfile
pairs=$(awk '{ match($0, /\[00[0-3]\]/); c = substr($0, RSTART + 3, 1) }
  / irq_handler_entry: irq=14 name=ide$/ { h[c] = 1 }
  / irq_handler_exit: irq=14 ret=handled$/ { if (h[c]) hard++; h[c] = 0 }
  / softirq_entry: vec=/ { v = $0; sub(/.* softirq_entry: /, "", v); s[c] = v }
  / softirq_exit: vec=/ { v = $0; sub(/.* softirq_exit: /, "", v); if (s[c] == v) soft++; s[c] = "" }
  END { print (hard ? "yes" : "no-disk-pair"), (soft ? "yes" : "no-soft-pair") }' $t/trace)
check irq-events "0 yes yes" "$a $pairs"
echo >$t/trace
sync
mount -o remount,ro /mnt; st=$?
check ext4-remount-ro "0 ro" "$st $(awk '$2 == "/mnt" { split($4, o, ","); print o[1] }' /proc/mounts)"
umount /mnt; st=$?
check ext4-umount "0 gone" "$st $(grep -q ' /mnt ' /proc/mounts && echo still || echo gone)"

# A group hierarchy as an administrator drives one: mounted with a name, groups made and
# removed as directories, flag and release-agent files written and read back (a flag with junk
# refused), and both a removal and a remount refused while a group has a child.
mkdir -p /mnt/groups
mount -t groups -o tree=admin groups /mnt/groups; st=$?
check groups-mount "0 groups yes" "$st $(awk '$2 == "/mnt/groups" { print $3 }' /proc/mounts) $(grep -q ' /mnt/groups groups .*tree=admin' /proc/mounts && echo yes)"
mkdir /mnt/groups/web && mkdir /mnt/groups/web/cache; st=$?
echo 1 >/mnt/groups/web/notify_on_empty
mkdir /mnt/groups/web/logs
check groups-dirs "0 1 0 1 events inherit notify_on_empty processes threads" "$st $(cat /mnt/groups/web/notify_on_empty) $(cat /mnt/groups/web/cache/notify_on_empty) $(cat /mnt/groups/web/logs/notify_on_empty) $(ls /mnt/groups/web/cache | tr '\n' ' ' | sed 's/ $//')"
echo /sbin/agent >/mnt/groups/release_agent; a=$?
echo 2x >/mnt/groups/web/inherit 2>/dev/null; b=$?
check groups-files "0 /sbin/agent 1 0" "$a $(cat /mnt/groups/release_agent) $b $(cat /mnt/groups/web/inherit)"
# A task moved in by its id is listed there, keeps its group from removal, and leaves with it.
sleep 30 & sp=$!
echo $sp >/mnt/groups/web/cache/threads; a=$?
t=$(cat /mnt/groups/web/cache/threads); p=$(cat /mnt/groups/web/cache/processes)
b=$(rmdir /mnt/groups/web/cache 2>&1 | grep -c 'resource busy')
kill $sp; wait $sp
check groups-tasks "0 $sp $sp 1 0" "$a $t $p $b $(grep -cx "$sp" /mnt/groups/threads)"
a=$(rmdir /mnt/groups/web 2>&1 | grep -c 'resource busy')
b=$(mount -o remount,tree=admin /mnt/groups 2>&1 | grep -c 'resource busy')
rmdir /mnt/groups/web/cache /mnt/groups/web/logs /mnt/groups/web; c=$?
mount -o remount,tree=admin /mnt/groups; d=$?
check groups-busy "1 1 0 0 gone" "$a $b $c $d $(test -d /mnt/groups/web && echo still || echo gone)"
check groups-summary "subsystem hierarchy groups enabled" "$(head -1 /proc/group_subsystems | tr '\t' ' ')"
umount /mnt/groups; st=$?
check groups-umount "0 gone" "$st $(grep -q ' /mnt/groups ' /proc/mounts && echo still || echo gone)"

# The group freezer: a busy loop, a pipe writer and a loop that keeps forking, with a stopped
# task beside them, stop while their group is frozen (their CPU times and the group's task list
# stay put for 2 s, each sleeps in the freezer), nothing enters or leaves the group meanwhile,
# and the thaw lets them run again.
cpu() { awk '{ print $14 + $15 }' /proc/$1/stat; }
run_state() { cut -d' ' -f3 /proc/$1/stat; }
mkdir -p /mnt/freeze
mount -t groups -o freeze groups /mnt/freeze; st=$?
mkdir /mnt/freeze/cold
# The group's release agent (a script of ours) is told once when the group empties.
cat >/tmp/agent.sh <<'END'
#!/bin/sh
echo "$1" >>/tmp/agent.log
END
chmod 755 /tmp/agent.sh
echo /tmp/agent.sh >/mnt/freeze/release_agent
echo 1 >/mnt/freeze/cold/notify_on_empty
mkfifo /tmp/freeze-pipe
cat /tmp/freeze-pipe >/dev/null & reader=$!
yes >/tmp/freeze-pipe & writer=$!
(while :; do :; done) & loop=$!
(while :; do /bin/true; done) & forker=$!
sleep 100 & stopped=$!
kill -STOP $stopped
for p in $loop $writer $forker $stopped; do echo $p >/mnt/freeze/cold/processes; done
a=0; for p in $loop $writer $forker $stopped; do grep -qx $p /mnt/freeze/cold/processes && a=$((a + 1)); done
check freeze-group "0 4 thawed" "$st $a $(cat /mnt/freeze/cold/freeze.state)"
check groups-file "1 1" "$(grep -c '^[0-9]*:freeze:/cold$' /proc/$loop/groups) $(grep -c '^[0-9]*:freeze:/$' /proc/$$/groups)"
echo frozen >/mnt/freeze/cold/freeze.state; a=$?
i=0; while [ "$(cat /mnt/freeze/cold/freeze.state)" != frozen ] && [ $i -lt 30 ]; do sleep 1; i=$((i + 1)); done
b=$(cat /mnt/freeze/cold/freeze.state)
l1=$(cpu $loop); w1=$(cpu $writer); n1=$(cat /mnt/freeze/cold/threads | tr '\n' ' ')
sleep 2
l2=$(cpu $loop); w2=$(cpu $writer); n2=$(cat /mnt/freeze/cold/threads | tr '\n' ' ')
c=$([ "$l1" = "$l2" ] && [ "$w1" = "$w2" ] && [ "$n1" = "$n2" ] && echo still || echo moving)
check freeze-frozen "0 frozen still D D D T" "$a $b $c $(run_state $loop) $(run_state $writer) $(run_state $forker) $(run_state $stopped)"
a=$( (echo $$ >/mnt/freeze/cold/processes) 2>&1 | grep -c 'resource busy')
b=$( (echo $loop >/mnt/freeze/processes) 2>&1 | grep -c 'resource busy')
check freeze-moves "1 1 no yes" "$a $b $(grep -qx $$ /mnt/freeze/cold/processes && echo yes || echo no) $(grep -qx $loop /mnt/freeze/cold/processes && echo yes || echo no)"
echo thawed >/mnt/freeze/cold/freeze.state; a=$?
sleep 2
l3=$(cpu $loop); w3=$(cpu $writer)
check freeze-thawed "0 thawed yes yes" "$a $(cat /mnt/freeze/cold/freeze.state) $([ "$l3" -gt "$l2" ] && echo yes) $([ "$w3" -gt "$w2" ] && echo yes)"
kill $forker $loop $writer $reader; kill -9 $stopped; wait $forker $loop $writer $reader $stopped 2>/dev/null
rm -f /tmp/freeze-pipe
i=0; while [ ! -s /tmp/agent.log ] && [ $i -lt 20 ]; do sleep 1; i=$((i + 1)); done
sleep 1
check release-agent "/cold" "$(cat /tmp/agent.log 2>/dev/null | tr '\n' ' ' | sed 's/ $//')"
i=0; until rmdir /mnt/freeze/cold 2>/dev/null || [ $i -ge 10 ]; do sleep 1; i=$((i + 1)); done
a=$(test -d /mnt/freeze/cold && echo still || echo gone)
umount /mnt/freeze; st=$?
check freeze-umount "gone 0" "$a $st"

# A placement hierarchy: a set of CPUs 2-3 bounds what busybox's nproc and taskset see and where
# busy loops run; taking CPU 3 and then CPU 2 down shrinks the set and then moves its tasks to
# the top set.
mkdir -p /mnt/cpus
mount -t groups -o cpuset groups /mnt/cpus; st=$?
mkdir /mnt/cpus/set
echo 2-3 >/mnt/cpus/set/cpuset.cpus; a=$?
echo 0 >/mnt/cpus/set/cpuset.nodes; b=$?
echo 4 >/mnt/cpus/set/cpuset.cpus 2>/dev/null; c=$?
echo 1-0 >/mnt/cpus/set/cpuset.cpus 2>/dev/null; d=$?
check placement-set "0 0 0 1 1 2-3 0" "$st $a $b $c $d $(cat /mnt/cpus/set/cpuset.cpus) $(cat /mnt/cpus/set/cpuset.nodes)"
echo $$ >/mnt/cpus/set/processes
n=$(nproc); m=$(taskset -p $$ | sed 's/.*: //'); where=$(cat /proc/self/placement)
loops=""
for i in 1 2 3 4; do sh -c 'while :; do :; done' & loops="$loops $!"; done
echo $$ >/mnt/cpus/processes
check placement-nproc-taskset "2 c /set" "$n $m $where"
sleep 1
seen=""
for r in 1 2 3 4 5; do
  for p in $loops; do seen="$seen $(awk '{ print $39 }' /proc/$p/stat)"; done
  sleep 0.2
done
elsewhere=$(echo $seen | tr ' ' '\n' | grep -v '^[23]$' | sort -u | tr '\n' ' ')
check placement-loops-there "none" "${elsewhere:-none}"
echo 0 >/sys/devices/system/cpu/cpu3/online
a=$(cat /mnt/cpus/set/cpuset.cpus); b=$(taskset -p ${loops##* } | sed 's/.*: //')
echo 0 >/sys/devices/system/cpu/cpu2/online
c=$(cat /mnt/cpus/set/cpuset.cpus | tr -d '\n'); d=$(wc -l </mnt/cpus/set/processes)
e=$(for p in $loops; do cat /proc/$p/placement; done | sort -u)
echo 1 >/sys/devices/system/cpu/cpu2/online; echo 1 >/sys/devices/system/cpu/cpu3/online
kill $loops; wait $loops 2>/dev/null
check placement-cpus-offline "2 4 empty 0 / 0-3" "$a $b ${c:-empty} $d $e $(cat /mnt/cpus/cpuset.cpus)"
rmdir /mnt/cpus/set; a=$?
umount /mnt/cpus; b=$?
check placement-umount "0 0" "$a $b"

# Shares and CPU accounting: two groups of weights 2048 and 1024 with a busy loop each on CPU 1
# share it 2:1, and each group's accounted run time is its loop's CPU time within 5 %.
# A loop's CPU time is its count of ticks; a tick is CPU 1's elapsed time over the ticks CPU 1
# took in the window, 10 ms on a quiet host. A loaded host delays the guest's timer interrupts,
# and a late tick stands for the ticks it replaced: then ticks times 10 ms falls short of the
# nanoseconds run, by as much as the host's load, while the loops' shares of the ticks stay.
# The counters of a sample are read by the shell itself (no program started between them).
mkdir -p /mnt/share
mount -t groups -o share,cputime groups /mnt/share; st=$?
mkdir /mnt/share/high /mnt/share/low
echo 2048 >/mnt/share/high/share.weight; a=$?
echo 12x >/mnt/share/low/share.weight 2>/dev/null; b=$?
echo 5 >/mnt/share/low/cputime.used_ns 2>/dev/null; c=$?
echo 0 >/mnt/share/low/share.rt_period_us 2>/dev/null; d=$?
check share-files "0 0 1 1 1 2048 1024 0" "$st $a $b $c $d $(cat /mnt/share/high/share.weight) $(cat /mnt/share/low/share.weight) $(cat /mnt/share/low/share.rt_budget_us)"
taskset 2 sh -c 'while :; do :; done' & hi=$!
taskset 2 sh -c 'while :; do :; done' & lo=$!
echo $hi >/mnt/share/high/processes; echo $lo >/mnt/share/low/processes
# One sample: "<CPU 1's ticks> <hundredths since boot> <high loop's ticks> <high's ns> <low loop's
# ticks> <low's ns>".
task_ticks() { read -r line </proc/$1/stat; set -- $line; ticks=$((${14} + ${15})); }
share_sample() {
    while read -r name u n s i w q sq st rest; do
        [ "$name" = cpu1 ] && break
    done </proc/stat
    read -r up rest </proc/uptime
    task_ticks $hi; th=$ticks; read -r uh </mnt/share/high/cputime.used_ns
    task_ticks $lo; tl=$ticks; read -r ul </mnt/share/low/cputime.used_ns
    echo "$((u + n + s + i + w + q + sq + st)) ${up%.*}${up#*.} $th $uh $tl $ul"
}
sleep 1
s1=$(share_sample)
sleep 4
s2=$(share_sample)
kill $hi $lo; wait $hi $lo 2>/dev/null
ratio=$(awk -v s="$s1 $s2" 'BEGIN { split(s, v, " "); h = v[9] - v[3]; l = v[11] - v[5]
    r = l ? h / l : 0; print (r >= 1.7 && r <= 2.3) ? "2:1" : "off (" h ":" l ")" }')
# The accounted run time in ticks of the window's length.
acct=$(awk -v s="$s1 $s2" 'BEGIN { split(s, v, " "); t = v[7] - v[1]; h = v[9] - v[3]; l = v[11] - v[5]
    tick = t > 0 ? (v[8] - v[2]) * 1e7 / t : 0; dh = tick ? (v[10] - v[4]) / tick : 0; dl = tick ? (v[12] - v[6]) / tick : 0
    ok = h > 0 && l > 0 && dh >= h * 0.95 && dh <= h * 1.05 && dl >= l * 0.95 && dl <= l * 1.05
    print ok ? "matches" : "off (" dh "/" h " " dl "/" l ", ticks of " tick / 1e6 " ms)" }')
check share-ratio-accounting "2:1 matches" "$ratio $acct"
t=$(awk '$1 == "user" { u = $2 } $1 == "system" { s = $2 } END { print (u + s > 0) ? "ticks" : "none" }' /mnt/share/high/cputime.ticks)
rmdir /mnt/share/high /mnt/share/low; a=$?
umount /mnt/share; b=$?
check share-umount "ticks 0 0" "$t $a $b"

# Modules the build signed (/lib/test-modules): busybox's insmod, lsmod and rmmod, then our
# probe through the raw calls. with_params has no exit routine and stays. The module events
# record the loads and their references.
me=/sys/kernel/debug/tracing/events/module
echo >/sys/kernel/debug/tracing/trace
echo 1 >$me/enable
insmod /lib/test-modules/exporter.ko; a=$?
insmod /lib/test-modules/importer.ko; b=$?
insmod /lib/test-modules/with_params.ko count=7 label=busybox; c=$?
insmod /lib/test-modules/with_params.ko 2>/dev/null; d=$?
insmod /lib/test-modules/failing_init.ko 2>/dev/null; e=$?
# insmod exits with the call's error number: 17 for the name loaded already, 19 the init's.
check module-insmod "0 0 0 17 19" "$a $b $c $d $e"
echo 0 >$me/enable
cat /sys/kernel/debug/tracing/trace >modev
# Four images loaded (the second with_params is refused before its load is complete); the
# failing one freed; importer's hold on exporter taken; each loader's reference dropped.
check module-events-load "exporter importer with_params failing_init|failing_init|yes|yes" \
    "$(grep ' module_load: ' modev | sed 's/.*name=\([a-z_]*\).*/\1/' | tr '\n' ' ' | sed 's/ $//')|$(grep ' module_free: ' modev | sed 's/.*name=//')|$(grep -q ' module_get: ip=0x[0-9a-f]* refcnt=[0-9]* name=exporter$' modev && echo yes)|$(grep -q ' module_put: ip=0x[0-9a-f]* refcnt=[0-9]* name=with_params$' modev && echo yes)"
check module-lsmod "exporter 1 importer importer 0 - with_params 0 [permanent]" \
    "$(lsmod | awk 'NR > 1 { sub(",$", "", $4); print $1, $3, ($4 == "" ? "-" : $4) }' | sort | tr '\n' ' ' | sed 's/ $//')"
check module-files "7 busybox live live importer" \
    "$(cat /sys/module/with_params/parameters/count) $(cat /sys/module/with_params/parameters/label) $(cat /sys/module/exporter/initstate) $(cat /sys/module/importer/initstate) $(ls /sys/module/exporter/holders)"
# The section files: their names for the host to hold against readelf, and the first code
# section at the core part's start, where the listing puts the module.
echo "module-sections: $(ls -a /sys/module/exporter/sections | grep '^\.[a-z_]' | sort | tr '\n' ' ' | sed 's/ $//')"
check module-text-address "$(awk '$1 == "exporter" { print $6 }' /proc/modules)" "$(cat /sys/module/exporter/sections/.text)"
# The note section's bytes: a 12-byte header, "kern" padded to 8, the word 0x01020304.
n=/sys/module/exporter/notes/.note.kern_ident
check module-notes "24 6b65726e 04030201" \
    "$(wc -c <$n | tr -d ' ') $(dd if=$n bs=1 skip=12 count=4 2>/dev/null | od -An -tx1 | tr -d ' \n') $(dd if=$n bs=1 skip=20 count=4 2>/dev/null | od -An -tx1 | tr -d ' \n')"
# Down to one CPU and back: the loaded modules' lock sites switch to the uniprocessor form
# and back (the host finds both switches in the log, in that order).
for c in 3 2 1; do echo 0 >/sys/devices/system/cpu/cpu$c/online; done
a=$(cat /sys/devices/system/cpu/online)
for c in 1 2 3; do echo 1 >/sys/devices/system/cpu/cpu$c/online; done
check module-one-cpu-and-back "0 0-3" "$a $(cat /sys/devices/system/cpu/online)"
echo 9 >/sys/module/with_params/parameters/count; a=$?
check module-param-write "0 9" "$a $(cat /sys/module/with_params/parameters/count)"
echo >/sys/kernel/debug/tracing/trace
echo 1 >$me/module_free/enable; echo 1 >$me/module_put/enable
rmmod exporter 2>/dev/null; a=$?
rmmod with_params 2>/dev/null; b=$?
rmmod importer; c=$?
rmmod exporter; d=$?
echo 0 >$me/enable
# Freed in unload order; importer's hold on exporter dropped as importer goes.
check module-events-unload "importer exporter|yes" \
    "$(grep ' module_free: ' /sys/kernel/debug/tracing/trace | sed 's/.*name=//' | tr '\n' ' ' | sed 's/ $//')|$(grep -q ' module_put: .* name=exporter$' /sys/kernel/debug/tracing/trace && echo yes)"
check module-rmmod "1 1 0 0 with_params" "$a $b $c $d $(awk '{ print $1 }' /proc/modules | tr '\n' ' ' | sed 's/ $//')"
check module-probe "module_probe: ok" "$(/usr/bin/module_probe)"
# Memory groups: a 64 MB buffer in a group of 16 MB is killed (signal 9, the report names the
# group) while the same buffer outside lives; reading 112 MB of disk inside the group completes
# by the group's own reclaim, its usage never past the limit and the top group's cached pages
# left alone; with kill disabled a hog sleeps until the limit is raised, its out-of-memory
# counter signalled once; an 8 MB threshold is signalled once; a task moved to a group that
# moves charges takes its 8 MB along; removing a group hands its pages to its parent, whose
# emptying trigger leaves it at 0.
mg=/mnt/mem
mkdir -p $mg
mount -t groups -o mem groups $mg; st=$?
mkdir $mg/small
echo 16M >$mg/small/mem.limit; a=$?
echo 1x >$mg/small/mem.limit 2>/dev/null; b=$?
echo 16M >$mg/mem.limit 2>/dev/null; c=$?
check memgroup-limit "0 0 1 1 16777216" "$st $a $b $c $(cat $mg/small/mem.limit)"
sh -c "echo \$\$ >$mg/small/processes; exec dd if=/dev/zero of=/dev/null bs=64M count=1 2>/dev/null"; a=$?
dd if=/dev/zero of=/dev/null bs=64M count=1 2>/dev/null; b=$?
c=$(dmesg | grep -c 'killed as a result of the limit of /small')
check memgroup-oom-kill "137 0 yes" "$a $b $([ "$c" -ge 1 ] && echo yes || echo $c)"
cat /bin/busybox >/dev/null
top1=$(awk '$1 == "cached_bytes" { print $2 }' $mg/mem.statistics)
echo 0 >$mg/small/mem.peak
sh -c "echo \$\$ >$mg/small/processes; exec cat /dev/hda /dev/hda /dev/hda /dev/hdb >/dev/null"; a=$?
peak=$(cat $mg/small/mem.peak); top2=$(awk '$1 == "cached_bytes" { print $2 }' $mg/mem.statistics)
b=$(awk '$1 == "charge_events" { print ($2 > 20000) ? "many" : $2 }' $mg/small/mem.statistics)
check memgroup-own-reclaim "0 under many kept" "$a $([ "$peak" -le 16777216 ] && echo under || echo $peak) $b $([ "$top2" -ge "$top1" ] && echo kept || echo "$top1>$top2")"
mkdir $mg/hold
echo 16M >$mg/hold/mem.limit; echo 1 >$mg/hold/mem.oom_control
/usr/bin/memgroup_probe oom $mg/hold >/tmp/oom.out & probe=$!
i=0; until grep -q registered /tmp/oom.out 2>/dev/null || [ $i -ge 50 ]; do sleep 0.1; i=$((i + 1)); done
sh -c "echo \$\$ >$mg/hold/processes; exec dd if=/dev/zero of=/dev/null bs=24M count=1 2>/dev/null" & hog=$!
i=0; until grep -q 'under_oom 1' $mg/hold/mem.oom_control || [ $i -ge 100 ]; do sleep 0.2; i=$((i + 1)); done
sleep 1
a=$(cut -d' ' -f3 /proc/$hog/stat)
echo 64M >$mg/hold/mem.limit; b=$?
wait $hog; c=$?
wait $probe
check memgroup-oom-wait "D 0 0 registered oom 1" "$a $b $c $(tr '\n' ' ' </tmp/oom.out | sed 's/ $//')"
mkdir $mg/thr
check memgroup-threshold "threshold 0 1" "$(/usr/bin/memgroup_probe threshold $mg/thr 8M 12)"
mkdir $mg/from $mg/to
echo 1 >$mg/to/mem.move_charges
/usr/bin/memgroup_probe threshold $mg/from 1G 8 >/dev/null & mover=$!
i=0; until [ "$(cat $mg/from/mem.usage)" -ge 8388608 ] || [ $i -ge 50 ]; do sleep 0.1; i=$((i + 1)); done
f1=$(cat $mg/from/mem.usage)
echo $mover >$mg/to/processes; a=$?
f2=$(cat $mg/from/mem.usage); t2=$(cat $mg/to/mem.usage)
wait $mover
check memgroup-move "0 moved" "$a $([ $((f1 - f2)) -ge 8388608 ] && [ "$t2" -ge 8388608 ] && echo moved || echo "$f1 $f2 $t2")"
echo 1 >$mg/mem.hierarchical 2>/dev/null; a=$?
mkdir $mg/par; echo 1 >$mg/par/mem.hierarchical; b=$?
mkdir $mg/par/kid
sleep 30 & s=$!
echo $s >$mg/par/kid/processes
sh -c "echo \$\$ >$mg/par/kid/processes; exec dd if=/dev/zero of=/tmp/kid-file bs=1M count=2 2>/dev/null"
echo 1 >$mg/par/kid/mem.empty 2>/dev/null; c=$?
kill $s; wait $s 2>/dev/null
rmdir $mg/par/kid; d=$?
e=$(awk '$1 == "cached_bytes" { print ($2 > 0) ? "charged" : "empty" }' $mg/par/mem.statistics)
echo 1 >$mg/par/mem.empty; f=$?
rm -f /tmp/kid-file
check memgroup-empty "1 0 1 0 charged 0 0" "$a $b $c $d $e $f $(cat $mg/par/mem.usage)"
rmdir $mg/par $mg/small $mg/hold $mg/thr $mg/from $mg/to; a=$?
umount $mg; b=$?
check memgroup-umount "0 0" "$a $b"

# Flush what was written before the host checks the disk.
cd /
mount -o remount,ro /dev/root / || echo "remount read-only failed"
echo "busybox: $passed passed, $failed failed"
poweroff -f 2>/dev/null
while :; do sleep 1000; done
