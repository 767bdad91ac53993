#!/usr/bin/env python3
"""Checks after the link that the boot shim is whole in the image's low segment.

  check_boot_shim.py ELF

The shim runs at its load address with paging off, so a routine, constant or variable of it
linked with the kernel (at 0xc...) hangs the boot before its first line. The link script's
asserts place the shim's named symbols; this sees what they cannot:
  - the .boot_shim section starts at 0x100000 and ends at boot_shim_end, the ELF entry is in
    the shim's code;
  - every symbol of the shim's own source files (their local routines and data) lies in it;
  - no instruction of the shim's code and no word of its data holds an address of the kernel
    image (image_start..image_end): no call, jump, load or pointer into the kernel.
"""
import re
import subprocess
import sys

SHIM_BASE = 0x100000
# The compiler names the source, the assembler the object (boot_shim.S.o or the like).
SHIM_FILE = re.compile(r"(.*/)?boot_shim\.(cpp|S)(\.[a-z]+)?$")
# objdump prints displacements signed: -0x3ec69d63(%eax) is an access at 0xc139629d.
HEX = re.compile(r"(-?)\b(?:0x)?([0-9a-f]+)\b")


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def symbols(elf):
    """Every symbol as (name, value, type, section index, source file of a local symbol)."""
    rows, source = [], None
    for line in run("readelf", "-sW", elf).splitlines():
        f = line.split()
        if len(f) < 8 or not f[0].endswith(":") or f[0] == "Num:":
            continue
        value, kind, ndx, name = int(f[1], 16), f[3], f[6], f[7]
        if kind == "FILE":
            source = name
            continue
        rows.append((name, value, kind, ndx, source if f[4] == "LOCAL" else None))
    return rows


def shim_section(elf):
    for line in run("readelf", "-SW", elf).splitlines():
        f = line.replace("[ ", "[").split()
        if len(f) > 5 and f[1] == ".boot_shim":
            return int(f[3], 16), int(f[4], 16), int(f[5], 16)
    return None


def main(elf):
    errors = []
    syms = symbols(elf)
    named = {s[0]: s[1] for s in syms}
    need = ("boot_shim_text_start", "boot_shim_text_end", "boot_shim_end", "image_start", "image_end")
    missing = [n for n in need if n not in named]
    if missing:
        print(f"check_boot_shim: {elf}: no symbol {', '.join(missing)}")
        return 1
    text_lo, text_hi, shim_end = named["boot_shim_text_start"], named["boot_shim_text_end"], named["boot_shim_end"]
    kern_lo, kern_hi = named["image_start"], named["image_end"]

    def kernel_address(v):
        return kern_lo <= v < kern_hi

    section = shim_section(elf)
    if section is None:
        print(f"check_boot_shim: {elf}: no .boot_shim section")
        return 1
    addr, offset, size = section
    if addr != SHIM_BASE or addr + size != shim_end:
        errors.append(f".boot_shim is {addr:#x}..{addr + size:#x}, want {SHIM_BASE:#x}..boot_shim_end {shim_end:#x}")
    entry = int(re.search(r"Entry point address:\s+0x([0-9a-f]+)", run("readelf", "-hW", elf)).group(1), 16)
    if not text_lo <= entry < text_hi:
        errors.append(f"the ELF entry {entry:#x} is not in the shim's code {text_lo:#x}..{text_hi:#x}")

    for name, value, kind, ndx, source in syms:
        if not source or not SHIM_FILE.match(source) or ndx in ("ABS", "UND") or kind == "SECTION":
            continue
        if not SHIM_BASE <= value < shim_end:
            errors.append(f"{name} of {source} at {value:#x} is outside the shim {SHIM_BASE:#x}..{shim_end:#x}")

    listing = run("objdump", "-d", "-j", ".boot_shim", f"--start-address={text_lo:#x}",
                  f"--stop-address={text_hi:#x}", elf)
    instructions = 0
    for line in listing.splitlines():
        f = line.split("\t")
        if len(f) < 3 or not f[0].strip().endswith(":"):
            continue
        instructions += 1
        operands = re.sub(r"<[^>]*>", "", f[2]).split(None, 1)
        for sign, digits in HEX.findall(operands[1] if len(operands) > 1 else ""):
            v = int(digits, 16)
            v = -v & 0xffffffff if sign else v
            if kernel_address(v):
                errors.append(f"shim code refers to the kernel at {v:#x}: {f[0].strip()} {f[2].strip()}")
                break
    if instructions == 0:
        errors.append("no instruction in the shim's code")

    data_lo = (text_hi + 3) & ~3
    with open(elf, "rb") as image:
        image.seek(offset + (data_lo - addr))
        data = image.read(max(shim_end - data_lo, 0))
    for i in range(0, len(data) - 3, 4):
        word = int.from_bytes(data[i:i + 4], "little")
        if kernel_address(word):
            errors.append(f"shim data at {data_lo + i:#x} holds the kernel address {word:#x}")

    for e in errors:
        print(f"check_boot_shim: {elf}: {e}")
    return 1 if errors else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
