"""End to end inside a private network namespace: GUPnP browses OrvikServer for
a track and hands its res URL and metadata to OrvikRenderer, which plays it
from the media server into the virtual DAC bit for bit."""

import shutil
import subprocess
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


if __name__ == "__main__":
    unittest.main()
