#!/usr/bin/env bash
# Installs what the builds and tests need, when it is missing. Safe to run again.
# Besides the compilers and libraries: QEMU boots the images; the scripts in tools/ and user/ call
# readelf, objdump, objcopy, nm and c++filt (binutils), mke2fs, e2fsck, debugfs, dumpe2fs and
# resize2fs (e2fsprogs), timeout, mktemp, shuf and truncate (coreutils), cmp and diff (diffutils),
# gdb (reads the guest's core files) and awk; the symbol table and the benchmark table are python3
# scripts; the Debian roots are fetched with apt-get and unpacked with dpkg-deb (apt, dpkg); the
# build's module signing key is made and modules are signed with openssl.
# What else they run (bash, sh, grep, sed, tar, find, xargs, flock) is in Debian's essential set.
set -euo pipefail
need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
pkgs=(g++-multilib cmake make binutils qemu-system-x86 e2fsprogs coreutils diffutils python3 gdb
      apt dpkg openssl
      clang-14 libclang-rt-14-dev
      libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386 libmimalloc-dev:i386)
for p in "${pkgs[@]}"; do have "$p" || need+=("$p"); done
# Any awk will do; a minimal system may have none.
command -v awk >/dev/null || need+=(mawk)
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "missing packages: ${need[*]} (run as root, or install them with apt-get)" >&2
  exit 1
fi
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${need[@]}"
