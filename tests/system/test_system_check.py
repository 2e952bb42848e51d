"""OrvikSystem's online check as a user meets it: without an update website
no check is made and the card says so; a failed check never reads "Up to
date", and its error names the real step in libcurl's words; libcurl is
mapped only while a check runs. Headless Chromium reads the card."""

import json
import os
import subprocess
import unittest
from pathlib import Path

import harness
import system_harness as sh
from test_system_updates import BROWSER_DIR, CHROMIUM, NODE, Website

REFUSED = "connect failed: Couldn't connect to server (curl error 7)"


def libcurl_mapped(pid):
    return "libcurl" in Path(f"/proc/{pid}/maps").read_text()


class Check(unittest.TestCase):
    def service(self, settings):
        s = sh.SystemService()
        self.addCleanup(s.cleanup)
        s.installed()
        s.write("Orvik System/OrvikSystem.ini", settings)
        return s

    def card(self, s, case, check_error=""):
        """The browser's reading of the update card (skipped without node)."""
        if NODE is None:
            return
        if not (BROWSER_DIR / "node_modules" / "playwright-core").is_dir():
            self.fail(f"playwright-core is missing in {BROWSER_DIR}: run scripts/setup.sh")
        artifacts = Path(os.environ.get("ORVIK_BIN_DIR", harness.BIN_DIR)).parent / "browser-artifacts"
        artifacts.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, SYSTEM_URL=f"http://127.0.0.1:{s.port}/", CHROMIUM=CHROMIUM, ARTIFACTS=str(artifacts),
                   CASE=case, CHECK_ERROR=check_error)
        proc = subprocess.run([NODE, str(BROWSER_DIR / "system_check.mjs")], cwd=BROWSER_DIR, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        print(proc.stdout)
        self.assertEqual(proc.returncode, 0, proc.stdout + "\nSystem log:\n" + s.log_text()[-3000:])

    def test_no_website_no_check(self):
        s = self.service("[Updates]\n")
        s.start()
        s.wait_log("updates: no update website is set (websiteUrl in [Updates] of "
                   f"{s.home.suite_dir / 'Orvik System' / 'OrvikSystem.ini'}) - no online check is made")
        st = s.get_json("/api/updates")
        self.assertEqual(st["check"], {"state": "unset", "error": ""})
        self.assertFalse(st["orvik"]["update"]["available"])
        self.assertEqual(s.post("/api/updates/refresh"),
                         (200, {"ok": False,
                                "message": "no update website is set (websiteUrl in [Updates] of OrvikSystem.ini)"}))
        self.assertNotIn("check (", s.log_text())
        self.assertFalse(libcurl_mapped(s.proc.pid))
        self.card(s, "unset")

    def test_a_failed_check_is_never_up_to_date(self):
        s = self.service(f"[Updates]\nwebsiteUrl=https://127.0.0.1:{harness.free_port()}\n")
        s.start()
        # At start-up, once the network is there (at most 120 s).
        s.wait_log(f"updates: check (at start-up): failed - {REFUSED}", timeout=180)
        st = s.get_json("/api/updates")
        self.assertEqual((st["check"], st["message"]), ({"state": "failed", "error": REFUSED}, ""))
        self.card(s, "failed", REFUSED)
        self.assertEqual(s.get_json("/api/updates")["message"], "check failed: " + REFUSED)

    def test_an_answered_check_is_up_to_date_and_libcurl_goes_with_it(self):
        site = Website()
        self.addCleanup(site.close)
        s = self.service(f"[Updates]\nwebsiteUrl={site.base}\nupdatePublicKey={site.public_key}\n"
                         f"webCaFile={site.dir / 'ca.pem'}\n")
        s.start()
        status, answer = s.post("/api/updates/refresh")
        self.assertEqual(answer, {"ok": True, "message": "checking"})
        sh.wait_until(lambda: not s.get_json("/api/updates")["busy"], timeout=60, what="the check to end")
        st = s.get_json("/api/updates")
        self.assertEqual((st["check"], st["message"]), ({"state": "ok", "error": ""}, "checked"))
        # Mapped for the check, and given back once no check runs.
        sh.wait_until(lambda: not libcurl_mapped(s.proc.pid), timeout=30, what="libcurl unloaded after the check")
        self.card(s, "ok")


if __name__ == "__main__":
    unittest.main()
