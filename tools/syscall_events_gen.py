#!/usr/bin/env python3
"""Writes the system-call events' metadata from the published system-call table.

  syscall_events_gen.py TABLE_MD OUTPUT_INC          write OUTPUT_INC
  syscall_events_gen.py --check TABLE_MD OUTPUT_INC  exit 1 when OUTPUT_INC is not current

One entry per numbered row with a handler name: the call's name (the handler's without its
_call suffix), its number and its register arguments, named from the row's argument list
(the caller's register frame is no argument; "three user pointers" is three). At most six
arguments travel in registers.
"""
import re
import sys

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from syscall_abi_gen import table_rows  # noqa: E402

COUNT_WORDS = {"two": 2, "three": 3, "four": 4, "five": 5, "six": 6}


def argument_names(text):
    text = text.strip()
    if not text or text == "none":
        return []
    names = []
    for item in [i.strip() for i in text.split(",")]:
        words = item.lower().split()
        if not words or "frame" in words:
            continue
        n = COUNT_WORDS.get(words[0], 1)
        base = re.sub(r"[^a-z0-9]+", "_", " ".join(words[1:] if n > 1 else words)).strip("_") or "arg"
        if base[0].isdigit():
            base = "a_" + base
        base = base[:24].rstrip("_")
        for k in range(n):
            names.append(base if n == 1 else "%s_%d" % (base, k + 1))
    seen = {}
    out = []
    for name in names:
        if name in seen:
            seen[name] += 1
            name = "%s_%d" % (name, seen[name])
        else:
            seen[name] = 1
        out.append(name)
    return out[:6]


def arguments(md):
    args = {}
    for line in open(md, encoding="utf-8"):
        m = re.match(r"\|\s*(\d+)\s*\|", line)
        if m:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) >= 5:
                args[int(m.group(1))] = argument_names(cells[4])
    return args


def render(md):
    rows = table_rows(md)
    args = arguments(md)
    text = ["// Written by tools/syscall_events_gen.py from the published system-call table: do not edit.",
            "// KERN_SYSCALL(number, name, argument count, argument names...)"]
    for n in sorted(rows):
        h = rows[n]
        if not h or n > 348:
            continue
        name = h[:-5] if h.endswith("_call") else h
        a = args.get(n, [])
        text.append('KERN_SYSCALL(%d, "%s", %d%s)' % (n, name, len(a), "".join(', "%s"' % x for x in a)))
    return "\n".join(text) + "\n"


def main():
    check = sys.argv[1] == "--check"
    md, out = sys.argv[2:4] if check else sys.argv[1:3]
    text = render(md)
    try:
        old = open(out, encoding="utf-8").read()
    except OSError:
        old = None
    if check:
        if old != text:
            print("%s is not current: run tools/syscall_events_gen.py %s %s" % (out, md, out))
            return 1
        return 0
    if old != text:
        open(out, "w", encoding="utf-8").write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
