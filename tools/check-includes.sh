#!/usr/bin/env bash
# Kernel and user/ sources may include only the project's own headers and the compiler's
# freestanding headers; anything else would drag the build machine's C library in.
set -u
top=${1:-.}
cd "$top"
allowed='cstdint|cstddef|cstdarg|climits|type_traits|utility|atomic|bit|limits|new|concepts|initializer_list'
dirs="base x86 core sched irq_time memory vfs pseudofs extfs ext4 services trace platform_soc user"
bad=0
while IFS= read -r f; do
  case "$f" in */tests/*|*/bench/*|*/fuzz/*|*/host/*) continue ;; esac
  while IFS= read -r line; do
    inc=$(printf '%s' "$line" | sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*//')
    case "$inc" in
      \"*\")
        name=${inc#\"}; name=${name%%\"*}
        if [ ! -f "$name" ] && [ ! -f "$(dirname "$f")/$name" ]; then
          echo "$f: includes \"$name\", which is not a project header"; bad=1
        fi ;;
      \<*\>*)
        name=${inc#<}; name=${name%%>*}
        if ! printf '%s' "$name" | grep -Eqx "$allowed"; then
          echo "$f: includes <$name>, not on the freestanding list"; bad=1
        fi ;;
      *) echo "$f: unrecognised include: $line"; bad=1 ;;
    esac
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include' "$f")
done < <(find $dirs -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.S' \) 2>/dev/null)
[ $bad -eq 0 ] && echo "include check: clean"
exit $bad
