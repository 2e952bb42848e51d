"""The run command (scripts/run.sh) on the built programs, in a network
namespace of its own with free ports: it goes on when the renderer restarts
itself for new settings, its media server is switched off and on from the
System tab through the service manager, and however the run is ended every
program it started ends with it."""

import json
import os
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import harness
import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()
# The run command's renderer waits for a LAN address with a gateway: a veth
# pair whose both ends stay in this namespace gives it one that leads nowhere else.
LAN_IF, LAN_PEER, LAN_IP, LAN_GATEWAY = "orv-run0", "orv-run1", "10.77.0.1", "10.77.0.254"
if IN_NETNS:
    for cmd in (["ip", "link", "add", LAN_IF, "type", "veth", "peer", "name", LAN_PEER],
                ["ip", "addr", "add", LAN_IP + "/24", "dev", LAN_IF],
                ["ip", "link", "set", LAN_PEER, "up"], ["ip", "link", "set", LAN_IF, "up"],
                ["ip", "route", "replace", "default", "via", LAN_GATEWAY, "dev", LAN_IF]):
        subprocess.run(cmd, check=True)
RUN_SH = Path(__file__).resolve().parents[2] / "scripts" / "run.sh"
SERVER = harness.BIN_DIR / "OrvikServer"
SYSTEM = harness.BIN_DIR / "OrvikSystem"


def wait_until(what, check, timeout=90.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def stat_fields(pid):
    """/proc/<pid>/stat after the command name: state is [0], ppid [1], pgrp [2],
    session [3], nice [16]."""
    text = Path(f"/proc/{pid}/stat").read_text()
    return text[text.rindex(")") + 2:].split()


def alive(pid):
    try:
        return stat_fields(pid)[0] != "Z"
    except (OSError, ValueError):
        return False


def processes_of(program_data):
    """Every live process whose environment names this run's ProgramData."""
    mark = f"ProgramData={program_data}".encode()
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if mark not in (entry / "environ").read_bytes().split(b"\0"):
                continue
            args = (entry / "cmdline").read_bytes().split(b"\0")
            if alive(int(entry.name)):
                found[int(entry.name)] = [a.decode(errors="replace") for a in args if a]
        except OSError:
            continue
    return found


def http_get(url, timeout=5):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as resp:
            return resp.status, resp.read().decode(errors="replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(errors="replace")
    except OSError:
        return None, ""


def post(url, fields):
    req = urllib.request.Request(url, data=urllib.parse.urlencode(fields).encode(), method="POST",
                                 headers={"X-Setup": "1",
                                          "Content-Type": "application/x-www-form-urlencoded"})
    try:
        with urllib.request.urlopen(req, timeout=60) as resp:
            return resp.status, json.loads(resp.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


class Run:
    """One run of the run command, as a terminal starts it: a process group of its own."""

    def __init__(self, test):
        self.test = test
        self._tmp = tempfile.TemporaryDirectory(prefix="orvik-run-")
        test.addCleanup(self.cleanup)
        self.root = Path(self._tmp.name)
        self.dir = self.root / "run"
        self.program_data = self.dir / "ProgramData"
        self.manager = self.program_data / "Orvik Audio" / "service-manager"
        self.ports = {}
        for name in ("ORVIK_HTTP_PORT", "ORVIK_EVENT_PORT", "ORVIK_SERVER_HTTP_PORT", "ORVIK_SERVER_EVENT_PORT",
                     "ORVIK_SYSTEM_PORT"):
            port = harness.free_port()
            while port in self.ports.values():
                port = harness.free_port()
            self.ports[name] = port
        self.out = self.root / "run.out"
        self.proc = None

    def url(self, port_name, path):
        return f"http://127.0.0.1:{self.ports[port_name]}{path}"

    def start(self):
        env = dict(os.environ)
        for name in ("ORVIK_SERVICE", "ORVIK_SERVICE_MANAGER", "ProgramData", "ORVIK_VIRTUAL_DACS",
                     "ORVIK_AUDIO_CORE"):
            env.pop(name, None)
        env.update({k: str(v) for k, v in self.ports.items()})
        env["ORVIK_BIN_DIR"] = str(harness.BIN_DIR)
        env["ORVIK_RUN_DIR"] = str(self.dir)
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen(["bash", str(RUN_SH)], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        self.renderer = wait_until("the renderer's description", self.renderer_up)
        wait_until("the System tab", lambda: http_get(self.url("ORVIK_SYSTEM_PORT", "/"))[0] is not None)
        self.server = wait_until("the media server", self.server_up)

    def output(self):
        return self.out.read_text(errors="replace") if self.out.exists() else ""

    def renderers(self):
        return [pid for pid, args in self.programs().items()
                if args and args[0].endswith("/OrvikRenderer") and "--engine" not in args
                and not any(a.startswith("--list-devices") for a in args)]

    def renderer_up(self):
        """The running renderer's id, once it answers its description: the only
        copy before and after the answer (a copy handing over still answers)."""
        before = self.renderers()
        if len(before) != 1 or http_get(self.url("ORVIK_HTTP_PORT", "/renderer/description.xml"))[0] != 200:
            return None
        return before[0] if self.renderers() == before else None

    def server_up(self):
        """The media server's id from the service manager, once it answers."""
        status_file = self.manager / "OrvikServer.status"
        if not status_file.exists():
            return None
        fields = dict(line.split("=", 1) for line in status_file.read_text().splitlines() if "=" in line)
        if fields.get("state") != "RUNNING":
            return None
        if http_get(self.url("ORVIK_SERVER_HTTP_PORT", "/setup"))[0] is None:
            return None
        return int(fields["pid"])

    def programs(self):
        return processes_of(self.program_data)

    def end(self, how):
        """Ends the run; returns the run command's exit code."""
        how()
        try:
            return self.proc.wait(timeout=90)
        except subprocess.TimeoutExpired:
            raise AssertionError("the run command did not end:\n" + self.output())

    def assert_all_ended(self):
        left = wait_until("every program of the run to end", lambda: not self.programs() and [1], timeout=30)
        self.test.assertTrue(left)
        self.test.assertFalse((self.manager / "OrvikServer.service").exists(),
                              "the media server's registration outlived the run")

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for pid in self.programs():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self._tmp.cleanup()


@unittest.skipUnless(IN_NETNS, "needs root to make a private network namespace")
class RunCommand(unittest.TestCase):
    def assert_in_the_console(self, run, pid, copies):
        """The renderer runs in the run command's session and process group, on
        its output (where each copy says how to stop it), at its priority."""
        fields = stat_fields(pid)
        self.assertEqual(int(fields[2]), run.proc.pid, "not in the run's process group")
        self.assertEqual(int(fields[3]), run.proc.pid, "not in the run's session")
        self.assertEqual(os.readlink(f"/proc/{pid}/fd/1"), str(run.out))
        wait_until("the banner of each copy",
                   lambda: run.output().count("Close this window or press Ctrl+C to stop.") == copies)
        self.assertEqual(int(fields[16]), int(stat_fields(run.proc.pid)[16]), "started at another priority")

    def test_restarts_and_the_switch_keep_the_run_until_ctrl_c(self):
        run = Run(self)
        run.start()
        first = run.renderer
        self.assert_in_the_console(run, first, 1)
        # It is bound on every address and says so, beside the one it is announced at.
        log = run.program_data / "Orvik Audio" / "Orvik Renderer" / "OrvikRenderer.log"
        harness.wait_for_text(log, f"HTTP/SOAP server listening on 0.0.0.0:{run.ports['ORVIK_HTTP_PORT']} "
                                   f"(every address; announced as {LAN_IP})")

        # Two restarts in a row: a new name, then a new identity (from the new copy).
        status, answer = post(run.url("ORVIK_HTTP_PORT", "/renderer/api/settings"), {"friendlyName": "Run Room"})
        self.assertEqual((status, answer["ok"]), (200, True), answer)
        second = wait_until("the new copy", lambda: (p := run.renderer_up()) != first and p)
        self.assertIn("Run Room", http_get(run.url("ORVIK_HTTP_PORT", "/renderer/description.xml"))[1])
        self.assertFalse(alive(first))
        self.assertIsNone(run.proc.poll(), "the run ended with the renderer's restart:\n" + run.output())
        self.assert_in_the_console(run, second, 2)
        status, answer = post(run.url("ORVIK_HTTP_PORT", "/renderer/api/regenerate-udn"), {})
        self.assertEqual((status, answer["ok"]), (200, True), answer)
        third = wait_until("the third copy", lambda: (p := run.renderer_up()) not in (first, second) and p)
        self.assertIn(answer["udn"], http_get(run.url("ORVIK_HTTP_PORT", "/renderer/description.xml"))[1])
        self.assertIsNone(run.proc.poll(), run.output())
        self.assert_in_the_console(run, third, 3)
        self.assertTrue(alive(run.server), "the media server was stopped by the restart")

        # The System tab's media server switch, off and on.
        switch = run.url("ORVIK_SYSTEM_PORT", "/api/server")
        self.assertEqual(post(switch, {"enabled": "0"}),
                         (200, {"ok": True, "message": "The Media Server is off. Its settings and library are kept."}))
        wait_until("the media server to stop", lambda: not alive(run.server))
        self.assertIsNone(http_get(run.url("ORVIK_SERVER_HTTP_PORT", "/setup"))[0])
        self.assertEqual(post(switch, {"enabled": "1"}), (200, {"ok": True, "message": "The Media Server is on."}))
        server = wait_until("the media server again", run.server_up)
        self.assertNotEqual(server, run.server)
        self.assertIsNone(run.proc.poll(), run.output())

        # Ctrl+C: the terminal signals the whole group.
        self.assertEqual(run.end(lambda: os.killpg(run.proc.pid, signal.SIGINT)), 0, run.output())
        run.assert_all_ended()
        self.assertNotIn("the renderer has ended", run.output())

    def test_every_way_the_run_ends_ends_all_its_programs(self):
        for name, how, said in (
                ("SIGTERM to the run command alone", lambda run: run.proc.terminate(), False),
                ("the renderer ends", lambda run: os.kill(run.renderer, signal.SIGINT), True),
        ):
            with self.subTest(name):
                run = Run(self)
                run.start()
                self.assertEqual(run.end(lambda: how(run)), 0, run.output())
                run.assert_all_ended()
                self.assertEqual("the renderer has ended" in run.output(), said, run.output())


if __name__ == "__main__":
    unittest.main()
