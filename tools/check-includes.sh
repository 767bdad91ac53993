#!/usr/bin/env bash
# Kernel and user/ sources may include only the project's own headers and the compiler's
# freestanding headers; anything else would drag the build machine's C library in.
# One grep reads every file; the lines are judged by the shell itself (a program started for
# each of the tens of thousands of lines took most of a minute).
set -u
top=${1:-.}
cd "$top"
allowed='^(cstdint|cstddef|cstdarg|climits|type_traits|utility|atomic|bit|limits|new|concepts|initializer_list)$'
dirs="base x86 core sched irq_time memory vfs pseudofs extfs ext4 services trace platform_soc user"
include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*(.*)$'
bad=0
while IFS= read -r -d '' f && IFS= read -r line; do
  [[ $line =~ $include_line ]] || continue
  inc=${BASH_REMATCH[1]}
  case "$inc" in
    \"*\")
      name=${inc#\"}; name=${name%%\"*}
      if [ ! -f "$name" ] && [ ! -f "${f%/*}/$name" ]; then
        echo "$f: includes \"$name\", which is not a project header"; bad=1
      fi ;;
    \<*\>*)
      name=${inc#<}; name=${name%%>*}
      if ! [[ $name =~ $allowed ]]; then
        echo "$f: includes <$name>, not on the freestanding list"; bad=1
      fi ;;
    *) echo "$f: unrecognised include: $line"; bad=1 ;;
  esac
# grep's -Z ends each file name with a NUL: "name\0line".
done < <(find $dirs -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.S' \) \
           -not -path '*/tests/*' -not -path '*/bench/*' -not -path '*/fuzz/*' -not -path '*/host/*' \
           2>/dev/null | sort | xargs -d '\n' grep -HZE '^[[:space:]]*#[[:space:]]*include' /dev/null)
[ $bad -eq 0 ] && echo "include check: clean"
exit $bad
