#!/usr/bin/env python3
"""Whether a copy of the running kernel's text equals the kernel file's text.

  kernel-text-equal.py KERNEL.ELF FILE_TEXT.BIN COPY.BIN LENGTH

The running kernel rewrites its function-entry sites (a 5-byte call in the file, a 5-byte no-op
or a call while tracing in memory), so the five bytes at each address of the file's site table
are left out of the comparison; every other byte of the first LENGTH must be equal.
"""
import subprocess
import sys


def section(elf, name):
    out = subprocess.run(["readelf", "-SW", elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.replace("[ ", "[").split()
        if len(fields) > 6 and fields[1] == name:
            return int(fields[3], 16), int(fields[4], 16), int(fields[5], 16)
    return None


def main(argv):
    if len(argv) != 5:
        sys.stderr.write(__doc__)
        return 2
    elf, file_text, copy, length = argv[1], argv[2], argv[3], int(argv[4])
    text = section(elf, ".text")
    if not text:
        return 1
    a = bytearray(open(file_text, "rb").read()[:length])
    b = bytearray(open(copy, "rb").read()[:length])
    if len(a) != length or len(b) != length:
        return 1
    sites = section(elf, "fnhook_sites")
    if sites:
        raw = open(elf, "rb").read()[sites[1]:sites[1] + sites[2]]
        for i in range(0, len(raw) - 3, 4):
            at = int.from_bytes(raw[i:i + 4], "little") - text[0]
            if 0 <= at < length:
                end = min(at + 5, length)
                a[at:end] = bytes(end - at)
                b[at:end] = bytes(end - at)
    return 0 if a == b else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
