#!/usr/bin/python3
"""A time server on 127.0.0.1:123 that answers every request with 2040-01-01 00:00:00 UTC, for
the tests that boot with it (installed as a unit by the switch test)."""
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sntp import answer  # noqa: E402

with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    s.bind(("127.0.0.1", 123))
    while True:
        request, client = s.recvfrom(512)
        s.sendto(answer(request), client)
