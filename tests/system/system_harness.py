"""The System service (OrvikSystem) in a console for the black-box tests: a data
folder of its own (or a renderer's), a free port, HTTP helpers."""

import http.client
import json
import subprocess
import time
import urllib.parse

import harness

SYSTEM = harness.BIN_DIR / "OrvikSystem"
AGREEMENT_ID = "ca8fb0da9545"


class SystemService:
    def __init__(self, home=None, port=None, host="127.0.0.1"):
        self.own_home = home is None
        self.home = home or harness.RendererHome()
        self.home.suite_dir.mkdir(parents=True, exist_ok=True)
        self.port = port or harness.free_port()
        self.host = host
        self.log = self.home.suite_dir / "OrvikSystem.log"
        self.proc = None
        self.offset = 0
        # The online check must not leave the machine: a closed local port
        # stands for the maker's website unless a test sets its own.
        settings = self.home.suite_dir / "Orvik System" / "OrvikSystem.ini"
        if not settings.exists():
            self.write("Orvik System/OrvikSystem.ini", "[Updates]\nwebsiteUrl=https://127.0.0.1:9\n")

    def write(self, name, text):
        path = self.home.suite_dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    def installed(self, renderer="0.8.1.2", server="0.4.12", suite="0.4.0.4"):
        self.write("installed.ini", f"[Installed]\nrenderer={renderer}\nserver={server}\nsuite={suite}\n"
                   "releaseDate=2026-12-01\n")

    def env(self, extra=None):
        env = self.home.env()
        env.pop("ORVIK_SYSTEM_PORT", None)
        env.update(extra or {})
        return env

    def start(self, args=None, extra_env=None, wait=True):
        self.offset = self.log.stat().st_size if self.log.exists() else 0
        if self.offset > 1048576:
            self.offset = 0  # deleted at start
        self.proc = harness.start([str(SYSTEM)] + (args if args is not None else ["--port", str(self.port)]),
                                  self.env(extra_env), stdout=subprocess.PIPE)
        if wait:
            self.wait_log(f"System tab on port {self.port}")
        return self.proc

    def wait_log(self, text, timeout=30.0):
        # A log over 1 MiB is started afresh: then everything in it is new.
        if self.log.exists() and self.log.stat().st_size < self.offset:
            self.offset = 0
        try:
            return harness.wait_for_text(self.log, text, timeout=timeout, proc=self.proc, offset=self.offset)
        except AssertionError:
            if self.proc and self.proc.poll() is not None:
                out, err = self.proc.communicate()
                raise AssertionError(f"OrvikSystem ended ({self.proc.returncode}) before {text!r}\n{out}\n{err}")
            raise

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def request(self, method, path, body=None, headers=None, setup=True, timeout=30):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        h = dict(headers or {})
        if method == "POST":
            h.setdefault("Content-Type", "application/x-www-form-urlencoded")
            if setup:
                h.setdefault("X-Setup", "1")
        if isinstance(body, dict):
            body = urllib.parse.urlencode(body)
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), data

    def get_json(self, path):
        status, headers, data = self.request("GET", path)
        assert status == 200, (path, status, data)
        return json.loads(data)

    def post(self, path, fields=None, **kw):
        status, _, data = self.request("POST", path, fields or {}, **kw)
        return status, json.loads(data) if data.startswith(b"{") else data

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            for f in (self.proc.stdout, self.proc.stderr):
                if f:
                    f.close()
        self.proc = None

    def cleanup(self):
        self.stop()
        if self.own_home:
            self.home.cleanup()


def wait_until(check, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} not reached within {timeout} s")
