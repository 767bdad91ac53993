#!/usr/bin/env python3
"""Judges the crash boot's log: the note block the crash kernel printed in hex ("crash notes:"
lines) is made an ELF core and read back by readelf -n, which must show four register notes
and the information note; the crashing CPU's note must carry the pid the test logged ("crash
test: pid N cpu C"), and every CPU's instruction address must lie in the kernel's text.
    tools/check-crash-notes.py <kernel ELF> <serial log>"""
import re
import struct
import subprocess
import sys
import tempfile

INFO_SIZE, CPU_NOTE, CPUS = 1024, 176, 4


def notes_in(block):
    """The notes of one buffer, up to its empty note: (name, type, descriptor, raw bytes)."""
    out, at = [], 0
    while at + 12 <= len(block):
        namesz, descsz, kind = struct.unpack_from("<III", block, at)
        if not (namesz or descsz or kind):
            break
        name_room, desc_room = (namesz + 3) & ~3, (descsz + 3) & ~3
        name = block[at + 12:at + 12 + namesz].rstrip(b"\0").decode()
        desc = block[at + 12 + name_room:at + 12 + name_room + descsz]
        end = at + 12 + name_room + desc_room
        out.append((name, kind, desc, block[at:end]))
        at = end
    return out


def text_range(kernel):
    syms = subprocess.run(["nm", kernel], capture_output=True, text=True, check=True).stdout
    addr = {}
    for line in syms.splitlines():
        parts = line.split()
        if len(parts) == 3:
            addr[parts[2]] = int(parts[0], 16)
    return addr["kernel_text_start"], addr["kernel_text_end"]


def main():
    kernel, log = sys.argv[1], sys.argv[2]
    text = open(log, errors="replace").read().replace("\r", "")
    fail = []
    m = re.search(r"crash test: pid (\d+) cpu (\d+)", text)
    if not m:
        print("check-crash-notes: no \"crash test\" line")
        return 1
    pid, cpu = int(m.group(1)), int(m.group(2))
    block = bytes.fromhex("".join(re.findall(r"^crash notes: ([0-9a-f]+)$", text, re.M)))
    if len(block) != INFO_SIZE + CPUS * CPU_NOTE:
        print(f"check-crash-notes: {len(block)} bytes of notes printed")
        return 1
    info = notes_in(block[:INFO_SIZE])
    cpus = [notes_in(block[INFO_SIZE + i * CPU_NOTE:INFO_SIZE + (i + 1) * CPU_NOTE]) for i in range(CPUS)]
    lo, hi = text_range(kernel)
    for i, notes in enumerate(cpus):
        if len(notes) != 1 or notes[0][1] != 1 or len(notes[0][2]) != 144:
            fail.append(f"CPU {i}: not one register note")
            continue
        desc = notes[0][2]
        note_pid = struct.unpack_from("<I", desc, 24)[0]
        ip = struct.unpack_from("<I", desc, 72 + 12 * 4)[0]
        print(f"CPU {i}: pid {note_pid} ip {ip:#x}")
        if not lo <= ip < hi:
            fail.append(f"CPU {i}: ip {ip:#x} outside the kernel text {lo:#x}-{hi:#x}")
        if i == cpu and note_pid != pid:
            fail.append(f"CPU {i}: pid {note_pid}, the crash was in pid {pid}")
    if len(info) != 1 or b"CRASHTIME=" not in info[0][2]:
        fail.append("no information note with the crash time")
    else:
        print(info[0][2].decode(errors="replace"), end="")
    raw = b"".join(n[3] for notes in cpus for n in notes) + b"".join(n[3] for n in info)
    header = bytearray(84)
    header[0:7] = b"\x7fELF\x01\x01\x01"
    struct.pack_into("<HHI", header, 16, 4, 3, 1)
    struct.pack_into("<I", header, 28, 52)
    struct.pack_into("<HHH", header, 40, 52, 32, 1)
    struct.pack_into("<IIIIII", header, 52, 4, 84, 0, 0, len(raw), 0)
    with tempfile.NamedTemporaryFile(suffix=".core") as f:
        f.write(bytes(header) + raw)
        f.flush()
        shown = subprocess.run(["readelf", "-n", f.name], capture_output=True, text=True).stdout
    print(shown)
    if shown.count("NT_PRSTATUS") != 4:
        fail.append("readelf shows %d register notes" % shown.count("NT_PRSTATUS"))
    if "KERN_CRASH" not in shown:
        fail.append("readelf shows no information note")
    for f_ in fail:
        print("check-crash-notes: " + f_)
    return 1 if fail else 0


if __name__ == "__main__":
    sys.exit(main())
