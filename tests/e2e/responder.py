"""A scriptable SNTP responder on 127.0.0.1 for the end-to-end tests.

Each request received is answered by the next entry of the script: a list of Reply values, each of
which may send several datagrams (or none). Requests past the end of the script get no answer.
"""
import multiprocessing
import socket
import struct
import threading
import time
from dataclasses import dataclass, field

NTP_1970 = 2208988800  # 1970 - 1900 in seconds
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux's number, where Python has no name


@dataclass
class Reply:
    whole: int = NTP_1970 + 1700000000  # transmit seconds since 1900 (mod 2^32)
    fract: int = 0
    delay: float = 0.0           # seconds before sending
    size: int = 48               # bytes sent (cut or padded with zeros)
    sender: str = "127.0.0.1"    # source address
    other_port: bool = False     # send from another port of the sender
    li: int = 0
    mode: int = 4
    stratum: int = 2
    ref: bytes = b"GPS\0"
    echo: bool = True            # copy the request's transmit timestamp into originate
    also: list = field(default_factory=list)  # further Replies to the same request

    def datagram(self, request: bytes) -> bytes:
        originate = request[40:48] if self.echo else bytes(8)
        body = struct.pack("!BBBbII4s", (self.li << 6) | (3 << 3) | self.mode, self.stratum, 6,
                           -20, 0, 0, self.ref)
        body += bytes(8) + originate + bytes(8)
        body += struct.pack("!II", self.whole & 0xFFFFFFFF, self.fract)
        return (body + bytes(max(0, self.size - 48)))[: self.size]


class Responder:
    def __init__(self, script, on_request=None):
        self.script = list(script)
        self.on_request = on_request  # called with the client's address on every request
        self.requests = []  # (arrival time stamped by the kernel, bytes, client address)
        self.sock = self._bound("127.0.0.1", 0)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._senders = []  # threads of delayed replies, joined before the socket closes

    @staticmethod
    def _bound(addr, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((addr, port))
        return s

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join()
        for t in self._senders:
            t.join()
        self.sock.close()

    @staticmethod
    def _arrival(ancillary):
        """Seconds at which the kernel received the datagram: exact however late this thread
        runs. (The wall clock, which no test changes.)"""
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", data[:16])
                return sec + nsec / 1e9
        return time.time()

    def _send(self, reply, request, client):
        if reply.delay:
            time.sleep(reply.delay)
        if reply.sender == "127.0.0.1" and not reply.other_port:
            self.sock.sendto(reply.datagram(request), client)
            return
        with self._bound(reply.sender, 0) as s:
            s.sendto(reply.datagram(request), client)

    def _serve(self):
        while not self._stop:
            try:
                request, ancillary, _, client = self.sock.recvmsg(512, 64)
            except socket.timeout:
                continue
            self.requests.append((self._arrival(ancillary), request, client))
            if self.on_request:
                self.on_request(client)
            if not self.script:
                continue
            first = self.script.pop(0)
            if first is None:
                continue
            for reply in [first] + first.also:
                t = threading.Thread(target=self._send, args=(reply, request, client), daemon=True)
                t.start()
                self._senders.append(t)


def flood(target, rate, seconds, sender="127.0.0.2"):
    """Sends junk datagrams of 48 to 60 bytes to target from sender at about rate a second, for
    seconds; returns how many went out. Meant for a process of its own."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((sender, 0))
        junk = [bytes([0x1C]) + bytes(range(n - 1)) for n in range(48, 61)]
        start = time.monotonic()
        sent = 0
        while time.monotonic() - start < seconds:
            due = int((time.monotonic() - start) * rate)
            while sent < due:
                try:
                    s.sendto(junk[sent % len(junk)], target)
                except OSError:  # a full buffer on the way: the point of a flood
                    pass
                sent += 1
            time.sleep(0.0005)
        return sent


class Flood:
    """An on_request hook: the first request starts procs processes that flood the client with
    junk from 127.0.0.2 at rate a second in all, for seconds. total() waits for them and says how
    many datagrams went out."""

    def __init__(self, rate, seconds, procs=1):
        self.rate, self.seconds, self.procs = rate, seconds, procs
        self.pool = None
        self.results = []

    def __call__(self, client):
        if self.pool is None:
            self.pool = multiprocessing.Pool(self.procs)
            self.results = [self.pool.apply_async(flood, (client, self.rate / self.procs,
                                                          self.seconds))
                            for _ in range(self.procs)]

    def total(self):
        if self.pool is None:
            return 0
        sent = sum(r.get() for r in self.results)
        self.pool.close()
        self.pool.join()
        return sent
