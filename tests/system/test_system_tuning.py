"""OrvikSystem's OS tuning, system information and core-load report over HTTP,
in a network namespace of its own: the tuning routes change the simulated power
plan and service catalog, refuse requests without "X-Setup: 1" or with a
foreign Host, refuse a client from outside the local subnets (a second
namespace behind a veth pair), and the saved power choices are put back when
the service starts again."""

import http.client
import json
import os
import subprocess
import sys
import time
import unittest

import harness
import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()
SYSTEM = harness.BIN_DIR / "OrvikSystem"

SERVER_IP = "10.77.0.1"
NEAR_IP = "10.77.0.2"   # inside the server's adapter network
FAR_IP = "10.88.0.2"    # routed, but outside every adapter network of the server

CLIENT = r"""
import http.client, json, sys
src, host, port, method, path, body, headers = json.loads(sys.argv[1])
try:
    c = http.client.HTTPConnection(host, port, timeout=10, source_address=(src, 0))
    c.request(method, path, body=body or None, headers=headers)
    r = c.getresponse()
    print(json.dumps([r.status, r.read().decode()]))
except (OSError, http.client.HTTPException) as e:
    print(json.dumps([0, type(e).__name__]))
"""


def sh(*cmd):
    subprocess.run(list(cmd), check=True)


@unittest.skipUnless(IN_NETNS, "needs root to make a private network namespace")
class SystemTuning(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The client's namespace: a process that only holds it open.
        cls.holder = subprocess.Popen(["unshare", "--net", "sleep", "600"])
        time.sleep(0.3)
        pid = str(cls.holder.pid)
        sh("ip", "link", "add", "otun0", "type", "veth", "peer", "name", "otun1")
        sh("ip", "addr", "add", SERVER_IP + "/24", "dev", "otun0")
        sh("ip", "link", "set", "otun0", "up")
        sh("ip", "route", "add", "10.88.0.0/24", "dev", "otun0")
        sh("ip", "link", "set", "otun1", "netns", pid)
        inside = ["nsenter", "--net", "--target", pid]
        sh(*inside, "ip", "link", "set", "lo", "up")
        sh(*inside, "ip", "addr", "add", NEAR_IP + "/24", "dev", "otun1")
        sh(*inside, "ip", "addr", "add", FAR_IP + "/24", "dev", "otun1")
        sh(*inside, "ip", "link", "set", "otun1", "up")
        cls.inside = inside

    @classmethod
    def tearDownClass(cls):
        cls.holder.kill()
        cls.holder.wait()

    def setUp(self):
        self.home = harness.RendererHome()
        self.addCleanup(self.home.cleanup)
        self.port = harness.free_port()
        self.log = self.home.suite_dir / "OrvikSystem.log"
        self.proc = None
        self.start()

    def start(self):
        offset = self.log.stat().st_size if self.log.exists() else 0
        # The log goes to standard error as well; nobody reads it here, so it must not fill a pipe.
        self.proc = subprocess.Popen([str(SYSTEM), "--port", str(self.port)], env=self.home.env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop)
        harness.wait_for_text(self.log, "System tab on port", proc=self.proc, offset=offset)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def request(self, method, path, body="", headers=None, host="127.0.0.1"):
        c = http.client.HTTPConnection(host, self.port, timeout=30)
        h = {"Content-Type": "application/x-www-form-urlencoded"}
        h.update(headers or {})
        c.request(method, path, body=body or None, headers=h)
        r = c.getresponse()
        text = r.read().decode()
        c.close()
        return r.status, text

    def post(self, path, body, headers=None):
        h = {"X-Setup": "1"}
        h.update(headers or {})
        return self.request("POST", path, body, h)

    def from_client(self, src, method, path, body="", headers=None):
        h = {"Content-Type": "application/x-www-form-urlencoded"}
        h.update(headers or {})
        args = json.dumps([src, SERVER_IP, self.port, method, path, body, h])
        out = subprocess.run(self.inside + [sys.executable, "-c", CLIENT, args], capture_output=True, text=True,
                             timeout=60, check=True)
        return json.loads(out.stdout)

    def plan(self):
        text = (self.home.suite_dir / "simulated-power-plan.conf").read_text()
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line and not line.startswith("#"))

    def test_tuning_applied_shown_and_put_back_at_start(self):
        status, text = self.request("GET", "/api/tuning")
        self.assertEqual(status, 200)
        self.assertTrue(text.startswith('{"aspm":{"available":true,"off":false},'
                                        '"services":{"level":"none","disabled":0},"cpu":{"available":true,"pct":100,'),
                        text)
        self.assertEqual(self.post("/api/tuning/aspm", "off=1"),
                         (200, '{"ok":true,"message":"PCIe ASPM is disabled."}'))
        self.assertEqual(self.post("/api/tuning/cpu", "pct=70"),
                         (200, '{"ok":true,"message":"CPU speed fixed at 70 %, turbo boost off."}'))
        self.assertEqual(self.post("/api/tuning/services", "level=regular"),
                         (200, '{"ok":true,"message":"Done. 27 Windows services were disabled."}'))
        status, text = self.request("GET", "/api/tuning")
        t = json.loads(text)
        self.assertEqual(t["aspm"], {"available": True, "off": True})
        self.assertEqual(t["services"], {"level": "regular", "disabled": 27})
        self.assertEqual(t["cpu"]["pct"], 70)
        scheme = "381b4222-f694-41f0-9685-ff5bb260df2e"
        self.assertEqual(self.plan()[scheme + ".min"], "70,70")
        conf = (self.home.suite_dir / "os-tuning.conf").read_bytes()
        self.assertEqual(conf, ("aspm=off\r\nservices=regular\r\naspmWas=%s,1,2\r\ncpu=70\r\n"
                                "cpuWas=%s,5,5,100,100,2,2\r\n" % (scheme, scheme)).encode())
        folder = self.home.suite_dir / "os-tuning"
        self.assertEqual(folder.stat().st_mode & 0o777, 0o700)
        self.assertIn("SERVICE | SysMain | 2 | 0 | 1 | SysMain", (folder / "os-tuning-services.txt").read_text())

        # Something puts the plan back while the service is away; the next start sets it again.
        self.stop()
        plan_file = self.home.suite_dir / "simulated-power-plan.conf"
        plan_file.write_text(plan_file.read_text().replace(scheme + ".aspm=0,0", scheme + ".aspm=1,2")
                             .replace(scheme + ".min=70,70", scheme + ".min=5,5"))
        self.start()
        log = self.log.read_text()
        self.assertIn("tuning: PCIe ASPM: the active power plan does not have it Off - setting it again", log)
        self.assertIn("tuning: CPU speed: the active power plan does not have 70 % - setting it again", log)
        self.assertEqual(self.plan()[scheme + ".aspm"], "0,0")
        self.assertEqual(self.plan()[scheme + ".min"], "70,70")

        self.assertEqual(self.post("/api/tuning/services", "level=none"),
                         (200, '{"ok":true,"message":"Original settings restored. Restart the PC to complete it."}'))
        self.assertEqual(self.post("/api/tuning/cpu", "pct=100")[0], 200)
        self.assertEqual(self.plan()[scheme + ".min"], "5,5")

    def test_refusals(self):
        cases = [
            ("no X-Setup", {}, 403),
            ("X-Setup 0", {"X-Setup": "0"}, 403),
            ("foreign Host", {"X-Setup": "1", "Host": "orvik.attacker.example"}, 403),
        ]
        for name, headers, want in cases:
            for path in ("/api/tuning/aspm", "/api/tuning/cpu", "/api/tuning/services"):
                with self.subTest(name=name, path=path):
                    status, text = self.request("POST", path, "off=1&pct=70&level=dedicated", headers)
                    self.assertEqual(status, want)
                    self.assertEqual(text, '{"ok":false,"message":"forbidden"}')
        self.assertFalse((self.home.suite_dir / "os-tuning.conf").exists())
        self.assertEqual(self.post("/api/tuning/aspm", "off=yes"),
                         (400, '{"ok":false,"message":"choose on or off"}'))
        self.assertEqual(self.post("/api/tuning/cpu", "pct=" + "9" * 4000),
                         (500, '{"ok":false,"message":"Choose 50 to 100 %."}'))
        self.assertEqual(self.post("/api/tuning/services", "level=%C3%A9"),
                         (500, '{"ok":false,"message":"choose a level"}'))
        status, _ = self.post("/api/tuning/aspm", "off=1&x=" + "y" * 300000)
        self.assertEqual(status, 413)

    def test_client_outside_the_subnets_is_refused(self):
        status, text = self.from_client(NEAR_IP, "GET", "/api/tuning")
        self.assertEqual(status, 200, text)
        status, text = self.from_client(NEAR_IP, "POST", "/api/tuning/aspm", "off=1",
                                        {"X-Setup": "1", "Host": SERVER_IP})
        self.assertEqual((status, text), (200, '{"ok":true,"message":"PCIe ASPM is disabled."}'))
        for method, path, body in (("GET", "/api/tuning", ""), ("GET", "/api/info", ""),
                                   ("POST", "/api/tuning/aspm", "off=0")):
            with self.subTest(path=path):
                status, _ = self.from_client(FAR_IP, method, path, body, {"X-Setup": "1", "Host": SERVER_IP})
                self.assertEqual(status, 0)  # closed at accept: no answer at all
        self.assertIn('"off":true', self.request("GET", "/api/tuning")[1])

    def test_information_and_core_loads(self):
        status, text = self.request("GET", "/api/info")
        self.assertEqual(status, 200)
        info = json.loads(text)
        self.assertEqual(list(info)[:3], ["hostname", "ip", "cpu"])
        self.assertEqual(info["cores"], os.cpu_count())
        self.assertIsNone(info["coreLayout"])
        self.assertEqual(info["audioCore"], {"available": False})
        self.assertIn(SERVER_IP, info["ip"])
        self.assertNotIn("127.0.0.1", info["ip"])
        self.assertEqual(info["systemVersion"], "0.4.0.4")
        start = time.monotonic()
        status, text = self.request("GET", "/api/busy")
        self.assertEqual(status, 200)
        self.assertGreaterEqual(time.monotonic() - start, 0.5)  # the first report measures half a second
        busy = json.loads(text)["busy"]
        self.assertTrue(busy)
        for entry in busy:
            self.assertEqual(sorted(entry), ["cpu", "kind", "pct"])
            self.assertTrue(0 <= entry["pct"] <= 100)


if __name__ == "__main__":
    unittest.main()
