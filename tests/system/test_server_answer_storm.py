"""OrvikServer under a storm of whole-library Searches that nobody reads: 60
connections from one address, each asking for every track of a 20,000-track
library (an answer of about 11 MB) and reading nothing, twice over. The
server's resident memory must stay far below what 60 such answers take, other
addresses are still answered meanwhile, and once the storm is gone the same
Search is answered whole."""

import os
import re
import socket
import struct
import time
import unittest
from pathlib import Path

import harness
import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()
SERVER = harness.BIN_DIR / "OrvikServer"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
ARTISTS, ALBUMS, TRACKS = 200, 10, 10
STORM = 60
# 60 answers of 11 MB held at once would be 660 MB; what the server holds
# besides the library is a few answers at most. A sanitizer's heap keeps what
# is freed for a while and doubles what is held: there the storm runs for the
# sanitizer's sake, without the bound.
RSS_LIMIT_KB = 300 * 1024
SANITIZED = bool(os.environ.get("ORVIK_SANITIZE"))


def flac_header_file(tags):
    """A FLAC file of its headers alone (STREAMINFO, a Vorbis comment): what
    the scan reads, without audio."""
    rate, channels, bits, samples = 44100, 2, 16, 44100 * 200
    packed = (rate << 44) | ((channels - 1) << 41) | ((bits - 1) << 36) | samples
    info = struct.pack(">HH", 4096, 4096) + b"\0" * 6 + packed.to_bytes(8, "big") + b"\0" * 16
    vendor = b"orvik test"
    comment = struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", len(tags))
    for key, value in tags:
        field = f"{key}={value}".encode()
        comment += struct.pack("<I", len(field)) + field
    return (b"fLaC" + bytes([0]) + len(info).to_bytes(3, "big") + info +
            bytes([0x84]) + len(comment).to_bytes(3, "big") + comment)


def make_header_library(root):
    for a in range(1, ARTISTS + 1):
        for b in range(1, ALBUMS + 1):
            folder = root / f"Artist {a:03d}" / f"Album {b:02d}"
            folder.mkdir(parents=True)
            for t in range(1, TRACKS + 1):
                tags = [("TITLE", f"Song {t} of album {b} by artist {a}"), ("ARTIST", f"Artist {a:03d}"),
                        ("ALBUM", f"Album {a:03d}.{b:02d}"), ("TRACKNUMBER", str(t)), ("GENRE", "Jazz"),
                        ("DATE", str(1990 + b))]
                (folder / f"{t:02d} Song {t}.flac").write_bytes(flac_header_file(tags))
    return ARTISTS * ALBUMS * TRACKS


def search_request(port):
    body = ("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
            f"<u:Search xmlns:u=\"{CDS}\"><ContainerID>0</ContainerID><SearchCriteria>*</SearchCriteria>"
            "<Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
            "<SortCriteria></SortCriteria></u:Search></s:Body></s:Envelope>").encode()
    head = (f"POST /ctl/ContentDirectory HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"SOAPACTION: \"{CDS}#Search\"\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    return head + body


def read_answer(sock):
    """(status, body) of one answer read whole."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before the answer's head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
    while len(body) < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise AssertionError("connection closed inside the answer")
        body += chunk
    return status, body


def memory_kb(pid):
    """(VmRSS, VmHWM) in KiB."""
    got = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            got[key] = int(value.split()[0])
    return got["VmRSS"], got["VmHWM"]


@unittest.skipUnless(IN_NETNS, "needs root for a private network namespace")
class AnswerStorm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = harness.RendererHome()
        data = cls.home.suite_dir / "Orvik Server"
        data.mkdir(parents=True)
        cls.log = data / "OrvikServer.log"
        music = cls.home.root / "Music"
        cls.tracks = make_header_library(music)
        (data / "OrvikServer.ini").write_text(
            f"[UPnP]\nbindIp=127.0.0.1\nhttpPort={cls.home.http_port}\neventPort={cls.home.event_port}\n"
            f"[Library]\nfolder={music}\n[Logging]\nlogFile={cls.log}\nlogLevel=1\n")
        cls.proc = harness.start([str(SERVER)], cls.home.env(), stdout=None)
        harness.wait_for_text(cls.log, "scan finished", proc=cls.proc, timeout=180)

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            harness.interrupt(cls.proc)
        cls.proc.stderr.close()
        cls.home.cleanup()

    def search_whole(self, source):
        with socket.create_connection(("127.0.0.1", self.home.http_port), timeout=60,
                                      source_address=(source, 0)) as s:
            s.sendall(search_request(self.home.http_port))
            return read_answer(s)

    def storm(self):
        """Opens the storm's connections, sends every Search and reads
        nothing; returns the sockets once each has an answer waiting."""
        socks = []
        for _ in range(STORM):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            # Small receive windows: the answers wait in the server, not in
            # this side's socket buffers.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            s.settimeout(60)
            s.connect(("127.0.0.1", self.home.http_port))
            socks.append(s)
        request = search_request(self.home.http_port)
        for s in socks:
            s.sendall(request)
        return socks

    def wait_all_answered(self, socks, peak):
        """Waits until every connection has the head of an answer (looked at,
        not read), sampling the server's memory meanwhile."""
        deadline = time.monotonic() + 120
        waiting = list(socks)
        while waiting and time.monotonic() < deadline:
            peak[0] = max(peak[0], memory_kb(self.proc.pid)[0])
            still = []
            for s in waiting:
                s.setblocking(False)
                try:
                    got = s.recv(12, socket.MSG_PEEK)
                except BlockingIOError:
                    got = b""
                s.setblocking(True)
                if len(got) < 12:
                    still.append(s)
            waiting = still
            time.sleep(0.05)
        self.assertEqual(waiting, [], "some Searches were never answered")

    def test_unread_whole_library_searches_hold_little_memory(self):
        status, body = self.search_whole("127.0.0.3")
        self.assertEqual(status, 200)
        whole = body
        self.assertGreater(len(whole), 8 << 20)
        rss_before, _ = memory_kb(self.proc.pid)
        for round_ in range(2):
            peak = [0]
            socks = self.storm()
            try:
                self.wait_all_answered(socks, peak)
                # Another address is answered meanwhile.
                status, body = self.search_whole("127.0.0.2")
                self.assertEqual(status, 200)
                self.assertEqual(body, whole)
                rss, hwm = memory_kb(self.proc.pid)
                peak[0] = max(peak[0], rss)
                print(f"round {round_ + 1}: RSS before {rss_before} KiB, during the storm up to {peak[0]} KiB, "
                      f"peak (VmHWM) {hwm} KiB", flush=True)
                if not SANITIZED:
                    self.assertLess(hwm, RSS_LIMIT_KB)
                statuses = []
                for s in socks:
                    statuses.append(s.recv(12, socket.MSG_PEEK)[9:12])
                self.assertIn(b"200", statuses)
                self.assertIn(b"503", statuses)
            finally:
                for s in socks:
                    s.close()
        # Nothing is lost: the same Search, read whole, once the storm is gone.
        deadline = time.monotonic() + 60
        while True:
            status, body = self.search_whole("127.0.0.1")
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertEqual(status, 200)
        self.assertEqual(body, whole)
        self.assertIn(b"<TotalMatches>20000</TotalMatches>", body)


if __name__ == "__main__":
    unittest.main(verbosity=2)
