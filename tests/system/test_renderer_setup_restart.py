"""The setup page's program restart: a new identity from "Regenerate UDN"
makes the running renderer hand over to a new instance of itself, which comes
up on the same port with the new identity."""

import json
import os
import signal
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

import harness
import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()


def processes_waiting_for(pid):
    """Ids of processes started with "--wait-pid <pid>" (the new instance)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            args = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if b"--wait-pid" in args and str(pid).encode() in args:
            found.append(int(entry.name))
    return found


def console_of(pid):
    """Session, process group, nice value and standard output of a process."""
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    return {"session": fields[3], "group": fields[2], "nice": fields[16],
            "stdout": os.readlink(f"/proc/{pid}/fd/1")}


def descriptors_of(pid):
    found = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            found.add(os.readlink(fd))
        except OSError:
            pass
    return found


@unittest.skipUnless(IN_NETNS, "needs root to make a private network namespace")
class SetupRestart(unittest.TestCase):
    def setUp(self):
        self.r = uh.Renderer()
        self.addCleanup(self.r.cleanup)
        self.new_pids = []
        self.addCleanup(self.stop_new_instances)

    def stop_new_instances(self):
        for pid in self.new_pids:
            try:
                os.kill(pid, signal.SIGINT)
            except ProcessLookupError:
                continue
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and Path(f"/proc/{pid}").exists():
                time.sleep(0.1)

    def post(self, path, guard=True, form=b""):
        headers = {"X-Setup": "1"} if guard else {}
        if form:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        req = urllib.request.Request(f"http://127.0.0.1:{self.r.home.http_port}{path}", data=form, method="POST",
                                     headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=20) as resp:
                return resp.status, json.loads(resp.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def test_two_restarting_saves_start_one_new_instance(self):
        self.r.start()
        old_pid = self.r.proc.pid
        first = self.post("/renderer/api/settings", form=b"friendlyName=First+Room")
        time.sleep(0.1)
        second = self.post("/renderer/api/settings", form=b"friendlyName=Second+Room")
        self.assertEqual(first[0], 200, first)
        self.assertTrue(first[1]["ok"])
        self.assertEqual(second[0], 409, second)
        self.assertFalse(second[1]["ok"])
        self.assertTrue(second[1]["restarting"])
        self.assertIn("already restarting", second[1]["message"])
        self.assertIn("friendlyName=First Room", self.r.home.ini.read_text())

        self.assertEqual(self.r.proc.wait(timeout=30), 0, "the old instance ends with exit code 0")
        self.r.proc.stderr.close()
        self.r.proc = None
        self.new_pids = processes_waiting_for(old_pid)
        self.assertEqual(len(self.new_pids), 1, "one new instance was started")

    def test_regenerated_udn_restarts_the_program(self):
        self.r.start()
        old_pid = self.r.proc.pid
        console = console_of(old_pid)
        console_error = os.readlink(f"/proc/self/fd/{self.r.proc.stderr.fileno()}")
        offset = self.r.home.log.stat().st_size
        status, answer = self.post("/renderer/api/regenerate-udn")
        self.assertEqual(status, 200)
        self.assertTrue(answer["ok"])
        udn = answer["udn"]
        self.assertTrue(udn.startswith("uuid:"))
        self.assertEqual(answer["restartUrl"], f"http://127.0.0.1:{self.r.home.http_port}/renderer/setup")
        self.assertIn(f"udn={udn}", self.r.home.ini.read_text())

        self.assertEqual(self.r.proc.wait(timeout=30), 0, "the old instance ends with exit code 0")
        self.new_pids = processes_waiting_for(old_pid)
        self.assertEqual(len(self.new_pids), 1, "one new instance was started")
        harness.wait_for_text(self.r.home.log, "all subsystem threads started", offset=offset)
        # It carries on in the old one's console: its session and process group
        # (Ctrl+C reaches it), its output and error, its priority.
        self.assertEqual(console_of(self.new_pids[0]), console)
        self.assertIn(console_error, descriptors_of(self.new_pids[0]))
        self.r.proc.stderr.close()
        self.r.proc = None
        log = self.r.home.log.read_bytes()[offset:].decode(errors="replace")
        self.assertIn("UDN regenerated from 127.0.0.1: ", log)
        self.assertIn("restarting with the new settings", log)
        deadline = time.monotonic() + 20
        description = ""
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(
                        f"http://127.0.0.1:{self.r.home.http_port}/renderer/description.xml", timeout=5) as resp:
                    description = resp.read().decode()
                    break
            except OSError:
                time.sleep(0.2)
        self.assertIn(f"<UDN>{udn}</UDN>", description)


if __name__ == "__main__":
    unittest.main()
