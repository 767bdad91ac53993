#!/usr/bin/env python3
"""Maps a boot's profile counters to the kernel's symbols and checks where most hits fell.

  profile-symbols.py KERNEL_ELF SERIAL_LOG FUNCTION

The log holds "profile: step S, N counters" and one "profile: hit INDEX COUNT" line per nonzero
counter (INDEX in hexadecimal); counter INDEX covers the text from kernel_text_start + INDEX * S.
Each hit goes to the last text symbol of `nm -n` at or below that address. FUNCTION must hold
more than half of all hits.
"""
import bisect
import re
import subprocess
import sys


def main(elf, log, function):
    symbols = []
    text_start = None
    out = subprocess.run(["nm", "-n", elf], check=True, capture_output=True, text=True).stdout
    for row in out.splitlines():
        f = row.split()
        if len(f) != 3:
            continue
        address, kind, name = int(f[0], 16), f[1], f[2]
        if name == "kernel_text_start":
            text_start = address
        if kind in "tTwW":
            symbols.append((address, name))
    if text_start is None:
        print("profile-symbols: no kernel_text_start in the image's symbols")
        return 1
    addresses = [a for a, _ in symbols]
    text = open(log, errors="replace").read()
    step = re.search(r"profile: step (\d+), (\d+) counters", text)
    if not step:
        print("profile-symbols: the log holds no profile")
        return 1
    step = int(step.group(1))
    by_symbol = {}
    total = 0
    for index, count in re.findall(r"profile: hit ([0-9a-f]+) (\d+)", text):
        address = text_start + int(index, 16) * step
        k = bisect.bisect_right(addresses, address) - 1
        name = symbols[k][1] if k >= 0 else "?"
        by_symbol[name] = by_symbol.get(name, 0) + int(count)
        total += int(count)
    if not total:
        print("profile-symbols: no hits")
        return 1
    ranked = sorted(by_symbol.items(), key=lambda kv: -kv[1])
    for name, count in ranked[:8]:
        print(f"{count:8d} {100.0 * count / total:5.1f}% {name}")
    share = by_symbol.get(function, 0) / total
    if share <= 0.5:
        print(f"profile-symbols: {function} holds {100 * share:.1f}% of {total} hits, not most")
        return 1
    print(f"profile-symbols: {function} holds {100 * share:.1f}% of {total} hits")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
