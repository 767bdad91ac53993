#!/usr/bin/env bash
# Every user program as readelf and nm see it: a static 32-bit x86 executable (no interpreter,
# no dynamic section, nothing undefined), entered at _start, loaded below the kernel's space.
#   check_programs.sh <program>...
set -u
bad=0
for p in "$@"; do
  fail() { echo "$p: $*"; bad=1; }
  h=$(readelf -hW "$p") || { fail "not an ELF file"; continue; }
  printf '%s\n' "$h" | grep -Eq 'Class: +ELF32' || fail "not ELF32"
  printf '%s\n' "$h" | grep -Eq 'Type: +EXEC' || fail "not an executable"
  printf '%s\n' "$h" | grep -Eq 'Machine: +Intel 80386' || fail "not for the 80386"
  entry=$(printf '%s\n' "$h" | awk '/Entry point address/ { print $4 }')
  start=$(nm "$p" | awk '$3 == "_start" { print "0x" $1 }')
  [ -n "$start" ] && [ $((entry)) -eq $((start)) ] || fail "entry $entry is not _start ($start)"
  l=$(readelf -lW "$p")
  printf '%s\n' "$l" | grep -Eq '^ +(INTERP|DYNAMIC) ' && fail "has an interpreter or a dynamic section"
  while read -r addr memsz; do
    [ $((addr)) -ge 4096 ] && [ $((addr + memsz)) -le $((0xc0000000)) ] \
      || fail "a loadable segment at $addr ($memsz bytes) outside [4096, 0xc0000000)"
  done < <(printf '%s\n' "$l" | awk '$1 == "LOAD" { print $3, $6 }')
  [ -z "$(nm -u "$p")" ] || fail "undefined symbols: $(nm -u "$p" | tr '\n' ' ')"
done
[ $bad -eq 0 ] && echo "user programs: static, self-contained, entered at _start"
exit $bad
