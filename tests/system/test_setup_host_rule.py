"""The setup pages read only under a Host that names this machine.

The renderer, the media server and the System service run on one data folder
inside a private network namespace. A page on another DNS name that resolves
to this machine (DNS rebinding) sends that name as its Host: every setup
read (pages, settings, logs, paths, status) is refused with a 403 that names
the refused name and the file where it can be allowed, while what control
points and renderers fetch (descriptions, media) stays open. A name added to
"allowed-hosts.conf" is served by all three programs at once."""

import http.client
import json
import subprocess
import time
import unittest

import harness
import system_harness
import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()
SERVER = harness.BIN_DIR / "OrvikServer"
REBOUND = "music.attacker.example"
ROUTER_NAME = "musicpc.lan"


def get(port, path, host):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        # The page's own header: the folder browser asks for it.
        conn.request("GET", path, headers={"Host": host, "X-Setup": "1"})
        r = conn.getresponse()
        return r.status, r.getheader("Content-Type", ""), r.read()
    finally:
        conn.close()


def wait_port(port, path, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if get(port, path, "127.0.0.1")[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise AssertionError(f"port {port} did not answer {path}")


@unittest.skipUnless(IN_NETNS, "needs root for a private network namespace")
class SetupHostRule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = harness.RendererHome()
        home = cls.home
        home.write_ini(f"[UPnP]\nfriendlyName=Host Rule Renderer\nhttpPort={home.http_port}\n"
                       f"eventPort={home.event_port}\nbindIp=127.0.0.1\n[Logging]\nlogFile={home.log}\n")
        cls.server_port, server_event = harness.free_port_pair()
        server_dir = home.suite_dir / "Orvik Server"
        server_dir.mkdir(parents=True)
        music = home.root / "Music"
        music.mkdir()
        (server_dir / "OrvikServer.ini").write_text(
            f"[UPnP]\nfriendlyName=Host Rule Server\nhttpPort={cls.server_port}\neventPort={server_event}\n"
            f"bindIp=127.0.0.1\n[Library]\nfolder={music}\n[Logging]\nlogFile={server_dir / 'OrvikServer.log'}\n")
        cls.renderer = harness.start([str(harness.RENDERER)], home.env(), stdout=subprocess.DEVNULL)
        cls.server = harness.start([str(SERVER)], home.env(), stdout=subprocess.DEVNULL)
        cls.system = system_harness.SystemService(home=home)
        cls.system.start()
        wait_port(home.http_port, "/renderer/api/status")
        wait_port(cls.server_port, "/api/status")

    @classmethod
    def tearDownClass(cls):
        for proc in (cls.renderer, cls.server):
            if proc.poll() is None:
                harness.interrupt(proc)
            for f in (proc.stdout, proc.stderr):
                if f:
                    f.close()
        cls.system.cleanup()
        cls.home.cleanup()

    def reads(self):
        """Every program's setup reads, as (port, path)."""
        r, s, y = self.home.http_port, self.server_port, self.system.port
        return [(r, "/renderer/setup"), (r, "/renderer/api/log"), (r, "/renderer/api/settings"),
                (r, "/renderer/api/status"), (r, "/"),
                (s, "/setup"), (s, "/"), (s, "/untagged"), (s, "/api/log"), (s, "/api/settings"),
                (s, "/api/untagged"), (s, "/api/status"), (s, "/api/plugins"), (s, "/api/folders"),
                (y, "/"), (y, "/api/logs"), (y, "/api/info"), (y, "/api/updates"), (y, "/api/tuning")]

    def test_reads_under_a_foreign_name_are_refused_and_say_where_to_allow_it(self):
        allowed_file = str(self.home.suite_dir / "allowed-hosts.conf")
        for port, path in self.reads():
            with self.subTest(port=port, path=path):
                status, kind, body = get(port, path, f"{REBOUND}:{port}")
                self.assertEqual(status, 403, body[:300])
                text = body.decode()
                self.assertIn(f'"{REBOUND}"', text.replace('\\"', '"').replace("&quot;", '"'))
                self.assertIn(allowed_file, text)
                if "/api/" in path:
                    self.assertTrue(kind.startswith("application/json"), kind)
                    self.assertFalse(json.loads(body)["ok"])
                else:
                    self.assertTrue(kind.startswith("text/html"), kind)
                # The machine's own names are served.
                for host in (f"127.0.0.1:{port}", "localhost", f"localhost:{port}"):
                    self.assertEqual(get(port, path, host)[0], 200, (host, path))

    def test_what_control_points_fetch_stays_open(self):
        for port, path in ((self.home.http_port, "/renderer/description.xml"),
                           (self.server_port, "/description.xml")):
            with self.subTest(path=path):
                self.assertEqual(get(port, path, f"{REBOUND}:{port}")[0], 200)

    def test_a_name_in_the_setting_file_is_served_by_every_program(self):
        settings = self.home.suite_dir / "allowed-hosts.conf"
        try:
            settings.write_text(f"# the router's name for this PC\n{ROUTER_NAME}\n")
            for port, path in self.reads():
                with self.subTest(port=port, path=path):
                    self.assertEqual(get(port, path, f"{ROUTER_NAME}:{port}")[0], 200)
                    self.assertEqual(get(port, path, f"x.{ROUTER_NAME}:{port}")[0], 403)
        finally:
            settings.unlink(missing_ok=True)
        self.assertEqual(get(self.server_port, "/api/log", ROUTER_NAME)[0], 403)


if __name__ == "__main__":
    unittest.main()
