"""The packaged service around the program (orlix-service), through the clock harness: the
settings read and checked (the options by the program itself), the servers asked in their order
until one sets the clock, names resolved without privilege, kiss codes kept across runs, the
retries announced to systemd, the clock file's advance and save, and what the kernel is told after
a set."""
import errno
import os
import random
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from responder import Reply, Responder

SERVICE = os.environ.get("ORLIX_SERVICE_BIN", os.path.join(harness.ROOT, "build", "orlix-service"))
LAST_KNOWN = 2208988800  # 2040-01-01 00:00:00 UTC
STA_PLL, STA_INS, STA_UNSYNC = 0x0001, 0x0010, 0x0040  # <sys/timex.h>
# A stand-in for the program: it reads the options as the program does where they are fine
# (and so refuses the address 0.0.0.0 that the check gives it), records each address it is
# given, and answers as $FAKE_SAYS has it for that address
# ("ADDRESS=set|long|killed|DENY|RATE|RSTR|silent", long setting the clock after a line of 3000
# bytes, killed ending by a signal).
FAKE = """#!/bin/sh
for word; do address=$word; done
if [ "$address" = 0.0.0.0 ]; then
    grep -E '^Cap(Prm|Eff):' /proc/self/status >"$FAKE_ASKED.check"
    printf 'count=3\\r\\nError: Invalid host name: 0.0.0.0.\\r\\n'
    exit 2
fi
echo "$address" >>"$FAKE_ASKED"
for said in $FAKE_SAYS; do
    [ "${said%%=*}" = "$address" ] || continue
    case ${said#*=} in
    set) printf 'New time: Sun Jan  1 00:00:00 2040\\r\\n'; exit 0 ;;
    late) sleep 0.3; printf 'New time: Sun Jan  1 00:00:00 2040\\r\\n'; exit 0 ;;
    long) printf '%03000d\\r\\nNew time: Sun Jan  1 00:00:00 2040\\r\\n' 0; exit 0 ;;
    killed) kill -KILL $$ ;;
    silent) break ;;
    *) printf 'Error: server sent kiss code %s - giving up.\\r\\n' "${said#*=}"; exit 2 ;;
    esac
done
printf 'Error: time out.\\r\\n'
exit 1
"""


def within_mounts(*mounts):
    """A prefix that runs a command in a mount namespace of its own, once the MOUNTS (shell
    commands) are made there."""
    return ("unshare", "--mount", "sh", "-c", " && ".join(mounts) + ' && exec "$@"', "-")


class SlowNameServer(threading.Thread):
    """A name server on a loopback address of its own, port 53, that answers each query DELAY
    seconds late: an A query with ADDRESS, any other with no record."""

    def __init__(self, address, delay):
        super().__init__(daemon=True)
        self.address, self.delay = socket.inet_aton(address), delay
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.host = "127.%d.%d.%d" % tuple(random.randrange(1, 255) for _ in range(3))
        self.sock.bind((self.host, 53))

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *_):
        self.sock.close()

    def run(self):
        while True:
            try:
                query, peer = self.sock.recvfrom(512)
            except OSError:
                return
            time.sleep(self.delay)
            end = query.index(b"\0", 12) + 5  # after the question's name, type and class
            a = query[end - 4:end - 2] == b"\0\1"
            answer = query[:2] + b"\x81\x80" + query[4:6] + (b"\0\1" if a else b"\0\0") + \
                b"\0\0\0\0" + query[12:end]
            if a:  # the question's name, by a pointer; class IN; a minute to live
                answer += b"\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4" + self.address
            self.sock.sendto(answer, peer)


class Service(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.fake = os.path.join(self.dir, "program")
        with open(self.fake, "w") as f:
            f.write(FAKE)
        os.chmod(self.fake, 0o755)
        self.asked_file = os.path.join(self.dir, "asked")
        self.env = {"STATE_DIRECTORY": self.dir, "FAKE_ASKED": self.asked_file, "FAKE_SAYS": ""}
        self.clock_file = os.path.join(self.dir, "clock")

    def tearDown(self):
        self.tmp.cleanup()

    def step(self, *args, now=None, kernel=None, prefix=(), timeout=60, tz="UTC"):
        return harness.run(list(args), now=now, env=self.env, binary=SERVICE, kernel=kernel,
                           prefix=prefix, timeout=timeout, tz=tz)

    def settings(self, text):
        path = os.path.join(self.dir, "orlix")
        with open(path, "w") as f:
            f.write(text)
        return path

    def asked(self):
        """The addresses the program was given since the last look."""
        if not os.path.exists(self.asked_file):
            return []
        with open(self.asked_file) as f:
            said = f.read().split()
        os.remove(self.asked_file)
        return said

    def run_service(self, servers, says, options="/C3", kernel=STA_UNSYNC, program=None, now=None):
        self.env["FAKE_SAYS"] = says
        path = self.settings("ORLIX_SERVER=%s\nORLIX_OPTIONS=%s\n" % (servers, options))
        return self.step("run", path, program or self.fake, kernel=kernel, now=now)

    def test_servers_asked_in_order_until_one_sets_the_clock(self):
        r = self.run_service("'192.0.2.1 192.0.2.2 192.0.2.3 192.0.2.4'",
                             "192.0.2.2=silent 192.0.2.3=set 192.0.2.4=set")
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(self.asked(), ["192.0.2.1", "192.0.2.2", "192.0.2.3"])
        self.assertEqual(r.out.decode().split("\n"), [
            "Error: time out.\r", "orlix-service: 192.0.2.1: no answer (status 1)",
            "Error: time out.\r", "orlix-service: 192.0.2.2: no answer (status 1)",
            "New time: Sun Jan  1 00:00:00 2040\r",
            "orlix-service: the clock was set from 192.0.2.3",
            r.out.decode().split("\n")[-2], ""])
        self.assertRegex(r.out, rb"the kernel knows the clock is set, within 1\.[0-9]{6} s\n$")
        self.assertEqual(len(r.told), 1)
        self.assertTrue(os.path.exists(self.clock_file))

    def test_a_program_ended_by_a_signal_has_failed(self):
        r = self.run_service("'192.0.2.1 192.0.2.2'", "192.0.2.1=killed 192.0.2.2=set")
        self.assertEqual((r.code, self.asked()), (0, ["192.0.2.1", "192.0.2.2"]), r.out)
        self.assertIn(b"orlix-service: 192.0.2.1: failed (status -1)\n", r.out)
        self.assertIn(b"orlix-service: the clock was set from 192.0.2.2\n", r.out)

    def test_the_program_gets_the_options_then_one_address_as_typed(self):
        r = self.run_service("'0x7f.1'", "", options="'/C3  /W2'", program="/bin/echo")
        # /bin/echo stands in for the program: it refuses no options, and so is refused.
        self.assertEqual((r.code, r.err.decode()), (6, "orlix: %s, line 2: ORLIX_OPTIONS: the"
                                                       " program refuses them: /C3 /W2 0.0.0.0\n"
                                                       % os.path.join(self.dir, "orlix")))
        r = self.run_service("'0x7f.1'", "127.0.0.1=set")
        self.assertEqual((r.code, self.asked()), (0, ["127.0.0.1"]))
        # The program that reads the options for the check holds no capability at all.
        with open(self.asked_file + ".check") as f:
            self.assertEqual(f.read().split(), ["CapPrm:", "0" * 16, "CapEff:", "0" * 16])

    def test_the_programs_lines_are_passed_on_whole_however_long(self):
        r = self.run_service("192.0.2.1", "192.0.2.1=long")
        self.assertEqual(r.code, 0, r.err)
        self.assertIn(b"\n" + b"0" * 3000 + b"\r\nNew time: ", b"\n" + r.out)

    def test_the_options_are_read_by_the_program_itself(self):
        for options, said in (("/O25", "Error:Invalid offset specified."),
                              ("/c3", "Unknown option - Try no args for help."),
                              ("/W0", "Error:Invalid wait specified."),
                              ("192.0.2.9", "Wrong number of args, try running with no args for"
                                            " usage.")):
            path = self.settings("ORLIX_SERVER=192.0.2.1\n#\nORLIX_OPTIONS=/C3 %s\n" % options)
            for step in ("check", "run"):
                r = self.step(step, path, harness.BIN)
                self.assertEqual((r.code, r.out, r.err.decode()),
                                 (6, b"", "orlix: %s, line 3: ORLIX_OPTIONS: the program refuses"
                                          " them: %s\n" % (path, said)), (options, step))
        path = self.settings("ORLIX_SERVER=192.0.2.1\nORLIX_OPTIONS=/C3 /W9 /O-24 /S5 /V /P99\n")
        r = self.step("check", path, harness.BIN)
        self.assertEqual((r.code, r.out, r.err), (0, b"", b""))

    def test_a_step_or_a_count_of_arguments_it_does_not_know_does_nothing_but_say_the_usage(self):
        self.env["FAKE_SAYS"] = "192.0.2.1=set"
        path = self.settings("ORLIX_SERVER=192.0.2.1\n")
        usage = (b"usage: orlix-service check FILE [PROGRAM] | run FILE PROGRAM | advance | save |"
                 b" hardware-clock\n")
        for args in ([], ["sync"], ["check"], ["check", path, self.fake, "x"], ["run", path],
                     ["run", path, self.fake, "x"], ["advance", "x"], ["save", "x"],
                     ["hardware-clock", "x"]):
            r = self.step(*args, timeout=10)
            self.assertEqual((r.code, r.out, r.err, r.set_to + r.told + r.rtc, self.asked()),
                             (2, b"", usage, [], []), args)
        self.assertFalse(os.path.exists(self.clock_file))

    def test_options_that_set_the_clock_off_utc_keep_the_kernel_from_counting_it_synchronised(self):
        for options, told in (("/O1", 0), ("/S-30", 0), ("'/O1 /O0'", 1), ("'/S5 /S0 /O0'", 1)):
            with self.subTest(options):
                r = self.run_service("192.0.2.1", "192.0.2.1=set", options=options,
                                     program=self.fake_program_echoing_offsets(options))
                self.assertEqual((r.code, len(r.told)), (0, told), r.out)
                # Word for word as orlix(1) quotes it.
                self.assertEqual(b"orlix-service: the options set the clock off UTC (/O or /S): "
                                 b"the kernel is not told that it is synchronised\n" in r.out,
                                 told == 0, r.out)

    def fake_program_echoing_offsets(self, options):
        """The fake, echoing the offsets as the program does ("hours offset=N")."""
        path = os.path.join(self.dir, "offsets")
        lines = "".join("%s=%s\\r\\n" % ("hours offset" if o[1] == "O" else "seconds offset",
                                             o[2:])
                        for o in options.strip("'").split())
        with open(path, "w") as f:
            f.write(FAKE.replace("count=3", lines + "count=3"))
        os.chmod(path, 0o755)
        return path

    def test_kiss_codes_are_kept_across_runs(self):
        servers = "'192.0.2.1 192.0.2.2 192.0.2.3'"
        says = "192.0.2.1=DENY 192.0.2.2=RATE 192.0.2.3=set"
        t = 1900000000  # the wall clock the service reads, pinned
        # What a run cut short left half written is no part of the next memory.
        with open(os.path.join(self.dir, "kiss.new"), "w") as f:
            f.write("left over\n" * 100)
        r = self.run_service(servers, says, now=t)
        self.assertEqual((r.code, self.asked()), (0, ["192.0.2.1", "192.0.2.2", "192.0.2.3"]))
        with open(os.path.join(self.dir, "kiss")) as f:
            self.assertEqual(len(f.read().splitlines()), 3, "the servers named and two kisses")
        self.assertIn(b"orlix-service: 192.0.2.1: kiss code DENY: not asked again while the"
                      b" settings name it\n", r.out)
        self.assertIn(b"orlix-service: 192.0.2.2: kiss code RATE: asked less often\n", r.out)
        # The next runs ask neither; RATE's wait counted down.
        for now, left in ((t, 1800), (t + 1700, 100)):
            r = self.run_service(servers, says, now=now)
            self.assertEqual((r.code, self.asked()), (0, ["192.0.2.3"]))
            self.assertIn(b"192.0.2.1: not asked: it refused this machine before\n", r.out)
            self.assertIn(b"192.0.2.2: not asked for %d s more" % left, r.out)
        # The wait over, it is asked again; its answer ends what it said, so a RATE after it
        # waits half an hour again (not twice that).
        r = self.run_service(servers, "192.0.2.2=set", now=t + 1800)
        self.assertEqual((r.code, self.asked()), (0, ["192.0.2.2"]))
        for now in (t + 1900, t + 1900 + 1800):
            r = self.run_service(servers, says, now=now)
            self.assertEqual((r.code, self.asked()), (0, ["192.0.2.2", "192.0.2.3"]), now)
        # Other settings: asked again.
        r = self.run_service("'192.0.2.2 192.0.2.1'", "192.0.2.1=set")
        self.assertEqual((r.code, self.asked()), (0, ["192.0.2.2", "192.0.2.1"]))

    def test_the_kiss_memory_is_never_written_through_a_link(self):
        elsewhere = os.path.join(self.dir, "elsewhere")
        open(elsewhere, "w").close()
        os.symlink(elsewhere, os.path.join(self.dir, "kiss.new"))
        r = self.run_service("'192.0.2.1 192.0.2.2'", "192.0.2.1=DENY 192.0.2.2=set")
        self.assertEqual(r.code, 0)
        self.assertIn(b"orlix-service: warning: %s/kiss is not kept" % self.dir.encode(), r.err)
        self.assertEqual(os.path.getsize(elsewhere), 0)

    def test_a_kiss_memory_that_cannot_take_its_place_leaves_nothing_beside_it(self):
        # A directory in its place, or where it is written first: said, with why.
        for blocked in ("kiss", "kiss.new"):
            with self.subTest(blocked):
                os.mkdir(os.path.join(self.dir, blocked))
                r = self.run_service("'192.0.2.1 192.0.2.2'", "192.0.2.1=DENY 192.0.2.2=set")
                self.assertEqual((r.code, r.err.decode()),
                                 (0, "orlix-service: warning: %s/kiss is not kept: Is a"
                                     " directory\n" % self.dir))
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("kiss")],
                                 [blocked])
                os.rmdir(os.path.join(self.dir, blocked))

    def test_a_server_that_refuses_this_machine_is_not_asked_again_nor_retried(self):
        for code in ("DENY", "RSTR"):
            with self.subTest(code):
                r = self.run_service("192.0.2.%d" % len(code), "192.0.2.4=%s" % code)
                path = os.path.join(self.dir, "orlix")
                refused = ("orlix: every server named in %s refuses this machine: name others"
                           " there\n" % path)
                self.assertEqual((r.code, r.err.decode(), self.asked()), (6, refused,
                                                                          ["192.0.2.4"]))
                r = self.run_service("192.0.2.4", "192.0.2.4=set")
                self.assertEqual((r.code, r.err.decode(), self.asked()), (6, refused, []))
                os.remove(os.path.join(self.dir, "kiss"))

    def test_the_real_programs_kiss_line_is_told_from_other_failures(self):
        with Responder([Reply(stratum=0, ref=b"RSTR")]) as server:
            r = self.run_service("127.0.0.1", "", options="'/C1 /W2 /P%d'" % server.port,
                                 program=harness.BIN)
        self.assertEqual(r.code, 6, r.out)
        self.assertIn(b"orlix-service: 127.0.0.1: kiss code RSTR: not asked again", r.out)

    def resolver(self, hosts, name_server=None):
        """A prefix that runs a command with the machine's resolver as the test has it: a hosts
        file of these lines alone (its path in self.hosts), then the name server at that address
        if one is given."""
        self.hosts = os.path.join(self.dir, "hosts")
        with open(self.hosts, "w") as f:
            f.write(hosts)
        nsswitch = os.path.join(self.dir, "nsswitch.conf")
        with open(nsswitch, "w") as f:
            f.write("hosts: files dns\n" if name_server else "hosts: files\n")
        resolv = os.path.join(self.dir, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver %s\n" % (name_server or "127.0.0.1"))
        return within_mounts("mount --bind %s /etc/hosts" % self.hosts,
                             "mount --bind %s /etc/nsswitch.conf" % nsswitch,
                             "mount --bind %s /etc/resolv.conf" % resolv)

    def test_names_resolved_through_the_machines_resolver_without_privilege(self):
        # A name's IPv6 addresses, which the program cannot ask, are not among them.
        within = self.resolver("192.0.2.7 time.test\n2001:db8::7 time.test\n192.0.2.8 time.test\n"
                               "192.0.2.9 other.test\n")
        path = self.settings("ORLIX_SERVER='nowhere.test time.test other.test'\n")
        self.env["FAKE_SAYS"] = "192.0.2.9=set"
        seen = set()
        for _ in range(12):
            r = self.step("run", path, self.fake, prefix=within)
            self.assertEqual(r.code, 0, r.err)
            asked = self.asked()
            self.assertEqual(sorted(asked[:2]), ["192.0.2.7", "192.0.2.8"])
            self.assertEqual(asked[2:], ["192.0.2.9"])
            seen.add(asked[0])
        self.assertEqual(seen, {"192.0.2.7", "192.0.2.8"}, "a name's addresses in random order")
        self.assertEqual(sorted(re.findall(rb"orlix-service: (\S+) \(time\.test\)", r.out)),
                         [b"192.0.2.7", b"192.0.2.8"], r.out)
        self.assertIn(b"orlix-service: nowhere.test: no address: ", r.out)
        self.assertIn(b"orlix-service: 192.0.2.7 (time.test): no answer (status 1)\n", r.out)
        self.assertIn(b"orlix-service: the clock was set from 192.0.2.9 (other.test)\n", r.out)
        # The resolver holds no privilege (root's uid, but none of its capabilities): a hosts
        # file that root alone could read, by its capability to override permissions, it cannot.
        os.chmod(self.hosts, 0)
        _, out = self.first_round(path, prefix=within, abstract=True)
        self.assertIn(b"orlix-service: time.test: no address: ", out)
        self.assertEqual(self.asked(), [], out)

    def test_a_name_that_found_no_address_for_a_while_keeps_what_its_addresses_said(self):
        # A resolver that fails for a run forgets no kiss: the address that refused this machine
        # is not asked once its name is found again.
        within = self.resolver("192.0.2.7 time.test\n192.0.2.9 other.test\n")
        path = self.settings("ORLIX_SERVER='time.test other.test'\n")
        self.env["FAKE_SAYS"] = "192.0.2.7=DENY 192.0.2.9=set"
        for hosts, asked in (("192.0.2.7 time.test\n", ["192.0.2.7", "192.0.2.9"]),
                             ("", ["192.0.2.9"]), ("192.0.2.7 time.test\n", ["192.0.2.9"])):
            with open(self.hosts, "w") as f:
                f.write(hosts + "192.0.2.9 other.test\n")
            r = self.step("run", path, self.fake, prefix=within)
            self.assertEqual((r.code, self.asked()), (0, asked), r.out)

    def test_a_resolvers_answers_for_no_name_or_of_more_addresses_than_are_kept_are_not_taken(self):
        within = self.resolver("192.0.2.7 time.test\n192.0.2.8 forged.test\n")
        self.env.update(ORLIX_SHIM_RESOLVER_FORGED="forged.test", FAKE_SAYS="192.0.2.8=set")
        path = self.settings("ORLIX_SERVER='time.test forged.test'\n")
        r = self.step("run", path, self.fake, prefix=within)
        self.assertEqual((r.code, self.asked()), (0, ["192.0.2.7", "192.0.2.8"]), r.err)

    def test_the_resolver_can_change_no_file_and_run_nothing(self):
        within = self.resolver("192.0.2.7 time.test\n")
        existing = os.path.join(self.dir, "existing")
        with open(existing, "w") as f:
            f.write("8 bytes.")
        os.chmod(existing, 0o644)
        self.env.update(ORLIX_SHIM_RESOLVER=self.dir, FAKE_SAYS="192.0.2.7=set")
        r = self.step("run", self.settings("ORLIX_SERVER=time.test\n"), self.fake, prefix=within)
        self.assertEqual(r.code, 0, r.err)
        refused = ["create", "write", "truncate", "shorten", "times", "mode", "directory", "link",
                   "remove", "run"]
        refused += ["x32"] if os.uname().machine == "x86_64" else []
        self.assertEqual(r.tried, [(what, errno.EPERM) for what in refused])
        self.assertEqual([name for name in ("created", "made", "linked")
                          if os.path.lexists(os.path.join(self.dir, name))], [])
        self.assertEqual((os.path.getsize(existing), os.stat(existing).st_mode & 0o777), (8, 0o644))
        self.assertNotEqual(os.stat(existing).st_mtime, 0)

    def test_children_that_cannot_give_up_root_s_bounding_set_do_not_run(self):
        # Root in a user namespace of its own (CAP_SYS_TIME there is no power over this
        # machine's clock), without CAP_SETPCAP: CAP_SYS_TIME stays in its bounding set, from
        # which an exec would give it back.
        path = self.settings("ORLIX_SERVER=192.0.2.1\n")
        self.env["FAKE_SAYS"] = "192.0.2.1=set"
        prefix = ("--user", "--map-root-user", "setpriv", "--bounding-set=-setpcap", "--", SERVICE)
        said = "orlix-service: %s: Operation not permitted\n" % self.fake
        for step in ("check", "run"):
            r = harness.run([*prefix, step, path, self.fake], env=self.env, binary="unshare")
            self.assertEqual((r.code, r.err.decode()), (2, said), step)
            self.assertEqual((os.path.exists(self.asked_file + ".check"), self.asked()),
                             (False, []), step)

    def test_a_resolver_killed_or_hung_before_it_answers_leaves_its_names_unanswered(self):
        within = self.resolver("192.0.2.7 time.test\n")
        path = self.settings("ORLIX_SERVER='time.test 192.0.2.1'\n")
        self.env["FAKE_SAYS"] = "192.0.2.1=set"
        # One that never returns is given the resolver's 30 s, then ended.
        for end, seconds in (("KILLED", (0, 5)), ("HUNG", (30, 40))):
            with self.subTest(end):
                for way in ("KILLED", "HUNG"):
                    self.env["ORLIX_SHIM_RESOLVER_" + way] = "1" if way == end else ""
                r = self.step("run", path, self.fake, prefix=within)
                self.assertEqual((r.code, self.asked()), (0, ["192.0.2.1"]), r.err)
                self.assertIn(b"orlix-service: time.test: no address: the resolver gave no"
                              b" answer\n", r.out)
                self.assertTrue(seconds[0] <= r.seconds < seconds[1], r.seconds)

    def test_the_names_answered_before_the_resolver_hung_are_taken(self):
        within = self.resolver("192.0.2.7 time.test\n")
        path = self.settings("ORLIX_SERVER='time.test late.test'\n")
        self.env.update(FAKE_SAYS="192.0.2.7=set", ORLIX_SHIM_RESOLVER_HUNG="late.test")
        r = self.step("run", path, self.fake, prefix=within, timeout=45)
        self.assertEqual((r.code, self.asked()), (0, ["192.0.2.7"]), r.err)
        self.assertTrue(30 <= r.seconds < 40, r.seconds)

    def test_a_names_first_sixteen_addresses_are_asked(self):
        within = self.resolver("".join("192.0.2.%d many.test\n" % n for n in range(1, 18)))
        _, out = self.first_round(self.settings("ORLIX_SERVER=many.test\n"), prefix=within)
        self.assertEqual(sorted(self.asked()), sorted("192.0.2.%d" % n for n in range(1, 17)), out)

    def test_a_name_server_that_takes_seconds_to_answer_is_waited_for(self):
        with SlowNameServer("192.0.2.9", delay=3) as server:
            within = self.resolver("", name_server=server.host)
            path = self.settings("ORLIX_SERVER=slow.test\n")
            self.env["FAKE_SAYS"] = "192.0.2.9=set"
            r = self.step("run", path, self.fake, prefix=within, timeout=30)
        self.assertEqual((r.code, self.asked()), (0, ["192.0.2.9"]), r.out)

    def test_a_names_refusals_end_with_the_addresses_it_leads_to_and_never_end_the_retries(self):
        within = self.resolver("192.0.2.7 pool.test\n")
        path = self.settings("ORLIX_SERVER=pool.test\n")
        self.env["FAKE_SAYS"] = "192.0.2.7=DENY 192.0.2.8=set"
        # Every address of a name refused: it may lead elsewhere later, so the service goes on.
        told, out = self.first_round(path, prefix=within)
        self.assertEqual((told[0], self.asked()), (b"READY=1", ["192.0.2.7"]), out)
        told, out = self.first_round(path, prefix=within)
        self.assertEqual((told[0], self.asked()), (b"READY=1", []), out)
        # The name leads elsewhere, then back: what the address said is over.
        within = self.resolver("192.0.2.8 pool.test\n")
        self.assertEqual(self.step("run", path, self.fake, prefix=within).code, 0)
        self.assertEqual(self.asked(), ["192.0.2.8"])
        within = self.resolver("192.0.2.7 pool.test\n")
        self.env["FAKE_SAYS"] = "192.0.2.7=set"
        self.assertEqual(self.step("run", path, self.fake, prefix=within).code, 0)
        self.assertEqual(self.asked(), ["192.0.2.7"])

    def first_round(self, path, prefix=(), abstract=False, count=2, held=False, between=None):
        """Runs the service as systemd does, ended once it is ready (a round that set nothing):
        the first COUNT things it told systemd (on a socket in the file system, or in the abstract
        namespace, as systemd may name it), and its output; when each came, in self.told_at; if
        HELD, the descriptors it holds and its children once they stay the same for 0.2 s (the
        socket of what it told may be open for a moment yet), in self.held; BETWEEN, if given, is
        called once the first thing is told."""
        notify = os.path.join(self.dir, "notify")
        name = "@orlix-test-%d" % os.getpid() if abstract else notify
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as listener:
            listener.bind("\0" + name[1:] if abstract else notify)
            listener.settimeout(30)
            env = dict(os.environ, **self.env, ORLIX_SHIM=harness.SHIM, NOTIFY_SOCKET=name)
            with subprocess.Popen([*prefix, harness.RUN_CLOCKED, SERVICE, "run", path, self.fake],
                                  env=env, stdout=subprocess.PIPE) as p:
                told, self.told_at = [], []
                try:
                    for _ in range(count):
                        told.append(listener.recv(256))
                        self.told_at.append(time.monotonic())
                        if between and len(told) == 1:
                            between()
                    self.held = None
                    while held:
                        with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
                            children = f.read().split()
                        now = (sorted(os.listdir("/proc/%d/fd" % p.pid), key=int), children)
                        held, self.held = now != self.held, now
                        time.sleep(0.2)
                finally:
                    p.terminate()
                out, _ = p.communicate()
        if not abstract:
            os.remove(notify)
        return told, out

    def test_a_round_leaves_nothing_open_but_the_standard_descriptors_and_no_child(self):
        # Each round reads the settings' copy and the kiss memory, writes the memory and runs
        # the resolver and the program: a descriptor left each time runs out in some weeks, and
        # a child not waited for stays, a zombie, as long as the service does.
        within = self.resolver("192.0.2.7 time.test\n")
        self.env["FAKE_SAYS"] = "192.0.2.7=RATE"
        self.first_round(self.settings("ORLIX_SERVER='time.test 192.0.2.1'\n"), prefix=within,
                         held=True)
        self.assertEqual(self.held, (["0", "1", "2"], []))

    def test_a_kiss_memory_removed_between_rounds_is_forgotten(self):
        # As an admin may remove it, to have every server asked again: the first round holds
        # back the address that a run before said RATE to, the second asks it.
        r = self.run_service("'192.0.2.1 192.0.2.2'", "192.0.2.1=RATE 192.0.2.2=set")
        self.assertEqual((r.code, self.asked()), (0, ["192.0.2.1", "192.0.2.2"]), r.err)
        self.env["FAKE_SAYS"] = "192.0.2.1=RATE"
        self.first_round(os.path.join(self.dir, "orlix"), count=3,
                         between=lambda: os.remove(os.path.join(self.dir, "kiss")))
        self.assertEqual(self.asked(), ["192.0.2.2", "192.0.2.1", "192.0.2.2"])

    def test_until_a_server_sets_the_clock_it_tells_systemd_it_is_ready_and_asks_again(self):
        told, out = self.first_round(self.settings("ORLIX_SERVER=192.0.2.1\nORLIX_OPTIONS=/C3\n"),
                                     count=3)
        # Ready after the first round; the second comes 12 s later, the third twice that after.
        self.assertEqual(told, [b"READY=1", b"STATUS=No server set the clock; asking again in"
                                            b" 12 s",
                                b"STATUS=No server set the clock; asking again in 24 s"])
        self.assertEqual(self.asked(), ["192.0.2.1", "192.0.2.1"])
        self.assertTrue(out.endswith(b"orlix-service: no server set the clock: asking again in"
                                     b" 24 s\n"), out)
        # As long as it says: the second round came after the 12 s (and was quick). Its wait is
        # timed from its own send, and a loaded machine can take a moment to hand the test that.
        self.assertGreaterEqual(self.told_at[2] - self.told_at[1], 11.9)
        self.assertLess(self.told_at[2] - self.told_at[1], 15)
        # A server that refused this machine ends nothing while another may yet answer.
        self.env["FAKE_SAYS"] = "192.0.2.4=RSTR"
        told, _ = self.first_round(self.settings("ORLIX_SERVER='192.0.2.1 192.0.2.4'\n"))
        self.assertEqual(told[0], b"READY=1")

    def test_run_reads_the_copy_the_unit_hands_over_and_names_the_file(self):
        # systemd's copy (LoadCredential=settings:FILE), read as root: the file may be root's alone.
        credentials = os.path.join(self.dir, "credentials")
        os.mkdir(credentials)
        self.env.update(CREDENTIALS_DIRECTORY=credentials, FAKE_SAYS="192.0.2.7=set")
        path = os.path.join(self.dir, "root-only")
        for text, code, err in (
                ("ORLIX_SERVER=192.0.2.7\n", 0, ""),
                ("ORLIX_SERVER=\n", 6, "orlix: no time server named: set ORLIX_SERVER in %s\n"
                 % path)):
            with open(os.path.join(credentials, "settings"), "w") as f:
                f.write(text)
            r = self.step("run", path, self.fake, kernel=STA_UNSYNC)
            self.assertEqual((r.code, r.err.decode()), (code, err))

    def test_settings_that_cannot_be_read_fail_to_be_retried(self):
        directory = os.path.join(self.dir, "a-directory")
        os.mkdir(directory)
        too_long = self.settings("ORLIX_SERVER=192.0.2.1\n" + "#\n" * 40000)
        for path, why in ((directory, "Is a directory"), (too_long, "File too large")):
            for step in ("check", "run"):
                r = self.step(step, path, self.fake)
                self.assertEqual((r.code, r.out, r.err.decode()),
                                 (2, b"", "orlix-service: %s: %s\n" % (path, why)), step)

    def test_settings_that_come_in_pieces_are_read_whole(self):
        # As from a pipe (a shell's <(...)) or a file system that answers a read in parts.
        path = os.path.join(self.dir, "pipe")
        os.mkfifo(path)

        def write():
            with open(path, "w") as f:
                f.write("ORLIX_OPTIONS=/C2\n")
                f.flush()
                time.sleep(0.3)
                f.write("ORLIX_SERVER=192.0.2.7\n")
        writer = threading.Thread(target=write)
        writer.start()
        self.env["FAKE_SAYS"] = "192.0.2.7=set"
        r = self.step("run", path, self.fake, kernel=STA_UNSYNC)
        writer.join()
        self.assertEqual((r.code, r.err, self.asked()), (0, b"", ["192.0.2.7"]))

    def test_a_program_that_cannot_be_run_fails_to_be_retried(self):
        path = self.settings("ORLIX_SERVER=192.0.2.1\n")
        missing = os.path.join(self.dir, "absent")
        for step in ("check", "run"):
            r = self.step(step, path, missing)
            said = "orlix-service: %s: No such file or directory\n" % missing
            self.assertEqual((r.code, r.out, r.err.decode()), (2, b"", said), step)

    def test_settings_without_a_server_are_not_configured_and_ask_nothing(self):
        for text in ("ORLIX_SERVER=\n", "ORLIX_SERVER=' '\n", "ORLIX_SERVER=\xef\xbb\xbf\n"):
            r = self.step("run", self.settings(text), self.fake)
            self.assertEqual((r.code, r.out, self.asked()), (6, b"", []), text)
            self.assertRegex(r.err, rb"^orlix: ")
        self.assertEqual(self.step("check", os.path.join(self.dir, "absent")).code, 6)

    def test_advance_sets_a_clock_earlier_than_the_file_to_it_and_nothing_else(self):
        open(self.clock_file, "w").close()
        os.utime(self.clock_file, (LAST_KNOWN, LAST_KNOWN))
        read = (b"orlix-service: the clock read %s UTC, before the last time known: set to"
                b" 2040-01-01 00:00:00 UTC\n")
        for now, set_to, said in ((953046566, [LAST_KNOWN], read % b"2000-03-14 15:09:26"),
                                  (LAST_KNOWN - 1, [LAST_KNOWN], read % b"2039-12-31 23:59:59"),
                                  (LAST_KNOWN, [], b""), (LAST_KNOWN + 1, [], b"")):
            r = self.step("advance", now=now)
            self.assertEqual((r.code, r.set_to, r.out), (0, set_to, said), now)
        self.assertEqual(os.stat(self.clock_file).st_mtime, LAST_KNOWN)
        os.remove(self.clock_file)
        r = self.step("advance", now=946684800)
        self.assertEqual((r.code, r.set_to, r.out), (0, [], b""))
        # A clock file that cannot be looked at (its directory a file): said, and a failure.
        open(self.clock_file, "w").close()
        self.env["STATE_DIRECTORY"] = os.path.join(self.clock_file, "d")
        r = self.step("advance", now=946684800)
        said = b"orlix-service: %s/d/clock: Not a directory\n" % self.clock_file.encode()
        self.assertEqual((r.code, r.set_to, r.err), (2, [], said))

    def test_the_hardware_clock_is_left_alone_while_the_clock_is_not_synchronised(self):
        r = self.step("hardware-clock", kernel=STA_UNSYNC)
        self.assertEqual((r.code, r.out), (0, b"orlix-service: the clock is not counted as"
                                              b" synchronised: the hardware clock is left as it"
                                              b" is\n"))

    def adjtime(self, text):
        """A prefix that runs a command with /etc/adjtime as TEXT (an overlay in a mount
        namespace of its own), and no device that could be set: /dev/null stands in where the
        machine has one."""
        layer = os.path.join(self.dir, "etc")
        os.makedirs(layer, exist_ok=True)
        with open(os.path.join(layer, "adjtime"), "w") as f:
            f.write(text)
        return within_mounts("mount -t overlay overlay -o lowerdir=%s:/etc /etc" % layer,
                             "{ [ ! -e /dev/rtc0 ] || mount --bind /dev/null /dev/rtc0; }")

    def test_a_hardware_clock_on_local_time_is_left_to_the_kernel(self):
        left = (0, b"orlix-service: the hardware clock keeps local time (/etc/adjtime): the kernel"
                   b" keeps it\n")
        device = (2, b"")  # on to the device, which cannot be set here
        for adjtime, expected in (("0.0 0 0.0\n0\nLOCAL\n", left), ("0.0 0 0.0\n0\nUTC\n", device),
                                  ("0.0 0 0.0\nLOCAL\nUTC\n", device)):
            r = self.step("hardware-clock", kernel=0, prefix=self.adjtime(adjtime))
            self.assertEqual((r.code, r.out), expected, adjtime)

    def test_the_hardware_clock_takes_the_clocks_time_to_the_nearest_second(self):
        within = self.adjtime("0.0 0 0.0\n0\nUTC\n")
        self.env["ORLIX_SHIM_RTC"] = "1"
        for now, set_to in (("953046566.499", "2000-03-14 15:09:26"),
                            ("953046566.5", "2000-03-14 15:09:27"),
                            ("1704067199.9", "2024-01-01 00:00:00")):
            # In a zone 5 h east of UTC: the hardware clock keeps UTC all the same.
            r = self.step("hardware-clock", now=now, kernel=0, prefix=within, tz="EAST-5")
            self.assertEqual((r.code, r.rtc), (0, [set_to]), now)
            self.assertEqual(r.out.decode(),
                             "orlix-service: the hardware clock set to %s UTC\n" % set_to)

    def test_save_gives_the_clock_file_the_clocks_time_or_fails(self):
        r = self.step("save")
        self.assertEqual(r.code, 0)
        self.assertAlmostEqual(os.stat(self.clock_file).st_mtime, time.time(), delta=5)
        self.env["STATE_DIRECTORY"] = os.path.join(self.dir, "absent")
        r = self.step("save")
        self.assertEqual((r.code, r.err), (2, b"orlix-service: %s/absent/clock: No such file or"
                                              b" directory\n" % self.dir.encode()))

    def test_the_kernel_told_how_well_the_clock_is_set_and_its_refusal_reported(self):
        began = time.monotonic()
        r = self.run_service("192.0.2.1", "192.0.2.1=late", kernel=STA_UNSYNC | STA_INS | STA_PLL)
        run_us = (time.monotonic() - began) * 1e6
        self.assertEqual((r.code, r.err), (0, b""))
        # One change: synchronised, with the leap second due and the rest of its state kept, and
        # both bounds the dropped second plus the program's run (0.3 s at least), never less.
        self.assertEqual(len(r.told), 1, r.told)
        status, maxerror, esterror = r.told[0]
        self.assertEqual(status, STA_INS | STA_PLL)
        self.assertEqual(maxerror, esterror)
        self.assertGreaterEqual(maxerror, 1300000)
        self.assertLessEqual(maxerror, 1000000 + run_us + 1)
        # The kernel refuses, all of it (here the harness does) or the change alone (as a kernel
        # refuses a process without CAP_SYS_TIME): said, and a failure, but the file is kept.
        for kernel, read_only in ((None, ""), (STA_UNSYNC, "1")):
            os.remove(self.clock_file)
            self.env["ORLIX_SHIM_KERNEL_READ_ONLY"] = read_only
            r = self.run_service("192.0.2.1", "192.0.2.1=set", kernel=kernel)
            self.assertEqual((r.code, r.err, r.told),
                             (0, b"orlix-service: telling the kernel that the clock is set:"
                                 b" Operation not permitted\n", []), kernel)
            self.assertTrue(os.path.exists(self.clock_file))

    def test_a_clock_file_that_cannot_be_kept_warns_and_counts_as_set(self):
        # A link in its place is not followed, by a run nor by save: what it leads to keeps its
        # time.
        elsewhere = os.path.join(self.dir, "elsewhere")
        open(elsewhere, "w").close()
        os.utime(elsewhere, (0, 0))
        os.symlink(elsewhere, self.clock_file)
        link = "Too many levels of symbolic links"
        for directory, why in (("absent", "No such file or directory"), ("", link)):
            clock = os.path.join(self.dir, directory, "clock")
            self.env["STATE_DIRECTORY"] = os.path.dirname(clock)
            r = self.run_service("192.0.2.1", "192.0.2.1=set")
            self.assertEqual((r.code, len(r.told)), (0, 1))
            self.assertEqual(r.err.decode(), "orlix-service: warning: the clock file %s is not"
                                             " kept: %s\n" % (clock, why))
        self.env["STATE_DIRECTORY"] = self.dir
        r = self.step("save")
        self.assertEqual((r.code, r.err.decode()),
                         (2, "orlix-service: %s: %s\n" % (self.clock_file, link)))
        self.assertEqual(os.stat(elsewhere).st_mtime, 0)


if __name__ == "__main__":
    unittest.main()
