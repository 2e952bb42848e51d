"""A second copy of a program, or any other program, holding the HTTP port:
the renderer and the media server say so on the console, announce nothing
and answer no search for a port they do not serve, and take the port and
announce themselves once it is free."""

import socket
import subprocess
import threading
import time
import unittest

import harness
import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()
SERVER = harness.BIN_DIR / "OrvikServer"


def search(port, wait):
    """M-SEARCH ssdp:all from 127.0.0.1; the answers that name the port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.bind(("127.0.0.1", 0))
    s.sendto(b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
             b"ST: ssdp:all\r\n\r\n", ("239.255.255.250", 1900))
    answers = []
    end = time.monotonic() + wait
    while time.monotonic() < end:
        s.settimeout(max(0.01, end - time.monotonic()))
        try:
            data = s.recv(4096).decode(errors="replace")
        except socket.timeout:
            break
        if f"127.0.0.1:{port}/" in data:
            answers.append(data)
    s.close()
    return answers


class Console:
    """A program's standard output, read line by line as it comes."""

    def __init__(self, proc):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(proc,), daemon=True)
        self.thread.start()

    def _read(self, proc):
        for line in proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def text(self):
        with self.lock:
            return "\n".join(self.lines)

    def wait_for(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.text():
                return
            time.sleep(0.05)
        raise AssertionError(f"{text!r} did not appear on the console:\n{self.text()}")


@unittest.skipUnless(IN_NETNS, "needs root to make a private network namespace")
class TakenPort(unittest.TestCase):
    def setUp(self):
        self.home = harness.RendererHome()
        self.addCleanup(self.home.cleanup)
        self.port = self.home.http_port
        self.blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.blocker.bind(("0.0.0.0", self.port))
        self.blocker.listen(1)
        self.addCleanup(self.blocker.close)

    def run_program(self, args, ini_path, ini_text, description):
        ini_path.parent.mkdir(parents=True, exist_ok=True)
        ini_path.write_text(ini_text)
        started = time.monotonic()
        proc = harness.start(args, self.home.env())
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        console = Console(proc)
        console.wait_for(f"HTTP port {self.port} is in use by another program")
        self.assertIn(f"change httpPort in {ini_path}", console.text())
        # Past any wait for the bind a start-up might give up on.
        time.sleep(max(0.0, 11 - (time.monotonic() - started)))
        self.assertEqual(search(self.port, 1.5), [], "a search answered for a port another program serves")
        self.assertIsNone(proc.poll())

        self.blocker.close()
        console.wait_for(f"HTTP port {self.port} is free now: serving and announcing.", timeout=15)
        deadline = time.monotonic() + 15
        answers = []
        while not answers and time.monotonic() < deadline:
            answers = search(self.port, 1.0)
        self.assertTrue(answers, "no search answered once the port was free")
        self.assertIn(f"LOCATION: http://127.0.0.1:{self.port}{description}\r\n", answers[0])
        self.assertEqual(harness.interrupt(proc), 0)
        proc.stdout.close()
        proc.stderr.close()

    def test_renderer(self):
        self.run_program(
            [str(harness.RENDERER)], self.home.ini,
            f"[UPnP]\nhttpPort={self.port}\neventPort={self.home.event_port}\nbindIp=127.0.0.1\n"
            f"[Logging]\nlogFile={self.home.log}\n",
            "/renderer/description.xml")
        log = self.home.log.read_text(errors="replace")
        self.assertIn(f"[ERROR] [http-server] failed to bind HTTP server to port {self.port} ", log)

    def test_media_server(self):
        data = self.home.suite_dir / "Orvik Server"
        music = self.home.root / "Music"
        music.mkdir()
        log = data / "OrvikServer.log"
        self.run_program(
            [str(SERVER)], data / "OrvikServer.ini",
            f"[UPnP]\nhttpPort={self.port}\neventPort={self.home.event_port}\nbindIp=127.0.0.1\n"
            f"[Library]\nfolder={music}\n[Logging]\nlogFile={log}\nlogLevel=1\n",
            "/description.xml")
        self.assertIn(f"could not listen on HTTP port {self.port} ", log.read_text(errors="replace"))


if __name__ == "__main__":
    unittest.main()
