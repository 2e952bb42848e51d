"""The renderer's setup page in headless Chromium (Debian's, driven by
playwright-core from tests/browser): loading, choosing and saving a DAC, a
validation error, live status over the event stream while a track plays on the
virtual DAC, the EQ editor's graph and level note, a filter-file import,
the log view, and the layout at phone width (375 px). Screenshots are kept in
the build tree."""

import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("ORVIK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BROWSER_DIR = SOURCE / "tests" / "browser"
NODE = shutil.which("node")
CHROMIUM = "/usr/bin/chromium"

if NODE is None:
    print("node is not installed: the setup page browser tests are skipped")
    sys.exit(0)
if not (BROWSER_DIR / "node_modules" / "playwright-core").is_dir():
    print(f"playwright-core is missing in {BROWSER_DIR}: run scripts/setup.sh --tests", file=sys.stderr)
    sys.exit(1)

import harness  # noqa: E402
import upnp_harness as uh  # noqa: E402

IN_NETNS = uh.enter_private_netns()

FILTER_FILE = ("Preamp: -6.1 dB\r\n"
               "Filter 1: ON PK Fc 105 Hz Gain -2.5 dB Q 0.70\r\n"
               "Filter 2: ON LSC Fc 80 Hz Gain 3.0 dB Q 0.71\r\n"
               "Filter 3: ON NONE\r\n")


@unittest.skipUnless(IN_NETNS, "needs root to make a private network namespace")
class SetupPageInBrowser(unittest.TestCase):
    def setUp(self):
        self.r = uh.Renderer()
        self.addCleanup(self.r.cleanup)
        home = self.r.home
        self.r.dacs.write_text(
            "[Test USB DAC]\nid=test-usb-dac\nusb=1\nrates=44100,48000,88200,96000\nformats=16,24,32/24,32\n"
            "periodFrames=480\nvolume=-100,0,0.5\nmute=1\npresent=1\nclock=real\n"
            "[Second DAC]\nid=second-dac\nusb=1\nrates=44100,48000\nformats=16,24\npresent=1\nclock=real\n")
        home.write_ini(
            "[UPnP]\nfriendlyName=Orvik Browser Renderer\n"
            f"httpPort={home.http_port}\neventPort={home.event_port}\nbindIp=127.0.0.1\n"
            "[Audio]\noutputDevice=Test USB DAC\nstreamBufMb=16\noutputBufMb=32\nidleTimeoutSec=1\n"
            f"[Logging]\nlogFile={home.log}\nengineLogLevel=1\n"
            "[DAC Test USB DAC]\nbackendPriority=wasapi\n")
        eq_dir = home.settings_dir / "EQ"
        eq_dir.mkdir()
        (eq_dir / "AutoEq ParametricEQ.txt").write_text(FILTER_FILE, newline="")
        self.home_dir = home.root / "user-home"
        self.home_dir.mkdir()
        samples = uh.noise(44100, 16, 20, seed=13)
        (self.r.media / "track.wav").write_bytes(uh.wav_bytes(samples, 44100, 16))
        self.media = uh.MediaServer(self.r.media)
        self.addCleanup(self.media.close)

    def start_renderer(self):
        env = self.r.home.env({"ORVIK_VIRTUAL_DACS": str(self.r.dacs), "HOME": str(self.home_dir)})
        self.r.proc = harness.start([str(harness.RENDERER)], env, stdout=subprocess.DEVNULL)
        harness.wait_for_text(self.r.home.log, "all subsystem threads started", proc=self.r.proc)

    def test_setup_page(self):
        self.start_renderer()
        artifacts = Path(os.environ.get("ORVIK_BIN_DIR", harness.BIN_DIR)).parent / "browser-artifacts"
        artifacts.mkdir(parents=True, exist_ok=True)
        url = self.media.url("track.wav")
        env = dict(os.environ,
                   SETUP_URL=f"http://127.0.0.1:{self.r.home.http_port}/renderer/setup",
                   RENDERER_BASE=f"http://127.0.0.1:{self.r.home.http_port}",
                   TRACK_URL=url, TRACK_DIDL=uh.didl("Browser Test Track", url, "audio/wav"),
                   CHROMIUM=CHROMIUM, ARTIFACTS=str(artifacts))
        proc = subprocess.run([NODE, str(BROWSER_DIR / "setup_page.mjs")], cwd=BROWSER_DIR, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=400)
        print(proc.stdout)
        self.assertEqual(proc.returncode, 0, "browser cases failed (screenshots in " + str(artifacts) + ")\n"
                         + proc.stdout + "\nrenderer log:\n" + self.r.log_text()[-6000:])
        ini = self.r.home.ini.read_text()
        # The page lists the DAC through both back ends; either entry names it.
        self.assertRegex(ini, r"(?m)^outputDevice=(wdmks:)?Second DAC$")
        self.assertIn("idleTimeoutSec=5", ini)


if __name__ == "__main__":
    unittest.main()
