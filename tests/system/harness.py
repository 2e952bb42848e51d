"""Small helpers for the black-box tests: temporary data folders, free ports,
starting the programs and reading their logs."""

import os
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

BIN_DIR = Path(os.environ.get("ORVIK_BIN_DIR", Path(__file__).resolve().parents[2] / "build" / "bin"))
RENDERER = BIN_DIR / "OrvikRenderer"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_pair():
    """Two free TCP ports (HTTP and event port)."""
    a = free_port()
    b = free_port()
    while b == a:
        b = free_port()
    return a, b


class RendererHome:
    """A temporary ProgramData with a renderer settings folder in it."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="orvik-test-")
        self.root = Path(self._tmp.name)
        self.program_data = self.root / "ProgramData"
        self.suite_dir = self.program_data / "Orvik Audio"
        self.settings_dir = self.suite_dir / "Orvik Renderer"
        self.settings_dir.mkdir(parents=True)
        self.ini = self.settings_dir / "OrvikRenderer.ini"
        self.log = self.settings_dir / "OrvikRenderer.log"
        self.http_port, self.event_port = free_port_pair()

    def write_ini(self, text):
        self.ini.write_text(text)

    def env(self, extra=None):
        env = dict(os.environ)
        env["ProgramData"] = str(self.program_data)
        env.pop("ORVIK_AUDIO_CORE", None)
        env.pop("ORVIK_SERVICE", None)
        env["ORVIK_SERVICE_MANAGER"] = "simulated"
        if extra:
            env.update(extra)
        return env

    def cleanup(self):
        self._tmp.cleanup()


def start(args, env, stdout=subprocess.PIPE):
    return subprocess.Popen(args, env=env, stdout=stdout, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, text=True)


def wait_for_text(path, text, timeout=30.0, proc=None, offset=0):
    """Waits until the file holds the text past `offset` bytes; returns the whole file."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists():
            data = path.read_bytes()[offset:].decode(errors="replace")
            if text in data:
                return path.read_text(errors="replace")
        if proc is not None and proc.poll() is not None:
            break
        time.sleep(0.05)
    content = path.read_text(errors="replace") if path.exists() else "<no file>"
    raise AssertionError(f"{text!r} did not appear in {path}:\n{content}")


def interrupt(proc, timeout=20.0):
    """SIGINT, as Ctrl+C in a console; returns the exit code."""
    proc.send_signal(signal.SIGINT)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("the program did not end after SIGINT")
