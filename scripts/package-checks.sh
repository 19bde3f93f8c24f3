# The gates of scripts/package-test, sourced by it: each holds what the build made (its log, the
# packages, their trees) to what the package must be, and stops the run with fail where it is not.
# The caller defines fail MESSAGE (which exits) and work, its scratch directory.

gate() {  # gate NAME COMMAND...: a gate, without CAP_SYS_TIME and within its time, timed
    name=$1 start=$(date +%s) status=0 limit=${ORLIX_GATE_SECONDS:-600}
    shift
    # One that may be tried three times has the time of three.
    [ "$1" != tests/vm/autopkgtest-retry ] || limit=$((limit * 3))
    # Waited for in the background: timeout leads a process group of its own, which an interrupt
    # of the caller's group does not reach, and a trap runs only once a foreground command ends.
    timeout "$limit" setpriv --inh-caps=-sys_time --bounding-set=-sys_time -- "$@" &
    gating=$!
    wait "$gating" || status=$?
    gating=
    echo "$name $(($(date +%s) - start)) s" >>"$work/times"
    return "$status"
}
gate_stop() {  # gate_stop: the gate that runs, if one does, ended (timeout passes it on) and waited for
    [ -z "${gating:-}" ] || { kill -TERM "$gating" 2>/dev/null || true; wait "$gating" || true; }
}

suites_ran() {  # suites_ran LOG: the package build's log ran the unit suites, not the harness's
    grep -q '^100% tests passed, 0 tests failed out of [1-9]' "$1" ||
        fail "the package build ran no unit suite, or one failed"
    ! grep -qE '^harness +=' "$1" ||
        fail "the package build ran the harness's tests, which need the project's own tools"
}

summary() {  # summary LOG: the results autopkgtest summed up, one test a line (a skip's reason
    # left out: which unmet restriction it names first varies from run to run)
    sed -n '/@@@@@@@@@@@@@@@@@@@@ summary/,$p' "$1" | grep -E '^[a-z0-9.+-]+ +(PASS|FAIL|SKIP|FLAKY)' |
        awk '{ print $1, $2 }' | sort -u
}

# What the amd64 package holds, unpacked in TREE. Stack-clash protection shows "unknown" in a
# program without large stack frames, and control-flow protection "no" as long as the C start
# files carry no CET note: those two are not required.
hardening() {  # hardening TREE
    report=$(hardening-check "$1/usr/bin/orlix" || true)
    for line in 'Position Independent Executable' 'Stack protected' 'Fortify Source functions' \
        'Read-only relocations' 'Immediate binding'; do
        printf '%s\n' "$report" | grep -q "^ $line: yes" ||
            { printf '%s\n' "$report"; fail "$line is not yes"; }
    done
}
settings() {  # settings DEB TREE: the admin's settings left to the first install, none named
    [ ! -e "$2/etc/default/orlix" ] && ! dpkg-deb --ctrl-tarfile "$1" | tar -xO ./conffiles 2>/dev/null |
        grep -qx /etc/default/orlix || fail "/etc/default/orlix is shipped: upgrades would ask of it"
    grep -q '^ORLIX_SERVER=$' "$2/usr/share/orlix/settings" || fail "the shipped settings name a server"
    grep -qx 'ORLIX_OPTIONS=/C3' "$2/usr/share/orlix/settings" ||
        fail "the shipped settings do not ask three times a round, as orlix(1) counts the requests"
}
manual() {  # manual TREE: the manual page lint clean, and laid out in 80 columns without a warning
    mandoc -T lint "$1/usr/share/man/man1/orlix.1.gz"
    MANWIDTH=80 man -l "$1/usr/share/man/man1/orlix.1.gz" 2>&1 >/dev/null | { ! grep .; }
}

# hardening-check cannot read ARM code: the same properties read off with that architecture's
# binutils, the arm64 control-flow protection (pointer authentication, branch targets) by its
# instructions, and for 32-bit ARM the C library's 64-bit time: no call of its 32-bit time ABI,
# which would cut times after 2038.
hardened() {  # hardened TRIPLET PROGRAM [INSTRUCTION...]
    tools=$1 program=$2
    shift 2
    headers=$("$tools-readelf" -hldW "$program")
    symbols=$("$tools-objdump" -T "$program")
    for want in 'Type: *DYN' 'FLAGS_1.*PIE' 'GNU_RELRO' 'FLAGS).*BIND_NOW'; do
        printf '%s\n' "$headers" | grep -q -E "$want" || fail "$program: no $want"
    done
    for want in __stack_chk_fail __printf_chk; do
        printf '%s\n' "$symbols" | grep -q "$want" || fail "$program: does not call $want"
    done
    if [ $# -gt 0 ]; then
        disassembly=$("$tools-objdump" -d "$program")
        for want in "$@"; do
            printf "%s\n" "$disassembly" | grep -q -w "$want" || fail "$program: no $want instruction"
        done
    fi
}
time64() {  # time64 TRIPLET PROGRAM
    symbols=$("$1-objdump" -T "$2")
    printf '%s\n' "$symbols" | grep -q ' __clock_settime64$' || fail "$2: no __clock_settime64"
    old=$(printf '%s\n' "$symbols" | grep -E ' (time|clock_gettime|clock_settime|gettimeofday|ppoll|localtime_r|ctime|ctime_r|gmtime_r|adjtimex|stat|futimens)$' || true)
    [ -z "$old" ] || fail "$2 calls the 32-bit time ABI: $old"
}

# autopkgtest exits 2 when a test was skipped: in the unshare testbed exactly the ones that need a
# booted machine.
unshare_passed() {  # unshare_passed STATUS LOG
    want='boot-service SKIP
exchange PASS
install-message PASS
keeping SKIP
switch SKIP
time-daemon PASS
units PASS
usage PASS'
    [ "$1" -eq 2 ] && [ "$(summary "$2")" = "$want" ] ||
        { tail -n 40 "$2"; fail "autopkgtest (unshare) exited $1"; }
}
qemu_passed() {  # qemu_passed LOG TEST...: those tests passed in the qemu testbed, and no other ran
    log=$1
    shift
    [ "$(summary "$log")" = "$(printf '%s PASS\n' "$@" | sort)" ]
}
# Anywhere but the project's throwaway testbed the tests that set a clock skip themselves, and
# say so.
skipped() {  # skipped TEST STATUS LOG
    [ "$2" -eq 77 ] && grep -q 'skipped' "$3" || fail "debian/tests/$1 did not skip itself here (exit $2)"
}
