#!/usr/bin/env bash
# The write-back disk test: one boot per way of putting data on the disk, each with a fresh
# mke2fs volume as QEMU's second IDE disk (hdb). The guest writes /data and ends without
# unmounting; the host dumps /data with debugfs and compares it with the pattern. The control
# boot syncs nothing after the write, so its /data must not hold the pattern; after the
# syncing ways e2fsck -fn must accept the volume.
#   tools/run-writeback-disk-test.sh <image> <tcg|kvm>
set -u
image=$1
accel=$2
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
want=$dir/want
awk 'BEGIN { for (i = 0; i < 200000; i++) printf "%c", 97 + (i * 7 + int(i / 1000)) % 26 }' >"$want"
fail=0
for way in fsync fdatasync sync range syncfs expiry control; do
  disk=$dir/hdb-$way.img
  mke2fs -q -F -t ext2 -b 1024 "$disk" 8M >/dev/null 2>&1 || { echo "mke2fs failed"; exit 1; }
  # Only this case runs: the others are judged by their own boots.
  if ! "$here/run-image-test.sh" "$image" "$accel" \
      "console=ttyS0 test.writeback.$way test.only=writeback_puts_data_on_the_ide_disk" -- \
      -drive "file=$disk,format=raw,if=ide,index=1" >"$dir/log-$way" 2>&1; then
    # A boot that failed after this case passed and the run ended (a command-line word
    # added through KERN_IMAGE_APPEND) does not void the case.
    if tr -d '\r' <"$dir/log-$way" | grep -q 'ok writeback_puts_data_on_the_ide_disk$' &&
       tr -d '\r' <"$dir/log-$way" | grep -Eq '^[0-9]+ passed, [0-9]+ failed$'; then
      echo "writeback disk: note: other cases failed in the $way boot:"
      grep -a '] FAIL ' "$dir/log-$way"
    else
      cat "$dir/log-$way"; echo "writeback disk: the $way boot failed"; fail=1; continue
    fi
  fi
  rm -f "$dir/got"
  debugfs -R "dump /data $dir/got" "$disk" >/dev/null 2>&1
  if [ "$way" = control ]; then
    if cmp -s "$want" "$dir/got"; then echo "writeback disk: control data reached the disk unsynced"; fail=1; fi
  else
    cmp -s "$want" "$dir/got" || { echo "writeback disk: $way left /data without the pattern"; fail=1; }
  fi
  case $way in sync|syncfs|expiry)
    report=$(e2fsck -fn "$disk" 2>&1) || { echo "$report"; echo "writeback disk: e2fsck -fn after $way"; fail=1; } ;;
  esac
done
[ $fail -eq 0 ] && echo "writeback disk: every way put the data on the disk, the control did not"
exit $fail
