"""The event ports of the renderer and the media server serve the local
networks only: a client in a network namespace of its own, whose address is
on no network of the programs' adapters, is refused at connect (one WARN line
per address a minute), while loopback and local-subnet clients are served.
The media server also binds its event port again at once after a restart that
follows event traffic."""

import os
import subprocess
import sys
import time
import unittest

import harness
import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()
SERVER = harness.BIN_DIR / "OrvikServer"

# The programs run in this test's namespace with one extra adapter on
# 10.77.0.0/24; the client namespace holds an address on that network and one
# on 10.88.0.0/24, which only a route leads to.
CLIENT_NS = f"orvik-gena-{os.getpid()}"
PROGRAM_IF, CLIENT_IF = "ogena0", "ogena1"
PROGRAM_IP, LOCAL_IP, FOREIGN_IP = "10.77.0.1", "10.77.0.2", "10.88.0.2"

CLIENT = r"""
import socket, sys
source, port, request = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
s = socket.socket()
s.settimeout(10)
s.bind((source, 0))
try:
    s.connect((sys.argv[4], port))
    s.sendall(request)
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
except OSError:
    data = b""
sys.stdout.buffer.write(data)
"""


def ip(*args, ns=None):
    cmd = ["ip"] + (["-n", ns] if ns else []) + list(args)
    subprocess.run(cmd, check=True)


def subscribe_text(path, callback):
    return (f"SUBSCRIBE {path} HTTP/1.1\r\nHOST: {PROGRAM_IP}\r\nCALLBACK: <{callback}>\r\n"
            "NT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n")


def exchange_from_client_ns(source, port, request):
    """The reply the event port gives a client at `source` in the client namespace ("" when closed unanswered)."""
    out = subprocess.run(["ip", "netns", "exec", CLIENT_NS, sys.executable, "-c", CLIENT, source, str(port),
                          request, PROGRAM_IP], capture_output=True, timeout=30, check=True)
    return out.stdout.decode("latin-1")


def exchange_on_loopback(port, request):
    out = subprocess.run([sys.executable, "-c", CLIENT, "127.0.0.1", str(port), request, "127.0.0.1"],
                         capture_output=True, timeout=30, check=True)
    return out.stdout.decode("latin-1")


def setUpModule():
    if not IN_NETNS:
        return
    ip("netns", "add", CLIENT_NS)
    ip("link", "add", PROGRAM_IF, "type", "veth", "peer", "name", CLIENT_IF, "netns", CLIENT_NS)
    ip("addr", "add", f"{PROGRAM_IP}/24", "dev", PROGRAM_IF)
    ip("link", "set", PROGRAM_IF, "up")
    ip("route", "add", "10.88.0.0/24", "dev", PROGRAM_IF)
    ip("link", "set", "lo", "up", ns=CLIENT_NS)
    ip("addr", "add", f"{LOCAL_IP}/24", "dev", CLIENT_IF, ns=CLIENT_NS)
    ip("addr", "add", f"{FOREIGN_IP}/24", "dev", CLIENT_IF, ns=CLIENT_NS)
    ip("link", "set", CLIENT_IF, "up", ns=CLIENT_NS)
    # The veth pair is up once both ends are.
    deadline = time.monotonic() + 10
    # (/sys shows the first namespace's adapters: ask ip.)
    while "LOWER_UP" not in subprocess.run(["ip", "-o", "link", "show", PROGRAM_IF], capture_output=True,
                                           text=True).stdout:
        if time.monotonic() > deadline:
            raise AssertionError("the veth pair did not come up")
        time.sleep(0.05)


def tearDownModule():
    if IN_NETNS:
        subprocess.run(["ip", "netns", "del", CLIENT_NS], stderr=subprocess.DEVNULL)


class ServerProcess:
    def __init__(self):
        self.home = harness.RendererHome()
        self.data = self.home.suite_dir / "Orvik Server"
        self.data.mkdir(parents=True)
        self.log = self.data / "OrvikServer.log"
        music = self.home.root / "Music"
        music.mkdir()
        (self.data / "OrvikServer.ini").write_text(
            "[UPnP]\nfriendlyName=Event Port Test\n"
            f"httpPort={self.home.http_port}\neventPort={self.home.event_port}\nbindIp=127.0.0.1\n"
            f"[Library]\nfolder={music}\n[Logging]\nlogFile={self.log}\nlogLevel=1\n")
        self.proc = None

    @property
    def event_port(self):
        return self.home.event_port

    def start(self):
        offset = self.log.stat().st_size if self.log.exists() else 0
        self.proc = harness.start([str(SERVER)], self.home.env(), stdout=subprocess.DEVNULL)
        harness.wait_for_text(self.log, "event-server", proc=self.proc, offset=offset)
        return offset

    def stop(self):
        if self.proc and self.proc.poll() is None:
            harness.interrupt(self.proc)
            self.proc.stderr.close()
        self.proc = None

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def cleanup(self):
        self.stop()
        self.home.cleanup()


class RendererProcess(uh.Renderer):
    @property
    def event_port(self):
        return self.home.event_port

    def start(self):
        super().start()
        harness.wait_for_text(self.home.log, "GENA event listener started on port", proc=self.proc)
        return 0


REFUSED = f"refused a connection from {FOREIGN_IP}: not on a local network"


@unittest.skipUnless(IN_NETNS, "needs root for a private network namespace")
class EventPortPeers:
    """Shared cases; a subclass names the program and its event path."""

    PATH = ""

    def make(self):
        raise NotImplementedError

    def setUp(self):
        self.program = self.make()
        self.addCleanup(self.program.cleanup)
        self.program.start()

    def log(self):
        return self.program.log_text()

    def test_a_client_outside_the_local_networks_is_refused(self):
        port = self.program.event_port
        request = subscribe_text(self.PATH, f"http://{FOREIGN_IP}:9/cb")
        for _ in range(3):
            self.assertEqual(exchange_from_client_ns(FOREIGN_IP, port, request), "", self.log())
        # Clients on the adapter's network and on loopback are served.
        local = exchange_from_client_ns(LOCAL_IP, port, subscribe_text(self.PATH, f"http://{LOCAL_IP}:9/cb"))
        self.assertTrue(local.startswith("HTTP/1.1 200 OK\r\n"), local + self.log())
        loop = exchange_on_loopback(port, subscribe_text(self.PATH, "http://127.0.0.1:9/cb"))
        self.assertTrue(loop.startswith("HTTP/1.1 200 OK\r\n"), loop + self.log())
        # Three refusals within the minute: one WARN line.
        deadline = time.monotonic() + 5
        while REFUSED not in self.log() and time.monotonic() < deadline:
            time.sleep(0.05)
        text = self.log()
        self.assertEqual(text.count(REFUSED), 1, text)
        self.assertIn("[WARN]", next(line for line in text.splitlines() if REFUSED in line))
        self.assertNotIn(f"from {FOREIGN_IP}: SUBSCRIBE", text)


class RendererEventPort(EventPortPeers, unittest.TestCase):
    PATH = "/renderer/ConnectionManager"

    def make(self):
        return RendererProcess()


class ServerEventPort(EventPortPeers, unittest.TestCase):
    PATH = "/event/ContentDirectory"

    def make(self):
        return ServerProcess()

    def test_a_restart_after_event_traffic_binds_the_event_port_again(self):
        port = self.program.event_port
        for _ in range(3):
            reply = exchange_on_loopback(port, subscribe_text(self.PATH, "http://127.0.0.1:9/cb"))
            self.assertTrue(reply.startswith("HTTP/1.1 200 OK\r\n"), reply)
        self.program.stop()
        offset = self.program.start()
        harness.wait_for_text(self.program.log, "GENA event listener on port", proc=self.program.proc,
                              offset=offset, timeout=10)
        self.assertNotIn("could not listen on event port", self.log()[offset:])
        reply = exchange_on_loopback(port, subscribe_text(self.PATH, "http://127.0.0.1:9/cb"))
        self.assertTrue(reply.startswith("HTTP/1.1 200 OK\r\n"), reply + self.log())


if __name__ == "__main__":
    unittest.main()
