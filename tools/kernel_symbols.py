#!/usr/bin/env python3
"""Makes the kernel's own symbol table and its function-entry site table from a linked image,
as assembly for the second link.

  kernel_symbols.py --empty OUT.S            the placeholder the first link uses
  kernel_symbols.py ELF OUT.S                the table of ELF's functions and data objects
  kernel_symbols.py --check ELF TABLE.S      the table ELF would give must equal TABLE.S

The tables sit after everything else in the image, so the second link moves no symbol that
the table lists; --check proves that on the final image.

The sites are the calls of the function-entry hook the compiler put at the start of every
traced function (-pg), as the disassembler finds them in the text. (The compiler's own record
of them cannot be linked: a copy of an inline function that the link drops leaves its record
pointing into discarded text.)

The lock sites are the lock prefixes of the locked instructions in the same text, each an
offset from its own table element, so that the prefixes can follow the number of CPUs. An
instruction that also carries a segment override is left out: its uniprocessor form would hold
two prefixes of one group.

Names are kept demangled, without the kernel's namespace and without parameter lists, and
compressed: every name is a length byte and that many token numbers; tokens are strings that
the most frequent adjacent pairs were merged into, until all 256 numbers are used.
"""
import collections
import subprocess
import sys

TYPES = set("tTrRdDbBwWvV")
NAME_MAX = 127


def short_name(demangled):
    s = demangled.replace("kern::", "").replace("(anonymous namespace)::", "")
    depth = 0
    for i, c in enumerate(s):
        if c in "<{[":
            depth += 1
        elif c in ">}]":
            depth = max(depth - 1, 0)
        elif c == "(" and depth == 0 and i > 0 and not s[:i].endswith("operator"):
            s = s[:i]
            break
    return s[:NAME_MAX - 1]


def read_symbols(elf):
    out = subprocess.run(["nm", "-n", "--defined-only", elf], check=True, capture_output=True, text=True).stdout
    rows = []
    bounds = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 3:
            continue
        addr, kind, name = int(parts[0], 16), parts[1], parts[2]
        if name in ("image_start", "kernel_symbols_start"):
            bounds[name] = addr
        if kind in TYPES and not name.startswith(".L"):
            rows.append((addr, kind, name))
    low, high = bounds["image_start"], bounds["kernel_symbols_start"]
    rows = [r for r in rows if low <= r[0] < high]
    demangled = subprocess.run(["c++filt"], input="\n".join(r[2] for r in rows) + "\n", check=True,
                               capture_output=True, text=True).stdout.splitlines()
    # nm's order among equal addresses is by name; keep it, it is the table order.
    return [(a, k + short_name(d)) for (a, k, _), d in zip(rows, demangled)]


def read_sites(elf):
    out = subprocess.run(["nm", "--defined-only", elf], check=True, capture_output=True, text=True).stdout
    hook = None
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == "mcount":
            hook = parts[0].lstrip("0") or "0"
    if hook is None:
        return []
    text = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-j", ".text", elf], check=True,
                          capture_output=True, text=True).stdout
    sites = []
    for line in text.splitlines():
        # "c1234567:\tcall   c1400000 <mcount>"
        head, _, rest = line.partition(":")
        fields = rest.split()
        if len(fields) >= 2 and fields[0] == "call" and fields[1].lstrip("0") == hook:
            sites.append(int(head, 16))
    return sites


SEGMENT_PREFIXES = {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65}
PREFIXES = SEGMENT_PREFIXES | {0x66, 0x67, 0xf0, 0xf2, 0xf3}


def read_lock_sites(elf):
    text = subprocess.run(["objdump", "-d", "-j", ".text", elf], check=True, capture_output=True,
                          text=True).stdout
    sites = []
    for line in text.splitlines():
        # "c12000da:\tf0 0f b1 13          \tlock cmpxchg %edx,(%ebx)"
        cols = line.split("\t")
        if len(cols) < 3 or not cols[2].startswith("lock "):
            continue
        head = cols[0].rstrip(":").strip()
        try:
            address = int(head, 16)
            raw = [int(b, 16) for b in cols[1].split()]
        except ValueError:
            continue
        prefixes = []
        for b in raw:
            if b not in PREFIXES:
                break
            prefixes.append(b)
        if 0xf0 in prefixes and not SEGMENT_PREFIXES & set(prefixes):
            sites.append(address + prefixes.index(0xf0))
    return sites


def tokenise(names):
    """Byte-pair merging over the names; returns the token strings and the encoded names.

    Each round merges several of the most frequent pairs that share no token, so a build
    spends a second or two here, not a pass per token number."""
    sep = 10  # never in a name, never a token number
    data = b"\n".join(n.encode() for n in names)
    tokens = {b: bytes([b]) for b in set(data) if b != sep}
    free = [i for i in range(256) if i not in tokens and i != sep]
    while free:
        pairs = collections.Counter(zip(data, data[1:]))
        chosen, touched = [], set()
        for (a, b), count in pairs.most_common(64):
            if count < 3 or len(chosen) == len(free) or len(chosen) == 16:
                break
            if sep in (a, b) or a in touched or b in touched:
                continue
            chosen.append((a, b))
            touched.update((a, b))
        if not chosen:
            break
        for a, b in chosen:
            t = free.pop(0)
            tokens[t] = tokens[a] + tokens[b]
            data = data.replace(bytes([a, b]), bytes([t]))
    return tokens, [list(s) for s in data.split(b"\n")] if names else []


def table_text(symbols, sites, locks=()):
    names = [n for _, n in symbols]
    tokens, seqs = tokenise(names) if symbols else ({}, [])
    lines = ["/* Generated by tools/kernel_symbols.py: do not edit. */",
             "    .section kernel_symbols, \"a\"", "    .balign 4",
             "    .globl symbol_count, symbol_addresses, symbol_names, symbol_markers",
             "    .globl symbol_token_index, symbol_token_table"]
    lines.append("symbol_count:\n    .long %d" % len(symbols))
    lines.append("symbol_addresses:")
    for a, n in symbols:
        lines.append("    .long 0x%08x /* %s */" % (a, n.replace("*/", "* /")))
    lines.append("symbol_markers:")
    offset, offsets = 0, []
    for s in seqs:
        offsets.append(offset)
        offset += 1 + len(s)
    for i in range(0, len(seqs), 256):
        lines.append("    .long %d" % offsets[i])
    lines.append("symbol_token_index:")
    table, index = b"", []
    for t in range(256):
        index.append(len(table))
        table += tokens.get(t, b"") + b"\0"
    for i in range(0, 256, 16):
        lines.append("    .short " + ", ".join(str(x) for x in index[i:i + 16]))
    lines.append("symbol_token_table:")
    for i in range(0, len(table), 32):
        lines.append("    .byte " + ", ".join(str(x) for x in table[i:i + 32]))
    lines.append("symbol_names:")
    for s in seqs:
        lines.append("    .byte " + ", ".join(str(x) for x in [len(s)] + s))
    lines.append("    .balign 4")
    lines.append("    .section fnhook_sites, \"a\"")
    lines.append("    .balign 4")
    for a in sites:
        lines.append("    .long 0x%08x" % a)
    lines.append("    .section lock_sites, \"a\"")
    lines.append("    .balign 4")
    for a in locks:
        lines.append("    .long 0x%08x - ." % a)
    return "\n".join(lines) + "\n"


def main(argv):
    if len(argv) == 3 and argv[1] == "--empty":
        open(argv[2], "w").write(table_text([], []))
        return 0
    if len(argv) == 4 and argv[1] == "--check":
        want = table_text(read_symbols(argv[2]), read_sites(argv[2]), read_lock_sites(argv[2]))
        if open(argv[3]).read() != want:
            sys.stderr.write("kernel_symbols: the second link of %s moved symbols\n" % argv[2])
            return 1
        return 0
    if len(argv) == 3:
        text = table_text(read_symbols(argv[1]), read_sites(argv[1]), read_lock_sites(argv[1]))
        try:
            if open(argv[2]).read() == text:
                return 0
        except OSError:
            pass
        open(argv[2], "w").write(text)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
