"""The gates of scripts/package-test (scripts/package-checks.sh), each over what it passes and over
what it must stop: build logs, programs built here with one protection left out (for amd64 and
arm64) or with the 32-bit time ABI (armhf), packages and trees of settings, manual pages,
autopkgtest's summaries; and the gate's own run, without CAP_SYS_TIME and within its time."""
import gzip
import os
import shutil
import subprocess
import tempfile
import unittest

import scripts

CHECKS = os.path.join(scripts.ROOT, "scripts", "package-checks.sh")

# A program with what each protection shows in: a fortifiable copy, a stack buffer, a call through
# a pointer (arm64's branch target), a clock set (armhf's 64-bit time). Built, never run; and its
# set is of the monotonic clock, which no process can set.
PROGRAM = r"""#include <stdio.h>
#include <string.h>
#include <time.h>
static int twice(int x) { return 2 * x; }
int (*volatile pick)(int) = twice;
int main(int argc, char **argv)
{
    char b[16];
    struct timespec t = {0, 0};
    strcpy(b, argc > 1 ? argv[1] : "x");
    printf("%d %s\n", argc, b);
    return pick(b[0]) + clock_settime(CLOCK_MONOTONIC, &t);
}
"""
HARDENED = ["-O2", "-D_FORTIFY_SOURCE=2", "-fstack-protector-strong", "-fPIE", "-pie",
            "-Wl,-z,relro", "-Wl,-z,now"]
TIME64 = ["-D_TIME_BITS=64", "-D_FILE_OFFSET_BITS=64"]
# Each protection left out: (name, what replaces its flag, what the gate says)
WITHOUT = [
    ("pie", {"-fPIE": "-fno-PIE", "-pie": "-no-pie"}, ("Position Independent Executable",
                                                       "no Type: *DYN")),
    ("stack", {"-fstack-protector-strong": "-fno-stack-protector"},
     ("Stack protected", "does not call __stack_chk_fail")),
    ("fortify", {"-D_FORTIFY_SOURCE=2": "-U_FORTIFY_SOURCE"},
     ("Fortify Source functions", "does not call __printf_chk")),
    ("relro", {"-Wl,-z,relro": "-Wl,-z,norelro"}, ("Read-only relocations", "no GNU_RELRO")),
    ("now", {"-Wl,-z,now": "-Wl,-z,lazy"}, ("Immediate binding", "no FLAGS).*BIND_NOW")),
]
LOG = object()  # where a gate's arguments name the log
# The C library's calls whose 32-bit time ABI cuts times after 2038, each called on its own, in a
# function that the program it is linked into never calls (the clock named is the monotonic one).
OLD_TIME_HEADERS = ("#include <poll.h>\n#include <sys/stat.h>\n#include <sys/time.h>\n"
                    "#include <sys/timex.h>\n#include <time.h>\n")
OLD_TIME_CALLS = [
    ("time", "time(p)"), ("clock_gettime", "clock_gettime(1, p)"),
    ("clock_settime", "clock_settime(1, p)"), ("gettimeofday", "gettimeofday(p, 0)"),
    ("ppoll", "ppoll(p, 1, p, 0)"), ("localtime_r", "localtime_r(p, p)"), ("ctime", "ctime(p)"),
    ("ctime_r", "ctime_r(p, p)"), ("gmtime_r", "gmtime_r(p, p)"), ("adjtimex", "adjtimex(p)"),
    ("stat", "stat(\"/\", p)"), ("futimens", "futimens(0, p)"),
]
GOOD_SETTINGS = "ORLIX_SERVER=\nORLIX_OPTIONS=/C3\n"
# A test's line in autopkgtest's summary, and the summary of a run in the unshare testbed.
UNSHARE = {"boot-service": "SKIP Test needs to reboot", "exchange": "PASS",
           "install-message": "PASS", "keeping": "SKIP Test needs to reboot",
           "switch": "SKIP Test needs to reboot", "time-daemon": "PASS", "units": "PASS",
           "usage": "PASS"}


def autopkgtest_log(results, before=""):
    """A log of autopkgtest whose summary holds RESULTS (test: result), after the lines BEFORE."""
    lines = "".join("%-20s %s\n" % item for item in results.items())
    return "%sautopkgtest [12:00:00]: @@@@@@@@@@@@@@@@@@@@ summary\n%s" % (before, lines)


class Checks(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, name, text):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def check(self, *args, cwd=scripts.ROOT, env=None):
        """The gate ARGS run as package-test runs it: its status and what it said."""
        r = subprocess.run(["sh", "-c", 'set -eu; fail() { echo "package-test: $*" >&2; exit 1; }; '
                            'work=$1; . "$2"; shift 2; "$@"', "sh", self.dir, CHECKS, *args],
                           cwd=cwd, env=env, capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr

    def passes(self, *args):
        code, out = self.check(*args)
        self.assertEqual(code, 0, out)

    def stops(self, message, *args):
        code, out = self.check(*args)
        self.assertEqual(code, 1, out)
        self.assertIn(message, out)

    def build(self, compiler, flags, name):
        source = self.write("program.c", PROGRAM)
        program = self.path(name, "usr", "bin", "orlix")
        os.makedirs(os.path.dirname(program))
        subprocess.run([compiler, *flags, source, "-o", program], check=True)
        return program


class Gates(Checks):
    def test_the_build_log_shows_the_unit_suites_passed_and_no_harness_test(self):
        passed = "100% tests passed, 0 tests failed out of 9\n"
        harness = passed + "Label Time Summary:\nharness    =   2.10 sec*proc (6 tests)\n"
        for log, message in (
                (passed, None),
                (passed + "Label Time Summary:\nunit       =   1.00 sec*proc (3 tests)\n", None),
                ("No tests were found!!!\n", "ran no unit suite"),
                ("89% tests passed, 1 tests failed out of 9\n", "ran no unit suite"),
                (harness, "ran the harness's tests")):
            with self.subTest(log=log):
                args = ("suites_ran", self.write("build.log", log))
                self.passes(*args) if message is None else self.stops(message, *args)

    def test_amd64_program_without_a_protection_is_stopped(self):
        self.passes("hardening", os.path.dirname(os.path.dirname(
            os.path.dirname(self.build("gcc", HARDENED, "whole")))))
        for name, replaced, (line, _) in WITHOUT:
            with self.subTest(left_out=name):
                flags = [replaced.get(f, f) for f in HARDENED]
                self.build("gcc", flags, name)
                self.stops(line + " is not yes", "hardening", self.path(name))

    def test_arm_programs_without_a_protection_or_with_32_bit_time_are_stopped(self):
        arm64 = ["-mbranch-protection=standard", *HARDENED]
        whole = self.build("aarch64-linux-gnu-gcc", arm64, "whole")
        instructions = ("paciasp", "autiasp", "bti")
        self.passes("hardened", "aarch64-linux-gnu", whole, *instructions)
        unprotected = self.build("aarch64-linux-gnu-gcc", HARDENED, "unprotected")
        self.stops("no paciasp instruction", "hardened", "aarch64-linux-gnu", unprotected,
                   *instructions)
        # A shared object is of the executable's type, without its flag.
        library = ("library", {"-pie": "-shared"}, (None, "no FLAGS_1.*PIE"))
        for name, replaced, (_, message) in [*WITHOUT, library]:
            with self.subTest(left_out=name):
                program = self.build("aarch64-linux-gnu-gcc", [replaced.get(f, f) for f in arm64],
                                     name)
                self.stops(message, "hardened", "aarch64-linux-gnu", program, *instructions)
        armhf = "arm-linux-gnueabihf"
        self.passes("time64", armhf, self.build(armhf + "-gcc", TIME64 + HARDENED, "time64"))
        self.stops("no __clock_settime64", "time64", armhf,
                   self.build(armhf + "-gcc", HARDENED, "time32"))
        # One object of 64-bit time, one of 32: a single old call of any of them is one too many.
        for name, call in OLD_TIME_CALLS:
            with self.subTest(name):
                old = self.path("old-%s.o" % name)
                source = self.write("old-%s.c" % name, OLD_TIME_HEADERS + "long old(void *p)"
                                    " { return (long)%s; }\n" % call)
                subprocess.run([armhf + "-gcc", "-fPIE", "-c", "-o", old, source], check=True)
                mixed = self.build(armhf + "-gcc", [*TIME64, *HARDENED, old], "mixed-" + name)
                self.stops("calls the 32-bit time ABI:", "time64", armhf, mixed)
                self.assertRegex(self.check("time64", armhf, mixed)[1], r" %s\n$" % name)

    def test_the_settings_are_left_to_the_first_install_and_name_no_server(self):
        shipped = "/etc/default/orlix is shipped"
        for name, settings, etc_default, conffile, message in (
                ("good", GOOD_SETTINGS, False, False, None),
                ("server", "ORLIX_SERVER=192.0.2.1\nORLIX_OPTIONS=/C3\n", False, False,
                 "the shipped settings name a server"),
                ("once", "ORLIX_SERVER=\nORLIX_OPTIONS=/C1\n", False, False,
                 "do not ask three times a round"),
                ("in-etc", GOOD_SETTINGS, True, False, shipped),
                ("conffile", GOOD_SETTINGS, False, True, shipped)):
            with self.subTest(name):
                tree = self.path(name, "tree")
                self.write(os.path.join(name, "tree", "usr", "share", "orlix", "settings"),
                           settings)
                if etc_default:
                    self.write(os.path.join(name, "tree", "etc", "default", "orlix"), "")
                files = {"usr/share/orlix/settings": settings}
                if etc_default or conffile:
                    files["etc/default/orlix"] = ""
                if conffile:
                    files["DEBIAN/conffiles"] = "/etc/default/orlix\n"
                deb = self.path(name, "orlix.deb")
                scripts.deb(self.path(name, "package"), files, deb)
                args = ("settings", deb, tree)
                self.passes(*args) if message is None else self.stops(message, *args)

    def test_the_manual_page_is_clean_and_fits_80_columns(self):
        with open(os.path.join(scripts.ROOT, "man", "orlix.1")) as f:
            good = f.read()
        head = '.TH ORLIX 1 2027-01-01 orlix\n.SH NAME\norlix \\- t\n.SH DESCRIPTION\n'
        for name, page, fails in (("ours", good, False), ("macro", head + ".XY what\n", True),
                                  ("unbreakable", head + "x" * 100 + "\n", True)):
            with self.subTest(name):
                page_path = self.path(name, "usr", "share", "man", "man1", "orlix.1.gz")
                os.makedirs(os.path.dirname(page_path))
                with gzip.open(page_path, "wt") as f:
                    f.write(page)
                code, out = self.check("manual", self.path(name))
                self.assertEqual(code != 0, fails, out)

    def test_autopkgtest_verdicts(self):
        qemu = ("boot-service", "switch")
        failed = dict(UNSHARE, exchange="FAIL")
        missing = {k: v for k, v in UNSHARE.items() if k != "usage"}
        earlier = "exchange             FAIL\n"  # a line before the summary is no result
        # Each: the gate, its arguments (LOG where the log goes), the results, what comes before
        for name, function, args, results, before, stopped in (
                ("unshare", "unshare_passed", ("2", LOG), UNSHARE, earlier, False),
                ("unshare ended 0", "unshare_passed", ("0", LOG), UNSHARE, "", True),
                ("unshare failed", "unshare_passed", ("2", LOG), failed, "", True),
                ("unshare test missing", "unshare_passed", ("2", LOG), missing, "", True),
                ("qemu", "qemu_passed", (LOG, *qemu), dict.fromkeys(qemu, "PASS"), earlier,
                 False),
                ("qemu flaky", "qemu_passed", (LOG, *qemu),
                 {"boot-service": "FLAKY", "switch": "PASS"}, "", True),
                ("qemu one missing", "qemu_passed", (LOG, *qemu), {"switch": "PASS"}, "", True),
                ("qemu one more", "qemu_passed", (LOG, "switch"), dict.fromkeys(qemu, "PASS"), "",
                 True)):
            with self.subTest(name):
                log = self.write("autopkgtest.log", autopkgtest_log(results, before))
                code, out = self.check(function, *(log if a is LOG else a for a in args))
                self.assertEqual(code != 0, stopped, out)

    def test_a_clock_setting_test_skips_itself_and_says_so(self):
        for status, text, stopped in ((77, "keeping: skipped: not the testbed\n", False),
                                      (77, "not the testbed\n", True),
                                      (0, "skipped\n", True)):
            with self.subTest(status=status, text=text):
                log = self.write("keeping.log", text)
                code, out = self.check("skipped", "keeping", str(status), log)
                self.assertEqual(code, int(stopped), out)
                if stopped:
                    self.assertIn("debian/tests/keeping did not skip itself here (exit %d)" %
                                  status, out)


class Gate(Checks):
    def test_a_gate_runs_without_cap_sys_time_and_is_timed(self):
        code, out = self.check("gate", "probe", "grep", "^CapBnd:", "/proc/self/status")
        self.assertEqual(code, 0, out)
        self.assertFalse(int(out.split()[1], 16) & 1 << 25, out)  # CAP_SYS_TIME
        with open(self.path("times")) as f:
            self.assertRegex(f.read(), r"^probe [0-9]+ s\n$")

    def test_a_gate_is_ended_at_its_time_and_a_retried_one_has_three_times_it(self):
        scripts.executable(self.path("tests", "vm", "autopkgtest-retry"), "#!/bin/sh\nsleep 2\n")
        env = dict(os.environ, ORLIX_GATE_SECONDS="1")
        for command, code in ((["sh", "-c", "sleep 2"], 124), (["tests/vm/autopkgtest-retry"], 0)):
            with self.subTest(command=command):
                self.assertEqual(self.check("gate", "slow", *command, cwd=self.dir, env=env)[0],
                                 code)


if __name__ == "__main__":
    unittest.main()
