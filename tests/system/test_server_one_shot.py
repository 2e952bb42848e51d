"""OrvikServer's one-shot modes: the name test, the album test, and the
service switches on the simulated service manager (whose start runs the
service and whose removal stops it)."""

import subprocess
import unittest

import harness

SERVER = harness.BIN_DIR / "OrvikServer"


class ServerOneShot(unittest.TestCase):
    def setUp(self):
        self.home = harness.RendererHome()
        self.addCleanup(self.home.cleanup)

    def run_server(self, *args):
        return subprocess.run([str(SERVER), *args], env=self.home.env(), capture_output=True, text=True,
                              timeout=60)

    def test_name_test_prints_the_parts_of_each_name(self):
        r = self.run_server("--name-test", "07 - Nordlys - Night Songs.flac", "Plain.wav")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.splitlines(), [
            "07 - Nordlys - Night Songs.flac",
            "  artist=[Nordlys] album=[] disc=0 track=7 title=[Night Songs]",
            "Plain.wav",
            "  artist=[] album=[] disc=0 track=0 title=[Plain]",
        ])
        # No settings are read or written by it.
        self.assertFalse((self.home.suite_dir / "Orvik Server" / "OrvikServer.ini").exists())

    def test_album_test_without_enrichment_fails_clearly(self):
        r = self.run_server("--album-test", "tracks.txt", "report.txt")
        self.assertEqual(r.returncode, 1)
        self.assertIn("album enrichment", r.stdout)

    def test_install_and_uninstall_on_the_simulated_manager(self):
        r = self.run_server("--install-service")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Orvik Sorvane Media Server", r.stdout)
        r = self.run_server("--uninstall-service")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Firewall rule removed.", r.stdout)

    def test_help_prints_the_usage_and_starts_nothing(self):
        # Free ports in the file, so that even a server started by mistake keeps off the defaults.
        data = self.home.suite_dir / "Orvik Server"
        data.mkdir(parents=True)
        ini = data / "OrvikServer.ini"
        ini.write_text(f"httpPort={self.home.http_port}\neventPort={self.home.event_port}\nbindIp=127.0.0.1\n")
        before = ini.read_text()
        for switch in ("--help", "-h"):
            r = subprocess.run([str(SERVER), switch], env=self.home.env(), capture_output=True, text=True,
                               timeout=20)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("Usage: OrvikServer [switch]", r.stdout)
            self.assertIn("--install-service", r.stdout)
            self.assertEqual(r.stderr, "")
        # Nothing was set up: the settings file is as it was (no identity
        # written into it), and there is no log and no library cache.
        self.assertEqual(ini.read_text(), before)
        self.assertEqual(sorted(p.name for p in data.iterdir()), ["OrvikServer.ini"])

    def test_bad_settings_and_switches_are_told_on_the_console_and_in_the_log(self):
        data = self.home.suite_dir / "Orvik Server"
        data.mkdir(parents=True)
        log = data / "OrvikServer.log"
        (data / "OrvikServer.ini").write_text(
            "udn=uuid:00000000-0000-4000-8000-000000000001\n"
            f"httpPort={self.home.http_port}\n"
            f"eventPort={self.home.event_port}\n"
            "bindIp=127.0.0.1\n"
            "localFiles=maybe\n"
            "colour=blue\n"
            f"logFile={log}\n"
            "logLevel=1\n")
        proc = harness.start([str(SERVER), "--frob"], self.home.env())
        try:
            text = harness.wait_for_text(log, f"HTTP server listening on port {self.home.http_port}", proc=proc,
                                         timeout=30)
        finally:
            code = harness.interrupt(proc)
            out, err = proc.communicate()
        self.assertEqual(code, 0)
        messages = ["Bad value in ini file: localFiles=maybe - it takes 1 or 0; keeping 0",
                    "Unknown setting in ini file: colour",
                    "Ignoring command-line argument --frob - all settings are made on the setup page."]
        for m in messages:
            self.assertIn(m + "\n", err)
            self.assertIn("[WARN] [main] " + m + "\n", text)
        self.assertIn("Setup page: http://", out)


if __name__ == "__main__":
    unittest.main()
