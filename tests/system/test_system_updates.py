"""The System service's update card against a stand-in for the maker's website:
an HTTPS server on 127.0.0.1 with a certificate from a test authority and an
update manifest signed with a test key, all made here with the openssl tool.
The API answers are checked over HTTP, then headless Chromium shows the offered
update and the last result on the System tab."""

import base64
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

import harness
import system_harness as sh

SOURCE = Path(os.environ.get("ORVIK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BROWSER_DIR = SOURCE / "tests" / "browser"
NODE = shutil.which("node")
CHROMIUM = "/usr/bin/chromium"
PLATFORM = "linux-arm64" if os.uname().machine in ("aarch64", "arm64") else "linux-x86_64"
LAST = {"ok": False, "rolled_back": True, "suite": "0.4.12",
        "message": "installer failed (exit code 3); previous version 0.4.11 restored", "when": "2026-12-20 10:00 UTC"}


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Website:
    """Keys, certificates and the HTTPS server that answers the "startup" call."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="orvik-site-"))
        d = str(self.dir)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                "-subj", "/CN=OrvikTestCA", "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
        (self.dir / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
                "-keyout", "server.key", "-out", "server.csr", cwd=d)
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days",
                "2", "-extfile", "ext.cnf", "-out", "server.pem", cwd=d)
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "sign.key", cwd=d)
        openssl("ec", "-in", "sign.key", "-pubout", "-outform", "DER", "-out", "sign.pub", cwd=d)
        self.public_key = (self.dir / "sign.pub").read_bytes()[-64:].hex()
        self.answer = b"{}"
        self.calls = 0
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                site.calls += 1
                body = site.answer if self.path == "/wp-json/orvikaudio/v1/startup" else b'{"message":"no route"}'
                self.send_response(200 if self.path == "/wp-json/orvikaudio/v1/startup" else 404)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(self.dir / "server.pem"), str(self.dir / "server.key"))
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = f"https://127.0.0.1:{self.server.server_address[1]}"

    def publish(self, manifest, key="sign.key"):
        payload = json.dumps(manifest).encode()
        (self.dir / "payload").write_bytes(payload)
        openssl("dgst", "-sha256", "-sign", key, "-out", "payload.sig", "payload", cwd=str(self.dir))
        envelope = {"payload": base64.b64encode(payload).decode(),
                    "sig": base64.b64encode((self.dir / "payload.sig").read_bytes()).decode()}
        self.answer = json.dumps({"manifest_file": json.dumps(envelope)}).encode()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)


def manifest(suite="0.4.13"):
    return {"platform": PLATFORM, "suite": suite, "date": "2026-12-24", "notes": "Faster start",
            "notes_url": "https://example.invalid/notes", "products": {"renderer": "0.8.2.0"},
            "changed": ["faster start"],
            "installer": {"suite": suite, "url": "https://127.0.0.1:1/setup.exe", "sha256": "a" * 64, "size": 1000}}


class UpdateCard(unittest.TestCase):
    def setUp(self):
        self.site = Website()
        self.addCleanup(self.site.close)
        self.s = sh.SystemService()
        self.addCleanup(self.s.cleanup)
        self.s.installed(suite="0.4.12")
        self.s.write("Orvik System/OrvikSystem.ini",
                     f"[Updates]\nwebsiteUrl={self.site.base}\nupdatePublicKey={self.site.public_key}\n"
                     f"webCaFile={self.site.dir / 'ca.pem'}\nuserAgent=OrvikTest/1\n")
        self.s.write("Updates/update-result.json", json.dumps(LAST, separators=(",", ":")))

    def check(self):
        status, answer = self.s.post("/api/updates/refresh")
        self.assertEqual((status, answer["ok"]), (200, True), answer)
        sh.wait_until(lambda: not self.s.get_json("/api/updates")["busy"], timeout=30, what="the check to end")
        return self.s.get_json("/api/updates")

    def test_api(self):
        self.site.publish(manifest())
        self.s.start()
        st = self.check()
        self.assertEqual(st["message"], "checked")
        self.assertTrue(st["orvik"]["update"]["available"], st)
        self.assertEqual(st["orvik"]["update"]["version"], "0.4.13")
        self.assertEqual(st["orvik"]["last_update"], LAST)
        self.assertFalse(st["service"])
        self.s.wait_log("check (asked for on the System tab): ok, Orvik Audio suite 0.4.13")

        status, answer = self.s.post("/api/updates/install")
        self.assertEqual(answer, {"ok": False,
                                  "message": "updates install only when Orvik System runs as the Linux service"})
        status, answer = self.s.post("/api/updates/mode", {"mode": "sometimes"})
        self.assertEqual(answer, {"ok": False, "message": "unknown setting"})
        status, answer = self.s.post("/api/updates/refresh", setup=False)
        self.assertEqual(status, 403)
        status, _, _ = self.s.request("POST", "/api/updates/other")
        self.assertEqual(status, 404)
        status, answer = self.s.post("/api/updates/later")
        self.assertEqual(answer, {"ok": True, "message": "not now - offered again at the next check"})
        st = self.s.get_json("/api/updates")
        self.assertEqual((st["later"], st["orvik"]["update"]["available"]), (True, False))

        # Signed by someone else: no update, the check still answered, and the
        # log says why.
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "other.key", cwd=str(self.site.dir))
        self.site.publish(manifest("0.4.14"), key="other.key")
        st = self.check()
        self.assertEqual(st["orvik"]["update"]["version"], "0.4.13")  # the last good manifest stays
        self.s.wait_log("the update manifest's signature does not verify")

    @unittest.skipIf(NODE is None, "node is not installed")
    def test_card_in_browser(self):
        if not (BROWSER_DIR / "node_modules" / "playwright-core").is_dir():
            self.fail(f"playwright-core is missing in {BROWSER_DIR}: run scripts/setup.sh --tests")
        self.site.publish(manifest())
        self.s.start()
        self.check()
        artifacts = Path(os.environ.get("ORVIK_BIN_DIR", harness.BIN_DIR)).parent / "browser-artifacts"
        artifacts.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, SYSTEM_URL=f"http://127.0.0.1:{self.s.port}/", CHROMIUM=CHROMIUM,
                   ARTIFACTS=str(artifacts))
        proc = subprocess.run([NODE, str(BROWSER_DIR / "system_updates.mjs")], cwd=BROWSER_DIR, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        print(proc.stdout)
        self.assertEqual(proc.returncode, 0, proc.stdout + "\nSystem log:\n" + self.s.log_text()[-3000:])


if __name__ == "__main__":
    unittest.main()
