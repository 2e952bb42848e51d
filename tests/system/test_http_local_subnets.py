"""The HTTP ports of OrvikRenderer and OrvikServer serve the local subnets only.

Both programs run in a private network namespace whose one adapter (a veth
end) holds 10.78.0.1/24; a route leads on to 10.79.0.0/24 over the same
adapter, a network this machine has no address in. A client in a namespace of
its own holds 10.78.0.2/24 and 10.79.0.2/24: from the first address it is on
the local subnet and served, from the second it is a routed, foreign peer and
refused at accept, with one WARN line however often it tries. Loopback is
served all along."""

import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

import harness
import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()
SERVER = harness.BIN_DIR / "OrvikServer"

HOST_IF, CLIENT_IF = "orv-lsn-host", "orv-lsn-cl"
HOST_IP = "10.78.0.1"
LOCAL_IP, FOREIGN_IP = "10.78.0.2", "10.79.0.2"
FOREIGN_NET = "10.79.0.0/24"
TRIES = 3

# Runs under `unshare --net`: waits for its veth end, sets it up with both
# addresses and says "ready"; then reads the targets as one JSON line, asks
# each from each source address and prints what came back as JSON.
CLIENT_PY = r"""
import json, socket, subprocess, sys, time
iface, local_ip, foreign_ip, host_ip, tries = sys.argv[1:6]
deadline = time.monotonic() + 30
while subprocess.run(["ip", "link", "show", iface], capture_output=True).returncode != 0:
    if time.monotonic() > deadline:
        sys.exit(97)
    time.sleep(0.05)
for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", local_ip + "/24", "dev", iface],
            ["ip", "addr", "add", foreign_ip + "/24", "dev", iface], ["ip", "link", "set", iface, "up"]):
    subprocess.run(cmd, check=True)
print("ready", flush=True)
targets = json.loads(sys.stdin.readline())

def ask(source, port, path):
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.bind((source, 0))
            s.connect((host_ip, port))
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host_ip}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except (ConnectionResetError, BrokenPipeError):
        return "closed"
    except OSError as e:
        return "error " + str(e)
    return data.split(b"\r\n", 1)[0].decode("latin-1") if data else "closed"

results = {}
for name, port, path in targets:
    # The local address first, until the link carries: a refusal then means
    # the peer, not a link still coming up.
    until = time.monotonic() + 20
    served = ask(local_ip, port, path)
    while served.startswith("error") and time.monotonic() < until:
        time.sleep(0.1)
        served = ask(local_ip, port, path)
    results[name] = {"local": served, "foreign": [ask(foreign_ip, port, path) for _ in range(int(tries))]}
print(json.dumps(results))
"""


def ip(*args):
    subprocess.run(["ip", *args], check=True)


def net_ns(pid):
    return os.readlink(f"/proc/{pid}/ns/net")


def loopback_status(port, path, timeout=30):
    """The status line a loopback GET gets, tried until the port answers."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            return data.split(b"\r\n", 1)[0].decode("latin-1")
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


class MediaServer:
    """OrvikServer with an empty music folder, logging to a file."""

    def __init__(self):
        self.home = harness.RendererHome()
        data = self.home.suite_dir / "Orvik Server"
        data.mkdir(parents=True)
        self.log = data / "OrvikServer.log"
        music = self.home.root / "Music"
        music.mkdir()
        (data / "OrvikServer.ini").write_text(
            f"[UPnP]\nfriendlyName=Subnet Test\nhttpPort={self.home.http_port}\neventPort={self.home.event_port}\n"
            f"bindIp=127.0.0.1\n[Library]\nfolder={music}\n[Logging]\nlogFile={self.log}\nlogLevel=1\n")
        self.proc = harness.start([str(SERVER)], self.home.env(), stdout=subprocess.DEVNULL)
        harness.wait_for_text(self.log, "GENA event listener on port", proc=self.proc)

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def cleanup(self):
        if self.proc.poll() is None:
            harness.interrupt(self.proc)
        self.proc.stderr.close()
        self.home.cleanup()


@unittest.skipUnless(IN_NETNS, "needs root for private network namespaces")
class HttpPortsServeLocalSubnetsOnly(unittest.TestCase):
    def setUp(self):
        ip("link", "add", HOST_IF, "type", "veth", "peer", "name", CLIENT_IF)
        self.addCleanup(lambda: subprocess.run(["ip", "link", "del", HOST_IF], stderr=subprocess.DEVNULL))
        ip("addr", "add", f"{HOST_IP}/24", "dev", HOST_IF)
        ip("link", "set", HOST_IF, "up")
        ip("route", "add", FOREIGN_NET, "dev", HOST_IF)
        # The link is up on both sides before the programs look at the adapters.
        self.client = self.start_client()

        self.renderer = uh.Renderer()
        self.addCleanup(self.renderer.cleanup)
        self.renderer.start()
        self.server = MediaServer()
        self.addCleanup(self.server.cleanup)
        self.targets = [("renderer", self.renderer.home.http_port, "/renderer/description.xml"),
                        ("server", self.server.home.http_port, "/description.xml")]
        for name, port, path in self.targets:
            self.assertEqual(loopback_status(port, path), "HTTP/1.1 200 OK", name)

    def start_client(self):
        client = subprocess.Popen(
            ["unshare", "--net", sys.executable, "-c", CLIENT_PY, CLIENT_IF, LOCAL_IP, FOREIGN_IP, HOST_IP,
             str(TRIES)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
        self.addCleanup(lambda: client.poll() is None and client.kill())
        own = net_ns("self")
        deadline = time.monotonic() + 10
        while True:
            if client.poll() is not None:
                self.fail(f"the client ended with {client.returncode}: {client.stderr.read()}")
            try:
                if net_ns(client.pid) != own:
                    break
            except FileNotFoundError:
                continue
            self.assertLess(time.monotonic(), deadline, "the client's namespace was not made")
            time.sleep(0.01)
        ip("link", "set", CLIENT_IF, "netns", str(client.pid))
        self.assertEqual(client.stdout.readline().strip(), "ready", "the client could not set up its link")
        return client

    def run_client(self):
        out, err = self.client.communicate(json.dumps(self.targets) + "\n", timeout=120)
        self.assertEqual(self.client.returncode, 0, err)
        return json.loads(out)

    def test_foreign_peers_are_refused_and_local_ones_served(self):
        results = self.run_client()
        logs = {"renderer": self.renderer.log_text, "server": self.server.log_text}
        for name, port, path in self.targets:
            got = results[name]
            self.assertEqual(got["local"], "HTTP/1.1 200 OK", f"{name}: {got}\n{logs[name]()[-3000:]}")
            self.assertEqual(got["foreign"], ["closed"] * TRIES, f"{name}: {got}")
            # Loopback is still served after the refusals.
            self.assertEqual(loopback_status(port, path), "HTTP/1.1 200 OK", name)
        for name in ("renderer", "server"):
            text = logs[name]()
            warned = re.findall(rf"WARN.*connection from {re.escape(FOREIGN_IP)} refused", text)
            self.assertEqual(len(warned), 1, f"{name}: one WARN for {TRIES} refused connections\n{text[-3000:]}")
            self.assertNotIn(f"connection from {LOCAL_IP} refused", text, name)


if __name__ == "__main__":
    unittest.main()
