#!/usr/bin/env bash
# Boots the test image once and judges the run: the isa-debug-exit status must say "all passed"
# (QEMU exits 1 for a write of 0) and the serial log must end the tests with "N passed, 0 failed".
#   tools/run-image-test.sh <image> <tcg|kvm> [kernel command line] [-- extra QEMU arguments]
# A boot is stopped only when its serial log has been quiet for KERN_IMAGE_IDLE seconds (a hang),
# or when it is still running after KERN_IMAGE_TIMEOUT seconds. A busy host slows a boot several
# times over, so neither limit is a measure of how long a boot should take; ctest's TIMEOUT sits
# just above the ceiling (tools/image_tests.cmake sets both from one number).
# With KERN_IMAGE_KILL_AT set, the boot is killed (as by a power cut) KERN_IMAGE_KILL_DELAY
# seconds after its serial log first shows that marker, and the run passes only if that happened.
# With KERN_IMAGE_MONITOR_AT set, QEMU's monitor listens on a socket, and once the serial log
# shows that marker the runner sends it the command KERN_IMAGE_MONITOR_CMD (once); "{after}" in
# the command is replaced by the word following the marker (an address the guest chose).
# With KERN_IMAGE_EXPECT_PANIC set, the run passes only when the machine ended itself after
# logging a panic with that text (a panic restart ends QEMU under -no-reboot); with
# KERN_IMAGE_EXPECT_AFTER_PANIC also set, that text must follow the panic line as well.
# With KERN_IMAGE_EXPECT_RESET set, the run passes only when the guest reset the machine (QEMU
# exits 0 under -no-reboot) after logging that text, having tried exactly the restart methods
# KERN_IMAGE_EXPECT_METHODS lists (their codes in order, e.g. "qk").
# With KERN_IMAGE_EXPECT_TEXT set, the run passes only when the serial log also shows that text
# (a line only what the boot started can print, such as a kernel it restarted into).
# With KERN_IMAGE_KEEP_LOG set, the serial log of a boot that passed is kept at that path (for
# checks that read the same boot's log, such as tools/check-report-symbols.py).
# With KERN_IMAGE_RETRY_ON set, a failed boot whose output holds that text boots again, up to
# three times in all: for an outcome the guest cannot choose (where QEMU's monitor injects an
# event is wherever the CPU happens to be).
set -u
if [ -n "${KERN_IMAGE_RETRY_ON:-}" ] && [ -z "${KERN_IMAGE_ATTEMPT:-}" ]; then
  for attempt in 1 2 3; do
    out=$(KERN_IMAGE_ATTEMPT=$attempt "$0" "$@")
    rc=$?
    printf '%s\n' "$out"
    [ $rc -eq 0 ] && exit 0
    printf '%s\n' "$out" | tr -d '\r' | grep -qF "$KERN_IMAGE_RETRY_ON" || exit $rc
    echo "run-image-test: attempt $attempt ended with \"$KERN_IMAGE_RETRY_ON\": booting again"
  done
  exit 1
fi
image=$1
accel=$2
append=${3-}
# KERN_IMAGE_APPEND adds words to every boot's command line (e.g. a driver mode tried across
# the whole label).
[ -n "${KERN_IMAGE_APPEND:-}" ] && append="$append $KERN_IMAGE_APPEND"
shift 3 2>/dev/null || shift $#
[ "${1:-}" = "--" ] && shift
idle_limit=${KERN_IMAGE_IDLE:-240}
ceiling=${KERN_IMAGE_TIMEOUT:-600}
log=$(mktemp)
[ -n "${KERN_IMAGE_KEEP_LOG:-}" ] && rm -f "$KERN_IMAGE_KEEP_LOG"
qemu=
stop_qemu() {
  [ -n "$qemu" ] || return 0
  kill "$qemu" 2>/dev/null
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    kill -0 "$qemu" 2>/dev/null || break
    sleep 0.5
  done
  kill -9 "$qemu" 2>/dev/null
}
trap 'stop_qemu; rm -f "$log" ${monitor_sock:+"$monitor_sock"}' EXIT
trap 'exit 1' INT TERM HUP

cpu=()
[ "$accel" = kvm ] && cpu=(-cpu host)
monitor=(-monitor none)
monitor_sock=
monitor_sent=
if [ -n "${KERN_IMAGE_MONITOR_AT:-}" ]; then
  monitor_sock=$(mktemp -u)
  monitor=(-monitor "unix:$monitor_sock,server,nowait")
fi
qemu-system-i386 -kernel "$image" -append "$append" \
  -accel "$accel" "${cpu[@]}" -smp 4 -m 256M -display none -no-reboot "${monitor[@]}" \
  -serial "file:$log" -device isa-debug-exit,iobase=0xf4,iosize=0x04 "$@" </dev/null &
qemu=$!

start=$SECONDS
quiet_since=$SECONDS
size=0
verdict=
while kill -0 "$qemu" 2>/dev/null; do
  sleep 0.5
  now=$(wc -c <"$log" 2>/dev/null || echo 0)
  if [ "$now" != "$size" ]; then
    size=$now
    quiet_since=$SECONDS
  fi
  if [ -n "$monitor_sock" ] && [ -z "$monitor_sent" ] && grep -qF "$KERN_IMAGE_MONITOR_AT" "$log"; then
    monitor_sent=1
    python3 - "$monitor_sock" "${KERN_IMAGE_MONITOR_CMD:-}" "$KERN_IMAGE_MONITOR_AT" "$log" <<'PY' || echo "run-image-test: monitor command not sent"
import socket, sys, time
# "{after}" in the command stands for the word that follows the marker on its line.
command = sys.argv[2]
if "{after}" in command:
    for _ in range(50):  # the rest of the line may still be on its way
        line = next(l for l in open(sys.argv[4], errors="replace") if sys.argv[3] in l)
        if line.endswith("\n") and line.split(sys.argv[3], 1)[1].split():
            break
        time.sleep(0.1)
    command = command.replace("{after}", line.split(sys.argv[3], 1)[1].split()[0])
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.settimeout(5)
s.sendall(command.encode() + b"\n")
time.sleep(1)  # the monitor echoes as it reads: give it the whole line before closing
s.close()
PY
  fi
  if [ -n "${KERN_IMAGE_KILL_AT:-}" ] && grep -qF "$KERN_IMAGE_KILL_AT" "$log"; then
    sleep "${KERN_IMAGE_KILL_DELAY:-0}"
    kill -9 "$qemu" 2>/dev/null
    wait "$qemu" 2>/dev/null
    qemu=
    cat "$log"
    echo "run-image-test: killed after the marker"
    exit 0
  fi
  if (( SECONDS - quiet_since >= idle_limit )); then
    verdict="no serial output for $idle_limit s"
    break
  fi
  if (( SECONDS - start >= ceiling )); then
    verdict="still running after $ceiling s"
    break
  fi
done
if [ -n "$verdict" ]; then
  stop_qemu
  wait "$qemu" 2>/dev/null
  qemu=
  cat "$log"
  echo "run-image-test: timed out: $verdict"
  exit 1
fi
wait "$qemu"
status=$?
qemu=
cat "$log"
if [ -n "${KERN_IMAGE_KILL_AT:-}" ]; then
  echo "run-image-test: QEMU exited before the marker \"$KERN_IMAGE_KILL_AT\""
  exit 1
fi
if [ -n "${KERN_IMAGE_EXPECT_PANIC:-}" ]; then
  # The machine was meant to panic and restart, which ends QEMU (-no-reboot).
  if tr -d '\r' <"$log" | grep -qF "Kernel panic - not syncing: $KERN_IMAGE_EXPECT_PANIC"; then
    # And, when asked, a text the panic printed after its report line.
    [ -z "${KERN_IMAGE_EXPECT_AFTER_PANIC:-}" ] && exit 0
    tr -d '\r' <"$log" | sed -n '/Kernel panic - not syncing/,$p' | grep -qF "$KERN_IMAGE_EXPECT_AFTER_PANIC" && exit 0
    echo "run-image-test: no \"$KERN_IMAGE_EXPECT_AFTER_PANIC\" after the panic report"
    exit 1
  fi
  echo "run-image-test: no panic report \"$KERN_IMAGE_EXPECT_PANIC\""
  exit 1
fi
if [ -n "${KERN_IMAGE_EXPECT_RESET:-}" ]; then
  text=$(tr -d '\r' <"$log")
  tried=$(printf '%s\n' "$text" | sed -n "s/.*restart: trying method '\(.\)'.*/\1/p" | tr -d '\n')
  ok=1
  [ $status -eq 0 ] || { echo "run-image-test: QEMU exit status $status (0: the guest reset it)"; ok=0; }
  printf '%s\n' "$text" | grep -qF "$KERN_IMAGE_EXPECT_RESET" || { echo "run-image-test: no \"$KERN_IMAGE_EXPECT_RESET\""; ok=0; }
  [ "$tried" = "${KERN_IMAGE_EXPECT_METHODS:-}" ] ||
    { echo "run-image-test: methods tried \"$tried\", expected \"${KERN_IMAGE_EXPECT_METHODS:-}\""; ok=0; }
  printf '%s\n' "$text" | grep -q '^FAIL \|WARNING\|Kernel panic' && { echo "run-image-test: a failure or warning"; ok=0; }
  [ $ok -eq 1 ] && exit 0
  exit 1
fi
if [ $status -ne 1 ]; then
  echo "run-image-test: QEMU exit status $status (1 means all passed)"
  exit 1
fi
if [ -n "${KERN_IMAGE_EXPECT_TEXT:-}" ] && ! tr -d '\r' <"$log" | grep -qF "$KERN_IMAGE_EXPECT_TEXT"; then
  echo "run-image-test: no \"$KERN_IMAGE_EXPECT_TEXT\""
  exit 1
fi
if ! tr -d '\r' <"$log" | grep -Eq '^[0-9]+ passed, 0 failed$'; then
  echo "run-image-test: no \"N passed, 0 failed\" line"
  exit 1
fi
[ -n "${KERN_IMAGE_KEEP_LOG:-}" ] && cp "$log" "$KERN_IMAGE_KEEP_LOG"
exit 0
