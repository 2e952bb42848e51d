"""The renderer in a console: banner, log, identity written back and kept,
"cpu-layout.json", and Ctrl+C ending it with exit code 0."""

import json
import re
import sys
import unittest

import harness


class RendererConsole(unittest.TestCase):
    def setUp(self):
        self.home = harness.RendererHome()
        self.addCleanup(self.home.cleanup)
        self.home.write_ini(
            "[UPnP]\n"
            "friendlyName=Test Renderer\n"
            f"httpPort={self.home.http_port}\n"
            f"eventPort={self.home.event_port}\n"
            "bindIp=127.0.0.1\n"
            "[Logging]\n"
            f"logFile={self.home.log}\n"
        )

    def run_once(self):
        offset = self.home.log.stat().st_size if self.home.log.exists() else 0
        proc = harness.start([str(harness.RENDERER)], self.home.env())
        try:
            harness.wait_for_text(self.home.log, "all subsystem threads started", proc=proc, offset=offset)
        except AssertionError:
            proc.kill()
            out, err = proc.communicate()
            raise AssertionError(f"renderer did not start\nstdout:\n{out}\nstderr:\n{err}")
        code = harness.interrupt(proc)
        out, _ = proc.communicate()
        return code, out, self.home.log.read_text()

    def udn_in_ini(self):
        m = re.search(r"^\s*udn\s*=\s*(\S+)\s*$", self.home.ini.read_text(), re.M)
        return m.group(1) if m else None

    def test_start_banner_log_identity_and_stop(self):
        code, out, log = self.run_once()
        self.assertEqual(code, 0)

        lines = out.splitlines()
        self.assertGreaterEqual(len(lines), 5, out)
        self.assertEqual(lines.pop(0), f"Settings: {self.home.ini}")
        self.assertEqual(lines[0], 'Orvik Sorvane Network Renderer 0.8.1.2 - "Test Renderer"')
        self.assertRegex(lines[1], rf"^Setup page: http://\S+:{self.home.http_port}/renderer/setup$")
        self.assertEqual(lines[2], f"Logging to {self.home.log}")
        self.assertEqual(lines[3], "Close this window or press Ctrl+C to stop.")

        # Renderer lines, and the engine child's lines relayed as they are.
        stamp = r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] "
        line_re = re.compile(stamp + r"(\[(DEBUG|INFO|WARN|ERROR)\] \[[a-z-]+\] |\w+:\d+ )")
        for line in log.splitlines():
            self.assertRegex(line, line_re)

        udn = self.udn_in_ini()
        self.assertIsNotNone(udn)
        self.assertRegex(udn, r"^uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertIn(
            f'[INFO] [main] Orvik Sorvane Network Renderer 0.8.1.2 starting: friendly-name="Test Renderer" '
            f"udn={udn} http-port={self.home.http_port} event-port={self.home.event_port} ip=127.0.0.1 ",
            log)
        self.assertIn("[WARN] [main] could not detect a LAN address -- control points on other machines "
                      "will not find this renderer; set bindIp in the ini file", log)
        self.assertIn("[INFO] [cpu] ", log)

        layout = self.home.suite_dir / "cpu-layout.json"
        self.assertTrue(layout.exists())
        doc = json.loads(layout.read_text())
        self.assertIsInstance(doc, dict)

        # A second start keeps the identity made by the first.
        code, _, _ = self.run_once()
        self.assertEqual(code, 0)
        self.assertEqual(self.udn_in_ini(), udn)

    def test_taken_http_port_is_reported(self):
        import socket
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("0.0.0.0", self.home.http_port))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        code, _, log = self.run_once()
        self.assertEqual(code, 0)
        self.assertIn(f"[ERROR] [http-server] failed to bind HTTP server to port {self.home.http_port} "
                      "(in use by another program? change httpPort in the ini file)", log)

    def test_empty_log_file_gives_a_console_of_one_line(self):
        self.home.write_ini(
            f"[UPnP]\nhttpPort={self.home.http_port}\neventPort={self.home.event_port}\n"
            "bindIp=127.0.0.1\n[Logging]\nlogFile=\n")
        proc = harness.start([str(harness.RENDERER)], self.home.env())
        # Without a log there is nothing to wait on: the identity written back shows start-up ran.
        import time
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.udn_in_ini() is None:
            time.sleep(0.05)
        time.sleep(0.5)
        self.assertIsNone(proc.poll())
        code = harness.interrupt(proc)
        self.assertEqual(code, 0)
        out, _ = proc.communicate()
        # The one line said at every start, log or none: which settings file is read.
        self.assertEqual(out, f"Settings: {self.home.ini}\n")
        self.assertFalse(self.home.log.exists())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
