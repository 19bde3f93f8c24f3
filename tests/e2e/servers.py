"""Real time servers, started on 127.0.0.1 for one test and stopped again by their PID. They never
touch the clock: each runs with its own no-clock option and without CAP_SYS_TIME."""
import os
import shutil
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


def answers_synchronised(port):
    """True once the server gives a synchronised answer (leap indicator not 3)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        s.sendto(b"\x1b" + bytes(47), ("127.0.0.1", port))
        try:
            data = s.recv(512)
        except socket.timeout:
            return False
    return len(data) >= 48 and data[0] >> 6 != 3 and 0 < data[1] < 16


class Server:
    """A server process started in a directory of its own and stopped again by its PID."""
    port = 0

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.proc = None

    def command(self):
        raise NotImplementedError

    def __enter__(self):
        self.proc = subprocess.Popen([*DROP_SYS_TIME, *self.command()], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir.name, "log"), "w"))
        deadline = time.monotonic() + 30
        while not answers_synchronised(self.port):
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

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path


class Chronyd(Server):
    """chronyd serving its own clock at stratum 10, with control of the clock disabled (-x)."""

    def __init__(self):
        super().__init__()
        self.port = free_port()

    @staticmethod
    def available():
        return shutil.which("chronyd") is not None

    def command(self):
        conf = self.write("chrony.conf", "local stratum 10\nbindaddress 127.0.0.1\n"
                          "allow 127.0.0.1\nport %d\ncmdport 0\npidfile %s/chronyd.pid\n"
                          % (self.port, self.dir.name))
        return [shutil.which("chronyd"), "-x", "-d", "-u", "root", "-f", conf]


class Ntpsec(Server):
    """ntpsec's ntpd, unpacked from its Debian package by scripts/setup (it conflicts with chrony
    as an installed package). With no sources it serves in orphan mode at stratum 10; `disable ntp`
    and `disable kernel` keep it from disciplining the clock. It serves on port 123 only."""
    NTPD = os.path.join(os.environ.get("ORLIX_SERVERS", "/opt/orlix-test"), "ntpsec", "usr",
                        "sbin", "ntpd")
    port = 123

    @classmethod
    def available(cls):
        return os.access(cls.NTPD, os.X_OK)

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
        sys.exit(subprocess.run([a.replace("{port}", str(server.port)) for a in sys.argv[2:]],
                                stdin=subprocess.DEVNULL).returncode)
