"""The renderer's one-shot modes: the device listing (which the setup page
parses), the order in which one-shot options win, usage and the self-test's
refusal of a plain path."""

import subprocess
import sys
import unittest

import harness

DACS = """[Alpha DAC]
id=alpha
usb=1
rates=44100,96000
formats=16,24
present=1
[Unplugged DAC]
id=beta
usb=1
rates=48000
formats=32
present=0
"""


class OneShotModes(unittest.TestCase):
    def setUp(self):
        self.home = harness.RendererHome()
        self.addCleanup(self.home.cleanup)
        self.dacs = self.home.root / "dacs.ini"
        self.dacs.write_text(DACS)

    def run_renderer(self, *args):
        env = self.home.env({"ORVIK_VIRTUAL_DACS": str(self.dacs)})
        return subprocess.run([str(harness.RENDERER), *args], env=env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=60)

    def test_plain_listing_shows_present_devices_only(self):
        r = self.run_renderer("--list-devices")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout,
                         "Output devices:\n"
                         "  1 - Alpha DAC [WASAPI] {bits:}{rates:}\n"
                         "\n"
                         "WDM-KS output devices:\n"
                         "  2 - Alpha DAC [WDM-KS] {bits:16,24}{rates:44100,96000}{backend:waveRT,waveCyclic}"
                         "{dop:}{vol:none,0}\n"
                         "\n")

    def test_full_listing_probes_the_device(self):
        r = self.run_renderer("--list-devices-full")
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "Output devices:")
        self.assertEqual(lines[1], "  1 - Alpha DAC [WASAPI] {bits:16,24}{rates:44100,96000}{dop:}{vol:none,0}")
        self.assertIn("        44100 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=fail)", lines)
        self.assertNotIn("Unplugged DAC", r.stdout)

    def test_the_listing_wins_over_every_other_mode(self):
        # Whatever the order on the command line.
        for args in (["--engine", "--list-devices"], ["--list-devices", "--engine"],
                     ["--install-service", "--list-devices"]):
            with self.subTest(args=args):
                r = self.run_renderer(*args)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.startswith("Output devices:\n"), r.stdout)

    def test_help_prints_the_usage(self):
        r = self.run_renderer("--help")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("Orvik Sorvane Network Renderer\n"), r.stdout)

    def test_engine_self_test_refuses_a_plain_path(self):
        r = self.run_renderer("--engine-selftest", "/nonexistent.flac")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, "selftest: only http:// and file:/// URLs\n")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
