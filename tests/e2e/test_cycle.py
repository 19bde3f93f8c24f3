"""The real program end to end against the project's responder on 127.0.0.1."""
import os
import shutil
import signal
import socket
import subprocess
import time
import unittest

from harness import BIN, run
from responder import NTP_1970, Flood, Reply, Responder
from servers import free_port

BANNER = (b"*** ORLIX - sets the clock from an SNTP server - the ORLIX project\r\n"
          b"Version 1.5 for Novell Client32\r\n")
T = 1700000000  # server time used throughout: Tue Nov 14 22:13:20 2023 UTC
TICK = 86400 / 1573040  # seconds
FROM_OTHER = b"Error: repsonse from [127.0.0.2], not queried server- ignoring.\r\n"


def signed16(port):
    return port - 65536 if port > 32767 else port


def wait_for_state(pid, state, seconds=5):
    """Waits until the process is in this state (S: asleep, which the program only is in its
    wait for a datagram or the next tick; T: stopped)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == state:
                return
        time.sleep(0.001)
    raise AssertionError("process %d never reached state %s" % (pid, state))


def when_waiting(read):
    """A started callback: once the program (which the wrappers and the harness exec in turn)
    sleeps in its wait, read(pid) looks at it."""
    def started(pid):
        while os.path.realpath("/proc/%d/exe" % pid) != os.path.realpath(BIN):
            time.sleep(0.001)
        wait_for_state(pid, "S")
        read(pid)
    return started


def exchange(script, options=(), **kw):
    """Runs the program against a responder; returns (run, responder)."""
    with Responder(script) as r:
        result = run([*options, "/P%d" % r.port, "127.0.0.1"], **kw)
    return result, r


class Usage(unittest.TestCase):
    def test_no_arguments_prints_banner_and_usage_byte_for_byte(self):
        r = run([])
        self.assertEqual(r.code, 2)
        self.assertEqual(r.out, BANNER + (
            b"Usage: ORLIX [/Ooffset] [/Ssoffset] [/Pport] [/Wwait] [/Ccount] [/V] server\r\n"
            b"Where: server is the TCP/IP address of an SNTP or NTP time server\r\n"
            b"       (server must be NTP version 3 or higher)\r\n"
            b"       offset is offset hours to be added to recieved time\r\n"
            b"       soffset is offset seconds to be added to recieved time\r\n"
            b"       port is the optional TCP/IP port to send to\r\n"
            b"       (port 123 is used if none specified)\r\n"
            b"       wait is the optional time in ticks to wait for a response\r\n"
            b"       (default wait is 18 ticks with is about 1 second)\r\n"
            b"       count is the optional number of requests to send before aborting\r\n"
            b"       (default count is 5 tries)\r\n"
            b"       /V enables verbose output\r\n"
            b"\r\n"
            b"Returns: 0=Local clock successfully set\r\n"
            b"         1=Timeout waiting for respose from server\r\n"
            b"         2=Other error (time not set)\r\n"
            b"Example: ORLIX /W2 /C5 /O-6 192.0.2.1\r\n"))
        self.assertEqual(r.set_to, [])

    def test_time_zone_report_shows_what_tz_gives(self):
        for tz, seconds, daylight in (("GMT0", 0, 0), ("CET-1CEST", -3600, 1), ("EST5", 18000, 0),
                                      ("EST5EDT", 18000, 1), ("AEST-10AEDT", -36000, 1),
                                      ("HST10", 36000, 0)):
            r = run(["/V", "timeserver"], tz=tz)
            self.assertEqual(r.code, 2)
            self.assertEqual(r.out, BANNER + b"Verbose mode enabled\r\n" + (
                "DOS TZ envronment variable set to seconds=%d, daylight=%d.\r\n"
                % (seconds, daylight)).encode() + b"Error: Invalid host name: timeserver.\r\n", tz)


class Success(unittest.TestCase):
    def test_verbose_trace_line_by_line(self):
        with Responder([Reply(whole=NTP_1970 + T, fract=0x80000000)]) as srv:
            r = run(["/V", "/O-1", "/S30", "/P%d" % srv.port, "127.0.0.1"], now=1600000000)
        port = signed16(srv.port)
        self.assertEqual(r.code, 0)
        self.assertEqual(r.set_to, [T - 3600 + 30])
        self.assertEqual(r.out.split(b"\n"), (BANNER + (
            "Verbose mode enabled\r\n"
            "hours offset=-1\r\n"
            "seconds offset=30\r\n"
            "port=%d\r\n"
            "DOS TZ envronment variable set to seconds=0, daylight=0.\r\n"
            "Opening listen for response packet...\r\n"
            "Sending request packet to 127.0.0.1:%d...\r\n"
            "Recieved response  2154823400.128 [806ffee8.80].\r\n"
            "Reordered recieved data 3908988800 [e8fe6f80].\r\n"
            "       Recieved: raw 3908988800, days 045242, hours 22, minutes 13, seconds 20\r\n"
            "  Epoc adjusted: raw 1700000000, days 019675, hours 22, minutes 13, seconds 20\r\n"
            "    With offset: raw 1699996430, days 019675, hours 21, minutes 13, seconds 50\r\n"
            "       Old time: raw 1600000000, days 018518, hours 12, minutes 26, seconds 40\r\n"
            "Old time: Sun Sep 13 12:26:40 2020\n"
            "New time: Tue Nov 14 21:13:50 2023\n"
            "Closing UDP port...\r\n"
            "Exit: Success.\r\n" % (port, port)).encode()).split(b"\n"))

    def test_time_set_is_the_servers_whole_seconds_plus_offsets(self):
        cases = [  # options, transmit seconds (mod 2^32), asked to set
            ((), NTP_1970, 0),
            ((), 0, 2085978496),                      # era 1 begins: 2036-02-07 06:28:16
            (("/O-6",), NTP_1970 + T, T - 6 * 3600),
            (("/O2", "/S-30"), NTP_1970 + T, T + 7200 - 30),
            ((), NTP_1970 + 2208988800, 2208988800),  # 2040-01-01, past 2038
        ]
        for options, whole, want in cases:
            r, _ = exchange([Reply(whole=whole, fract=1)], options)
            self.assertEqual((r.code, r.set_to), (0, [want]), (options, whole, r.out))

    def test_local_time_lines_follow_tz(self):
        r, _ = exchange([Reply(whole=NTP_1970 + T)], now=T, tz="CET-1CEST")
        self.assertTrue(r.out.endswith(b"Old time: Tue Nov 14 23:13:20 2023\n"
                                       b"New time: Tue Nov 14 23:13:20 2023\n"), r.out)


class Answers(unittest.TestCase):
    """A first datagram that is not taken, then the good answer in the same attempt."""

    def check(self, first, line, code=0):
        good = Reply(delay=0.1)
        first.also = [good]
        r, srv = exchange([first], ("/C1",), now=T)
        self.assertEqual(r.code, code, r.out)
        port = b"port=%d\r\n" % signed16(srv.port)
        set_lines = b"Old time: Tue Nov 14 22:13:20 2023\nNew time: Tue Nov 14 22:13:20 2023\n"
        self.assertEqual(r.out, BANNER + b"count=1\r\n" + port + line +
                         (set_lines if code == 0 else b""))
        self.assertEqual(r.set_to, [T] if code == 0 else [])
        self.assertEqual(len(srv.requests), 1)

    def test_short_answer_then_good(self):
        self.check(Reply(size=47), b"Error: recieved packet too small - ignoring.\r\n")

    def test_answer_from_another_address(self):
        self.check(Reply(sender="127.0.0.2"), FROM_OTHER)

    def test_answer_without_the_nonce_is_not_taken(self):
        self.check(Reply(echo=False, whole=1),
                   b"Error: response does not match request - ignoring.\r\n")

    def test_forged_kiss_is_only_ignored(self):
        self.check(Reply(echo=False, stratum=0, ref=b"DENY"),
                   b"Error: response does not match request - ignoring.\r\n")

    def test_unsynchronised_server(self):
        for bad in (Reply(li=3), Reply(stratum=16), Reply(stratum=0, ref=b"INIT"),
                    Reply(whole=0, fract=0)):
            self.check(bad, b"Error: server not synchronized - ignoring.\r\n")

    def test_kiss_of_death_ends_the_run(self):
        for code in (b"DENY", b"RSTR", b"RATE"):
            self.check(Reply(stratum=0, ref=code),
                       b"Error: server sent kiss code %s - giving up.\r\n" % code, code=2)

    def test_answers_taken_as_they_come(self):
        for reply in (Reply(other_port=True), Reply(size=68)):
            r, _ = exchange([reply], ("/C1",))
            self.assertEqual((r.code, r.set_to), (0, [T]), r.out)

    def test_duplicate_answer_sets_the_clock_once(self):
        r, _ = exchange([Reply(also=[Reply()])])
        self.assertEqual((r.code, r.set_to), (0, [T]))


class Flooded(unittest.TestCase):
    def test_real_answer_is_taken_through_a_flood_of_junk_from_another_address(self):
        junk = Flood(20000, 1.5)
        with Responder([Reply(delay=0.2)] * 5, on_request=junk) as srv:
            r = run(["/P%d" % srv.port, "127.0.0.1"])
        self.assertGreater(junk.total(), 0)
        self.assertEqual((r.code, r.set_to), (0, [T]), r.out[-300:])
        self.assertIn(FROM_OTHER, r.out)


class Attempts(unittest.TestCase):
    def test_late_answer_is_taken_in_the_next_attempt(self):
        r, srv = exchange([Reply(delay=0.3), None], ("/W2", "/C5"))
        self.assertEqual((r.code, r.set_to), (0, [T]), r.out)
        self.assertGreaterEqual(len(srv.requests), 2)
        self.assertEqual(srv.requests[0][1], srv.requests[1][1])  # same request, same nonce

    def test_answer_that_comes_while_the_program_is_stopped_is_taken(self):
        """The answer and then junk from another address arrive while the program is stopped,
        and it goes on only after the attempt's deadline: the call that ends the attempt brings
        the answer, the next brings the junk, and the answer must not be lost under it."""
        pid = []

        def stall(client):
            if len(srv.requests) != 1:
                return
            wait_for_state(pid[0], "S")  # in its wait, after the deadline read
            os.kill(pid[0], signal.SIGSTOP)
            wait_for_state(pid[0], "T")
            srv.sock.sendto(Reply().datagram(srv.requests[0][1]), client)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as junk:
                junk.bind(("127.0.0.2", 0))
                junk.sendto(Reply().datagram(srv.requests[0][1]), client)
            time.sleep(0.5)  # /W4 is 0.22 s
            os.kill(pid[0], signal.SIGCONT)

        with Responder([None], on_request=stall) as srv:
            r = run(["/W4", "/C2", "/P%d" % srv.port, "127.0.0.1"], now=T, started=pid.append)
        self.assertEqual((r.code, r.set_to), (0, [T]), r.out)
        self.assertEqual(len(srv.requests), 2)
        self.assertEqual(r.out, BANNER + b"wait=4\r\ncount=2\r\nport=%d\r\n" % signed16(srv.port) +
                         b"Old time: Tue Nov 14 22:13:20 2023\nNew time: Tue Nov 14 22:13:20 2023\n")

    def test_count_zero_sends_nothing(self):
        r, srv = exchange([], ("/C0",))
        port = b"port=%d\r\n" % signed16(srv.port)
        self.assertEqual((r.code, r.out), (1, BANNER + b"count=0\r\n" + port +
                                           b"Error: time out.\r\n"))
        self.assertEqual(srv.requests, [])

    def test_no_answer_times_out_after_each_attempts_ticks(self):
        r, srv = exchange([], ("/V", "/C2"))
        self.assertEqual(r.code, 1)
        self.assertTrue(r.out.endswith(b"Error: time out.\r\nClosing UDP port...\r\n"
                                       b"Exit: Error 1\r\n"))
        self.assertEqual(len(srv.requests), 2)
        gap = srv.requests[1][0] - srv.requests[0][0]
        self.assertGreater(gap, 18 * TICK)  # an attempt lasts more than 18 ticks, at most 19
        self.assertLess(gap, 19 * TICK + 0.5)  # (and a little time to send the next request)

    def test_an_attempt_lasts_wait_to_wait_plus_one_ticks(self):
        """Every attempt after the first starts right at a tick's beginning, so it lasts
        wait + 1 ticks less the time to send: a deadline read that slept would add a tick."""
        r, srv = exchange([], ("/W2", "/C4"))
        self.assertEqual(r.code, 1)
        arrivals = [request[0] for request in srv.requests]
        self.assertEqual(len(arrivals), 4)
        for earlier, later in zip(arrivals, arrivals[1:]):
            self.assertGreater(later - earlier, 2 * TICK)
            self.assertLess(later - earlier, 3 * TICK + TICK / 2)

    def test_the_wait_sleeps_and_wakes_about_once_a_tick(self):
        """Over one second of an attempt with no answer the program wakes for each tick (about
        18 times), neither spinning nor sleeping through the ticks, and uses almost no CPU."""
        seen = []

        def sample(pid):
            def counts():
                with open("/proc/%d/status" % pid) as f:
                    status = dict(line.split(":", 1) for line in f)
                with open("/proc/%d/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                return int(status["voluntary_ctxt_switches"]), int(fields[11]) + int(fields[12])
            first = counts()
            time.sleep(1)
            seen.append([b - a for a, b in zip(first, counts())])

        port = free_port()
        r = run(["/W40", "/C1", "/P%d" % port, "127.0.0.1"], started=when_waiting(sample))
        self.assertEqual(r.code, 1)
        [(wakes, cpu_ticks)] = seen
        self.assertGreaterEqual(wakes, 14)
        self.assertLessEqual(wakes, 40)
        self.assertLess(cpu_ticks, os.sysconf("SC_CLK_TCK") // 10)  # under 10 % of a CPU


class Failures(unittest.TestCase):
    def test_refused_clock_is_exit_two_without_old_and_new_lines(self):
        r, _ = exchange([Reply()], ("/V",), clock_error=1)
        self.assertEqual((r.code, r.set_to), (2, []))
        self.assertTrue(r.out.endswith(b"Error setting clock:Operation not permitted\r\n"
                                       b"Closing UDP port...\r\nExit: Error 2\r\n"), r.out)
        self.assertNotIn(b"Old time", r.out)

    def test_listen_failure_without_descriptors(self):
        # (a sanitized build's leak check at exit needs descriptors of its own)
        r = run(["127.0.0.1"], nofile=3, env={"ASAN_OPTIONS": "detect_leaks=0"})
        self.assertEqual((r.code, r.out), (2, BANNER + b"Error on listen:024 Unknown Error!r\n"))

    @unittest.skipUnless(shutil.which("unshare"), "needs unshare")
    def test_send_failure_where_loopback_is_down(self):
        r = run(["127.0.0.1"], prefix=("unshare", "-n", "--"))
        self.assertEqual((r.code, r.out), (
            2, BANNER + b"Error sending request packet:Network is unreachable\r\n"))


class Confinement(unittest.TestCase):
    # Outer wrappers under which a change of user does not go as planned; the end state is the
    # same under each (the harness takes CAP_SYS_TIME away, so there is nothing left to keep).
    WRAPPERS = (
        ((), "65534"),
        (("setpriv", "--securebits=+no_setuid_fixup", "--"), "65534"),  # the user change keeps all
        (("setpriv", "--bounding-set=-setuid,-setgid", "--"), "0"),  # the user change is refused
        (("unshare", "-U", "-r", "--"), "0"),  # only root is mapped: no nobody to become
    )

    @staticmethod
    def status_while_waiting(prefix):
        status = {}

        def look(pid):
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    key, _, value = line.partition(":")
                    status[key] = value.strip()

        port = free_port()
        r = run(["/W4", "/C1", "/P%d" % port, "127.0.0.1"], started=when_waiting(look),
                prefix=prefix)
        return r, port, status

    def test_a_run_holds_no_privilege_and_has_its_calls_filtered(self):
        """What the kernel says of the program while it waits, under each wrapper."""
        filtered = os.environ.get("ORLIX_CALL_FILTER", "1") == "1"  # not in a sanitized build
        for prefix, uid in self.WRAPPERS if os.geteuid() == 0 else self.WRAPPERS[:1]:
            with self.subTest(wrapper=" ".join(prefix) or "none"):
                r, port, status = self.status_while_waiting(prefix)
                self.assertEqual((r.code, r.out), (1, BANNER + b"wait=4\r\ncount=1\r\nport=%d\r\n"
                                                   b"Error: time out.\r\n" % signed16(port)))
                self.assertEqual(status["NoNewPrivs"], "1")
                self.assertEqual(status["Seccomp"], "2" if filtered else "0")
                for caps in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
                    self.assertEqual(status[caps], "0" * 16, caps)
                if os.geteuid() == 0:
                    self.assertEqual(status["Uid"].split(), [uid] * 4)
                    self.assertEqual(status["Groups"], "")


    @unittest.skipUnless(os.geteuid() == 0, "a start as root")
    def test_a_run_that_can_give_up_nothing_stops_before_reading(self):
        """Root under a parent's filter that refuses capset and every change of user: the
        request goes out, no answer is read, and the run says why and ends with 2."""
        r, srv = exchange([Reply()], ("/C1",), env={"ORLIX_SHIM_REFUSE": "user"})
        self.assertEqual((r.code, r.set_to, len(srv.requests)), (2, [], 1))
        self.assertEqual(r.out, BANNER + b"count=1\r\nport=%d\r\n" % signed16(srv.port))
        self.assertEqual(r.err, b"orlix: cannot give up the privileges beyond CAP_SYS_TIME: "
                         b"stopped\n")
        with open("/dev/full", "wb") as full:  # the stop said even where the output fails
            r, _ = exchange([Reply()], ("/C1",), env={"ORLIX_SHIM_REFUSE": "user"}, stdout=full)
        self.assertEqual(r.code, 2)
        self.assertEqual(r.err, b"orlix: cannot give up the privileges beyond CAP_SYS_TIME: "
                         b"stopped\norlix: cannot write standard output: No space left on "
                         b"device\n")


class RandomSource(unittest.TestCase):
    def test_an_unready_pool_is_waited_for_however_the_wait_is_interrupted(self):
        for source in ("unready", "interrupted"):
            with self.subTest(source):
                r, srv = exchange([Reply()], env={"ORLIX_SHIM_RANDOM": source}, now=T)
                self.assertEqual((r.code, r.set_to), (0, [T]), r.out)

    def test_a_failing_source_is_exit_two_before_anything_is_sent(self):
        for err, text in ((5, b"Input/output error"), (11, b"Resource temporarily unavailable")):
            with self.subTest(err=err):
                r, srv = exchange([Reply()], env={"ORLIX_SHIM_RANDOM": str(err)})
                self.assertEqual((r.code, r.set_to, srv.requests), (2, [], []))
                self.assertEqual(r.out, BANNER + b"port=%d\r\nError reading random source:%s\r\n"
                                 % (signed16(srv.port), text))


class FailingOutput(unittest.TestCase):
    """The clock is set whatever becomes of the output, and the exit code says so."""

    def check(self, err, **kw):
        r, _ = exchange([Reply()], **kw)
        self.assertEqual((r.code, r.set_to), (0, [T]))
        self.assertEqual(r.err, b"orlix: cannot write standard output: %s\n" % err)

    def test_full_device(self):
        with open("/dev/full", "wb") as full:
            self.check(b"No space left on device", stdout=full)

    def test_closed_pipe(self):
        read, write = os.pipe()
        os.close(read)
        try:
            self.check(b"Broken pipe", stdout=write)
        finally:
            os.close(write)

    def test_terminal_whose_other_side_has_gone(self):
        controller, terminal = os.openpty()
        os.close(controller)  # every write to the terminal now fails with EIO
        try:
            self.check(b"Input/output error", stdout=terminal)
        finally:
            os.close(terminal)

    def test_closed_descriptor(self):
        self.check(b"Bad file descriptor", stdout=subprocess.DEVNULL, preexec_fn=lambda: os.close(1))

    def test_a_closed_standard_error_is_opened_on_dev_null_before_the_socket(self):
        seen = []
        port = free_port()
        r = run(["/W4", "/C1", "/P%d" % port, "127.0.0.1"], preexec_fn=lambda: os.close(2),
                started=when_waiting(lambda pid: seen.append(os.readlink("/proc/%d/fd/2" % pid))))
        self.assertEqual(seen, ["/dev/null"])
        self.assertEqual((r.code, r.out), (1, BANNER + b"wait=4\r\ncount=1\r\nport=%d\r\n"
                                           b"Error: time out.\r\n" % signed16(port)))


if __name__ == "__main__":
    unittest.main()
