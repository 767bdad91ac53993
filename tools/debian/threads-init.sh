#!/bin/sh
# Process 1 of the minimal Debian root with threaded programs: the C library's threads,
# mutexes, condition variables, semaphores and barriers sleep and wake through the kernel's
# user locks, threads are joined through the child-tid word, and PI mutexes hand priority on.
# One line per check; tools/run-debian-test.sh judges them, counts the robust-list
# registrations the kernel logged and runs e2fsck on the disk afterwards.
export PATH=/usr/bin:/usr/sbin LC_ALL=C
. /sbin/checks.sh

echo "threads root: checks start"
mkdir -p /tmp/w && cd /tmp/w || exit 1

# About 30 MB of numbers in no order, sorted by four threads (through temporary files): the
# same numbers come out (count, sum and sum of squares), in order.
mawk 'BEGIN { srand(7); for (i = 0; i < 3000000; i++) printf "%d\n", int(rand() * 1000000000) }' >data
check data-size 1 "$([ "$(wc -c <data)" -gt 28000000 ] && echo 1)"
sort -n --parallel=4 -S 8M data >sorted4
sums() { mawk '{ n++; s += $1; q += ($1 % 40000) * ($1 % 40000) } END { printf "%d %.0f %.0f\n", n, s, q }' "$1"; }
check sort-parallel "$(sums data)" "$(sums sorted4)"
check sort-parallel-order 0 "$(sort -n -c sorted4 2>&1; echo $?)"

head -c 8000000 data >part; sha=$(sha256sum <part)
check xz-threads "$sha" "$(xz -T4 -1 --block-size=1MiB <part | xz -dc -T4 | sha256sum)"
check pigz-threads "$sha" "$(pigz -p 4 -3 <part | pigz -dc -p 4 | sha256sum)"
rm -f data part sorted4

# Priority-inheriting mutexes under four CPUs: any inversion makes pi_stress fail.
pi_stress --duration=10 --groups=3 --quiet >pi.log 2>&1
st=$?
check pi-stress 0 "$st"
[ "$st" = 0 ] || tail -n 5 pi.log

cat >threads.py <<'EOF'
import concurrent.futures, os, selectors, threading, time

results = []
lock = threading.Lock()

# A pool of eight workers.
with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
    got = sum(pool.map(lambda n: sum(range(n)), range(3000)))
results.append(got == sum(sum(range(n)) for n in range(3000)))

# A condition handing 2,000 items from producer to consumer in order.
cond = threading.Condition()
items, taken = [], []
def consume():
    for _ in range(2000):
        with cond:
            while not items:
                cond.wait()
            taken.append(items.pop(0))
t = threading.Thread(target=consume)
t.start()
for i in range(2000):
    with cond:
        items.append(i)
        cond.notify()
t.join()
results.append(taken == list(range(2000)))

# A semaphore letting at most three of six threads in.
sem = threading.BoundedSemaphore(3)
inside, peak = [0], [0]
def enter():
    for _ in range(300):
        with sem:
            with lock:
                inside[0] += 1
                peak[0] = max(peak[0], inside[0])
            time.sleep(0)
            with lock:
                inside[0] -= 1
ts = [threading.Thread(target=enter) for _ in range(6)]
for t in ts: t.start()
for t in ts: t.join()
results.append(1 <= peak[0] <= 3 and inside[0] == 0)

# A barrier of five threads over 100 phases: no thread records phase p + 1 before every
# thread has recorded p.
barrier = threading.Barrier(5)
phases = []
def rounds():
    for p in range(100):
        barrier.wait()
        with lock:
            phases.append(p)
ts = [threading.Thread(target=rounds) for _ in range(5)]
for t in ts: t.start()
for t in ts: t.join()
results.append(phases == sorted(phases) and len(phases) == 500)

# The default selector over 16 pipes written by four threads.
pipes = [os.pipe() for _ in range(16)]
sel = selectors.DefaultSelector()
for r, _ in pipes:
    sel.register(r, selectors.EVENT_READ)
def write(k):
    for r, w in pipes[k::4]:
        time.sleep(0.01)
        os.write(w, b"x" * 10)
ts = [threading.Thread(target=write, args=(k,)) for k in range(4)]
for t in ts: t.start()
seen = 0
while seen < 160:
    for key, _ in sel.select(timeout=5):
        seen += len(os.read(key.fd, 100))
for t in ts: t.join()
results.append(seen == 160)

# An event counter raised 100 times by each of four threads.
counter = os.eventfd(0)
def raise_it():
    for _ in range(100):
        os.eventfd_write(counter, 1)
ts = [threading.Thread(target=raise_it) for _ in range(4)]
for t in ts: t.start()
total = 0
while total < 400:
    total += os.eventfd_read(counter)
for t in ts: t.join()
results.append(total == 400)

print(" ".join("ok" if r else "bad" for r in results))
EOF
check python-threads "ok ok ok ok ok ok" "$(python3 threads.py 2>&1)"

# Huge pages through the C library's allocator: with its huge-page tunable at 2, python3's
# 64 MB buffer is mapped from the pool (the library takes the page size from the memory
# summary); the pool's free count falls while it runs and is back at the total after.
mount -t proc proc /proc
echo 40 >/proc/sys/vm/huge_pages_total
hfree() { mawk '/^HugePages_Free:/ { print $2 }' /proc/meminfo; }
before=$(hfree)
during=$(GLIBC_TUNABLES=glibc.malloc.hugetlb=2 python3 -c "
b = bytearray(64 << 20)
print([l.split()[1] for l in open('/proc/meminfo') if l.startswith('HugePages_Free:')][0])" 2>&1)
after=$(hfree)
echo 0 >/proc/sys/vm/huge_pages_total
check huge-pages-python "40 fell 40" "$before $([ "$during" -le 8 ] 2>/dev/null && echo fell || echo "$during") $after"
umount /proc

# Identical-page merging from python3's mmap module: 16 MB of equal private pages advised
# mergeable (advice 12) come to share one page once the scanner has been over them; run mode
# 2 breaks the sharing again.
mount -t sysfs sys /sys
m=/sys/kernel/memory/merging
echo 1000 >$m/pages_to_scan; echo 10 >$m/sleep_millisecs; echo 1 >$m/run
out=$(python3 -c "
import mmap, time
m = mmap.mmap(-1, 16 << 20, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
m.write(b'Z' * (16 << 20))
m.madvise(mmap.MADV_MERGEABLE)
def v(n): return int(open('$m/' + n).read())
for _ in range(600):
    if v('pages_sharing') >= 4000: break
    time.sleep(0.1)
print(v('pages_shared'), v('pages_sharing') >= 4000, m[12345:12347].decode())" 2>&1)
echo 2 >$m/run
check merging-python "1 True ZZ 0" "$out $(cat $m/pages_sharing)"
echo 0 >$m/run
umount /sys

# Memory groups through Debian's programs: dash makes a group of 16 MB with the control files
# and moves itself in; dd reads up to 200 MB of disk through it (the group's own reclaim keeps
# it under its limit) and a python3 that allocates 64 MB is killed; the files read back.
mkdir -p /tmp/mem && mount -t groups -o mem groups /tmp/mem; st=$?
mkdir /tmp/mem/dash && echo 16M >/tmp/mem/dash/mem.limit; a=$?
[ -e /dev/hda ] || mknod /dev/hda b 3 0
out=$(sh -c 'echo $$ >/tmp/mem/dash/processes
  dd if=/dev/hda of=/dev/null bs=1M count=200 2>/dev/null; echo "dd $?"
  python3 -c "b = bytearray(64 << 20); print(len(b))" >/dev/null 2>&1; echo "python $?"')
peak=$(cat /tmp/mem/dash/mem.peak)
files="$(cat /tmp/mem/dash/mem.limit) $([ "$peak" -le 16777216 ] && echo under || echo "$peak") $(grep -c '^cached_bytes [0-9]' /tmp/mem/dash/mem.statistics)"
rmdir /tmp/mem/dash; b=$?
check memgroup-dash-dd-python "0 0 dd 0 python 137 16777216 under 1 0" "$st $a $(echo $out) $files $b"

cd /
mount -n -o remount,ro / || echo "remount read-only failed"
echo "threads: $passed passed, $failed failed"
while :; do sleep 1000; done
