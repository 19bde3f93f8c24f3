"""scripts/test's runner on stages of its own: the order they start in, what a stage's commands
inherit from it, what it keeps of a stage, one run at a time, what an interrupt leaves of them,
what it removes (and never through a mount), and the memory it counts on."""
import contextlib
import ctypes
import fcntl
import io
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import scripts


def runner():
    """scripts/test as a module, its stages run in empty directories rather than in clones of
    the tree (which need its git history)."""
    module = scripts.load("scripts/test", "runner")
    module.snapshot = lambda archive: "HEAD"
    module.clone = lambda archive, head, dest: os.makedirs(dest)
    return module


class Stages(unittest.TestCase):
    def setUp(self):
        self.test = runner()
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.test.WORK = scratch.name
        self.test.LOGS = os.path.join(scratch.name, "logs")
        os.makedirs(self.test.LOGS)

    def run_stage(self, command):
        """The stage's status and its log."""
        run = self.test.Run([self.test.stage("probe", command, 1, 100, 1)])
        status = run.run()
        with open(os.path.join(self.test.LOGS, "probe.log")) as f:
            return status, f.read()

    def said(self, command):
        """The stage's status, and what the runner printed as it ran it."""
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status, _ = self.run_stage(command)
        return status, out.getvalue()

    def subreaper(self):
        """This process as the subreaper of what the stages leave, as scripts/test makes itself."""
        libc = ctypes.CDLL(None)
        libc.prctl(self.test.PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        self.addCleanup(libc.prctl, self.test.PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)

    def test_a_pipelines_writer_ends_as_from_a_shell(self):
        # Ignored, SIGPIPE would leave yes to fail on EPIPE and say so.
        status, log = self.run_stage('(yes || echo "yes ended $?" >&2) | head -n 1 >/dev/null')
        self.assertEqual(status, 0)
        self.assertIn("yes ended 141", log)
        self.assertNotIn("Broken pipe", log)

    def test_a_stage_reads_nothing_of_the_runners_input(self):
        # A stage asking a question (apt, a VM's console) would wait for a terminal or a CI
        # job's open input for ever: it reads /dev/null, whatever the runner was given.
        read, write = os.pipe()
        saved = os.dup(0)
        os.dup2(read, 0)
        try:
            status, log = self.run_stage("readlink /proc/$$/fd/0")
        finally:
            os.dup2(saved, 0)
            for fd in (saved, read, write):
                os.close(fd)
        self.assertEqual((status, log.split()), (0, ["/dev/null"]))

    def test_a_stage_leads_a_session_of_its_own(self):
        # So that none of it can open the runner's terminal (a passphrase's prompt would wait
        # there), nor be stopped or hung up by it.
        status, log = self.run_stage("cut -d ' ' -f 6 /proc/$$/stat; echo $$")
        sid, pid = log.split()
        self.assertEqual((status, sid), (0, pid))
        self.assertNotEqual(int(sid), os.getsid(0))

    def test_a_stage_has_a_tmpdir_of_its_own_removed_after_it(self):
        # Open to all, sticky, as /tmp is: the testbeds' mapped users write there too.
        tmp = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, tmp)
        self.addCleanup(setattr, tempfile, "tempdir", tempfile.tempdir)
        tempfile.tempdir = tmp
        status, log = self.run_stage('echo "$TMPDIR"; stat -c %a "$TMPDIR"; touch "$TMPDIR/left"')
        self.assertEqual(status, 0)
        self.assertRegex(log, "^%s/orlix-test-probe\\.[^/\n]+\n1777\n$" % re.escape(tmp))
        self.assertEqual(os.listdir(tmp), [])

    def test_processes_a_stage_left_behind_are_reaped_beside_it(self):
        # Each orphan that ends before its stage is waited for, however many come in a row.
        self.subreaper()
        status, log = self.run_stage("for i in 1 2 3; do (sleep 0.2 &); done; sleep 1")
        self.assertEqual(status, 0, log)

    def test_what_a_stage_leaves_running_ends_with_the_run(self):
        # A daemon a stage started, in a session of its own, does not outlive scripts/test.
        self.subreaper()
        status, log = self.run_stage("""setsid sh -c 'echo $$ >"$TMPDIR/daemon"; exec sleep 600' &
            until [ -s "$TMPDIR/daemon" ]; do sleep 0.05; done
            cat "$TMPDIR/daemon"
            """)
        pid = int(log.split()[0])
        left = os.path.exists("/proc/%d" % pid)
        if left:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        self.assertEqual((status, left), (0, False), log)

    def test_the_longest_first_while_the_cores_and_memory_fit(self):
        # (name, the runner's cores and MiB, its stages' names, cores, MiB and seconds, the
        # order in which they start and end)
        cases = [
            ("cores", 2, 9000, [("small", 1, 100, 1), ("big", 2, 100, 3), ("other", 1, 100, 2)],
             ["started big", "passed big", "started other", "started small"]),
            ("memory", 4, 1000, [("one", 1, 600, 1), ("two", 1, 600, 2)],
             ["started two", "passed two", "started one", "passed one"]),
            ("more than the machine has, alone", 1, 500, [("huge", 4, 9000, 1)],
             ["started huge", "passed huge"]),
        ]
        for name, cores, memory, stages, order in cases:
            with self.subTest(name):
                run = self.test.Run([self.test.stage(n, "sleep 0.2", c, m, s)
                                     for n, c, m, s in stages])
                run.cores, run.memory = cores, memory
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    self.assertEqual(run.run(), 0)
                events = re.findall(r"\] ((?:started|passed) \S+)", out.getvalue())
                self.assertEqual(events[:len(order)], order)

    def test_the_run_waits_for_every_stage_and_each_verdict_counts(self):
        # Started together, the one that fails last decides too.
        run = self.test.Run([self.test.stage("quick", "true", 1, 100, 1),
                             self.test.stage("slow", "sleep 0.5; false", 1, 100, 2)])
        run.cores, run.memory = 2, 1000
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertEqual(run.run(), 1)
        self.assertRegex(out.getvalue(), r"\nquick +passed .*\nslow +FAILED ")
        self.assertNotIn("left running", out.getvalue())

    def test_a_stages_tree_is_kept_for_a_look_where_it_failed_alone(self):
        # The next run starts over a kept tree, and its log is of that run alone.
        for command, kept, log in (("echo failed; false", True, "failed\n"),
                                   ("echo passed", False, "passed\n")):
            with self.subTest(command):
                _, said = self.run_stage(command)
                self.assertEqual((os.path.isdir(os.path.join(self.test.WORK, "probe")), said),
                                 (kept, log))

    def test_the_summarys_last_line_says_all_passed_or_names_what_failed(self):
        # .ci/run goes by it as well as by the status.
        for command, status, end in (("true", 0, "; all passed"),
                                     ("false", 1, "; FAILED: probe (build-test/logs/probe.log)")):
            with self.subTest(command):
                ended, said = self.said(command)
                self.assertEqual(ended, status)
                self.assertRegex(said.splitlines()[-1],
                                 r"^1 stages in \d+ s" + re.escape(end) + "$")

    def refused(self, *argv):
        """What the runner says as it refuses ARGV: it ends 2, and runs no stage (lint, the one
        they name)."""
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            self.assertEqual(self.test.main(list(argv)), 2)
        self.assertFalse(os.path.exists(os.path.join(self.test.WORK, "lint")))
        return err.getvalue()

    def test_a_second_run_in_the_tree_is_refused(self):
        with open(os.path.join(self.test.WORK, "lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            said = self.refused("--only", "lint")
        self.assertIn("another scripts/test runs in this tree", said)

    def test_each_stage_runs_the_architecture_and_release_its_name_says(self):
        # (A stage copied from its neighbour and not changed would pass, testing the other.)
        for s in self.test.STAGES:
            words = s["name"].split("-")
            with self.subTest(s["name"]):
                for option, values in (("arch", ("amd64", "arm64", "armhf")),
                                       ("release", ("trixie", "forky"))):
                    self.assertEqual(re.findall(r"--%s (\S+)" % option, s["command"]),
                                     [w for w in words if w in values])

    def test_the_list_names_each_stage_and_ends_well(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertEqual(self.test.main(["--list"]), 0)
        self.assertEqual([line.split()[0] for line in out.getvalue().splitlines()],
                         [s["name"] for s in self.test.STAGES])

    def test_only_the_stages_named_run_and_their_verdict_is_the_runs(self):
        self.subreaper()
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            self.addCleanup(signal.signal, signum, signal.getsignal(signum))
        self.test.STAGES = [self.test.stage("named", "false", 1, 100, 1),
                            self.test.stage("other", "true", 1, 100, 1)]
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(self.test.main(["--only", "named"]), 1)
        self.assertEqual(os.listdir(self.test.LOGS), ["named.log"])

    def test_an_unknown_stage_is_refused_not_skipped(self):
        # A mistyped name would otherwise run nothing, and pass.
        self.assertIn("unknown stage lnt", self.refused("--only", "lint", "lnt"))

    def test_a_stray_argument_is_refused_with_the_usage(self):
        self.assertIn("scripts/test --only STAGE...", self.refused("lint"))

    def test_the_command_ends_with_the_runs_status(self):
        r = subprocess.run([os.path.join(scripts.ROOT, "scripts", "test"), "--only", "lnt"],
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (2, "test: unknown stage lnt "
                                                        "(scripts/test --list names them)\n"))

    def test_a_failed_stage_shows_the_end_of_its_log(self):
        # CI keeps the runner's output only: the reason must be in it, the log's start need not.
        status, said = self.said('seq 1 100; echo "the reason" >&2; exit 3')
        self.assertEqual(status, 1)
        self.assertIn("probe| the reason\n", said)
        self.assertIn("probe| 42\n", said)
        self.assertNotIn("probe| 41\n", said)


GIB = 1024 * 1024 * 1024


class Remove(unittest.TestCase):
    def test_what_is_mounted_below_is_unmounted_never_followed(self):
        # As a stage cut short may leave a bind mount of a tree it must not change (mmdebstrap's
        # of /proc or /dev, a testbed's of the work tree), in a mount namespace of the test's own.
        probe = ("import sys; sys.path.insert(0, %r); import scripts; "
                 "scripts.load('scripts/test', 'runner').remove(sys.argv[1])"
                 % os.path.dirname(os.path.abspath(__file__)))
        with tempfile.TemporaryDirectory() as top:
            os.makedirs(os.path.join(top, "kept"))
            os.makedirs(os.path.join(top, "stage", "tree", "bound"))
            with open(os.path.join(top, "kept", "file"), "w") as f:
                f.write("kept")
            subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            'mount --bind "$1/kept" "$1/stage/tree/bound" && exec "$2" -c "$3" '
                            '"$1/stage"', "-", top, sys.executable, probe], check=True)
            self.assertEqual(sorted(os.listdir(top)), ["kept"])
            self.assertEqual(os.listdir(os.path.join(top, "kept")), ["file"])


class Snapshot(unittest.TestCase):
    def test_what_git_tracks_and_would_track_less_what_is_gone(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        repo = os.path.join(scratch.name, "tree")
        git = scripts.work_tree(repo)
        test = scripts.load("scripts/test", "runner")
        test.ROOT = repo
        archive = os.path.join(scratch.name, "tree.tar")
        head = test.snapshot(archive)
        listed = subprocess.run(["tar", "-tf", archive], check=True, capture_output=True,
                                text=True).stdout.split()
        self.assertEqual(sorted(listed), [".gitignore", "kept", "new"])
        self.assertEqual(head, subprocess.run([*git, "rev-parse", "HEAD"], check=True,
                                              capture_output=True, text=True).stdout.strip())


class Quick(unittest.TestCase):
    def test_the_suites_are_built_in_the_trees_own_build_from_anywhere(self):
        # As a developer runs it, from a directory of the tree or elsewhere.
        test = scripts.load("scripts/test", "runner")
        ran = []
        test.subprocess = type("stand_in", (), {"run": staticmethod(
            lambda command, **_: ran.append((os.getcwd(), command)))})
        here = os.getcwd()
        self.addCleanup(os.chdir, here)
        with tempfile.TemporaryDirectory() as elsewhere:
            os.chdir(elsewhere)
            self.assertEqual(test.main(["--quick"]), 0)
        self.assertEqual(ran, [(test.ROOT, test.suite("build"))])


class Cores(unittest.TestCase):
    def test_those_of_this_process_s_cpu_set(self):
        # As a CI job confined to some of the machine's cores sees them.
        probe = ("import sys; sys.path.insert(0, %r); import scripts; "
                 "print(scripts.load('scripts/test', 'runner').cores())"
                 % os.path.dirname(os.path.abspath(__file__)))
        out = subprocess.run(["taskset", "-c", "0", sys.executable, "-c", probe], check=True,
                             capture_output=True, text=True).stdout
        self.assertEqual(out.strip(), "1")


class Memory(unittest.TestCase):
    """The memory budget on fixture trees: /proc's three files and the cgroups they point to."""
    CASES = [
        # (name, cgroup v2's memory.max and memory.current at the process's level and its
        # parent's, or v1's limit and usage at its level, MiB expected: the room less 1024)
        ("no limit", "v2", {"a/b": ("max", 1 * GIB), "a": ("max", 1 * GIB)}, 20 * 1024 - 1024),
        ("its own level", "v2", {"a/b": (8 * GIB, 2 * GIB), "a": ("max", 2 * GIB)}, 5 * 1024),
        ("a parent's, tighter", "v2", {"a/b": (8 * GIB, 2 * GIB), "a": (4 * GIB, 3 * GIB)}, 1024),
        ("v1's controller", "v1", {"a/b": (6 * GIB, 1 * GIB)}, 4 * 1024),
        ("v1 without a limit", "v1", {"a/b": (9223372036854771712, 1 * GIB)}, 19 * 1024),
    ]

    def test_cases(self):
        test = runner()
        for name, version, levels, expected in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                proc, tree = os.path.join(root, "proc"), os.path.join(root, "cgroup")
                os.makedirs(os.path.join(proc, "self"))
                files = (("memory.max", "memory.current") if version == "v2" else
                         ("memory.limit_in_bytes", "memory.usage_in_bytes"))
                for level, values in levels.items():
                    os.makedirs(os.path.join(tree, level), exist_ok=True)
                    for file, value in zip(files, values):
                        write(os.path.join(tree, level, file), "%s\n" % value)
                write(os.path.join(proc, "meminfo"), "MemTotal: 99999999 kB\n"
                      "MemAvailable: %d kB\n" % (20 * 1024 * 1024))
                if version == "v2":
                    write(os.path.join(proc, "self/cgroup"), "0::/a/b\n")
                    mount = "cgroup2 cgroup2 rw,nsdelegate"
                else:
                    write(os.path.join(proc, "self/cgroup"), "4:memory:/a/b\n1:cpu:/x\n")
                    mount = "cgroup cgroup rw,memory"
                # And another cgroup's tree, mounted from its own root: none of this process's.
                other = os.path.join(root, "other")
                os.makedirs(other)
                for file, value in zip(files, (GIB, GIB // 2)):
                    write(os.path.join(other, file), "%s\n" % value)
                write(os.path.join(proc, "self/mountinfo"),
                      "30 20 0:26 / %s rw,relatime shared:4 - %s\n"
                      "31 20 0:27 / /elsewhere rw - tmpfs tmpfs rw\n"
                      "32 20 0:26 /z %s rw - %s\n" % (tree, mount, other, mount))
                self.assertEqual(test.memory(proc), expected)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


# A stage that starts what a stage of scripts/test starts: a process under timeout (a process
# group of its own), one in a session of its own, one that ignores SIGTERM, and a shell that
# cleans up on a signal as the project's scripts do (the clean-up ignoring a TERM that reaches it
# once its sleep has ended); each writes its PID to the file that $MARKS names (the last once its
# sleep has started: a signal to the shell before that, in the fork, would leave the sleep
# unsignalled and the shell in its wait until the runner's SIGKILL).
BUSY = r"""
timeout 600 sh -c 'echo $$ >>"$MARKS"; exec sleep 600' &
setsid sh -c 'echo $$ >>"$MARKS"; exec sleep 600' &
sh -c 'trap "echo term >>$MARKS.terms" TERM; echo $$ >>"$MARKS"; while :; do sleep 1; done' &
sh -c 'w=$(mktemp -d); trap "trap \"\" TERM; rm -rf $w; echo cleaned >>$MARKS.cleaned" EXIT
    trap "exit 143" TERM
    sleep 600 & echo $$ >>"$MARKS"; wait' &
touch "$TMPDIR/made"
wait
"""

# Runs the stage above under the runner, as scripts/test does, with the runner's own grace (the
# process that survives SIGTERM waits it out, and counts the ones it gets; the cleaning shell must
# get its turn within it).
CHILD = """
import sys
sys.path.insert(0, %r)
import test_runner
test = test_runner.runner()
test.WORK, test.LOGS = sys.argv[1], sys.argv[1] + "/logs"
sys.exit(test.start([test.stage("busy", test_runner.BUSY, 1, 100, 1)]))
"""


class Interrupt(unittest.TestCase):
    def test_each_signal_ends_every_process_and_leaves_no_scratch(self):
        here = os.path.dirname(os.path.abspath(__file__))
        with tempfile.TemporaryDirectory() as top:
            runs = {}  # the three at once, each waiting out the grace
            for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                work = os.path.join(top, signal.Signals(signum).name)
                os.makedirs(os.path.join(work, "logs"))
                os.mkdir(os.path.join(work, "tmp"))
                marks = os.path.join(work, "marks")
                child = subprocess.Popen(
                    [sys.executable, "-c", CHILD % here, work], stdout=subprocess.DEVNULL,
                    env=dict(os.environ, TMPDIR=os.path.join(work, "tmp"), MARKS=marks))
                runs[signum] = work, marks, child, self.wait_for_pids(marks, 4)
            for signum, (_, _, child, _) in runs.items():
                child.send_signal(signum)
            for signum, (work, marks, child, pids) in runs.items():
                with self.subTest(signal.Signals(signum).name):
                    self.assertEqual(child.wait(timeout=90), 128 + signum)
                    self.assertEqual([p for p in pids if scripts.alive(p)], [])
                    self.assertEqual(os.listdir(os.path.join(work, "tmp")), [])
                    with open(marks + ".cleaned") as f:
                        self.assertEqual(f.read(), "cleaned\n")
                    with open(marks + ".terms") as f:  # one: a second cuts a clean-up short
                        self.assertEqual(f.read(), "term\n")

    def wait_for_pids(self, marks, count):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(marks):
                with open(marks) as f:
                    pids = [int(p) for p in f.read().split()]
                if len(pids) == count:
                    return pids
            time.sleep(0.1)
        self.fail("the stage did not start its processes")


if __name__ == "__main__":
    unittest.main()
