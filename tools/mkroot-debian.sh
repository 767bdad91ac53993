#!/usr/bin/env bash
# Builds a root file-system image from Debian's own i386 packages, fetched with the machine's
# apt configuration and unpacked without running any maintainer script:
#   busybox  busybox-static alone, /bin/busybox with links for its applets; /sbin/init is
#            tools/debian/busybox-init.sh, /sbin/restart-check tools/debian/restart-init.sh
#   minbase  every package of priority required or marked essential, and the programs the
#            checks use (the tracer, the register tools and the accounting tools among them),
#            with the closure of their dependencies;
#            merged /usr links;
#            /sbin/debian-checks is tools/debian/minbase-init.sh
#   threads  the minbase set with threaded programs (xz, pigz, rt-tests, python3);
#            /sbin/debian-checks is tools/debian/threads-init.sh
#   ext4     the minbase set with the attribute tools (attr) and e2fsprogs;
#            /sbin/debian-checks is tools/debian/ext4-init.sh
#   ext4data the ext4 set with busybox-static (its mount, df, sync and umount);
#            /sbin/debian-checks is tools/debian/ext4data-init.sh
#   ext3     the base set with the attribute and access-list tools (attr, acl) and e2fsprogs;
#            /sbin/debian-checks is tools/debian/ext3-init.sh
# Every root also carries tools/debian/checks.sh as /sbin/checks.sh: the check function those
# scripts source.
# The .debs are kept in <cache>/debs and each image in <cache> under a name keyed by the
# package files and the scripts that made it, so that a second run only copies.
#   tools/mkroot-debian.sh <busybox|minbase|threads|ext4|ext4data|ext3> <cache folder> <image out>
set -euo pipefail
kind=$1
cache=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$cache/debs"
cache=$(cd "$cache" && pwd)
# Answers about i386 packages as if i386 were the machine's own architecture.
apt_i386=(-o APT::Architecture=i386 -o APT::Architectures=i386)

case $kind in
  busybox) wanted=(busybox-static) ;;
  minbase) wanted=(dash coreutils grep sed mawk findutils tar gzip diffutils libc-bin procps strace gdb-minimal fdisk
                   msr-tools cpuid acct) ;;
  ext4) wanted=(dash coreutils grep sed mawk findutils tar gzip diffutils libc-bin procps e2fsprogs attr) ;;
  ext4data) wanted=(dash coreutils grep sed mawk findutils tar gzip diffutils libc-bin procps e2fsprogs attr
                    busybox-static) ;;
  threads) wanted=(dash coreutils grep sed mawk findutils tar gzip diffutils libc-bin xz-utils pigz rt-tests
                   python3.11) ;;
  ext3) wanted=(dash coreutils grep sed mawk findutils tar diffutils libc-bin e2fsprogs acl attr) ;;
  *) echo "mkroot-debian: unknown kind $kind" >&2; exit 2 ;;
esac

# One resolver at a time per cache: parallel tests share the downloads. Each kind's image is
# then built under a lock of its own, so that the roots of parallel tests unpack at once.
exec 9>"$cache/.lock"
flock 9

# The package set and file names resolved before, while apt's lists and this script are
# unchanged (asking apt takes seconds).
resolved=$cache/$kind.resolved
lists_key=$( (ls -l --time-style=+%s /var/lib/apt/lists/ 2>/dev/null; cat "$0") | sha256sum | cut -c1-16)
all_present() { while read -r d; do [ -s "$d" ] || return 1; done; }
if [ -s "$resolved" ] && [ "$(head -1 "$resolved")" = "$lists_key" ] && all_present < <(tail -n +2 "$resolved"); then
  mapfile -t debs < <(tail -n +2 "$resolved")
else
  candidate() { apt-cache "${apt_i386[@]}" policy "$1" 2>/dev/null | awk '/Candidate:/ { print $2 }'; }
  if [ -z "$(candidate "${wanted[0]}")" ] || [ "$(candidate "${wanted[0]}")" = "(none)" ]; then
    if [ "$(id -u)" != 0 ]; then
      echo "mkroot-debian: apt knows no i386 ${wanted[0]}: run apt-get update as root" >&2
      exit 1
    fi
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    apt-get update -q >/dev/null
  fi

  packages=("${wanted[@]}")
  if [ "$kind" != busybox ]; then
    # The base set: what a minimal bootstrap installs before any choice of the administrator.
    mapfile -t base < <(apt-cache "${apt_i386[@]}" dumpavail |
      awk '/^Package:/ { p = $2 } /^Priority: required/ { r = 1 } /^Essential: yes/ { r = 1 }
           /^$/ { if (r) print p; r = 0 }' | sort -u)
    # The closure as apt itself resolves it for an empty system (first alternatives, one
    # provider for each virtual package).
    mapfile -t packages < <(apt-get "${apt_i386[@]}" -s -o Dir::State::status=/dev/null install \
        --no-install-recommends "${base[@]}" "${wanted[@]}" 2>/dev/null | awk '/^Inst / { print $2 }' | sort -u)
  fi

  # The file apt-get download makes of each package's candidate (the epoch's colon as %3a),
  # fetched once.
  mapfile -t debs < <(apt-cache "${apt_i386[@]}" show --no-all-versions "${packages[@]}" |
    awk -v dir="$cache/debs" '/^Package:/ { p = $2 } /^Version:/ { v = $2 } /^Architecture:/ { a = $2 }
         /^$/ { if (p) { gsub(":", "%3a", v); print dir "/" p "_" v "_" a ".deb" } p = "" }')
  [ ${#debs[@]} -eq ${#packages[@]} ] || { echo "mkroot-debian: apt has no candidate for some of: ${packages[*]}" >&2; exit 1; }
  missing=()
  for i in "${!debs[@]}"; do [ -s "${debs[$i]}" ] || missing+=("${packages[$i]}"); done
  if [ ${#missing[@]} -gt 0 ]; then
    (cd "$cache/debs" && apt-get "${apt_i386[@]}" -o APT::Sandbox::User=root download -q "${missing[@]}" >/dev/null) ||
      { echo "mkroot-debian: downloading ${missing[*]} failed" >&2; exit 1; }
    for d in "${debs[@]}"; do [ -s "$d" ] || { echo "mkroot-debian: $d was not fetched" >&2; exit 1; }; done
  fi
  { echo "$lists_key"; printf '%s\n' "${debs[@]}"; } >"$resolved"
fi

flock -u 9
exec 8>"$cache/.lock-$kind"
flock 8

init_script=$here/debian/$kind-init.sh
checks=$here/debian/checks.sh
extra_scripts=("$checks")
[ "$kind" = busybox ] && extra_scripts+=("$here/debian/restart-init.sh")
key=$( (printf '%s\n' "${debs[@]##*/}"; cat "$0" "$init_script" "$here/mkext2-image.sh" "${extra_scripts[@]}") |
  sha256sum | cut -c1-16)
image=$cache/$kind-$key.img
if [ ! -s "$image" ]; then
  staging=$cache/$kind-staging
  rm -rf "$staging"
  mkdir -p "$staging"
  for d in "${debs[@]}"; do dpkg-deb -x "$d" "$staging"; done
  if [ "$kind" = busybox ]; then
    # The applets the checks run, as links to the one program (the shell finds them on PATH).
    mkdir -p "$staging/sbin"
    for a in sh true false seq grep sed sort wc cat tr ls date sleep awk dd sha256sum cut tar mkdir \
             cmp find basename cp diff rm ln readlink chmod stat mount poweroff kill time \
             ps top free uptime df head od reboot umount sync; do
      ln -s busybox "$staging/bin/$a"
    done
    install -m 755 "$init_script" "$staging/sbin/init"
    install -m 755 "$here/debian/restart-init.sh" "$staging/sbin/restart-check"
    size_mb=32
  else
    # Merged /usr: the top-level program and library folders are links into /usr.
    for d in bin sbin lib; do
      if [ -d "$staging/$d" ] && [ ! -L "$staging/$d" ]; then
        mkdir -p "$staging/usr/$d"
        cp -a "$staging/$d/." "$staging/usr/$d/"
        rm -rf "${staging:?}/$d"
      fi
      [ -e "$staging/$d" ] || ln -s "usr/$d" "$staging/$d"
    done
    # What no program here reads: documentation, manuals and translations.
    rm -rf "$staging/usr/share/doc" "$staging/usr/share/man" "$staging/usr/share/info" \
           "$staging/usr/share/locale"
    # The names a C library looks up for ids, in the form maintainer scripts would leave.
    cp "$staging/usr/share/base-passwd/passwd.master" "$staging/etc/passwd"
    cp "$staging/usr/share/base-passwd/group.master" "$staging/etc/group"
    install -m 755 "$init_script" "$staging/sbin/debian-checks"
    size_mb=$(( $(du -sm "$staging" | cut -f1) * 2 + 64 ))
  fi
  install -m 644 "$checks" "$staging/sbin/checks.sh"
  mkdir -p "$staging/tmp" "$staging/etc" "$staging/proc"
  chmod 1777 "$staging/tmp"
  "$here/mkext2-image.sh" "$staging" "$image.new" "$size_mb"
  rm -rf "$staging"
  mv "$image.new" "$image"
  # Older images of this kind are stale.
  find "$cache" -maxdepth 1 -name "$kind-*.img" ! -name "${image##*/}" -delete
fi
cp --sparse=always "$image" "$out"
