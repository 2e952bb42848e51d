"""The set-up scripts on a copy of the tree's scripts, with every package
missing: the run command never asks the npm registry (only the test command
installs the browser tests' packages), and another package manager holding
dpkg's lock or the package lists' lock is waited for. apt-get is Debian's own,
run on an empty package state of the test's (an install installs nothing), so
the locks and their waits are apt's real ones; npm and the package queries are
stand-ins that record what they were asked."""

import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
APT_GET = shutil.which("apt-get")

# apt-get on the test's own package state: no sources, nothing installed. The
# package names of an install are dropped, so it installs nothing and still
# takes dpkg's lock as a real install does. Each call is recorded, and its end.
APT_STUB = r"""#!/usr/bin/env python3
import json, os, subprocess, sys
state = os.environ["ORVIK_TEST_APT_STATE"]
args, keep, op, skip = sys.argv[1:], [], None, False
for a in args:
    if skip:
        keep.append(a); skip = False
    elif a == "-o":
        keep.append(a); skip = True
    elif a.startswith("-"):
        keep.append(a)
    elif op is None:
        op = a; keep.append(a)
sandbox = ["-o", f"Dir::State::Lists={state}/lists", "-o", f"Dir::State::status={state}/dpkg/status",
           "-o", f"Dir::Cache={state}/cache", "-o", "Dir::Etc::SourceList=/dev/null",
           "-o", f"Dir::Etc::SourceParts={state}/empty", "-o", f"Dir::Etc::Parts={state}/empty",
           "-o", "Dir::Etc::Preferences=/dev/null", "-o", f"Dir::Etc::PreferencesParts={state}/empty"]
log = os.environ["ORVIK_TEST_CALLS"]
with open(log, "a") as f:
    f.write(json.dumps({"tool": "apt-get", "op": op, "args": args}) + "\n")
rc = subprocess.call([os.environ["ORVIK_TEST_REAL_APT"]] + sandbox + keep)
with open(log, "a") as f:
    f.write(json.dumps({"tool": "apt-get", "op": op, "rc": rc}) + "\n")
sys.exit(rc)
"""

RECORDER = r"""#!/usr/bin/env python3
import json, os, sys
with open(os.environ["ORVIK_TEST_CALLS"], "a") as f:
    f.write(json.dumps({"tool": os.path.basename(sys.argv[0]), "args": sys.argv[1:], "cwd": os.getcwd(),
                        "skip_download": os.environ.get("PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD")}) + "\n")
"""

STUBS = {
    "apt-get": APT_STUB,
    "npm": RECORDER,
    # Nothing is installed; arm64 is a foreign architecture already.
    "dpkg-query": "#!/bin/sh\nexit 1\n",
    "dpkg": "#!/bin/sh\n[ \"$1\" = --print-foreign-architectures ] && echo arm64\nexit 0\n",
    "sudo": "#!/bin/sh\nexec \"$@\"\n",
}


@unittest.skipUnless(APT_GET, "needs apt-get")
class SetupScripts(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="orvik-setup-")
        self.addCleanup(tmp.cleanup)
        self.root = Path(tmp.name)
        self.tree = self.root / "tree"
        (self.tree / "scripts").mkdir(parents=True)
        for name in ("setup.sh", "setup-arm64.sh", "apt_get.sh", "run.sh", "test.sh"):
            if (SOURCE / "scripts" / name).exists():
                shutil.copy(SOURCE / "scripts" / name, self.tree / "scripts" / name)
        # The build is not what is tested: it stops both commands right after the set-up.
        (self.tree / "scripts" / "build.sh").write_text("#!/usr/bin/env bash\nexit 3\n")
        (self.tree / "tests" / "browser").mkdir(parents=True)
        shutil.copy(SOURCE / "tests" / "browser" / "package.json", self.tree / "tests" / "browser")
        bin_dir = self.root / "bin"
        bin_dir.mkdir()
        for name, text in STUBS.items():
            (bin_dir / name).write_text(text)
            (bin_dir / name).chmod(0o755)
        self.state = self.root / "apt"
        for d in ("lists/partial", "dpkg", "cache/archives/partial", "empty"):
            (self.state / d).mkdir(parents=True)
        (self.state / "dpkg" / "status").touch()
        self.calls = self.root / "calls.jsonl"
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", ORVIK_TEST_APT_STATE=str(self.state),
                        ORVIK_TEST_CALLS=str(self.calls), ORVIK_TEST_REAL_APT=APT_GET)
        for name in ("ORVIK_BIN_DIR", "ORVIK_RUN_DIR", "CI"):
            self.env.pop(name, None)

    def recorded(self):
        if not self.calls.exists():
            return []
        return [json.loads(line) for line in self.calls.read_text().splitlines()]

    def start(self, *command):
        return subprocess.Popen(["bash", str(self.tree / "scripts" / command[0]), *command[1:]], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)

    def test_only_the_test_command_installs_the_browser_tests_packages(self):
        for command, code, npm in ((["run.sh"], 3, False), (["test.sh"], 3, True), (["setup.sh"], 0, False),
                                   (["setup.sh", "--tests"], 0, True), (["setup.sh", "--bench"], 0, False)):
            with self.subTest(" ".join(command)):
                self.calls.unlink(missing_ok=True)
                proc = self.start(*command)
                out, _ = proc.communicate(timeout=300)
                self.assertEqual(proc.returncode, code, out)
                calls = self.recorded()
                self.assertIn("install", [c.get("op") for c in calls], out)
                npm_calls = [c for c in calls if c["tool"] == "npm"]
                if npm:
                    self.assertEqual(npm_calls, [{"tool": "npm", "args": ["ci", "--no-audit", "--no-fund"],
                                                  "cwd": str(self.tree / "tests" / "browser"),
                                                  "skip_download": "1"}])
                else:
                    self.assertEqual(npm_calls, [], "the npm registry was asked")
        proc = self.start("setup.sh", "--network")
        out, _ = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 2)
        self.assertIn("unknown argument: --network", out)

    def test_another_package_manager_holding_a_lock_is_waited_for(self):
        for script in ("setup.sh", "setup-arm64.sh"):
            for lock, op in (("dpkg/lock-frontend", "install"), ("dpkg/lock", "install"),
                             ("lists/lock", "update")):
                with self.subTest(script=script, lock=lock):
                    self.calls.unlink(missing_ok=True)
                    with open(self.state / lock, "a+") as held:
                        fcntl.lockf(held, fcntl.LOCK_EX)
                        proc = self.start(script)
                        deadline = time.monotonic() + 120
                        while time.monotonic() < deadline and proc.poll() is None and \
                                op not in [c.get("op") for c in self.recorded()]:
                            time.sleep(0.05)
                        self.assertIn(op, [c.get("op") for c in self.recorded()], "apt-get never got there")
                        # Long enough for a run that does not wait to have ended.
                        time.sleep(2)
                        still_running = proc.poll() is None
                        fcntl.lockf(held, fcntl.LOCK_UN)
                    out, _ = proc.communicate(timeout=300)
                    self.assertTrue(still_running, f"it did not wait for {lock}:\n{out}")
                    self.assertEqual(proc.returncode, 0, out)
                    ends = [c["rc"] for c in self.recorded() if c.get("op") == op and "rc" in c]
                    self.assertEqual(ends[-1], 0, out)
                    if op == "update":
                        self.assertIn(f"Could not get lock {self.state}/{lock}", out)
                        self.assertIn("waiting up to 900 s for it", out)


if __name__ == "__main__":
    unittest.main()
