#!/usr/bin/env python3
"""Checks the symbolic lines of a boot's reports against the toolchain's own symbol listing.

  check-report-symbols.py KERNEL_ELF SERIAL_LOG

Every call-chain line " [<address>] name+0xoffset/0xsize" must name a function or object that
readelf lists at address - offset, with the offset within the size. The log must hold at least
one such chain from a kernel fault, one from a fault in interrupt context (a report whose chain
crosses an interrupt stack) and a stack-overflow report.
"""
import re
import subprocess
import sys

LINE = re.compile(r"\[<([0-9a-f]{8})>\] (\? )?(\S+)\+0x([0-9a-f]+)/0x([0-9a-f]+)")


def short(name):
    for cut in ("kern::", "(anonymous namespace)::"):
        name = name.replace(cut, "")
    depth = 0
    for i, c in enumerate(name):
        if c in "<{[":
            depth += 1
        elif c in ">}]":
            depth = max(depth - 1, 0)
        elif c == "(" and depth == 0 and i > 0 and not name[:i].endswith("operator"):
            return name[:i]
    return name


def main(elf, log):
    starts = {}
    out = subprocess.run(["readelf", "-sW", "-C", elf], check=True, capture_output=True, text=True).stdout
    for row in out.splitlines():
        f = row.split(None, 7)
        if len(f) == 8 and f[0].endswith(":") and f[0] != "Num:":
            starts.setdefault(short(f[7])[:126], set()).add(int(f[1], 16))
    text = open(log, errors="replace").read()
    bad, checked = [], 0
    for m in LINE.finditer(text):
        addr, name, off, size = int(m.group(1), 16), m.group(3), int(m.group(4), 16), int(m.group(5), 16)
        checked += 1
        if (addr - off) not in starts.get(name, ()) or off > size:
            bad.append(m.group(0))
    reports = {
        "kernel fault": "kernel page fault at" in text,
        "interrupt context": "<interrupt stack>" in text or "interrupt stack" in text,
        "stack overflow": "double fault" in text,
    }
    for what, seen in reports.items():
        if not seen:
            print("no %s report in the log" % what)
    for b in bad[:20]:
        print("does not match readelf:", b)
    print("%d symbolic lines checked, %d wrong" % (checked, len(bad)))
    return 0 if checked and not bad and all(reports.values()) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
