# Sourced by the ext3 disk tests: the bytes their in-image cases write.
pattern() {  # from, count: the bytes a case writes at [from, from + count)
  awk -v f="$1" -v n="$2" 'BEGIN { for (i = f; i < f + n; i++) printf "%c", 97 + (i * 7 + int(i / 1000)) % 26 }'
}
