"""scripts/setup's changes to the machine, on scratch files: root's subordinate ids, added only
where root has none and never joined to another line, and the policy-rc.d that holds services
back during the installs, taken only where the machine has none of its own; its lock, which
keeps a second run waiting, the number of jobs it runs at once and its jobs, all at once each
finding what it needs; its steps, each done once and named only when whole."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

LIB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                   "setup-lib.sh")


def step(*args, check=True):
    """Runs one step of the library in sh, with args as its positional parameters; its status."""
    return subprocess.run(["sh", "-c", '. "$0"; "$@"', LIB, *args], check=check).returncode


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()


class RootIds(Scratch):
    CASES = [
        # (name, subuid before, subgid before, subuid after, subgid after)
        ("none", None, None, "root:100000:65536\n", "root:100000:65536\n"),
        ("after the first user", "alice:100000:65536\n", "alice:100000:65536\n",
         "alice:100000:65536\nroot:165536:65536\n", "alice:100000:65536\nroot:165536:65536\n"),
        ("a range held in either file", "", "bob:100000:70000\n",
         "root:231072:65536\n", "bob:100000:70000\nroot:231072:65536\n"),
        ("a range that starts inside a candidate", "carol:150000:1000\n", "",
         "carol:150000:1000\nroot:165536:65536\n", "root:165536:65536\n"),
        ("a last line without its newline", "daemon:100000:65536", "daemon:100000:65536",
         "daemon:100000:65536\nroot:165536:65536\n", "daemon:100000:65536\nroot:165536:65536\n"),
        ("root by name", "root:300000:65536\n", "root:300000:65536\n",
         "root:300000:65536\n", "root:300000:65536\n"),
        ("root by number", "0:100000:65536\n", "0:100000:65536\n",
         "0:100000:65536\n", "0:100000:65536\n"),
        ("root in one file alone", "root:100000:65536\n", "",
         "root:100000:65536\n", "root:165536:65536\n"),
    ]

    def test_cases(self):
        for name, uid, gid, uid_after, gid_after in self.CASES:
            with self.subTest(name):
                for file, text in (("subuid", uid), ("subgid", gid)):
                    if os.path.exists(self.path(file)):
                        os.remove(self.path(file))
                    if text is not None:
                        self.write(file, text)
                step("root_ids", self.path("subuid"), self.path("subgid"))
                self.assertEqual((self.read("subuid"), self.read("subgid")), (uid_after, gid_after))


class Policy(Scratch):
    def claim(self):
        return step("claim_policy", self.path("policy-rc.d"), check=False)

    def test_none_is_ours_for_the_installs_alone(self):
        self.assertEqual(self.claim(), 0)
        self.assertIn("exit 101", self.read("policy-rc.d"))
        self.assertTrue(os.access(self.path("policy-rc.d"), os.X_OK))
        step("release_policy", self.path("policy-rc.d"))
        self.assertEqual(os.listdir(self.dir.name), [], "the policy or what it was made from")

    def test_one_left_by_an_interrupted_run_is_ours(self):
        self.assertEqual(self.claim(), 0)
        self.assertEqual(self.claim(), 0)
        step("release_policy", self.path("policy-rc.d"))
        self.assertFalse(os.path.lexists(self.path("policy-rc.d")))

    def test_the_machines_own_is_left_alone(self):
        for name, make in (
                ("a file", lambda p: self.write("policy-rc.d", "#!/bin/sh\n\nexit 0\n")),
                ("a symlink", lambda p: os.symlink("/bin/true", p)),
                ("a dangling symlink", lambda p: os.symlink(self.path("gone"), p))):
            with self.subTest(name):
                p = self.path("policy-rc.d")
                if os.path.lexists(p):
                    os.remove(p)
                make(p)
                before = os.readlink(p) if os.path.islink(p) else self.read("policy-rc.d")
                self.assertNotEqual(self.claim(), 0)
                step("release_policy", p)
                self.assertTrue(os.path.lexists(p))
                self.assertEqual(os.readlink(p) if os.path.islink(p) else self.read("policy-rc.d"),
                                 before)
                self.assertFalse(os.path.lexists(p + ".orlix"))


# apt's two commands that the steps use, over fixture packages: `apt-get download NAME` copies
# $FIXTURES/NAME.deb here (and counts the download), `apt-cache depends linux-image-F:A` names
# the kernel package linux-image-1-F.
FAKE_APT_GET = """#!/bin/sh
[ "$1" = download ] && [ -f "$FIXTURES/$2.deb" ] || exit 100
echo "$2" >>"$FIXTURES/downloads"
/bin/cp "$FIXTURES/$2.deb" "./$2_1_all.deb"
"""
FAKE_APT_CACHE = """#!/bin/sh
flavour=${2#linux-image-}
echo "$2"
echo "  Depends: linux-image-1-${flavour%%:*}"
"""
# mmdebstrap writes a tree to the file it is given last (and counts the build); where it only
# extracts the packages, that is a directory, where it writes the kernel's boot/vmlinuz-1. With
# CUT_SHORT set, it and cp write a part of what they were asked for and fail, as on a full disk.
FAKE_MMDEBSTRAP = """#!/bin/sh
for file; do :; done
echo mmdebstrap >>"$FIXTURES/downloads"
echo "$@" >"$FIXTURES/mmdebstrap"
case " $* " in *" --variant=extract "*) mkdir -p "$file/boot" && file=$file/boot/vmlinuz-1 ;; esac
echo ${CUT_SHORT:+cut short} tree >"$file"
[ -z "${CUT_SHORT:-}" ]
"""
FAKE_CP = """#!/bin/sh
[ -z "${CUT_SHORT:-}" ] && exec /bin/cp "$@"
for file; do :; done
[ -d "$file" ] || echo cut short >"$file"
exit 1
"""


class Steps(Scratch):
    """The steps that fetch and unpack, over fixture packages: what each leaves, and that a run
    cut short is finished by the next."""

    def setUp(self):
        super().setUp()
        self.fixtures, self.bin, self.tmp = self.path("fixtures"), self.path("bin"), self.path("tmp")
        for d in (self.fixtures, self.bin, self.tmp):
            os.mkdir(d)
        for name, text in (("apt-get", FAKE_APT_GET), ("apt-cache", FAKE_APT_CACHE),
                           ("mmdebstrap", FAKE_MMDEBSTRAP), ("cp", FAKE_CP)):
            self.write("bin/" + name, text)
            os.chmod(self.path("bin/" + name), 0o755)
        self.package("chrony", {"usr/sbin/chronyd": "server"})
        self.package("linux-image-1-arm64", {"boot/vmlinuz-1": "kernel",
                                             "lib/modules/1/kernel/virtio_blk.ko": "blk",
                                             "lib/modules/1/kernel/virtio_mmio.ko": "mmio",
                                             "lib/modules/1/kernel/other.ko": "other"})

    def package(self, name, files):
        root = self.path("build-" + name)
        os.makedirs(os.path.join(root, "DEBIAN"))
        with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
            f.write("Package: %s\nVersion: 1\nArchitecture: all\nMaintainer: t <t@invalid>\n"
                    "Description: a fixture\n" % name)
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        subprocess.run(["dpkg-deb", "-Zgzip", "--build", root,
                        os.path.join(self.fixtures, name + ".deb")],
                       check=True, stdout=subprocess.DEVNULL)

    def step(self, *args, cut_short=False):
        """One step with the fake apt; its status. Nothing may be left in its TMPDIR, unless it
        was cut short: then its scratch is the caller's to remove, as setup's jobs do."""
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], FIXTURES=self.fixtures,
                   TMPDIR=self.tmp, CUT_SHORT="1" if cut_short else "")
        code = subprocess.run(["sh", "-c", 'set -eu; . "$0"; "$@"', LIB, *args], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        if cut_short:
            subprocess.run(["rm", "-rf", self.tmp], check=True)
            os.mkdir(self.tmp)
        self.assertEqual(os.listdir(self.tmp), [], "scratch left by %s" % args[0])
        return code

    def downloads(self):
        return self.read("fixtures/downloads").split() if os.path.exists(
            self.path("fixtures/downloads")) else []

    def listing(self, directory):
        return sorted(os.path.relpath(os.path.join(d, f), directory)
                      for d, _, files in os.walk(directory) for f in files)

    def test_take_a_file_of_a_package_or_the_package_once(self):
        for name, inside, want in (("a file", "usr/sbin/chronyd", "server"),
                                   ("the package", "", None)):
            with self.subTest(name):
                dest = self.path("out/%s/chronyd" % name)
                for _ in range(2):
                    self.assertEqual(self.step("take", "chrony", inside, dest), 0)
                self.assertEqual(os.listdir(os.path.dirname(dest)), ["chronyd"])
                if want:
                    self.assertEqual(self.read("out/%s/chronyd" % name), want)
                else:
                    with open(dest, "rb") as f:
                        self.assertIn(b"debian-binary", f.read(200))
        self.assertEqual(self.downloads(), ["chrony", "chrony"])

    def test_unpack_once_and_over_what_a_run_cut_short_left(self):
        dest = self.path("servers/chrony")
        os.makedirs(dest + ".part/usr/sbin")
        self.write("servers/chrony.part/usr/sbin/stale", "from a run cut short")
        for _ in range(2):
            self.assertEqual(self.step("unpack", "chrony", dest), 0)
        self.assertEqual(self.listing(dest), ["usr/sbin/chronyd"])
        self.assertEqual(sorted(os.listdir(self.path("servers"))), ["chrony"])
        self.assertEqual(self.downloads(), ["chrony"])

    def test_trees_built_once_leaving_their_file_alone(self):
        # Each of the release asked for, with the packages asked for where the step takes them.
        for name, step, wanted in (
                ("image", ("image", "FILE", "bookworm"),
                 {"bookworm", "--include=systemd-sysv,udev,init-system-helpers,dbus"}),
                ("build_tree", ("build_tree", "FILE", "trixie", "cmake,lintian"),
                 {"trixie", "--include=cmake,lintian"}),
                ("minbase", ("minbase", "bookworm", "FILE"), {"bookworm"}),
                ("unpacked_kernel", ("unpacked_kernel", "trixie", "amd64", "amd64", "FILE"),
                 {"trixie", "--include=linux-image-amd64"})):
            with self.subTest(name):
                dest = self.path("trees/%s/made" % name)
                for _ in range(2):
                    self.assertEqual(self.step(*(dest if a == "FILE" else a for a in step)), 0)
                self.assertEqual((os.listdir(os.path.dirname(dest)), self.read(dest)),
                                 (["made"], "tree\n"))
                self.assertEqual(self.downloads(), ["mmdebstrap"])
                self.assertLessEqual(wanted, set(self.read("fixtures/mmdebstrap").split()))
                os.remove(self.path("fixtures/downloads"))

    def test_a_step_cut_short_leaves_nothing_the_next_run_takes_as_done(self):
        for name, args, dest, whole in (
                ("take a file", ("take", "chrony", "usr/sbin/chronyd", "DEST"), "out/chronyd",
                 "server"),
                ("take the package", ("take", "chrony", "", "DEST"), "out/chrony.deb", None),
                ("image", ("image", "DEST", "bookworm"), "trees/image.tar", "tree\n"),
                ("build_tree", ("build_tree", "DEST", "trixie", "cmake"), "trees/build.tar",
                 "tree\n"),
                ("minbase", ("minbase", "bookworm", "DEST"), "trees/minbase.tar.gz", "tree\n"),
                ("unpacked_kernel", ("unpacked_kernel", "trixie", "amd64", "amd64", "DEST"),
                 "vm/trixie/vmlinuz", "tree\n"),
                ("kernel", ("kernel", "arm64", "arm64", "DEST"), "vm/arm64", "kernel")):
            with self.subTest(name):
                path = self.path(dest)
                args = [path if a == "DEST" else a for a in args]
                self.assertNotEqual(self.step(*args, cut_short=True), 0)
                done = os.path.join(path, "vmlinuz") if name == "kernel" else path
                self.assertFalse(os.path.exists(done))
                self.assertEqual(self.step(*args), 0)
                with open(done, "rb") as f:
                    got = f.read()
                if whole:
                    self.assertEqual(got.decode(), whole)
                else:
                    self.assertEqual(got[:8], b"!<arch>\n")

    def test_a_kernel_counts_as_done_only_with_its_modules(self):
        dest = self.path("vm/arm64")
        os.makedirs(dest + "/modules.part")
        self.write("vm/arm64/vmlinuz", "from a run cut short before its modules")
        self.write("vm/arm64/modules.part/stale.ko", "from a run cut short in them")
        self.assertEqual(self.step("kernel", "arm64", "arm64", dest, "virtio_mmio", "virtio_blk"), 0)
        self.assertEqual(self.read("vm/arm64/vmlinuz"), "kernel")
        self.assertEqual(self.listing(self.path("vm/arm64/modules")),
                         ["virtio_blk.ko", "virtio_mmio.ko"])
        self.assertEqual(self.step("kernel", "arm64", "arm64", dest, "virtio_mmio", "virtio_blk"), 0)
        self.assertEqual(sorted(os.listdir(dest)), ["modules", "vmlinuz"])
        self.assertEqual(self.downloads(), ["linux-image-1-arm64"])


class Jobs(Scratch):
    def jobs(self, script, *prefix, tree=os.path.dirname(os.path.dirname(LIB)), **options):
        """Runs SCRIPT in sh (after PREFIX, a command that runs it) from TREE's root (this one's),
        D naming the scratch directory, whose scratch and logs it makes first."""
        for d in ("scratch", "logs"):
            os.mkdir(self.path(d))
        return subprocess.run([*prefix, "sh", "-c", script], cwd=tree,
                              env=dict(os.environ, D=self.dir.name), timeout=60, **options)

    def test_at_most_the_slots_at_once_none_gets_setups_descriptors_and_failures_are_said(self):
        # As setup holds them: the lock on 9, the slots on 8 (jobs_start). A job with either
        # would hand mmdebstrap's apt hooks descriptors past 9, which they cannot name.
        script = """. scripts/setup-lib.sh
            exec 9>"$D/lock"
            jobs_start "$D/scratch" "$D/logs" 1
            job first ': >"$D/first-began"; sleep 1; : >"$D/first-ended"'
            job second '[ -e "$D/first-ended" ] && echo after >"$D/second" || echo beside >"$D/second"
                sh -c "ls /proc/\\$\\$/fd" >"$D/descriptors"'
            job failing 'echo "why it failed" >&2; false'
            jobs_end || echo "status $?, failed:$failed"
            """
        run = self.jobs(script, capture_output=True, text=True, check=True)
        self.assertEqual(run.stdout.splitlines()[-1], "status 1, failed: failing")
        self.assertEqual(run.stderr, "--- setup: failing failed; the end of %s:\nwhy it failed\n"
                         "setup: failed: failing\n" % self.path("logs/failing.log"))
        self.assertEqual(self.read("second"), "after\n")
        # What the job got from setup; what setup itself was started with passes on.
        self.assertEqual({"8", "9"} & set(self.read("descriptors").split()), set())

    def test_a_stop_ends_what_each_job_runs(self):
        # As an interrupted setup stops them: a job's builds (mmdebstrap, a VM) are children of
        # its shell, and must end with it, before the scratch they write to goes. Within 5 s,
        # the build is gone, or ended and waiting for its parent.
        script = """. scripts/setup-lib.sh
            jobs_start "$D/scratch" "$D/logs" 1
            job building 'sleep 60 & echo $! >"$D/build"; wait'
            while [ ! -s "$D/build" ]; do sleep 0.05; done
            jobs_stop
            build=$(cat "$D/build")
            for i in $(seq 50); do
                case $(ps -o stat= -p "$build") in "" | Z*) echo ended >"$D/build"; exit ;; esac
                sleep 0.1
            done
            """
        self.jobs(script, check=True)
        self.assertEqual(self.read("build"), "ended\n")

    def test_a_stop_returns_once_each_job_has_cleaned_up(self):
        # Setup's EXIT trap removes the jobs' scratch right after: a job still at its clean-up
        # would write into what is being removed, or leave a part of it.
        script = """. scripts/setup-lib.sh
            jobs_start "$D/scratch" "$D/logs" 1
            job cleaning 'trap "sleep 1; echo cleaned >\\"\\$D/cleaned\\"; exit 143" TERM
                : >"$D/started"; while :; do sleep 0.1; done'
            while [ ! -e "$D/started" ]; do sleep 0.05; done
            jobs_stop
            cat "$D/cleaned" 2>/dev/null || echo "not yet"
            """
        run = self.jobs(script, capture_output=True, text=True, check=True)
        self.assertEqual(run.stdout, "cleaned\n")

    def test_a_jobs_mounts_end_with_it(self):
        # As on a machine whose mounts are shared (systemd's): a mount left by a build cut short
        # (mmdebstrap's /proc in its tree) never reaches the machine's tree.
        script = """mount --bind "$D" "$D" && mount --make-shared "$D"
            . scripts/setup-lib.sh
            jobs_start "$D/scratch" "$D/logs" 1
            job mounting 'mkdir "$D/m" && mount -t tmpfs tmpfs "$D/m"'
            jobs_wait
            [ -z "$failed" ] && ! mountpoint -q "$D/m"
            """
        run = self.jobs(script, "unshare", "--mount", "--propagation", "unchanged")
        self.assertEqual(run.returncode, 0)

    def test_setups_jobs_on_a_machine_without_their_work_each_find_what_they_need(self):
        # All at once, as on a machine with the cores and memory for it: each step stands in for
        # itself (its work, after a while), the kernels slower than the rest, and the image
        # built in a foreign VM wants what tests/vm/build-image boots.
        stand_in_tree(self.path("tree"))
        script = """. scripts/setup-lib.sh
            vm=$D/vm servers=$D/servers
            export vm servers
            jobs_start "$D/scratch" "$D/logs" 40
            setup_jobs
            """
        run = self.jobs(script, tree=self.path("tree"), capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        missing = [p for p in PRODUCTS if not os.path.exists(self.path(p))]
        self.assertEqual(missing, [])


class Setup(Scratch):
    def setUp(self):
        super().setUp()
        tree = self.tree = self.path("tree")
        stand_in_tree(tree, MACHINE)
        shutil.copy(os.path.join(os.path.dirname(LIB), "setup"), os.path.join(tree, "scripts"))
        bin_dir = self.path("bin")
        os.mkdir(bin_dir)
        for name in ("apt-get", "apt-cache", "dpkg"):
            self.write("bin/" + name, CALL)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        self.env = dict(os.environ, D=self.dir.name, TMPDIR=self.dir.name,
                        ORLIX_VM=self.path("vm"), ORLIX_SERVERS=self.path("servers"),
                        PATH=bin_dir + ":" + os.environ["PATH"])
        self.env.pop("DEBIAN_FRONTEND", None)

    def setup(self, **env):
        """A run of setup, its output in files (its jobs, in sessions of their own, may outlive
        it where it fails to end them). In a session of its own, the signals at their defaults,
        as from a terminal."""
        n = len([f for f in os.listdir(self.dir.name) if f.startswith("out.")])
        out, err = (open(self.path("%s.%d" % (name, n)), "w+") for name in ("out", "err"))
        run = subprocess.Popen(["sh", os.path.join(self.tree, "scripts", "setup")],
                               env=dict(self.env, **env), stdout=out, stderr=err, text=True,
                               start_new_session=True, preexec_fn=lambda: [
                                   signal.signal(s, signal.SIG_DFL)
                                   for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)])
        run.said = out, err
        self.addCleanup(err.close)
        self.addCleanup(out.close)
        self.addCleanup(run.wait)  # (where the test stopped before it ended)
        self.addCleanup(run.kill)
        return run

    def ended(self, run):
        """What RUN said on its output and its errors, once it has ended (within 2 minutes)."""
        run.wait(timeout=120)
        said = []
        for f in run.said:
            f.seek(0)
            said.append(f.read())
        return said

    def wait_for(self, name, text):
        """What the file NAME holds, once it holds TEXT (within 30 s)."""
        deadline = time.monotonic() + 30
        while not (os.path.exists(self.path(name)) and text in self.read(name)):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        return self.read(name)

    def ended_well(self, run):
        out, err = self.ended(run)
        self.assertEqual((run.returncode, out.splitlines()[-1:]), (0, ["setup: done"]), out + err)
        return err

    def test_it_installs_unattended_with_services_held_back_and_gives_root_its_ids(self):
        # scripts/setup itself, over stand-ins for apt and dpkg, for what it changes on the
        # machine (the policy, root's ids: each says it was called), and for its jobs' steps.
        self.ended_well(self.setup())
        calls = self.read("calls").splitlines()
        apt = [c for c in calls if c.startswith("apt-get")]
        self.assertEqual([c.split()[1] for c in apt], ["update", "install"], calls)
        for c in apt:  # asks nothing, starts nothing
            self.assertTrue(c.endswith(" frontend=noninteractive policy=held"), c)
        added = [i for i, c in enumerate(calls) if c.startswith("dpkg --add-architecture ")]
        self.assertEqual([calls[i].split()[2] for i in added], ["arm64", "armhf"], calls)
        self.assertLess(max(added), calls.index(apt[0]), calls)  # known to the update
        # The policy released once the installs are done (and, a no-op then, at the end).
        self.assertEqual(calls[calls.index(apt[-1]) + 1:], [
            "release /usr/sbin/policy-rc.d", "root_ids /etc/subuid /etc/subgid",
            "release /usr/sbin/policy-rc.d"])
        self.assertTrue(os.path.exists(self.path("vm/arm64/debian-systemd-dbus.tar")))

    def test_an_interrupt_ends_its_jobs_releases_the_policy_and_leaves_no_scratch(self):
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(signum).name):
                for made in ("calls", "hanging"):
                    if os.path.exists(self.path(made)):
                        os.remove(self.path(made))
                run = self.setup(HANG="1")
                build = int(self.wait_for("hanging", "\n"))
                self.addCleanup(subprocess.run, ["kill", str(build)], stderr=subprocess.DEVNULL)
                os.killpg(run.pid, signum)
                self.ended(run)
                self.assertEqual(run.returncode, 130)
                self.assertEqual(self.read("calls").splitlines()[-1],
                                 "release /usr/sbin/policy-rc.d")
                self.assertTrue(gone(build))
                self.assertEqual([f for f in os.listdir(self.dir.name) if f.startswith("tmp")],
                                 [])

    def test_a_second_run_started_meanwhile_waits_for_the_first_and_both_end_well(self):
        first = self.setup()
        self.wait_for("calls", "claim")
        second = self.setup()
        self.assertNotIn("another scripts/setup runs", self.ended_well(first))
        self.assertIn("another scripts/setup runs", self.ended_well(second))
        calls = self.read("calls").splitlines()
        self.assertEqual(calls.count("claim /usr/sbin/policy-rc.d"), 2)
        # The runs make the same calls: the second's first, its claim, after all of the first's.
        self.assertEqual(calls[len(calls) // 2], "claim /usr/sbin/policy-rc.d", calls)


def gone(pid):
    """Within 5 s, PID is gone, or ended and waiting for its parent."""
    for _ in range(50):
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.1)
    return False


def stand_in_tree(root, machine=""):
    """ROOT/scripts/setup-lib.sh: the library with its steps as stand-ins (and MACHINE's)."""
    with open(LIB) as f:
        library = f.read()
    os.makedirs(os.path.join(root, "scripts"))
    with open(os.path.join(root, "scripts", "setup-lib.sh"), "w") as f:
        f.write(library + STAND_INS + machine)


# A program's call, said in $D/calls with the front end apt would ask with, and whether services
# are held back (the policy claimed) at the time.
CALL = """#!/bin/sh
[ -e "$D/policy" ] && policy=held || policy=free
echo "$(basename "$0") $* frontend=${DEBIAN_FRONTEND:-} policy=$policy" >>"$D/calls"
"""
# What setup changes on the machine, as stand-ins that say they were called.
MACHINE = """
claim_policy() { : >"$D/policy"; echo "claim $1" >>"$D/calls"; }
release_policy() { rm -f "$D/policy"; echo "release $1" >>"$D/calls"; }
root_ids() { echo "root_ids $*" >>"$D/calls"; }
"""

# Setup's steps as stand-ins, appended to the library: each makes its destination after a while.
STAND_INS = """
made() { sleep 0.3; rmdir "$(mktemp -d)"; mkdir -p "$(dirname "$1")"; : >"$1"; }
kernel() {
    dir=$3
    shift 3
    sleep 1
    mkdir -p "$dir/modules"
    for module; do : >"$dir/modules/$module.ko"; done
    : >"$dir/vmlinuz"
}
take() { made "$3"; }
unpack() { made "$2/unpacked"; }
unpacked_kernel() { made "$4"; }
foreign_deb() { made "$3"; }
image() {
    for file in vmlinuz modules/virtio_mmio.ko modules/virtio_blk.ko busybox; do
        [ -z "${3:-}" ] || [ -f "$vm/$3/$file" ] || { echo "no $vm/$3/$file" >&2; exit 1; }
    done
    made "$1"
}
build_tree() { made "$1"; }
minbase() { made "$2"; }
testbed() {  # with $HANG set, a build that goes on, its PID in $D/hanging
    [ -z "${HANG:-}" ] || { sleep 600 & echo $! >"$D/hanging"; wait; }
    made "$1/testbed.qcow2"
}
"""

# What the stages of scripts/test read of setup's work: each kernel and image of the boots, the
# build trees and testbeds, the packages and emulators, the time servers.
PRODUCTS = ["servers/chrony/unpacked", "servers/ntpsec/unpacked"] + ["vm/" + p for p in (
    "vmlinuz", "debian-systemd-dbus.tar", "bookworm-minbase.tar.gz", "systemd-timesyncd.deb",
    "proot.deb", "libtalloc2.deb", "testbed/testbed.qcow2", "forky/build-tree.tar",
    "trixie/vmlinuz", "trixie/debian-systemd-dbus.tar", "trixie/build-tree.tar",
    "trixie/minbase.tar.gz", "trixie/systemd-timesyncd.deb",
    "arm64/vmlinuz", "arm64/busybox", "arm64/qemu-aarch64-static", "arm64/debian-systemd-dbus.tar",
    "arm64/trixie/vmlinuz", "arm64/trixie/debian-systemd-dbus.tar",
    "armhf/vmlinuz", "armhf/busybox", "armhf/qemu-arm-static", "armhf/trixie/vmlinuz",
    "armhf/trixie/debian-systemd-dbus.tar")]


class OneAtATime(Scratch):
    def test_a_second_run_says_so_and_waits_for_the_first(self):
        lock = self.path("opt/.setup.lock")
        first = subprocess.Popen(["sh", "-c", '. "$0"; one_at_a_time "$1"; : >"$2"; sleep 2; : >"$3"',
                                  LIB, lock, self.path("began"), self.path("ended")])
        while not os.path.exists(self.path("began")):
            time.sleep(0.05)
        second = subprocess.run(
            ["sh", "-c", '. "$0"; one_at_a_time "$1"; [ -e "$2" ] && echo after || echo early',
             LIB, lock, self.path("ended")], capture_output=True, text=True, timeout=30, check=True)
        first.wait()
        self.assertIn("another scripts/setup runs", second.stderr)
        self.assertEqual(second.stdout, "after\n")

    def test_a_lone_run_says_nothing(self):
        run = subprocess.run(["sh", "-c", '. "$0"; one_at_a_time "$1"', LIB, self.path("lock")],
                             capture_output=True, text=True, check=True)
        self.assertEqual(run.stderr, "")


class JobSlots(Scratch):
    def test_a_core_each_within_the_memory_at_two_gib_a_job(self):
        cores = len(os.sched_getaffinity(0))
        for name, kib, slots in (("memory to spare", 64 * 1024 * 1024, cores),
                                 ("5 GiB", 5 * 1024 * 1024, min(cores, 2)),
                                 ("less than one job's", 1024 * 1024, 1)):
            with self.subTest(name):
                self.write("meminfo", "MemTotal: 99999999 kB\nMemAvailable: %d kB\n" % kib)
                out = subprocess.run(["sh", "-c", '. "$0"; job_slots "$1"', LIB,
                                      self.path("meminfo")], capture_output=True, text=True,
                                     check=True).stdout
                self.assertEqual(out, "%d\n" % slots)


if __name__ == "__main__":
    unittest.main()
