#!/usr/bin/env bash
# Writes a 16 MiB disk image with a partition table for the tests, byte by byte: primary 1 at
# sectors 2048..6143, an extended partition over 8192..32767 whose chain holds logical 5
# (10240..18431) and logical 6 (22528..24575), and an ext2 volume inside logical 5. With
# "bad", primary 3 overlaps primary 1 and primary 4 runs past the end of the disk.
#   tools/partition-test-disk.sh <image> [bad]
set -u
disk=$1
bad=${2:-}
rm -f "$disk"
truncate -s 16M "$disk"
python3 - "$disk" "$bad" <<'PY' || { echo "partition-test-disk: no table written" >&2; exit 1; }
import struct, sys
def entry(f, sector, slot, kind, start, count):
    f.seek(sector * 512 + 446 + 16 * slot)
    f.write(struct.pack('<B3sB3sII', 0, b'\0\0\0', kind, b'\0\0\0', start, count))
    f.seek(sector * 512 + 510)
    f.write(b'\x55\xaa')
with open(sys.argv[1], 'r+b') as f:
    entry(f, 0, 0, 0x83, 2048, 4096)
    entry(f, 0, 1, 0x05, 8192, 24576)
    if sys.argv[2] == 'bad':
        entry(f, 0, 2, 0x83, 3000, 100)
        entry(f, 0, 3, 0x83, 30000, 10000)
    entry(f, 8192, 0, 0x83, 2048, 8192)
    entry(f, 8192, 1, 0x05, 12288, 4096)
    entry(f, 20480, 0, 0x83, 2048, 2048)
PY
mke2fs -q -F -t ext2 -b 1024 -E offset=$((10240 * 512)) "$disk" 4096 >/dev/null 2>&1 ||
  { echo "partition-test-disk: mke2fs failed" >&2; exit 1; }
