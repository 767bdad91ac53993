#!/usr/bin/env python3
"""Writes the header the system-call table test checks against, from the published table.

  syscall_abi_gen.py TABLE_MD SOURCE_DIR OUTPUT_HEADER

TABLE_MD is the published system-call table (one row per number, the handler's name in
backticks, plus a paragraph naming the handlers the rows leave unnamed). For every handler the
tree declares in a kernel header, the output holds its number, name and table entry, with the
header included; a handler defined in a kernel source but declared in no header is listed apart,
so the test can name it. The output is only rewritten when it changes.
"""
import os
import re
import sys

SUBSYSTEMS = ["base", "x86", "core", "sched", "irq_time", "memory", "vfs", "pseudofs", "extfs", "ext4",
              "services", "trace", "platform_soc"]


def table_rows(md):
    rows = {}
    unnamed_paragraph = ""
    for line in open(md, encoding="utf-8"):
        m = re.match(r"\|\s*(\d+)\s*\|\s*`(\w+)`", line)
        if m:
            rows[int(m.group(1))] = m.group(2)
        elif re.match(r"\|\s*\d+\s*\|", line):
            rows.setdefault(int(re.match(r"\|\s*(\d+)", line).group(1)), None)
        if "described only in words" in line or "Use these names" in line:
            unnamed_paragraph += line
    for name, number in re.findall(r"`(\w+)`\s*\((\d+)\)", unnamed_paragraph):
        if rows.get(int(number)) is None:
            rows[int(number)] = name
    return rows


def kernel_files(root, suffix):
    for s in SUBSYSTEMS:
        top = os.path.join(root, s)
        for d, dirs, files in os.walk(top):
            rel = os.path.relpath(d, root).split(os.sep)
            if any(p in ("tests", "bench", "fuzz", "host", "image") for p in rel):
                continue
            for f in sorted(files):
                if f.endswith(suffix):
                    yield os.path.relpath(os.path.join(d, f), root)


def declaration(name):
    # A type before the name at the start of the line, an opening parenthesis after it.
    return re.compile(r"^[ \t]*(?:\[\[\w+\]\][ \t]*)?(?:[A-Za-z_][\w:<>]*[ \t*&]+)+" + name + r"[ \t]*\(", re.M)


def main():
    md, root, out = sys.argv[1:4]
    rows = table_rows(md)
    named = {n: h for n, h in rows.items() if h}
    headers = {f: open(os.path.join(root, f), encoding="utf-8").read() for f in kernel_files(root, ".h")}
    sources = {f: open(os.path.join(root, f), encoding="utf-8").read() for f in kernel_files(root, ".cpp")}
    declared, undeclared, includes = [], [], set()
    for n in sorted(named):
        h = named[n]
        pattern = declaration(h)
        where = next((f for f in sorted(headers) if pattern.search(headers[f])), None)
        if where:
            declared.append((n, h))
            includes.add(where)
        elif any(pattern.search(t) for t in sources.values()):
            undeclared.append((n, h))
    text = ["// Written by tools/syscall_abi_gen.py from the published system-call table: do not edit.",
            "#pragma once", '#include "base/syscall_table.h"']
    text += ['#include "%s"' % f for f in sorted(includes)]
    text += ["", "namespace kern::syscall_abi {", "",
             "struct declared_handler {", "    u32 number;", "    const char* name;",
             "    syscall_handler entry;", "};", "",
             "// Every handler of the table that a kernel header declares.",
             "// A handler with a 64-bit argument has no thunk of its own: its slot holds a two-word",
             "// form, so its entry here is null.",
             "template <auto F>",
             "constexpr syscall_handler entry_of() {",
             "    if constexpr (syscall_detail::word_arguments(F)) return syscall_entry<F>;",
             "    else return nullptr;",
             "}", "",
             "inline const declared_handler declared[] = {"]
    text += ['    {%d, "%s", entry_of<%s>()},' % (n, h, h) for n, h in declared]
    text += ["};", "", "// Handlers defined in a kernel source that no header declares.",
             "inline const char* const undeclared[] = {"]
    text += ['    "%d %s",' % (n, h) for n, h in undeclared]
    text += ["    nullptr,", "};", "", "// Every number the table lists, with or without a handler name.",
             "inline constexpr u32 listed[] = {"]
    text += ["    %s," % ", ".join(str(n) for n in sorted(rows)[i:i + 16]) for i in range(0, len(rows), 16)]
    text += ["};", "", "}  // namespace kern::syscall_abi", ""]
    new = "\n".join(text)
    if not os.path.exists(out) or open(out, encoding="utf-8").read() != new:
        os.makedirs(os.path.dirname(out), exist_ok=True)
        with open(out, "w", encoding="utf-8") as f:
            f.write(new)


if __name__ == "__main__":
    main()
