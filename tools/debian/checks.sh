# The check lines every Debian root's process 1 prints, sourced by its script from the root
# (tools/mkroot-debian.sh puts this file at /sbin/checks.sh). tools/run-debian-test.sh judges
# each "check NAME: ok" line and the closing count the script prints from these totals.
passed=0
failed=0
# check NAME WANT GOT
check() {
    if [ "$2" = "$3" ]; then
        echo "check $1: ok"
        passed=$((passed + 1))
    else
        echo "check $1: FAIL (want '$2', got '$3')"
        failed=$((failed + 1))
    fi
}
