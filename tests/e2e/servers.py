"""Real time servers, started on 127.0.0.1 for one test and stopped again by their PID. They never
touch the clock: each runs with its own no-clock option and without CAP_SYS_TIME. Each shares
nothing with another run of the suite: a server that can serve on a fixed port only does so in a
network namespace of its own."""
import ctypes
import itertools
import os
import socket
import struct
import subprocess
import tempfile
import time

DROP_SYS_TIME = ("setpriv", "--inh-caps=-sys_time", "--bounding-set=-sys_time", "--")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NetNs:
    """A network namespace of the test's own with its loopback up, removed again on exit. run()
    enters it through `prefix`; socket() makes a socket inside it."""
    CLONE_NEWNET = 0x40000000
    numbers = itertools.count()

    def __init__(self):
        self.name = "orlix-test-%d-%d" % (os.getpid(), next(self.numbers))
        self.prefix = ("ip", "netns", "exec", self.name)

    def __enter__(self):
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)
        return self

    def __exit__(self, *exc):
        subprocess.run(["ip", "netns", "delete", self.name], check=True)

    def socket(self):
        libc = ctypes.CDLL(None, use_errno=True)
        with open("/proc/self/ns/net") as home, open("/run/netns/" + self.name) as there:
            if libc.setns(there.fileno(), self.CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                return socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            finally:
                libc.setns(home.fileno(), self.CLONE_NEWNET)


def answers_synchronised(port, netns=None):
    """True once the server gives a synchronised answer (leap indicator not 3)."""
    with netns.socket() if netns else socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        s.sendto(b"\x1b" + bytes(47), ("127.0.0.1", port))
        try:
            data = s.recv(512)
        except socket.timeout:
            return False
    return len(data) >= 48 and data[0] >> 6 != 3 and 0 < data[1] < 16


class Server:
    """A server process started in a directory of its own and stopped again by its PID. A client
    reaches it through `prefix` (the network namespace it serves in, if it has one)."""
    port = 0
    prefix = ()

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.proc = None
        self.netns = None

    def command(self):
        raise NotImplementedError

    def __enter__(self):
        self.proc = subprocess.Popen([*self.prefix, *DROP_SYS_TIME, *self.command()],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir.name, "log"), "w"))
        deadline = time.monotonic() + 30
        while not answers_synchronised(self.port, self.netns):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.__exit__()
                raise RuntimeError("%s did not start serving" % type(self).__name__)
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.dir.cleanup()
        if self.netns:
            self.netns.__exit__()
            self.netns = None

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path


SERVERS = os.environ.get("ORLIX_SERVERS", "/opt/orlix-test")


class Chronyd(Server):
    """chronyd, unpacked from its Debian package by scripts/setup (installed, it would be the
    machine's time service), serving its own clock at stratum 10, with control of the clock
    disabled (-x), on a free port and with no command socket (the shared /run/chrony would be
    another run's)."""
    CHRONYD = os.path.join(SERVERS, "chrony", "usr", "sbin", "chronyd")

    def __init__(self):
        super().__init__()
        self.port = free_port()

    @classmethod
    def available(cls):
        return os.access(cls.CHRONYD, os.X_OK)

    def command(self):
        conf = self.write("chrony.conf", "local stratum 10\nbindaddress 127.0.0.1\n"
                          "allow 127.0.0.1\nport %d\ncmdport 0\nbindcmdaddress /\n"
                          "pidfile %s/chronyd.pid\n" % (self.port, self.dir.name))
        return [self.CHRONYD, "-x", "-d", "-u", "root", "-f", conf]


class Ntpsec(Server):
    """ntpsec's ntpd, unpacked from its Debian package by scripts/setup as chronyd is. With no
    sources it serves in orphan mode at stratum 10; `disable ntp` and `disable kernel` keep it
    from disciplining the clock. It serves on port 123 only, so in a network namespace of its
    own."""
    NTPD = os.path.join(SERVERS, "ntpsec", "usr", "sbin", "ntpd")
    port = 123

    @classmethod
    def available(cls):
        return os.access(cls.NTPD, os.X_OK)

    def __enter__(self):
        self.netns = NetNs().__enter__()
        self.prefix = self.netns.prefix
        try:
            return super().__enter__()
        except BaseException:
            if self.netns:  # not yet removed by a failed start
                self.netns.__exit__()
            raise

    def command(self):
        conf = self.write("ntp.conf", "tos orphan 10 orphanwait 0\ninterface ignore wildcard\n"
                          "interface listen 127.0.0.1\nrestrict default\nrestrict 127.0.0.1\n"
                          "discard minimum 1 average 0\ndisable ntp\ndisable kernel\n"
                          "driftfile %s/drift\n" % self.dir.name)
        return [self.NTPD, "-n", "-c", conf, "-l", os.path.join(self.dir.name, "ntpd.log")]


if __name__ == "__main__":
    # servers.py chronyd|ntpsec COMMAND...: runs COMMAND, with {port} in its arguments replaced by
    # the server's port, while the server runs; ends with COMMAND's exit code.
    import sys
    with {"chronyd": Chronyd, "ntpsec": Ntpsec}[sys.argv[1]]() as server:
        sys.exit(subprocess.run([*server.prefix,
                                 *(a.replace("{port}", str(server.port)) for a in sys.argv[2:])],
                                stdin=subprocess.DEVNULL).returncode)
