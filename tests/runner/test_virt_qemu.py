"""tests/vm/autopkgtest-virt-qemu's waits on a console: what a console sent past one match is
there for the next wait, however late the host read it."""
import socket
import unittest

import scripts


class Console(unittest.TestCase):
    def setUp(self):
        self.qemu = scripts.load("tests/vm/autopkgtest-virt-qemu", "virt_qemu")
        self.guest, self.host = socket.socketpair()
        self.addCleanup(self.guest.close)
        self.addCleanup(self.host.close)

    def expect(self, search, seconds=2):
        return self.qemu.expect_keeping(self.host, search, seconds)

    def test_the_prompt_read_with_the_path_before_it_still_ends_the_next_wait(self):
        # The testbed's set-up waits for the interpreter's path, then for the prompt behind it;
        # a host that reads late gets both at once.
        self.guest.sendall(b"python3 is /usr/bin/python3\r\n0b2e[3]# ")
        self.assertEqual(self.expect(b"/python"), b"python3 is /usr/bin/python")
        self.assertEqual(self.expect(b"# "), b"3\r\n0b2e[3]# ")

    def test_the_earliest_of_several_texts_ends_the_wait(self):
        self.guest.sendall(b"Password: ok\n# ")
        self.assertEqual(self.expect((b"# ", b"assword:")), b"Password:")
        self.assertEqual(self.expect(b"# "), b" ok\n# ")

    def test_a_text_that_does_not_come_times_out(self):
        self.guest.sendall(b"login: ")
        with self.assertRaises(self.qemu.VirtSubproc.Timeout):
            self.expect(b"# ", 1)


if __name__ == "__main__":
    unittest.main()
