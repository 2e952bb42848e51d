"""OrvikServer with plug-ins that leave helpers running in sessions of their
own, as daemons do (the stand-in's "escape" modes), inside a private network
namespace: one that ends at once, five quick runs and the give-up, and one
that serves. No helper outlives the run that started it, none ends before,
and none outlives the server."""

import json
import os
import shutil
import signal
import subprocess
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

import harness
import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()
SOURCE = Path(os.environ.get("ORVIK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
STANDIN = SOURCE / "tests" / "system" / "plugin_standin.py"
GAVE_UP = "failed: it keeps ending at start-up (see the log)"


def add_plugin(plugins, plugin_id, mode):
    f = plugins / plugin_id
    f.mkdir(parents=True)
    (f / "plugin.ini").write_text(f"id={plugin_id}\nexe=standin.py\n")
    (f / "mode").write_text(mode)
    shutil.copy(STANDIN, f / "standin.py")
    os.chmod(f / "standin.py", 0o755)


def helper_alive(pid):
    """Running (not a zombie) and still the stand-in, not a process that got the id since."""
    try:
        if b"standin.py" not in Path(f"/proc/{pid}/cmdline").read_bytes():
            return False
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait(ready, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if ready():
            return True
        time.sleep(0.1)
    return ready()


@unittest.skipUnless(IN_NETNS, "needs root for a private network namespace")
class PluginLeftovers(unittest.TestCase):
    def setUp(self):
        self.home = harness.RendererHome()
        self.addCleanup(self.home.cleanup)
        self.data = self.home.suite_dir / "Orvik Server"
        self.data.mkdir(parents=True)
        self.log = self.data / "OrvikServer.log"
        music = self.home.root / "Music"
        music.mkdir()
        self.port = self.home.http_port
        (self.data / "OrvikServer.ini").write_text(
            f"[UPnP]\nhttpPort={self.port}\neventPort={self.home.event_port}\nbindIp=127.0.0.1\n"
            f"[Library]\nfolder={music}\n[Logging]\nlogFile={self.log}\nlogLevel=1\n")
        program = self.home.root / "Program"
        program.mkdir()
        server = program / "OrvikServer"
        shutil.copy(harness.BIN_DIR / "OrvikServer", server)
        add_plugin(program / "Plugins", "leaver", "escape-exit")
        add_plugin(program / "Plugins", "keeper", "escape")
        self.proc = harness.start([str(server)], self.home.env(), stdout=subprocess.DEVNULL)
        self.addCleanup(self.stop)
        self.addCleanup(self.end_helpers)
        harness.wait_for_text(self.log, "keeper  started on 127.0.0.1:", proc=self.proc, timeout=60)

    def stop(self):
        if self.proc.poll() is None:
            harness.interrupt(self.proc)

    def helpers(self, plugin_id):
        path = self.data / "Plugins" / plugin_id / "escaped.txt"
        return [int(line) for line in path.read_text().split()] if path.exists() else []

    def end_helpers(self):
        for pid in self.helpers("leaver") + self.helpers("keeper"):
            if helper_alive(pid):
                os.kill(pid, signal.SIGKILL)

    def state(self, plugin_id):
        # The plug-ins start before the HTTP port is bound: until it is, there is no state yet.
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/plugins", timeout=10) as r:
                return {p["id"]: p["state"] for p in json.loads(r.read())["plugins"]}.get(plugin_id)
        except (urllib.error.URLError, ConnectionError):
            return None

    def test_no_helper_outlives_its_run(self):
        self.assertTrue(wait(lambda: self.state("leaver") == GAVE_UP, 90), self.log.read_text()[-3000:])
        left = self.helpers("leaver")
        self.assertEqual(len(left), 5)
        self.assertTrue(wait(lambda: not any(helper_alive(pid) for pid in left)),
                        [Path(f"/proc/{pid}/stat").read_text() for pid in left if helper_alive(pid)])
        self.assertIn("[WARN] [plugins] leaver had left 1 process(es) running; they were ended", self.log.read_text())

        # The plug-in that serves keeps its helper while it runs.
        self.assertTrue(wait(lambda: len(self.helpers("keeper")) == 1))
        kept = self.helpers("keeper")[0]
        self.assertTrue(helper_alive(kept))
        self.assertEqual(self.state("keeper"), "running")

        # The server stops: nothing of any run is left.
        self.assertEqual(harness.interrupt(self.proc), 0)
        self.assertTrue(wait(lambda: not helper_alive(kept), 10))


if __name__ == "__main__":
    unittest.main()
