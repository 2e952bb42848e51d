"""OrvikSystem in a console: the System tab's page and routes over HTTP, the
licence agreement, the refusals of unguarded or foreign requests, the other
programs' settings, the log view, power requests, the port retry, the service
install on the simulated service manager, and hostile clients."""

import json
import os
import shutil
import socket
import subprocess
import time
import unittest

import harness
import system_harness as sh
import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()

LAYOUT = ("{\n  \"pinning\": true,\n  \"audio_core\": { \"automatic\": 2, \"chosen\": 2 },\n"
          "  \"cpu\": {\n    \"meets_minimum\": true,\n"
          "    \"signature\": \"0.0.1,1.0.1,2.1.1,3.1.1\"\n  },\n"
          "  \"roles\": {\n    \"render\": [2],\n    \"engine\": [3],\n    \"upnp\": [],\n    \"server\": [0, 1]\n  }\n}\n")


class SystemConsole(unittest.TestCase):
    def setUp(self):
        self.s = sh.SystemService()
        self.addCleanup(self.s.cleanup)

    def test_page_icon_agreement_file_and_unknown_paths(self):
        self.s.start()
        for path in ("/", "/system"):
            status, headers, body = self.s.request("GET", path)
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
            self.assertEqual(headers["cache-control"], "no-store")
            self.assertIn(b"<title>Orvik System</title>", body)
        status, headers, body = self.s.request("GET", "/images/Orvik-suite-icon.png")
        self.assertEqual((status, headers["content-type"], headers["cache-control"]), (200, "image/png", "max-age=86400"))
        self.assertEqual(body[:8], b"\x89PNG\r\n\x1a\n")
        status, headers, body = self.s.request("GET", "/EULA.rtf")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-disposition"], 'attachment; filename="EULA.rtf"')
        self.assertEqual(headers["content-type"], "application/rtf")
        self.assertTrue(body.startswith(b"{\\rtf1"))
        self.assertEqual(self.s.request("GET", "/api/nothing")[0], 404)
        self.assertIn("Orvik System 0.4.0.4 (suite ), console", self.s.log_text())

    def test_agreement_accepted_on_the_page(self):
        self.s.start()
        marker = self.s.home.suite_dir / "eula-accepted"
        doc = self.s.get_json("/api/eula")
        self.assertEqual((doc["version"], doc["accepted"], doc["acceptedAt"]), (sh.AGREEMENT_ID, False, ""))
        self.assertIn("<h3>", doc["html"])
        self.assertFalse(marker.exists())
        # Refusals: no X-Setup, X-Setup 0, a foreign Host, a stale version.
        self.assertEqual(self.s.post("/api/eula/accept", {"version": sh.AGREEMENT_ID}, setup=False),
                         (403, {"ok": False, "message": "forbidden"}))
        self.assertEqual(self.s.post("/api/eula/accept", {"version": sh.AGREEMENT_ID}, headers={"X-Setup": "0"})[0], 403)
        self.assertEqual(self.s.post("/api/eula/accept", {"version": sh.AGREEMENT_ID},
                                     headers={"Host": "music.attacker.example"})[0], 403)
        for version in ("", "1", sh.AGREEMENT_ID + "x"):
            self.assertEqual(self.s.post("/api/eula/accept", {"version": version}),
                             (409, {"ok": False, "message": "the agreement has changed - please read it again"}))
        self.assertFalse(marker.exists())
        self.assertEqual(self.s.post("/api/eula/accept", {"version": sh.AGREEMENT_ID}), (200, {"ok": True}))
        self.assertEqual(marker.read_text(), sh.AGREEMENT_ID + "\n")
        doc = self.s.get_json("/api/eula")
        self.assertTrue(doc["accepted"])
        self.assertRegex(doc["acceptedAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\dZ$")
        record = json.loads((self.s.home.suite_dir / "eula.json").read_text())
        self.assertEqual(record["from"], "127.0.0.1")
        self.assertIn(f"agreement: licence agreement {sh.AGREEMENT_ID} accepted from 127.0.0.1", self.s.log_text())

    def test_marker_follows_the_record_at_start(self):
        self.s.write("eula-accepted", "by hand\n")
        self.s.start()
        self.assertFalse((self.s.home.suite_dir / "eula-accepted").exists())
        self.s.stop()
        self.s.write("eula.json", '{"version":"1"}\n')
        self.s.start()
        self.assertEqual((self.s.home.suite_dir / "eula-accepted").read_text(), sh.AGREEMENT_ID + "\n")
        self.assertTrue(self.s.get_json("/api/eula")["accepted"])

    def test_tabs_redirect_and_settings(self):
        self.s.write("Orvik Renderer/OrvikRenderer.ini", "[UPnP]\nhttpPort=8400\n")
        self.s.write("Orvik Server/OrvikServer.ini", "[UPnP]\nhttpPort=70000\n")
        self.s.start()
        status, headers, _ = self.s.request("GET", "/api/tabs")
        self.assertEqual(headers["access-control-allow-origin"], "*")
        self.assertEqual(self.s.get_json("/api/tabs"), {"system": self.s.port, "renderer": 0, "server": 0})
        self.s.installed()
        self.assertEqual(self.s.get_json("/api/tabs"), {"system": self.s.port, "renderer": 8400, "server": 9400})
        # The redirect names the address the request reached, whatever the Host header says.
        status, headers, _ = self.s.request("GET", "/setup", headers={"Host": "evil.example:1234"})
        self.assertEqual(status, 302)
        self.assertEqual(headers["location"], "http://127.0.0.1:9400/setup")

        self.assertEqual(self.s.post("/api/pagelink", {"link": "IP"}),
                         (400, {"ok": False, "message": "choose IP address or Computer name"}))
        self.assertEqual(self.s.post("/api/pagelink", {"link": "name"}), (200, {"ok": True, "message": "Saved."}))
        self.assertEqual((self.s.home.suite_dir / "page-link.conf").read_bytes(), b"link=name\r\n")
        self.assertEqual(self.s.post("/api/pagelink", {"link": "ip"}, setup=False)[0], 403)

        self.assertEqual(self.s.post("/api/audiocore", {"audioCore": "auto"}),
                         (400, {"ok": False, "message": "the Renderer has not written its core layout yet"}))
        self.s.write("cpu-layout.json", LAYOUT)
        self.assertEqual(self.s.post("/api/audiocore", {"audioCore": "1"})[1]["message"],
                         "CPU 1 cannot be chosen: it does not exist, or it is on core 0, which stays with Windows")
        status, doc = self.s.post("/api/audiocore", {"audioCore": "3"})
        self.assertEqual((status, doc["ok"]), (200, True))
        self.assertEqual((self.s.home.suite_dir / "audio-core.txt").read_bytes(),
                         b"cpu=3\r\nsignature=0.0.1,1.0.1,2.1.1,3.1.1\r\n")

        self.assertEqual(self.s.post("/api/server", {"enabled": "yes"}),
                         (400, {"ok": False, "message": "choose On or Off"}))
        # Listed as installed, but no service of that name: a clear failure.
        self.assertEqual(self.s.post("/api/server", {"enabled": "0"}),
                         (500, {"ok": False, "message": "the Media Server is not installed as a service"}))

    def test_log_view_shows_the_newest_64_kib(self):
        line = "2026-01-01 00:00:00 system: " + "x" * 70 + "\n"
        big = "".join(line.replace("x" * 8, f"{i:08d}", 1) for i in range(2 * 1024 * 1024 // len(line)))
        self.s.write("OrvikSystem.log", big[:1048000])  # under 1 MiB: kept at start
        self.s.start()
        status, headers, body = self.s.request("GET", "/api/logs")
        self.assertEqual((status, headers["content-type"]), (200, "text/plain; charset=utf-8"))
        text = body.decode()
        self.assertLessEqual(len(body), 65536)
        self.assertGreater(len(body), 60000)
        self.assertTrue(text.endswith(f"System tab on port {self.s.port}\n"), text[-200:])
        self.assertTrue(text.startswith("2026-01-01 00:00:00 system: "), text[:80])  # whole lines only
        # Grown past 1 MiB while running: still the newest lines.
        with open(self.s.log, "a") as f:
            f.write(big)
        text = self.s.request("GET", "/api/logs")[2].decode()
        self.assertEqual(text[-len(line):], big[-len(line):])

    def test_a_log_over_one_mebibyte_starts_afresh_and_no_log_says_so(self):
        self.s.write("OrvikSystem.log", "y" * (1048576 + 1))
        self.s.start()
        self.assertLess(self.s.log.stat().st_size, 4096)
        self.s.stop()
        self.s.log.unlink()
        os.chmod(self.s.home.suite_dir, 0o755)
        # A log that cannot be opened: the service runs and the view says "no log".
        self.s.log.mkdir()
        self.s.start(wait=False)
        sh.wait_until(lambda: self._answers("/api/logs"), what="the System tab answering")
        self.assertEqual(self.s.request("GET", "/api/logs")[2], b"no log")

    def _answers(self, path):
        try:
            return self.s.request("GET", path, timeout=2)[0] == 200
        except OSError:
            return False

    def test_power_requests(self):
        self.s.start()
        # Not allowed by the computer's owner: refused, nothing recorded.
        status, doc = self.s.post("/api/power/reboot")
        self.assertEqual(status, 500)
        self.assertIn("not allowed on this computer", doc["message"])
        self.assertEqual(self.s.post("/api/power/reboot", setup=False)[0], 403)
        self.assertEqual(self.s.post("/api/power/sleep")[0], 404)
        self.s.write("power.conf", "control=record\n")
        self.assertEqual(self.s.post("/api/power/reboot"), (200, {"ok": True}))
        self.assertEqual(self.s.post("/api/power/poweroff"), (200, {"ok": True}))
        self.assertEqual((self.s.home.suite_dir / "power-requests.txt").read_text(), "reboot\npoweroff\n")
        log = self.s.log_text()
        self.assertIn("system: restart asked for on the System tab, from 127.0.0.1", log)
        self.assertIn("system: shut down asked for on the System tab, from 127.0.0.1", log)

    def test_port_taken_at_start_is_tried_again_until_free(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", self.s.port))
        blocker.listen()
        self.s.start(extra_env={"ORVIK_SYSTEM_PORT_RETRY_MS": "200"}, wait=False)
        self.s.wait_log(f"cannot use port {self.s.port} for the System tab")
        time.sleep(0.7)
        blocker.close()
        self.s.wait_log(f"System tab on port {self.s.port}")
        self.assertEqual(self.s.log_text().count("cannot use port"), 1)
        self.assertEqual(self.s.get_json("/api/eula")["version"], sh.AGREEMENT_ID)

    def test_port_comes_from_the_environment_and_bad_ports_are_refused(self):
        self.s.start(args=[], extra_env={"ORVIK_SYSTEM_PORT": str(self.s.port)})
        self.assertEqual(self.s.get_json("/api/tabs")["system"], self.s.port)
        self.s.stop()
        proc = harness.start([str(sh.SYSTEM), "--port", "abc"], self.s.env())
        out, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 2)
        self.assertIn("--port needs a port number from 1 to 65535", err)

    def test_hostile_clients(self):
        self.s.start()
        # An oversize body is refused and the service goes on.
        status, _, _ = self.s.request("POST", "/api/pagelink", "link=" + "a" * 200000)
        self.assertEqual(status, 413)
        # Malformed heads, a head that never ends, and many idle connections.
        idle = []
        for _ in range(300):
            c = socket.create_connection(("127.0.0.1", self.s.port))
            idle.append(c)
        bad = socket.create_connection(("127.0.0.1", self.s.port))
        bad.sendall(b"\x00\xff garbage\r\n\r\n")
        bad.settimeout(5)
        try:
            bad.recv(100)
        except OSError:
            pass
        bad.close()
        self.assertEqual(self.s.get_json("/api/eula")["version"], sh.AGREEMENT_ID)
        for c in idle:
            c.close()
        # Repeated acceptances while reading: every answer whole.
        for _ in range(50):
            self.assertEqual(self.s.post("/api/eula/accept", {"version": sh.AGREEMENT_ID})[0], 200)
            self.assertTrue(self.s.get_json("/api/eula")["accepted"])
        self.assertIsNone(self.s.proc.poll())


@unittest.skipUnless(IN_NETNS, "needs root to make a private network namespace")
class SystemNetwork(unittest.TestCase):
    """A private namespace: a veth link to a second namespace holds a client inside
    this machine's subnet and one outside it. Also the service on port 80, which is
    only free to use here."""

    def setUp(self):
        self.s = sh.SystemService()
        self.addCleanup(self.s.cleanup)

    def test_clients_outside_the_local_subnets_are_refused(self):
        peer = f"orvik-sys-peer-{os.getpid()}"
        run = lambda *cmd: subprocess.run(list(cmd), check=True)
        run("ip", "netns", "add", peer)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", peer])
        run("ip", "link", "add", "osys0", "type", "veth", "peer", "name", "osys1", "netns", peer)
        run("ip", "addr", "add", "10.77.0.1/24", "dev", "osys0")
        run("ip", "link", "set", "osys0", "up")
        run("ip", "route", "add", "10.88.0.0/24", "dev", "osys0")
        inside = ["ip", "netns", "exec", peer]
        run(*inside, "ip", "link", "set", "lo", "up")
        run(*inside, "ip", "addr", "add", "10.77.0.2/24", "dev", "osys1")
        run(*inside, "ip", "addr", "add", "10.88.0.2/32", "dev", "osys1")
        run(*inside, "ip", "link", "set", "osys1", "up")
        self.s.start()
        client = ("import socket,sys\n"
                  "s=socket.socket(); s.bind((sys.argv[1],0)); s.settimeout(5)\n"
                  f"s.connect(('10.77.0.1',{self.s.port}))\n"
                  "s.sendall(b'GET /api/eula HTTP/1.1\\r\\nHost: 10.77.0.1\\r\\nConnection: close\\r\\n\\r\\n')\n"
                  "d=b''\n"
                  "while True:\n"
                  "  try: b=s.recv(65536)\n"
                  "  except OSError: break\n"
                  "  if not b: break\n"
                  "  d+=b\n"
                  "print(d[:12].decode(errors='replace'))\n")
        ask = lambda src: subprocess.run(inside + ["python3", "-c", client, src], capture_output=True, text=True,
                                         timeout=20).stdout.strip()
        self.assertEqual(ask("10.77.0.2"), "HTTP/1.1 200")
        for _ in range(3):
            self.assertEqual(ask("10.88.0.2"), "")
        self.s.wait_log("refused a connection from 10.88.0.2")
        self.assertEqual(self.s.log_text().count("refused a connection from 10.88.0.2"), 1)  # once a minute

    def test_install_runs_the_service_on_port_80_and_carries_the_acceptance_over(self):
        env = self.s.env()
        proc = subprocess.run([str(sh.SYSTEM), "--eula-accepted-before", "--install-service"], env=env,
                              capture_output=True, text=True, timeout=60)
        self.addCleanup(subprocess.run, [str(sh.SYSTEM), "--uninstall-service"], env=env, capture_output=True,
                        timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn('Service "Orvik System" installed', proc.stdout)
        self.assertIn("Service started.", proc.stdout)
        record = (self.s.home.suite_dir / "eula.json").read_text()
        self.assertEqual(record, '{"version":"ca8fb0da9545","accepted":"","from":"the installer"}\n')
        self.s.port = 80
        sh.wait_until(lambda: "System tab on port 80" in self.s.log_text(), timeout=20, what="the service on port 80")
        self.assertIn("Linux service", self.s.log_text())
        doc = self.s.get_json("/api/eula")
        self.assertEqual((doc["accepted"], doc["acceptedAt"]), (True, ""))
        self.assertEqual(self.s.get_json("/api/tabs")["system"], 80)
        proc = subprocess.run([str(sh.SYSTEM), "--uninstall-service", "--install-service"], env=env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0)
        self.assertIn("Service removed.", proc.stdout)  # the first of the two wins
        sh.wait_until(lambda: "service stopped" in self.s.log_text(), timeout=20, what="the service's stop")


if __name__ == "__main__":
    unittest.main()
