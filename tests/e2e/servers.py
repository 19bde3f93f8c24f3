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


class Chronyd:
    """chronyd serving its own clock at stratum 10, with control of the clock disabled (-x)."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.port = free_port()
        self.proc = None

    @staticmethod
    def available():
        return shutil.which("chronyd") is not None

    def __enter__(self):
        conf = os.path.join(self.dir.name, "chrony.conf")
        with open(conf, "w") as f:
            f.write("local stratum 10\nbindaddress 127.0.0.1\nallow 127.0.0.1\n"
                    "port %d\ncmdport 0\npidfile %s/chronyd.pid\n" % (self.port, self.dir.name))
        self.proc = subprocess.Popen([*DROP_SYS_TIME, shutil.which("chronyd"), "-x", "-d",
                                      "-u", "root", "-f", conf],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir.name, "log"), "w"))
        deadline = time.monotonic() + 10
        while not answers_synchronised(self.port):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.__exit__()
                raise RuntimeError("chronyd did not start serving")
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.dir.cleanup()
