"""OrvikServer's setup API end to end, inside a private network namespace:
the status after the first scan, the guard, a rescan asked for on the page's
route that a ContentDirectory subscriber (GUPnP) hears as a new
SystemUpdateID, a live save, the log view and clear, and the console restart
that starts a new instance with "--wait-pid". Then the page itself in headless
Chromium (tests/browser/server_setup_page.mjs)."""

import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

import harness
import server_library
import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()
SERVER = harness.BIN_DIR / "OrvikServer"
MS = "urn:schemas-upnp-org:device:MediaServer:1"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
TOOLS = all(shutil.which(t) for t in ("sox", "flac", "ffmpeg"))
SOURCE = Path(os.environ.get("ORVIK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BROWSER_DIR = SOURCE / "tests" / "browser"
NODE = shutil.which("node")
CHROMIUM = "/usr/bin/chromium"


class Server:
    def __init__(self):
        self.home = harness.RendererHome()
        self.data = self.home.suite_dir / "Orvik Server"
        self.data.mkdir(parents=True)
        self.ini = self.data / "OrvikServer.ini"
        self.log = self.data / "OrvikServer.log"
        self.music = self.home.root / "Music"
        self.counts = server_library.make_library(self.music)
        self.port = self.home.http_port
        self.ini.write_text(
            "[UPnP]\nfriendlyName=Setup Test Server\n"
            f"httpPort={self.port}\neventPort={self.home.event_port}\nbindIp=127.0.0.1\n"
            f"[Library]\nfolder={self.music}\n[Logging]\nlogFile={self.log}\nlogLevel=1\n")
        self.proc = None
        self.other_pid = None  # an instance the server started itself

    def start(self, env=None):
        self.proc = harness.start([str(SERVER)], self.home.env(env), stdout=subprocess.DEVNULL)
        harness.wait_for_text(self.log, "scan finished", proc=self.proc, timeout=60)
        # The scan's log line goes out just before its state is published.
        # The HTTP port may take a moment to bind after that (a port that is
        # still taken is tried again).
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                if not self.status()["scanning"]:
                    break
            except (urllib.error.URLError, ConnectionError):
                pass
            time.sleep(0.05)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def request(self, path, method="GET", body=None, guard=True):
        headers = {"X-Setup": "1"} if guard else {}
        data = None
        if body is not None:
            data = body.encode()
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        req = urllib.request.Request(self.url(path), data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def status(self):
        code, body = self.request("/api/status")
        assert code == 200, body
        return json.loads(body)

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            harness.interrupt(self.proc)
        if self.other_pid:
            try:
                os.kill(self.other_pid, signal.SIGINT)
                for _ in range(200):
                    os.kill(self.other_pid, 0)
                    time.sleep(0.05)
                os.kill(self.other_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.home.cleanup()


def waiting_instances(old_pid):
    """The servers started as "--wait-pid <old_pid>" that still run."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            args = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if args[:3] == [os.path.realpath(SERVER).encode(), b"--wait-pid", str(old_pid).encode()]:
            found.append(int(entry.name))
    return sorted(found)


def end_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGINT)
            for _ in range(200):
                os.kill(pid, 0)
                time.sleep(0.05)
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def add_album(music, name, tracks=2):
    source = next(music.glob("Artist 1/Album 1/*.flac"))
    folder = music / "Artist 7" / name
    folder.mkdir(parents=True)
    for i in range(tracks):
        shutil.copy(source, folder / f"{i + 1:02d} New.flac")


@unittest.skipUnless(IN_NETNS and TOOLS, "needs root for a private network namespace, and sox, flac, ffmpeg")
class ServerSetupApi(unittest.TestCase):
    def setUp(self):
        self.s = Server()
        self.addCleanup(self.s.cleanup)
        self.s.start()

    def test_rescan_event_save_log_and_restart(self):
        s = self.s
        tracks, folders, albums, artists, _ = s.counts
        # "scan finished" is logged before the cache is saved and the scan flag cleared.
        deadline = time.monotonic() + 20
        st = s.status()
        while st["scanning"] and time.monotonic() < deadline:
            time.sleep(0.05)
            st = s.status()
        self.assertEqual((st["tracks"], st["folders"], st["albums"], st["artists"]), (tracks, folders, albums, artists))
        self.assertFalse(st["scanning"])

        cp = uh.ControlPoint(MS)
        dev = cp.device(None)
        cds = dev.get_service(CDS)
        values = []
        cds.add_notify("SystemUpdateID", str, lambda proxy, var, value: values.append(int(value)))
        cds.set_subscribed(True)
        self.assertTrue(cp.pump(20, lambda: len(values) >= 1), "no initial event")
        self.assertTrue(cp.pump(10, lambda: s.status()["subscribers"] == 1))

        add_album(s.music, "Fresh Album")
        self.assertEqual(s.request("/api/rescan", "POST", "", guard=False)[0], 403)
        self.assertEqual(s.request("/api/rescan", "POST", ""), (200, '{"ok":true}'))
        self.assertTrue(cp.pump(20, lambda: len(values) >= 2 and values[-1] > values[0]),
                        f"no event after the rescan: {values}\n" + s.log.read_text()[-2000:])
        self.assertTrue(cp.pump(10, lambda: s.status()["tracks"] == tracks + 2))
        self.assertEqual(values[-1], int(cp.call(cds, "GetSystemUpdateID", {}, ["Id"])[0]))
        self.assertEqual(values[-1], s.status()["updateId"])

        # A live save: the views switch at once and control points are told.
        seen = len(values)
        self.assertEqual(s.request("/api/settings", "POST", "tagViews=0"), (200, '{"ok":true,"rescan":false}'))
        self.assertTrue(cp.pump(20, lambda: len(values) > seen), "no event after the save")
        self.assertIn("tagViews=0", s.ini.read_text())

        code, text = s.request("/api/log", guard=False)
        self.assertEqual(code, 200)
        self.assertIn("rescan requested from 127.0.0.1", text)
        self.assertIn("top level: Folders only", text)
        self.assertEqual(s.request("/api/log/clear", "POST", ""), (200, '{"ok":true}'))
        first = s.log.read_text().splitlines()[0]
        self.assertRegex(first, r"\[setup\] Orvik Sorvane Media Server 0\.4\.12 - log cleared from the setup page by "
                                r"127\.0\.0\.1 \(Python-urllib/")

        # The console restart: a new instance waits for this one, then serves.
        before = st["instance"]
        code, body = s.request("/api/restart", "POST", "")
        self.assertEqual((code, json.loads(body)["restartUrl"]), (200, f"http://127.0.0.1:{s.port}/setup"))
        self.assertEqual(s.proc.wait(timeout=20), 0)
        deadline = time.monotonic() + 30
        new = None
        while time.monotonic() < deadline:
            try:
                new = s.status()
                if new["instance"] != before:
                    break
            except OSError:
                pass
            time.sleep(0.2)
        self.assertIsNotNone(new)
        self.assertNotEqual(new["instance"], before)
        s.other_pid = int(new["instance"].split("-")[0])
        self.assertIn("--wait-pid", Path(f"/proc/{s.other_pid}/cmdline").read_bytes().decode().replace("\0", " "))

    def test_two_quick_restart_saves_start_one_server(self):
        """Two saves that each need a restart, 0.1 s apart: the second is told
        a restart is under way, and one new instance runs, with the first
        save's settings."""
        s = self.s
        old_pid = s.proc.pid
        self.addCleanup(lambda: end_all(waiting_instances(old_pid)))
        answers = []
        first = threading.Thread(target=lambda: answers.append(s.request("/api/settings", "POST",
                                                                         "friendlyName=First+Save")))
        first.start()
        time.sleep(0.1)
        answers.append(s.request("/api/settings", "POST", "friendlyName=Second+Save"))
        first.join()
        self.assertEqual(sorted(code for code, _ in answers), [200, 409], answers)
        refused = json.loads(next(body for code, body in answers if code == 409))
        self.assertEqual((refused["ok"], refused["restarting"]), (False, True))
        self.assertEqual(refused["restartUrl"], f"http://127.0.0.1:{s.port}/setup")
        self.assertIn("already restarting", refused["error"])

        self.assertEqual(s.proc.wait(timeout=20), 0)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not waiting_instances(old_pid):
            time.sleep(0.1)
        # Any second start would have come 0.1 s after the first, before the
        # old process ended; give it time to show all the same.
        time.sleep(3)
        instances = waiting_instances(old_pid)
        self.assertEqual(len(instances), 1, instances)
        self.assertIn("friendlyName=First Save", s.ini.read_text())
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if s.status()["instance"].split("-")[0] == str(instances[0]):
                    break
            except OSError:
                pass
            time.sleep(0.2)
        self.assertEqual(s.status()["instance"].split("-")[0], str(instances[0]))

    def test_hostile_requests(self):
        s = self.s
        # A Host that names another machine (DNS rebinding) is refused.
        req = urllib.request.Request(s.url("/api/rescan"), data=b"", method="POST",
                                     headers={"X-Setup": "1", "Host": "music.example.com"})
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(req, timeout=10)
        self.assertEqual(e.exception.code, 403)
        # A value with a line break cannot reach the settings file.
        code, body = s.request("/api/settings", "POST", "friendlyName=x%0AbindIp%3D1.2.3.4")
        self.assertEqual(code, 400)
        self.assertNotIn("1.2.3.4", s.ini.read_text())
        # A body beyond the cap is refused without being held.
        code, body = s.request("/api/settings", "POST", "folders=" + "a" * (300 * 1024))
        self.assertEqual(code, 413)
        code, _ = s.request("/api/folders?path=..%2F..", guard=True)
        self.assertEqual(code, 404)
        self.assertEqual(s.status()["tracks"], s.counts[0], "still serving")

    def test_update_waits_cannot_take_every_worker(self):
        s = self.s
        socks = []
        self.addCleanup(lambda: [k.close() for k in socks])
        # Two waits from each of six addresses: the first six are held, the
        # others are told to come back later.
        for i in range(12):
            k = socket.socket()
            k.bind((f"127.0.0.{2 + i // 2}", 0))
            k.connect(("127.0.0.1", s.port))
            k.sendall(b"GET /api/update-wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            socks.append(k)
        refused = 0
        for k in socks:
            k.settimeout(1.5)
            try:
                if b" 503 " in k.recv(4096).split(b"\r\n", 1)[0]:
                    refused += 1
            except socket.timeout:
                pass
        self.assertEqual(refused, 6)
        t = time.monotonic()
        self.assertEqual(s.status()["tracks"], s.counts[0])
        self.assertLess(time.monotonic() - t, 2.0)


class TabsStub(http.server.ThreadingHTTPServer):
    """The System service's "/api/tabs", answered only once the file `on` exists."""

    def __init__(self, on, ports):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path != "/api/tabs" or not on.exists():
                    self.send_error(404)
                    return
                body = json.dumps(ports).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()


@unittest.skipUnless(IN_NETNS and TOOLS, "needs root for a private network namespace, and sox, flac, ffmpeg")
@unittest.skipUnless(NODE and (BROWSER_DIR / "node_modules" / "playwright-core").is_dir(),
                     "node and playwright-core (scripts/setup.sh --tests) are needed")
class ServerSetupPageInBrowser(unittest.TestCase):
    def test_setup_page(self):
        s = Server()
        self.addCleanup(s.cleanup)
        # Outside /tmp: the folder picker lists at most 2000 entries a folder,
        # and a shared /tmp can hold more.
        picker_root = Path(os.environ.get("ORVIK_BIN_DIR", harness.BIN_DIR)).parent / "picker-folders"
        picker_root.mkdir(parents=True, exist_ok=True)
        extra_home = Path(tempfile.mkdtemp(prefix="extra-", dir=picker_root))
        self.addCleanup(shutil.rmtree, extra_home, True)
        extra = extra_home / "Extra Music"
        (extra / "Disc 1").mkdir(parents=True)
        source = next(s.music.glob("Artist 1/Album 1/*.flac"))
        shutil.copy(source, extra / "Disc 1" / "01 Extra.flac")
        tabs_on = s.home.root / "tabs-on"
        ports = {"system": 0, "renderer": 8300, "server": s.port}
        stub = TabsStub(tabs_on, ports)
        ports["system"] = stub.server_address[1]
        self.addCleanup(stub.shutdown)
        s.start({"ORVIK_SYSTEM_PORT": str(stub.server_address[1])})
        before = s.status()["instance"]
        # Many links to one file: a rescan that reads them lasts long enough to be seen.
        links = s.music / "Many"
        artifacts = Path(os.environ.get("ORVIK_BIN_DIR", harness.BIN_DIR)).parent / "browser-artifacts"
        artifacts.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, SETUP_URL=s.url("/setup"), EXTRA=str(extra), LINKS=str(links),
                   LINK_SOURCE=str(source), TRACKS=str(s.counts[0]), LOG=str(s.log),
                   TABS_ON=str(tabs_on), SERVER_PORT=str(s.port), CHROMIUM=CHROMIUM, ARTIFACTS=str(artifacts))
        proc = subprocess.run([NODE, str(BROWSER_DIR / "server_setup_page.mjs")], cwd=BROWSER_DIR, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=400)
        print(proc.stdout)
        # The last case restarts the server from the page: the new instance is ours to end.
        try:
            s.other_pid = int(s.status()["instance"].split("-")[0])
        except OSError:
            pass
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.assertIn(str(extra), s.ini.read_text())
        self.assertNotEqual(s.status()["instance"], before)
        self.assertEqual(s.proc.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main()
