#!/bin/sh
# The compiled form of function-entry sites in the kernel ELF, as the toolchain's disassembler
# shows it: a traced function starts with its frame set-up, and its first call is a 5-byte call
# of the compiled-in hook at an address the site table records; the tracer's own walker carries no such call.
set -eu
elf=$1
fail() { echo "function sites: $*" >&2; exit 1; }
sym() { nm "$elf" | awk -v n="$1" '$3 ~ n { print $1; exit }'; }
count=$(( $(objdump -h "$elf" | awk '$2 == "fnhook_sites" { print "0x" $3 }') / 4 ))
[ "$count" -gt 1000 ] || fail "only $count recorded sites"
traced=$(sym '^_ZN4kern10uname_call')
[ -n "$traced" ] || fail "no uname_call"
start=$((0x$traced))
head=$(objdump -d --start-address=$start --stop-address=$((start + 48)) "$elf" | grep -E '^ *[0-9a-f]+:')
echo "$head" | sed -n 1p | grep -q 'push *%ebp' || fail "uname_call does not start with push %ebp: $head"
echo "$head" | sed -n 2p | grep -q 'mov *%esp,%ebp' || fail "no frame set-up: $head"
# The first call, after the registers the function saves: the hook, in the 5-byte form.
call=$(echo "$head" | grep -m1 -E 'call|\.byte 0xe8')
echo "$call" | grep -Eq 'e8 ([0-9a-f]{2} ){4}.*call.*<(mcount|entry_trace_hook)>' || fail "no 5-byte hook call: $call"
site=$(echo "$call" | sed 's/^ *\([0-9a-f]*\):.*/\1/')
le=$(echo "$site" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/')
objdump -s -j fnhook_sites "$elf" | awk '/^ [0-9a-f]+ / { for (i = 2; i <= 5; i++) printf "%s\n", $i }' | grep -qx "$le" ||
    fail "site $site of uname_call not in the table"
walker=$(sym '^_ZN4kern20fnhook_ops_list_walk')
[ -n "$walker" ] || fail "no walker"
objdump -d --start-address=$((0x$walker)) --stop-address=$((0x$walker + 64)) "$elf" | grep -Eq 'call.*<(mcount|entry_trace_hook)>' &&
    fail "the list walker is traced"
echo "function sites: $count recorded, compiled form checked"
