"""scripts/package-test over stand-ins for what it builds and runs (the builds, lintian, the binary
tools, autopkgtest, piuparts, reprotest) in a copy of the tree: all of them passing, it passes;
any one of its gates failing, for any of the packages it holds to it, fails the whole test with
that gate's line. The gates' own verdicts are test_package_checks'."""
import gzip
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import scripts

# Each stand-in fails as $FAIL asks; $MATCH picks the file that a per-file one fails for.
BUILD_DEB = """#!/bin/sh
set -eu
arch=amd64 source=
case $1 in --arch) arch=$2; shift 2 ;; --source) source=1; shift ;; esac
mkdir -p "$1"
if [ -n "$source" ]; then : >"$1/orlix_1.0-1.dsc"; exit 0; fi
cp "$FIXTURES/orlix_$arch${VARIANT:+-$VARIANT}.deb" "$1/orlix_1.0-1_$arch.deb"
: >"$1/orlix_1.0-1_$arch.changes"
[ "$FAIL" != build-log ] || { echo "No tests were found!!!" >"$1/build.log"; exit 0; }
echo "100% tests passed, 0 tests failed out of 9" >"$1/build.log"
"""
LINTIAN_GATE = """#!/bin/sh
[ -e "$1" ] || { echo "no $1"; exit 1; }
case $1 in $MATCH) [ "$FAIL" != lintian ] || { echo "E: orlix: some-tag"; exit 1; } ;; esac
"""
MIRROR = '#!/bin/sh\n[ "$FAIL" != mirror ] && echo http://deb.invalid/debian\n'
# The binary tools fail on a file that is not there, as the real ones do.
MISSING = 'for file; do :; done\n[ -e "$file" ] || { echo "$file: no such file" >&2; exit 1; }\n'
HARDENING_CHECK = "#!/bin/sh\n" + MISSING + """
for p in 'Position Independent Executable' 'Stack protected' 'Fortify Source functions' \\
    'Read-only relocations'; do echo " $p: yes"; done
[ "$FAIL" = hardening ] && echo " Immediate binding: no" || echo " Immediate binding: yes"
"""
READELF = "#!/bin/sh\n" + MISSING + """
echo "  Type:                              DYN (Position-Independent Executable file)"
echo " 0x000000006ffffffb (FLAGS_1)            Flags: NOW PIE"
echo " 0x000000000000001e (FLAGS)              BIND_NOW"
case $file in $MATCH) [ "$FAIL" = relro ] && exit 0 ;; esac
echo "  GNU_RELRO      0x01"
"""
OBJDUMP = "#!/bin/sh\n" + MISSING + """
case $1 in
-T)
    echo "0 DF *UND* 0 __stack_chk_fail"
    echo "0 DF *UND* 0 __printf_chk"
    echo "0 DF *UND* 0 __clock_settime64"
    case $file in $MATCH) [ "$FAIL" != time32 ] || echo "0 DF *UND* 0 time" ;; esac
    ;;
-d) printf '  0:\\tpaciasp\\n  4:\\tautiasp\\n'; [ "$FAIL" = bti ] || printf '  8:\\tbti\\tc\\n' ;;
esac
"""
# The unshare testbed's run skips the three tests that need a booted machine (exit 2); the qemu
# testbed runs those named.
AUTOPKGTEST = """#!/bin/sh
result() { if [ "$FAIL" = "$1" ]; then echo "$2 FAIL"; code=4; else echo "$2 ${3:-PASS}"; fi; }
echo "autopkgtest [12:00:00]: @@@@@@@@@@@@@@@@@@@@ summary"
code=0
if [ "$1" = -U ]; then
    for t in exchange install-message time-daemon units usage; do result unshare "$t"; done
    for t in boot-service keeping switch; do echo "$t SKIP Test needs to reboot"; done
    exit $((code ? code : 2))
fi
while [ "$1" = --test-name ]; do
    [ "$FAIL" = "qemu-unrun-$2" ] || result "qemu-$2" "$2"
    shift 2
done
exit "$code"
"""
# With $FAIL hang, it writes its PID to $HANGING and waits (as a gate whose run takes long).
PIUPARTS = """#!/bin/sh
[ "$FAIL" != hang ] || { echo $$ >"$HANGING"; exec sleep 600; }
[ "$FAIL" != piuparts ]
"""
PASSED = "package-test: orlix_1.0-1_amd64.deb and the arm64 and armhf packages built"
# (case, $FAIL, $VARIANT, $MATCH, the line that says so)
FAILURES = [
    ("build log", "build-log", "", "", "ran no unit suite"),
    ("lintian, amd64", "lintian", "", "*_amd64.changes", "lintian reports the lines above"),
    ("lintian, source", "lintian", "", "*.dsc", "lintian reports the lines above"),
    ("lintian, arm64", "lintian", "", "*_arm64.changes", "lintian reports the lines above"),
    ("lintian, armhf", "lintian", "", "*_armhf.changes", "lintian reports the lines above"),
    ("hardening-check", "hardening", "", "", "Immediate binding is not yes"),
    ("settings", "", "server", "", "the shipped settings name a server"),
    ("manual page", "", "manual", "", "whitespace at end of input line"),
    ("arm64 branch targets", "bti", "", "", "no bti instruction"),
    ("arm64 relro", "relro", "", "*/arm64/*", "no GNU_RELRO"),
    ("armhf relro", "relro", "", "*/armhf/*", "no GNU_RELRO"),
    ("armhf program's time", "time32", "", "*/usr/bin/orlix", "calls the 32-bit time ABI"),
    ("armhf service's time", "time32", "", "*/orlix-service", "calls the 32-bit time ABI"),
    ("unshare testbed", "unshare", "", "", "autopkgtest (unshare) exited 4"),
    ("qemu, keeping", "qemu-keeping", "", "", "autopkgtest (qemu): keeping"),
    ("qemu, boot-service", "qemu-boot-service", "", "", "autopkgtest (qemu): boot-service switch"),
    ("qemu, switch", "qemu-switch", "", "", "autopkgtest (qemu): boot-service switch"),
    ("qemu, switch not run", "qemu-unrun-switch", "", "",
     "autopkgtest (qemu): boot-service switch"),
    ("mirror", "mirror", "", "", "no mirror for piuparts"),
    ("piuparts", "piuparts", "", "", "package-test: piuparts"),
    ("reprotest", "reprotest", "", "", "reprotest: the builds differ"),
]


def signals_at_default():
    """As a terminal's shell starts a command: where this test was started with INT or HUP
    ignored (in the background, by nohup), the script could not trap them."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        tree = cls.tree = os.path.join(cls.dir, "tree")
        scripts.copy_tree(tree)
        subprocess.run(["git", "init", "-q", tree], check=True)
        for name, text in (("build-deb", BUILD_DEB), ("lintian-gate", LINTIAN_GATE),
                           ("mirror", MIRROR)):
            scripts.executable(os.path.join(tree, "scripts", name), text)
        for name, text in (("hardening-check", HARDENING_CHECK), ("autopkgtest", AUTOPKGTEST),
                           ("piuparts", PIUPARTS),
                           ("reprotest", '#!/bin/sh\n[ "$FAIL" != reprotest ]\n'),
                           ("aarch64-linux-gnu-readelf", READELF),
                           ("aarch64-linux-gnu-objdump", OBJDUMP),
                           ("arm-linux-gnueabihf-readelf", READELF),
                           ("arm-linux-gnueabihf-objdump", OBJDUMP)):
            env = scripts.stand_in(cls.dir, name, text)
        cls.env = dict(env, FIXTURES=os.path.join(cls.dir, "fixtures"),
                       ORLIX_VM=os.path.join(cls.dir, "vm"), FAIL="", VARIANT="", MATCH="")
        for image in ("bookworm-minbase.tar.gz", "testbed/testbed.qcow2"):
            os.makedirs(os.path.dirname(os.path.join(cls.dir, "vm", image)), exist_ok=True)
            open(os.path.join(cls.dir, "vm", image), "w").close()
        with open(os.path.join(scripts.ROOT, "man", "orlix.1")) as f:
            page = f.read()
        for name, settings, manual in (
                ("amd64", "ORLIX_SERVER=\nORLIX_OPTIONS=/C3\n", page),
                ("amd64-server", "ORLIX_SERVER=192.0.2.1\nORLIX_OPTIONS=/C3\n", page),
                ("amd64-manual", "ORLIX_SERVER=\nORLIX_OPTIONS=/C3\n", page + "a blank \n"),
                ("arm64", "ORLIX_SERVER=\nORLIX_OPTIONS=/C3\n", page),
                ("armhf", "ORLIX_SERVER=\nORLIX_OPTIONS=/C3\n", page)):
            cls.package(name, settings, manual)

    @classmethod
    def package(cls, name, settings, manual):
        os.makedirs(os.path.join(cls.dir, "fixtures"), exist_ok=True)
        scripts.deb(os.path.join(cls.dir, "packages", name),
                    {"usr/bin/orlix": "", "usr/libexec/orlix/orlix-service": "",
                     "usr/share/orlix/settings": settings,
                     "usr/share/man/man1/orlix.1.gz": gzip.compress(manual.encode())},
                    os.path.join(cls.dir, "fixtures", "orlix_%s.deb" % name))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def run_it(self, **env):
        r = subprocess.run([os.path.join(self.tree, "scripts", "package-test")],
                           env=dict(self.env, **env), capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout + r.stderr

    def test_all_gates_passing_pass_leaving_nothing_in_its_tmpdir(self):
        with tempfile.TemporaryDirectory() as tmp:
            code, out = self.run_it(TMPDIR=tmp)
            self.assertEqual(os.listdir(tmp), [])
        self.assertEqual(code, 0, out)
        self.assertIn(PASSED, out)

    def test_a_test_that_sets_the_clock_and_runs_here_fails(self):
        # Each of them skips itself outside the throwaway testbed: one that ran here instead
        # could have set this machine's clock.
        for name in ("boot-service", "keeping", "switch"):
            with self.subTest(name):
                path = os.path.join(self.tree, "debian", "tests", name)
                with open(path) as f:
                    kept = f.read()
                scripts.executable(path, "#!/bin/sh\necho ran\n")
                try:
                    code, out = self.run_it()
                finally:
                    scripts.executable(path, kept)
                self.assertNotEqual(code, 0, out)
                self.assertIn("debian/tests/%s did not skip itself here (exit 0)" % name, out)

    def test_any_gate_failing_fails(self):
        for name, fail, variant, match, said in FAILURES:
            with self.subTest(name):
                code, out = self.run_it(FAIL=fail, VARIANT=variant, MATCH=match)
                self.assertNotEqual(code, 0, out)
                self.assertIn(said, out)
                self.assertNotIn(PASSED, out)

    def test_an_interrupt_ends_it_and_leaves_nothing_in_its_tmpdir(self):
        # As the runner or a terminal interrupts it: the signal to its process group.
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(signum).name), \
                    tempfile.TemporaryDirectory() as tmp:
                hanging = os.path.join(tmp, "hanging")
                os.mkdir(os.path.join(tmp, "tmp"))
                run = subprocess.Popen([os.path.join(self.tree, "scripts", "package-test")],
                                       env=dict(self.env, FAIL="hang", HANGING=hanging,
                                                TMPDIR=os.path.join(tmp, "tmp")),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True, preexec_fn=signals_at_default)
                deadline = time.monotonic() + 60
                while not (os.path.exists(hanging) and os.path.getsize(hanging)):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                os.killpg(run.pid, signum)
                self.assertEqual(run.wait(timeout=30), 130)
                self.assertEqual(os.listdir(os.path.join(tmp, "tmp")), [])
                with open(hanging) as f:  # the gate's process ended too
                    self.assertFalse(scripts.alive(int(f.read())))


if __name__ == "__main__":
    unittest.main()
