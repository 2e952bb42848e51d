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


if __name__ == "__main__":
    unittest.main()
