#!/usr/bin/env bash
# The shared object as the kernel relies on it, judged by readelf and objdump: one page, one
# loadable segment from offset 0 at address 0, the three exported entries at their offsets and
# the fast return point at 0x424.
#   check_vdso.sh <vdso.so>
set -u
so=$1
bad=0
fail() { echo "vdso: $*"; bad=1; }
size=$(stat -c %s "$so")
[ "$size" -le 4096 ] || fail "$size bytes, more than one page"
readelf -hW "$so" | grep -Eq 'Type: +DYN' || fail "not a shared object"
loads=$(readelf -lW "$so" | awk '$1 == "LOAD"')
[ "$(printf '%s\n' "$loads" | wc -l)" -eq 1 ] || fail "not exactly one loadable segment"
printf '%s\n' "$loads" | awk '{ exit !($2 == "0x000000" && $3 == "0x00000000") }' || fail "segment not at offset 0, address 0"
syms=$(readelf --dyn-syms -W "$so")
for want in vdso_signal_return=00000400 vdso_signal_return_realtime=0000040c vdso_syscall_entry=00000414; do
  name=${want%=*} value=${want#*=}
  printf '%s\n' "$syms" | awk -v n="$name" -v v="$value" '$8 == n && $2 == v && $5 == "GLOBAL" { found = 1 } END { exit !found }' \
    || fail "$name not exported at 0x$value"
done
dis=$(objdump -d "$so")
printf '%s\n' "$dis" | grep -Eq '^ +419:.*sysenter' || fail "no sysenter at 0x419"
printf '%s\n' "$dis" | grep -Eq '^ +424:.*pop +%ebp' || fail "the return point 0x424 does not pop ebp"
printf '%s\n' "$dis" | grep -Eq '^ +422:.*jmp +417' || fail "the restart point 0x422 does not go back to the entry"
[ $bad -eq 0 ] && echo "vdso: as the kernel expects"
exit $bad
