"""OrvikServer with plug-ins, end to end inside a private network namespace:
the server is copied into a program folder of its own with a "Plugins" folder
beside it holding the stand-in plug-in (tests/system/plugin_standin.py) three
times: one that serves, one that ends at once (given up after five quick
runs, its name full of HTML) and one with a bad plugin.ini. The test drives
the proxy below "/plugins/", the plug-in's callbacks (a "/pluginapi/rescan"
from the plug-in starts a rescan that finds a new album), the token rules,
the log relay, and checks that the plug-ins end with the server."""

import json
import os
import shutil
import signal
import socket
import subprocess
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

import harness
import server_library
import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()
TOOLS = all(shutil.which(t) for t in ("sox", "flac", "ffmpeg"))
SOURCE = Path(os.environ.get("ORVIK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
STANDIN = SOURCE / "tests" / "system" / "plugin_standin.py"
BROWSER_DIR = SOURCE / "tests" / "browser"
NODE = shutil.which("node")
CHROMIUM = "/usr/bin/chromium"
GAVE_UP = "failed: it keeps ending at start-up (see the log)"
EVIL = '<img src=x onerror="alert(1)">Quitter'


def add_plugin(plugins, folder, ini, mode="serve"):
    f = plugins / folder
    f.mkdir(parents=True)
    (f / "plugin.ini").write_text(ini)
    (f / "mode").write_text(mode)
    shutil.copy(STANDIN, f / "standin.py")
    os.chmod(f / "standin.py", 0o755)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@unittest.skipUnless(IN_NETNS and TOOLS, "needs root for a private network namespace, and sox, flac, ffmpeg")
class ServerPlugins(unittest.TestCase):
    def setUp(self):
        self.home = harness.RendererHome()
        self.addCleanup(self.home.cleanup)
        self.data = self.home.suite_dir / "Orvik Server"
        self.data.mkdir(parents=True)
        self.log = self.data / "OrvikServer.log"
        self.music = self.home.root / "Music"
        self.counts = server_library.make_library(self.music, artists=1, albums=1, tracks=2)
        self.port = self.home.http_port
        (self.data / "OrvikServer.ini").write_text(
            "[UPnP]\nfriendlyName=Plugin Test Server\n"
            f"httpPort={self.port}\neventPort={self.home.event_port}\nbindIp=127.0.0.1\n"
            f"[Library]\nfolder={self.music}\n[Logging]\nlogFile={self.log}\nlogLevel=1\n")
        program = self.home.root / "Program"
        program.mkdir()
        self.server = program / "OrvikServer"
        shutil.copy(harness.BIN_DIR / "OrvikServer", self.server)
        plugins = program / "Plugins"
        add_plugin(plugins, "standin", "\ufeffid=std\r\nname=Stand-in\r\nversion=1.0\r\nbutton=Open it\r\nexe=standin.py\r\n")
        add_plugin(plugins, "quitter", f"id=quitter\nname={EVIL}\nversion=2\nexe=standin.py\n", mode="exit")
        add_plugin(plugins, "bad", "id=Bad.Id\nexe=standin.py\n")
        self.proc = harness.start([str(self.server)], self.home.env(), stdout=subprocess.DEVNULL)
        self.addCleanup(self.stop)
        harness.wait_for_text(self.log, "scan finished", proc=self.proc, timeout=60)
        harness.wait_for_text(self.log, "std 1.0 started on 127.0.0.1:", proc=self.proc, timeout=30)

    def stop(self):
        if self.proc.poll() is None:
            harness.interrupt(self.proc)

    def request(self, path, method="GET", headers=None, body=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=body, method=method,
                                     headers=headers or {})
        opener = urllib.request.build_opener(NoRedirect)
        try:
            with opener.open(req, timeout=20) as r:
                return r.status, dict(r.headers), r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read().decode()

    def runs(self, plugin_id):
        path = self.data / "Plugins" / plugin_id / "runs.jsonl"
        return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []

    def plugin_list(self):
        code, headers, body = self.request("/api/plugins")
        self.assertEqual(code, 200)
        return {p["id"]: p for p in json.loads(body)["plugins"]}

    def wait(self, ready, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if ready():
                return True
            time.sleep(0.1)
        return ready()

    def test_proxy_callbacks_give_up_and_end(self):
        listed = self.plugin_list()
        self.assertEqual(sorted(listed), ["quitter", "std"])
        self.assertEqual(listed["std"], {"id": "std", "name": "Stand-in", "version": "1.0", "button": "Open it",
                                         "description": "", "state": "running"})
        log = self.log.read_text()
        self.assertIn("plugin.ini needs a valid id and an exe in the same folder", log)
        self.assertIn("[INFO] [plugins] found Stand-in 1.0 (std)", log)

        # The token is in the environment, not on the command line.
        self.assertTrue(self.wait(lambda: self.runs("std") and self.request("/plugins/std/echo")[0] == 200, 10))
        run = self.runs("std")[0]
        token = run["token"]
        self.assertRegex(token, r"^[0-9a-f]{32}$")
        cmdline = Path(f"/proc/{run['pid']}/cmdline").read_bytes()
        self.assertNotIn(token.encode(), cmdline)
        self.assertNotIn(b"--token", cmdline)
        self.assertIn(f"ORVIK_PLUGIN_TOKEN={token}".encode(), Path(f"/proc/{run['pid']}/environ").read_bytes())
        self.assertEqual(run["server_port"], self.port)

        code, headers, _ = self.request("/plugins/std")
        self.assertEqual((code, headers.get("Location")), (302, "/plugins/std/"))
        code, headers, body = self.request("/plugins/std/echo?a=1+2", headers={"Cookie": "c=1", "X-Setup": "1"})
        self.assertEqual(code, 200)
        echo = json.loads(body)
        self.assertEqual(echo["path"], "/echo?a=1+2")
        self.assertEqual(echo["headers"]["X-Plugin-Token"], token)
        self.assertNotIn("Cookie", echo["headers"])
        code, headers, _ = self.request("/plugins/std/redirect-local")
        self.assertEqual(headers.get("Location"), "/plugins/std/inner/page")

        # Callbacks: the plug-in's own, with its token; others are refused.
        code, _, body = self.request("/plugins/std/call/folders")
        called = json.loads(body)
        self.assertEqual(called["status"], 200)
        self.assertEqual(json.loads(called["body"]), {"folders": [str(self.music)]})
        for h in ({}, {"X-Plugin-Token": "0" * 32}, {"X-Plugin-Token": token.upper()}):
            self.assertEqual(self.request("/pluginapi/folders", headers=h)[0], 403)
            self.assertEqual(self.request("/pluginapi/rescan", "POST", headers=h, body=b"")[0], 403)
        code, _, body = self.request("/plugins/std/call/folders?token=" + "1" * 32)
        self.assertEqual(json.loads(body)["status"], 403)

        # A rescan asked for by the plug-in finds a new album.
        tracks = self.counts[0]
        album = self.music / "Artist 9" / "New Album"
        album.mkdir(parents=True)
        shutil.copy(next(self.music.glob("Artist 1/Album 1/*.flac")), album / "01 New.flac")
        code, _, body = self.request("/plugins/std/call/rescan", "POST", body=b"")
        self.assertEqual(json.loads(body), {"status": 200, "body": '{"ok":true}'})
        self.assertTrue(self.wait(lambda: json.loads(self.request("/api/status")[2])["tracks"] == tracks + 1),
                        self.log.read_text()[-3000:])
        self.assertIn("a plugin asked for a library rescan", self.log.read_text())

        # Oversize bodies are not forwarded, nor read.
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
            sock.sendall(b"POST /plugins/std/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                         b"Content-Length: %d\r\n\r\nxyz" % (16 * 1024 * 1024 + 1))
            self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 413 "))

        # The one that ends at once: five quick runs, then given up.
        self.assertTrue(self.wait(lambda: self.plugin_list()["quitter"]["state"] == GAVE_UP, 60),
                        self.log.read_text()[-3000:])
        self.assertEqual(len(self.runs("quitter")), 5)
        log = self.log.read_text()
        self.assertIn("[WARN] [plugins] quitter ended (exit code 3) - restarting it", log)
        self.assertIn("[WARN] [plugins] quitter ended (exit code 3) - five quick failures in a row, not restarting it",
                      log)
        self.assertIn("giving up at once", log)  # its own output, relayed
        self.assertRegex(log, r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.000\] \[INFO\] standin: mode serve on port \d+")
        code, headers, body = self.request("/plugins/quitter/")
        self.assertEqual((code, headers.get("Retry-After")), (503, "3"))
        self.assertNotIn("<img", body)
        self.assertIn("&lt;img src=x onerror=&quot;alert(1)&quot;&gt;Quitter is starting&hellip;", body)

        self.browser_cases()

        # A restarted plug-in: new port and token, the old token no longer opens the callbacks.
        os.kill(run["pid"], signal.SIGKILL)
        self.assertTrue(self.wait(lambda: len(self.runs("std")) == 2 and
                                  self.plugin_list()["std"]["state"] == "running", 30))
        second = self.runs("std")[1]
        self.assertNotEqual(second["token"], token)
        self.assertTrue(self.wait(lambda: self.request("/plugins/std/echo")[0] == 200, 10))
        self.assertEqual(self.request("/pluginapi/folders", headers={"X-Plugin-Token": token})[0], 403)
        self.assertEqual(self.request("/pluginapi/folders", headers={"X-Plugin-Token": second["token"]})[0], 200)

        # The plug-in ends with the server.
        self.assertTrue(alive(second["pid"]))
        self.assertEqual(harness.interrupt(self.proc), 0)
        self.assertTrue(self.wait(lambda: not alive(second["pid"]), 10))


    def browser_cases(self):
        if not (NODE and (BROWSER_DIR / "node_modules" / "playwright-core").is_dir() and os.path.exists(CHROMIUM)):
            print("browser cases skipped: needs node, playwright-core in tests/browser and chromium")
            return
        artifacts = Path(os.environ.get("ORVIK_BIN_DIR", harness.BIN_DIR)).parent / "browser-artifacts"
        artifacts.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, SETUP_URL=f"http://127.0.0.1:{self.port}/setup", EVIL=EVIL, GAVE_UP=GAVE_UP,
                   CHROMIUM=CHROMIUM, ARTIFACTS=str(artifacts))
        proc = subprocess.run([NODE, str(BROWSER_DIR / "server_plugins_page.mjs")], cwd=BROWSER_DIR, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        print(proc.stdout)
        self.assertEqual(proc.returncode, 0, proc.stdout)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


if __name__ == "__main__":
    unittest.main()
