"""End to end inside a private network namespace: GUPnP browses OrvikServer for
a track and hands its res URL and metadata to OrvikRenderer, which plays it
from the media server into the virtual DAC bit for bit. With both on one host
the renderer plays the server's file itself; with the server in a namespace of
its own behind a veth pair it streams over HTTP, and a seek past the decoded
audio asks the server for a byte range."""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

import harness
import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()
SERVER = harness.BIN_DIR / "OrvikServer"
MS = "urn:schemas-upnp-org:device:MediaServer:1"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
NS = {"d": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/", "dc": "http://purl.org/dc/elements/1.1/"}


@unittest.skipUnless(IN_NETNS and shutil.which("flac"), "needs root for a private network namespace, and flac")
class ServerToRenderer(unittest.TestCase):
    def test_renderer_plays_a_browsed_track_bit_for_bit(self):
        r = uh.Renderer()
        self.addCleanup(r.cleanup)
        music = r.home.root / "Music" / "Album"
        music.mkdir(parents=True)
        samples = uh.noise(44100, 16, 2.0, 21)
        wav = music / "01 Noise.wav"
        wav.write_bytes(uh.wav_bytes(samples, 44100, 16))
        subprocess.run(["flac", "--silent", "--force", "-T", "TITLE=Noise", "-T", "ARTIST=Tester",
                        "-T", "ALBUM=Album", "-T", "TRACKNUMBER=1", "-o", str(music / "01 Noise.flac"),
                        str(wav)], check=True)
        wav.unlink()

        data = r.home.suite_dir / "Orvik Server"
        data.mkdir(parents=True, exist_ok=True)
        log = data / "OrvikServer.log"
        http_port, event_port = harness.free_port_pair()
        (data / "OrvikServer.ini").write_text(
            f"[UPnP]\nfriendlyName=Play Source\nhttpPort={http_port}\neventPort={event_port}\nbindIp=127.0.0.1\n"
            f"[Library]\nfolder={music.parent}\n[Logging]\nlogFile={log}\nlogLevel=1\n")
        server = harness.start([str(SERVER)], r.home.env(), stdout=subprocess.DEVNULL)
        self.addCleanup(lambda: server.poll() is None and harness.interrupt(server))
        harness.wait_for_text(log, "scan finished", proc=server, timeout=60)
        r.start()

        cp = uh.ControlPoint(MS)
        ms = cp.device()
        cds = ms.get_service(CDS)
        out = ["Result", "NumberReturned", "TotalMatches", "UpdateID"]
        def children(oid):
            return ET.fromstring(cp.call(cds, "Browse", {"ObjectID": oid, "BrowseFlag": "BrowseDirectChildren",
                                                         "Filter": "*", "StartingIndex": 0, "RequestedCount": 0,
                                                         "SortCriteria": ""}, out)[0])
        album = children("F").find("d:container", NS)
        item = children(album.get("id")).find("d:item", NS)
        self.assertEqual(item.find("dc:title", NS).text, "Noise")
        url = item.find("d:res", NS).text
        metadata = cp.call(cds, "Browse", {"ObjectID": item.get("id"), "BrowseFlag": "BrowseMetadata",
                                           "Filter": "*", "StartingIndex": 0, "RequestedCount": 0,
                                           "SortCriteria": ""}, out)[0]

        rcp = uh.ControlPoint()
        renderer = rcp.device()
        avt = renderer.get_service(uh.AVT)
        rcp.call(avt, "SetAVTransportURI", {"InstanceID": 0, "CurrentURI": url, "CurrentURIMetaData": metadata})
        rcp.call(avt, "Play", {"InstanceID": 0, "Speed": 1})
        deadline = time.monotonic() + 30
        caps = []
        while time.monotonic() < deadline and not caps and "local files are not supported yet" not in r.log_text():
            caps = uh.played_captures(r.capture, len(samples) // 2)
            time.sleep(0.1)
        if not caps and "local files are not supported yet" in r.log_text():
            # On one PC the renderer asks the server for the track's local path
            # ("/media/<id>/path") and opens the file itself.
            self.skipTest("the renderer's engine cannot open local files yet")
        self.assertTrue(caps, "no capture of the whole track was closed\n" + log.read_text()[-1500:] + r.log_text()[-3000:])
        wav_path, meta = caps[-1]
        self.assertEqual(meta["underruns"], 0)
        cap = uh.Capture(wav_path)
        self.assertEqual((cap.rate, cap.valid_bits), (44100, 16))
        start = cap.find(samples)
        self.assertGreaterEqual(start, 0, "the track's first frames are not in the capture")
        self.assertTrue(cap.samples[start * 2:start * 2 + len(samples)] == samples, "the samples differ")
        self.assertIn("01 Noise.flac", log.read_text())


# The server's side of the veth pair lives in the namespace of the server's own
# process: it goes when the server ends, and the pair with it.
HOST_IF, SERVER_IF = "orv-host", "orv-srv"
HOST_IP, SERVER_IP = "10.77.0.1", "10.77.0.2"
# Run under `unshare --net`: waits for the veth end to be moved in, sets it up
# (a default route keeps the server's network wait short; nothing routes on
# from the test's namespace) and becomes the server.
SERVER_NETNS_SH = f"""
i=0
while ! ip link show {SERVER_IF} >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -gt 600 ] && {{ echo "no {SERVER_IF} in the server's namespace" >&2; exit 97; }}
  sleep 0.05
done
ip link set lo up && ip addr add {SERVER_IP}/24 dev {SERVER_IF} && ip link set {SERVER_IF} multicast on up &&
  ip route add 239.0.0.0/8 dev {SERVER_IF} && ip route add default dev {SERVER_IF} || exit 98
exec "$@"
"""


def net_ns(pid):
    return os.readlink(f"/proc/{pid}/ns/net")


def ip(*args):
    subprocess.run(["ip", *args], check=True)


@unittest.skipUnless(IN_NETNS and shutil.which("flac"), "needs root for a private network namespace, and flac")
class ServerOnAnotherHost(unittest.TestCase):
    RATE = 44100
    SHORT = uh.noise(44100, 16, 2.0, 31)
    LONG = uh.noise(44100, 16, 20.0, 32)
    SEEK_S = 12

    def setUp(self):
        self.r = uh.Renderer()
        self.addCleanup(self.r.cleanup)
        music = self.r.home.root / "Music" / "Album"
        music.mkdir(parents=True)
        for n, title, samples in ((1, "Short", self.SHORT), (2, "Long", self.LONG)):
            wav = music / f"0{n} {title}.wav"
            wav.write_bytes(uh.wav_bytes(samples, self.RATE, 16))
            subprocess.run(["flac", "--silent", "--force", "-T", f"TITLE={title}", "-T", "ARTIST=Tester",
                            "-T", "ALBUM=Album", "-T", f"TRACKNUMBER={n}", "-o", str(wav.with_suffix(".flac")),
                            str(wav)], check=True)
            wav.unlink()
        self.start_server(music.parent)
        # The smallest buffers: the output buffer then holds about 6 s, so a seek
        # 12 s ahead lands past the decoded audio and the track is opened again
        # from the server rather than jumped to in the output buffer.
        ini = self.r.home.ini.read_text()
        self.assertIn("streamBufMb=16\noutputBufMb=32\n", ini)
        self.r.home.write_ini(ini.replace("streamBufMb=16\noutputBufMb=32\n", "streamBufMb=1\noutputBufMb=1\n"))
        self.r.start()

        cp = uh.ControlPoint(MS, interface=HOST_IF)
        self.cp = cp
        cds = cp.device(timeout=30).get_service(CDS)
        out = ["Result", "NumberReturned", "TotalMatches", "UpdateID"]

        def browse(oid, flag):
            return cp.call(cds, "Browse", {"ObjectID": oid, "BrowseFlag": flag, "Filter": "*", "StartingIndex": 0,
                                           "RequestedCount": 0, "SortCriteria": ""}, out)[0]
        album = ET.fromstring(browse("F", "BrowseDirectChildren")).find("d:container", NS)
        self.tracks = {}
        for item in ET.fromstring(browse(album.get("id"), "BrowseDirectChildren")).findall("d:item", NS):
            url = item.find("d:res", NS).text
            self.assertTrue(url.startswith(f"http://{SERVER_IP}:"), url)
            self.tracks[item.find("dc:title", NS).text] = (url, browse(item.get("id"), "BrowseMetadata"))
        self.assertEqual(sorted(self.tracks), ["Long", "Short"])

        self.rcp = uh.ControlPoint()
        self.avt = self.rcp.device(timeout=30).get_service(uh.AVT)

    def start_server(self, library):
        data = self.r.home.suite_dir / "Orvik Server"
        data.mkdir(parents=True, exist_ok=True)
        self.log = data / "OrvikServer.log"
        (data / "OrvikServer.ini").write_text(
            f"[UPnP]\nfriendlyName=Remote Source\nhttpPort=8200\neventPort=8201\nbindIp={SERVER_IP}\n"
            f"[Library]\nfolder={library}\n[Logging]\nlogFile={self.log}\nlogLevel=1\n")
        ip("link", "add", HOST_IF, "type", "veth", "peer", "name", SERVER_IF)
        self.addCleanup(lambda: subprocess.run(["ip", "link", "del", HOST_IF], stderr=subprocess.DEVNULL))
        ip("addr", "add", f"{HOST_IP}/24", "dev", HOST_IF)
        ip("link", "set", HOST_IF, "multicast", "on", "up")
        server = subprocess.Popen(["unshare", "--net", "sh", "-c", SERVER_NETNS_SH, "sh", str(SERVER)],
                                  env=self.r.home.env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, text=True)
        self.server = server
        self.addCleanup(lambda: server.poll() is None and harness.interrupt(server))
        own = net_ns("self")
        deadline = time.monotonic() + 10
        while True:
            if server.poll() is not None:
                self.fail(f"unshare ended with {server.returncode}: {server.stderr.read()}")
            try:
                if net_ns(server.pid) != own:
                    break
            except FileNotFoundError:  # it has just ended
                continue
            self.assertLess(time.monotonic(), deadline, "the server's namespace was not made")
            time.sleep(0.01)
        ip("link", "set", SERVER_IF, "netns", str(server.pid))
        harness.wait_for_text(self.log, "scan finished", proc=server, timeout=60)

    def transport_state(self):
        return self.rcp.call(self.avt, "GetTransportInfo", {"InstanceID": 0}, ["CurrentTransportState"])[0]

    def wait_state(self, wanted, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.transport_state() == wanted:
                return
            self.rcp.pump(0.1)
        self.fail(f"transport state did not become {wanted}: {self.transport_state()}\n" + self.logs())

    def logs(self):
        return ("--- server log\n" + self.log.read_text(errors="replace")[-3000:] +
                "\n--- renderer log\n" + self.r.log_text()[-6000:])

    def play(self, title):
        url, metadata = self.tracks[title]
        self.rcp.call(self.avt, "SetAVTransportURI", {"InstanceID": 0, "CurrentURI": url,
                                                      "CurrentURIMetaData": metadata})
        self.rcp.call(self.avt, "Play", {"InstanceID": 0, "Speed": 1})
        return url

    def capture(self, min_frames, timeout=40):
        closed = uh.wait_played_capture(self.r.capture, min_frames, timeout)
        if closed is None:
            self.fail("no capture was closed\n" + self.logs())
        wav, meta = closed
        self.assertEqual(meta["underruns"], 0)
        cap = uh.Capture(wav)
        self.assertEqual((cap.rate, cap.valid_bits), (self.RATE, 16))
        return cap

    def streamed_requests(self, name):
        """The server's log lines of GET requests for the file, as (Range or "")."""
        pattern = re.compile(rf"GET {re.escape(name)}(?: (bytes=\S*))? from {re.escape(HOST_IP)} ")
        return [m.group(1) or "" for m in pattern.finditer(self.log.read_text(errors="replace"))]

    def assert_not_played_locally(self):
        self.assertNotIn("local file for", self.r.log_text())
        self.assertNotIn("local path of", self.log.read_text(errors="replace"))

    def test_renderer_streams_a_browsed_track_bit_for_bit(self):
        self.play("Short")
        cap = self.capture(len(self.SHORT) // 2)
        start = cap.find(self.SHORT)
        self.assertGreaterEqual(start, 0, "the track's first frames are not in the capture\n" + self.logs())
        self.assertTrue(cap.samples[start * 2:start * 2 + len(self.SHORT)] == self.SHORT, "the samples differ")
        self.assertFalse(any(cap.samples[:start * 2]), "pre-roll is not silent")
        self.assertFalse(any(cap.samples[start * 2 + len(self.SHORT):]), "audio after the end of the track")
        self.assertTrue(self.streamed_requests("01 Short.flac"), self.logs())
        self.assert_not_played_locally()

    def test_seek_is_served_by_a_range_request(self):
        track, rate = self.LONG, self.RATE
        self.play("Long")
        self.wait_state("PLAYING")
        self.rcp.call(self.avt, "Seek", {"InstanceID": 0, "Unit": "REL_TIME", "Target": f"0:00:{self.SEEK_S:02d}"})
        self.wait_state("STOPPED", timeout=40)
        harness.wait_for_text(self.r.home.log, "seek to ", timeout=5)
        self.assertRegex(self.r.log_text(), r"seek to \d+ ms: reopening at byte \d+",
                         "the seek was not made by opening the track again\n" + self.logs())
        ranges = self.streamed_requests("02 Long.flac")
        starts = [int(m.group(1)) for m in (re.match(r"bytes=(\d+)-", r) for r in ranges) if m]
        self.assertTrue(any(s > 0 for s in starts), f"no Range request past byte 0: {ranges}\n" + self.logs())
        self.assert_not_played_locally()

        # What was played before the seek is the track from its start; after it,
        # the track from a frame near the seek target to its end.
        cap = self.capture(rate)
        s = cap.samples
        start = cap.find(track)
        self.assertGreaterEqual(start, 0, "the track's first frames are not in the capture\n" + self.logs())
        self.assertFalse(any(s[:start * 2]), "pre-roll is not silent")
        before = 0
        while start + before < len(s) // 2 and s[(start + before) * 2:(start + before) * 2 + 2] == track[before * 2:before * 2 + 2]:
            before += 1
        window = int((self.SEEK_S + 0.5) * rate)
        at = cap.find(track[window * 2:window * 2 + 2 * rate // 10])
        self.assertGreater(at, start + before, "the track from after the seek target is not in the capture\n" + self.logs())
        # Back to where the audio after the seek begins.
        first = window
        while first > 0 and at - (window - first) > start + before and \
                s[(at - (window - first) - 1) * 2:(at - (window - first)) * 2] == track[(first - 1) * 2:first * 2]:
            first -= 1
        self.assertLess(before, first, "the seek skipped nothing")
        self.assertLess(abs(first - self.SEEK_S * rate), rate // 2, f"after the seek the track resumes at frame {first}")
        resumed = at - (window - first)
        self.assertTrue(s[resumed * 2:resumed * 2 + len(track) - first * 2] == track[first * 2:],
                        "the samples after the seek differ from the track")
        self.assertFalse(any(s[resumed * 2 + len(track) - first * 2:]), "audio after the end of the track")
        print(f"played {before / rate:.3f} s, resumed at {first / rate:.3f} s; gap of "
              f"{resumed - start - before} frames; ranges {ranges}", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
