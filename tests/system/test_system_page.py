"""The System tab in headless Chromium (Debian's, driven by playwright-core from
tests/browser) beside a renderer on the same data folder: the tabs link the
other two pages, the licence agreement is accepted and the renderer then plays a
track to its virtual DAC, the core-load chart draws, OS tuning is applied and
shown, and the page shows what the service answers. Screenshots are kept in the
build tree."""

import http.server
import os
import shutil
import subprocess
import sys
import threading
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("ORVIK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BROWSER_DIR = SOURCE / "tests" / "browser"
NODE = shutil.which("node")
CHROMIUM = "/usr/bin/chromium"

if NODE is None:
    print("node is not installed: the System tab browser tests are skipped")
    sys.exit(0)
if not (BROWSER_DIR / "node_modules" / "playwright-core").is_dir():
    print(f"playwright-core is missing in {BROWSER_DIR}: run scripts/setup.sh --tests", file=sys.stderr)
    sys.exit(1)

import harness  # noqa: E402
import system_harness as sh  # noqa: E402
import upnp_harness as uh  # noqa: E402

IN_NETNS = uh.enter_private_netns()


@unittest.skipUnless(IN_NETNS, "needs root to make a private network namespace")
class SystemPageInBrowser(unittest.TestCase):
    def setUp(self):
        self.r = uh.Renderer()
        self.addCleanup(self.r.cleanup)
        # A newcomer: nobody has accepted the agreement yet.
        (self.r.home.suite_dir / "eula-accepted").unlink()
        samples = uh.noise(44100, 16, 3, seed=21)
        (self.r.media / "track.wav").write_bytes(uh.wav_bytes(samples, 44100, 16))
        self.media = uh.MediaServer(self.r.media)
        self.addCleanup(self.media.close)
        self.s = sh.SystemService(home=self.r.home)
        self.addCleanup(self.s.stop)
        self.s.installed()
        self.server_port = harness.free_port()
        self.s.write("Orvik Server/OrvikServer.ini", f"[UPnP]\nhttpPort={self.server_port}\n")

    def capture_check(self):
        """A local URL the browser script asks once the track is playing: answers
        "played" when the virtual DAC recorded the whole track."""
        capture = self.r.capture

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                got = uh.wait_played_capture(capture, 44100 * 2, timeout=30)
                body = b"played" if got else b"nothing played"
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return f"http://127.0.0.1:{server.server_address[1]}/"

    def test_system_page(self):
        env = self.r.home.env({"ORVIK_VIRTUAL_DACS": str(self.r.dacs), "ORVIK_SYSTEM_PORT": str(self.s.port)})
        self.r.proc = harness.start([str(harness.RENDERER)], env, stdout=subprocess.DEVNULL)
        harness.wait_for_text(self.r.home.log, "all subsystem threads started", proc=self.r.proc)
        self.s.start()
        artifacts = Path(os.environ.get("ORVIK_BIN_DIR", harness.BIN_DIR)).parent / "browser-artifacts"
        artifacts.mkdir(parents=True, exist_ok=True)
        url = self.media.url("track.wav")
        env = dict(os.environ,
                   SYSTEM_URL=f"http://127.0.0.1:{self.s.port}/",
                   SYSTEM_PORT=str(self.s.port), SERVER_PORT=str(self.server_port),
                   RENDERER_BASE=f"http://127.0.0.1:{self.r.home.http_port}",
                   RENDERER_SETUP_URL=f"http://127.0.0.1:{self.r.home.http_port}/renderer/setup",
                   TRACK_URL=url, TRACK_DIDL=uh.didl("System Tab Track", url, "audio/wav"),
                   CAPTURE_CHECK=self.capture_check(), CHROMIUM=CHROMIUM, ARTIFACTS=str(artifacts))
        proc = subprocess.run([NODE, str(BROWSER_DIR / "system_page.mjs")], cwd=BROWSER_DIR, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=400)
        print(proc.stdout)
        self.assertEqual(proc.returncode, 0, "browser cases failed (screenshots in " + str(artifacts) + ")\n"
                         + proc.stdout + "\nSystem log:\n" + self.s.log_text()[-4000:]
                         + "\nrenderer log:\n" + self.r.log_text()[-4000:])
        self.assertTrue((self.r.home.suite_dir / "eula-accepted").exists())


if __name__ == "__main__":
    unittest.main()
