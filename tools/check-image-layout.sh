#!/bin/sh
# The areas the image protection works on by pages must start on page boundaries, as the
# toolchain's own reader sees them: read-only data, data and the start-up area, and the end of
# the text and of the start-up area.
#   tools/check-image-layout.sh <kernel ELF>
set -eu
elf=$1
fail=0
for s in .rodata .data .init; do
  addr=$(readelf -S -W "$elf" | awk -v s="$s" '{ for (i = 1; i < NF; i++) if ($i == s) { print $(i + 2); exit } }')
  if [ -z "$addr" ]; then echo "no section $s"; fail=1; continue; fi
  if [ $((0x$addr % 4096)) -ne 0 ]; then echo "section $s at $addr is not page aligned"; fail=1; fi
done
for sym in kernel_text_end init_text_start init_text_end data_section_start; do
  addr=$(readelf -s -W "$elf" | awk -v s="$sym" '$8 == s { print $2; exit }')
  if [ -z "$addr" ]; then echo "no symbol $sym"; fail=1; continue; fi
  if [ $((0x$addr % 4096)) -ne 0 ]; then echo "symbol $sym at $addr is not page aligned"; fail=1; fi
done
exit $fail
