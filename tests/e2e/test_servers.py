"""The real program against real time servers that this project did not write."""
import os
import time
import unittest

from harness import run
from servers import Chronyd, Ntpsec

# In CI a missing server is a failure, not a skip.
REQUIRED = os.environ.get("CI") == "true"


class RealServers(unittest.TestCase):
    def check(self, server_class):
        if not server_class.available():
            if REQUIRED:
                self.fail("%s is not installed (scripts/setup)" % server_class.__name__)
            self.skipTest("%s is not installed (scripts/setup)" % server_class.__name__)
        with server_class() as server:
            for options, offset in (((), 0), (("/O-6", "/S-30"), -6 * 3600 - 30),
                                    (("/O24", "/S1"), 24 * 3600 + 1)):
                before = int(time.time())
                r = run(["/V", *options, "/P%d" % server.port, "127.0.0.1"], prefix=server.prefix)
                after = int(time.time())
                self.assertEqual(r.code, 0, r.out)
                self.assertEqual(len(r.set_to), 1)
                self.assertGreaterEqual(r.set_to[0] - offset, before)
                self.assertLessEqual(r.set_to[0] - offset, after)
                self.assertTrue(r.out.endswith(b"Closing UDP port...\r\nExit: Success.\r\n"))

    def test_chronyd(self):
        self.check(Chronyd)

    def test_ntpsec(self):
        self.check(Ntpsec)


if __name__ == "__main__":
    unittest.main()
