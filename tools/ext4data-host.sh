# The host's side of the ext4 data root (tools/debian/ext4data-init.sh), sourced by
# tools/run-debian-test.sh (whole runs and runs cut by killing QEMU): the empty volume for the
# second disk, and the judgement of what the guest left on it. The guest's data are lines of
# seq, rebuilt here; e2fsck -fn, debugfs's dump, rdump, ex and stat are the oracles.

# ext4data_disk IMAGE: an empty 4 KiB-block volume of 512 MB (four groups, with inodes for
# the 30,000 small files): the 64 MB file fits in one group, as at most four extents.
ext4data_disk() {
  mke2fs -q -F -t ext4 -O ^metadata_csum -b 4096 -N 40000 -E nodiscard "$1" 512M >/dev/null 2>&1
}

# ext4data_lines FIRST BYTES: what the guest's `lines` gives.
ext4data_lines() { seq "$1" 99999999 | head -c "$2"; }

# ext4data_extents IMAGE PATH: "logical physical length flag" for each leaf extent of the
# file, as debugfs reads its tree (flag u for an unwritten extent, - otherwise).
ext4data_extents() {
  debugfs -R "ex $2" "$1" 2>/dev/null | python3 -c '
import re, sys
for line in sys.stdin:
    m = re.match(r"\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+)\s*-\s*(\d+)\s+(\d+)\s*-\s*(\d+)\s+(\d+)\s*(.*)$", line)
    if m and m.group(1) == m.group(2):
        print(m.group(3), m.group(5), m.group(7), "u" if "Uninit" in m.group(8) else "-")'
}

# ext4data_judge IMAGE WORK STAGE: the checks on what the guest finished before STAGE (1: the
# 64 MB file was fsynced, 2: the four parallel files too, 3: the small-file trees synced,
# 4: the whole run, the volume unmounted). Prints a line per fault; status 1 if any.
ext4data_judge() {
  local img=$1 work=$2 stage=$3 bad=0 report st n k
  fault() { echo "ext4 data: $*"; bad=1; }
  report=$(e2fsck -fn "$img" 2>&1); st=$?
  [ $st -eq 0 ] || { echo "$report" | head -30; fault "e2fsck -fn exit status $st"; }
  # dumped IMAGE PATH FIRST BYTES: the file holds exactly those lines.
  dumped() {
    rm -f "$work/got"
    debugfs -R "dump $2 $work/got" "$1" >/dev/null 2>&1
    ext4data_lines "$3" "$4" | cmp -s - "$work/got" || fault "$2 does not hold its lines"
  }
  if [ "$stage" -ge 1 ]; then
    dumped "$img" /big 10000000 67108864
    n=$(ext4data_extents "$img" /big | grep -c .)
    [ "$n" -ge 1 ] && [ "$n" -le 4 ] || fault "/big is in $n extents, want 1 to 4"
    echo "ext4 data: /big in $n extents"
  fi
  if [ "$stage" -ge 2 ]; then
    for k in 0 1 2 3; do
      dumped "$img" /par$k $((20000000 + k * 2000000)) 16777216
      n=$(ext4data_extents "$img" /par$k | grep -c .)
      [ "$n" -ge 1 ] && [ "$n" -le 8 ] || fault "/par$k is in $n extents, want 1 to 8"
    done
  fi
  if [ "$stage" -ge 3 ]; then
    rm -rf "$work/want" "$work/trees"
    mkdir -p "$work/want/small" "$work/trees/untar" "$work/trees/cp"
    seq 1 200000 | split -l 20 -a 4 - "$work/want/small/f"
    debugfs -R "rdump /small $work/trees" "$img" >/dev/null 2>&1
    debugfs -R "rdump /untar/small $work/trees/untar" "$img" >/dev/null 2>&1
    debugfs -R "rdump /cp-a $work/trees/cp" "$img" >/dev/null 2>&1
    for t in "$work/trees/small" "$work/trees/untar/small" "$work/trees/cp/cp-a"; do
      diff -r "$work/want/small" "$t" >/dev/null || fault "${t#$work/trees/} differs from the 10,000 files split made"
    done
    rm -rf "$work/want" "$work/trees"
  fi
  [ "$stage" -ge 4 ] || return $bad
  # Written only through a shared mapping: 300 pages and 100 bytes of the probe's pattern.
  rm -f "$work/got"
  debugfs -R "dump /mapped $work/got" "$img" >/dev/null 2>&1
  python3 -c 'import sys; sys.stdout.write("".join(chr(97 + (i * 7 + i // 4096) % 26) for i in range(300 * 4096 + 100)))' |
    cmp -s - "$work/got" || fault "/mapped does not hold what the mapping wrote"
  # Preallocated 4 MB, half overwritten: the written half initialised, the rest still unwritten.
  { ext4data_lines 30000000 2097152; head -c 2097152 /dev/zero; } > "$work/want.bin"
  debugfs -R "dump /prealloc $work/got" "$img" >/dev/null 2>&1
  cmp -s "$work/want.bin" "$work/got" || fault "/prealloc does not hold its lines and zeros"
  ext4data_extents "$img" /prealloc | awk '
    { if ($1 < 512 && $4 == "u") bad = 1; if ($1 + $3 > 512 && $4 != "u") bad = 1; total += $3 }
    END { exit !(total == 1024 && !bad) }' || fault "/prealloc's extents are not 512 written then 512 unwritten blocks"
  # Punched and cut: lines, 1 MB of hole, lines; the sparse copy the same bytes in 512 blocks.
  { ext4data_lines 40000000 1048576; head -c 1048576 /dev/zero; ext4data_lines 40000000 3145728 | tail -c 1048576; } > "$work/want.bin"
  for f in /holes /holes-copy; do
    debugfs -R "dump $f $work/got" "$img" >/dev/null 2>&1
    cmp -s "$work/want.bin" "$work/got" || fault "$f does not hold its lines around a 1 MB hole"
    n=$(ext4data_extents "$img" $f | awk '$4 == "-" { s += $3 } END { print s + 0 }')
    [ "$n" = 512 ] || fault "$f maps $n written blocks, want 512"
  done
  # filefrag's report in the guest against the tree debugfs reads.
  debugfs -R "dump /holes.frag $work/frag" "$img" >/dev/null 2>&1
  local ours theirs
  ours=$(python3 -c '
import re, sys
for line in open(sys.argv[1]):
    m = re.match(r"\s*\d+:\s*(\d+)\.\.\s*\d+:\s*(\d+)\.\.\s*\d+:\s*(\d+):.*$", line)
    if m:
        print(m.group(1), m.group(2), m.group(3), "u" if "unwritten" in line else "-")' "$work/frag")
  theirs=$(ext4data_extents "$img" /holes)
  [ -n "$ours" ] && [ "$ours" = "$theirs" ] || { cat "$work/frag"; fault "filefrag -v shows '$ours', debugfs ex '$theirs'"; }
  # Keep-size preallocation: size 0, 256 unwritten blocks.
  [ "$(ext4data_extents "$img" /keep | awk '$4 == "u" { s += $3 } END { print s + 0 }')" = 256 ] ||
    fault "/keep does not hold 256 unwritten blocks"
  # Read while grown and punched: eight 128 KiB holes in the first half, the lines of the
  # second half, sixteen copies of the written chunk after it.
  ext4data_lines 50000000 8388608 > "$work/race.lines"
  ext4data_lines 60000000 262144 > "$work/race.chunk"
  python3 -c '
import sys
b = bytearray(open(sys.argv[1], "rb").read())
for j in range(8):
    b[j * 524288 : j * 524288 + 131072] = bytes(131072)
sys.stdout.buffer.write(bytes(b) + open(sys.argv[2], "rb").read() * 16)' "$work/race.lines" "$work/race.chunk" > "$work/want.bin"
  debugfs -R "dump /race $work/got" "$img" >/dev/null 2>&1
  cmp -s "$work/want.bin" "$work/got" || fault "/race does not hold its holes, lines and appended chunks"
  rm -f "$work/race.lines" "$work/race.chunk"
  # The flags chattr set (with the extents flag), and none where the capability was dropped.
  for pair in immutable:0x80010 append:0x80020 denied:0x80000 big:0x80000; do
    f=${pair%%:*}
    got=$(debugfs -R "stat /$f" "$img" 2>/dev/null | sed -n 's/.*Flags: \(0x[0-9a-f]*\).*/\1/p')
    [ "$got" = "${pair#*:}" ] || fault "/$f flags $got, want ${pair#*:}"
  done
  local state
  state=$(dumpe2fs -h "$img" 2>/dev/null | sed -n 's/^Filesystem state: *//p')
  [ "$state" = clean ] || fault "state $state after the unmount"
  rm -f "$work/got" "$work/want.bin" "$work/frag"
  return $bad
}
