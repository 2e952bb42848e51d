"""OrvikServer with tagFolder rules on a folder of untagged WAV files: the
rules in the log, the filled-in tags in the album views (seen through the
album report), the same after a start from the cache, and the report's
HTTP answer."""

import json
import struct
import subprocess
import time
import unittest
import urllib.error
import urllib.request
import wave

import harness

SERVER = harness.BIN_DIR / "OrvikServer"


def make_wav(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(b"\0\0\0\0" * 441)


class ServerFolderTagging(unittest.TestCase):
    def setUp(self):
        self.home = harness.RendererHome()
        self.addCleanup(self.home.cleanup)
        self.data = self.home.suite_dir / "Orvik Server"
        self.data.mkdir(parents=True)
        self.log = self.data / "OrvikServer.log"
        m = self.music = self.home.root / "Music"
        for rel in ("Jazz/Miles Davis - Kind of Blue - 1959 [FLAC 24-192]/CD1/01 - So What.wav",
                    "Jazz/Miles Davis - Kind of Blue - 1959 [FLAC 24-192]/CD1/02 - Freddie Freeloader.wav",
                    "Rips/Artist X/Album Y/01 - Song.wav",
                    "Rips/Artist X/Album Y/01 - Song.dsf.wav",
                    "Other/Album Y/01 - Song.wav",
                    "Other/Kind of Blue/01 x.wav"):
            make_wav(m / rel)
        (self.data / "OrvikServer.ini").write_text(
            "[UPnP]\nfriendlyName=Tagging Test Server\n"
            f"httpPort={self.home.http_port}\neventPort={self.home.event_port}\nbindIp=127.0.0.1\n"
            f"[Library]\nfolder={m}\n"
            f"tagFolder=artist-album-year|server|{m}/JAZZ/\n"
            f"tagFolder=artist-album|write|{m}/Rips\n"
            f"[Logging]\nlogFile={self.log}\nlogLevel=1\n")

    def run_until(self, text):
        offset = self.log.stat().st_size if self.log.exists() else 0
        proc = harness.start([str(SERVER)], self.home.env(), stdout=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and harness.interrupt(proc))
        return proc, harness.wait_for_text(self.log, text, proc=proc, offset=offset, timeout=60)[offset:]

    def open(self, req):
        # The library loads, and may be scanned, before the HTTP port is bound.
        deadline = time.monotonic() + 30
        while True:
            try:
                return urllib.request.urlopen(req, timeout=10)
            except urllib.error.URLError as e:
                if not isinstance(e.reason, ConnectionRefusedError) or time.monotonic() > deadline:
                    raise AssertionError(f"{e}; the log:\n{self.log.read_text(errors='replace')[-3000:]}")
                time.sleep(0.05)

    def report(self):
        with self.open(f"http://127.0.0.1:{self.home.http_port}/api/albumreport") as r:
            self.assertEqual(r.status, 200)
            self.assertEqual(r.headers["Content-Type"], "text/plain; charset=utf-8")
            self.assertEqual(r.headers["Cache-Control"], "no-store")
            return r.read().decode("utf-8")

    def check_report(self, text):
        self.assertIn("6 tracks, 4 albums\n", text)
        self.assertIn("== Titles shown more than once: 2\n", text)
        # The rule's copies carry the names' tags; the copies without a rule carry none.
        self.assertIn("  Kind of Blue  |  Miles Davis  |  2 tracks, WAV 16/44.1\n", text)
        self.assertIn("  Album Y  |  Artist X  |  2 tracks, WAV 16/44.1\n", text)
        self.assertIn("  Album Y  |  (no artist)  |  1 tracks, WAV 16/44.1\n", text)
        self.assertIn("  Kind of Blue  |  (no artist)  |  1 tracks, WAV 16/44.1\n", text)

    def status(self):
        req = urllib.request.Request(f"http://127.0.0.1:{self.home.http_port}/api/status", headers={"X-Setup": "1"})
        with self.open(req) as r:
            return json.loads(r.read().decode("utf-8"))

    def test_rules_fill_write_and_survive_a_start_from_the_cache(self):
        m = self.music
        rips = m / "Rips/Artist X/Album Y"
        before = {p.name: chunks(p.read_bytes()) for p in rips.iterdir()}
        proc, log = self.run_until("scanning again to read them")
        self.assertIn(f"folder tagging: {m}/JAZZ/ (artist-album-year, kept in the server only)", log)
        self.assertIn(f"folder tagging: {m}/Rips (artist-album, write into WAV files)", log)
        self.assertIn("tags from folder and file names (Folder tagging): 4 track(s) filled; 0 track(s) in several "
                      "formats got the format in the title", log)
        self.assertIn("folder tagging: tags written into 2 WAV file(s) - scanning again to read them", log)
        log = harness.wait_for_text(self.log, "tags from folder and file names (Folder tagging): 2 track(s) filled",
                                    proc=proc, timeout=60)
        harness.wait_for_text(self.log, "scan finished", proc=proc, offset=log.rindex("2 track(s) filled"),
                              timeout=60)
        # The audio is untouched; the tags sit in a chunk of their own.
        for name, old in before.items():
            new = chunks((rips / name).read_bytes())
            self.assertEqual([c for c in new if c[0] != b"id3 "], old, name)
            tag = dict(new)[b"id3 "]
            self.assertEqual(tag[:5], b"ID3\x04\x00")
            self.assertIn(b"TALB\x00\x00\x00\x08\x00\x00\x03Album Y", tag)
            self.assertIn(b"TPE1\x00\x00\x00\x09\x00\x00\x03Artist X", tag)
        self.assertFalse(list(rips.glob("*.orviktags.tmp")))
        self.check_report(self.report())
        results = {r["folder"]: r for r in self.status()["tagResults"]}
        self.assertEqual(results[f"{m}/rips".lower()]["written"], 2)
        self.assertEqual(results[f"{m}/rips".lower()]["tagged"], 0)  # the files carry their own tags now
        self.assertEqual(results[f"{m}/jazz".lower()]["tagged"], 2)
        self.assertEqual(results[f"{m}/jazz".lower()]["written"], 0)
        self.assertEqual(harness.interrupt(proc), 0)

        proc, log = self.run_until("library loaded from the cache")
        self.assertIn("2 track(s) filled", log)
        self.check_report(self.report())
        self.assertEqual(harness.interrupt(proc), 0)


def chunks(data):
    """(id, body) of each chunk of a RIFF file, in order."""
    out, at = [], 12
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        out.append((cid, data[at + 8:at + 8 + size]))
        at += 8 + size + (size & 1)
    return out


if __name__ == "__main__":
    unittest.main()
