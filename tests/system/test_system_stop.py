"""OrvikSystem's port and its stop: a second copy on the same port finds the
port taken, says so and takes it once the first copy has ended; SIGINT (also
when started in the background, where the shell ignores it) and SIGTERM stop
a console run cleanly."""

import signal
import socket
import subprocess
import unittest

import harness
import system_harness as sh


def answers(port, path="/api/eula"):
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        c.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            b = c.recv(65536)
            if not b:
                break
            data += b
        c.close()
        return data.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


class SecondCopy(unittest.TestCase):
    def test_a_second_copy_finds_the_port_taken_and_takes_it_when_free(self):
        first = sh.SystemService()
        self.addCleanup(first.cleanup)
        first.start()
        second = sh.SystemService(port=first.port)
        self.addCleanup(second.cleanup)
        second.start(extra_env={"ORVIK_SYSTEM_PORT_RETRY_MS": "200"}, wait=False)
        second.wait_log(f"[ERROR] system: cannot use port {first.port} for the System tab - another program on this "
                        "PC uses it; trying again every minute")
        self.assertNotIn(f"System tab on port {first.port}", second.log_text())
        # Every client reaches the first copy: the second one never listens
        # beside it (the kernel would split the connections between them).
        for _ in range(16):
            self.assertTrue(answers(first.port))
        self.assertEqual(second.log_text().count("cannot use port"), 1)
        first.stop()
        second.wait_log(f"System tab on port {first.port}")
        self.assertTrue(answers(first.port))


class Stop(unittest.TestCase):
    def test_sigint_and_sigterm_stop_cleanly(self):
        cases = [
            # (signal, started in the background: SIGINT ignored as a shell's "&" leaves it)
            (signal.SIGINT, False),
            (signal.SIGINT, True),
            (signal.SIGTERM, False),
            (signal.SIGTERM, True),
        ]
        for signo, background in cases:
            with self.subTest(signal=signo.name, background=background):
                s = sh.SystemService()
                self.addCleanup(s.cleanup)
                ignore = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if background else None
                s.proc = subprocess.Popen([str(sh.SYSTEM), "--port", str(s.port)], env=s.env(),
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, text=True, preexec_fn=ignore)
                s.wait_log(f"System tab on port {s.port}")
                self.assertTrue(answers(s.port))
                s.proc.send_signal(signo)
                try:
                    code = s.proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    s.proc.kill()
                    s.proc.wait()
                    self.fail(f"OrvikSystem did not end after {signo.name}:\n{s.log_text()[-2000:]}")
                self.assertEqual(code, 0, s.log_text()[-2000:])
                log = s.log_text()
                stop = log.find(f"service: stop requested ({signo.name})")
                self.assertGreaterEqual(stop, 0, log[-2000:])
                self.assertIn("service: stopped\n", log[stop:])
                self.assertFalse(answers(s.port))


if __name__ == "__main__":
    unittest.main()
