"""The engine self-test ("--engine-selftest") end to end: generated tracks served
by a local HTTP server go through the stream reader, the decode thread and the
output sink of a fresh renderer process; its lines and exit codes are checked,
the failing cases (a damaged file, a missing file, an unusable source) too.
MP4 files (their index before or after the audio, the audio in one box or two)
also go through the seek test. The sink's own jump and packing tests run the
same way."""

import functools
import http.server
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

import harness


def run_selftest(source, *options):
    r = subprocess.run([str(harness.RENDERER), "--engine-selftest", source, *options], capture_output=True,
                       text=True, stdin=subprocess.DEVNULL, timeout=300)
    return r.returncode, r.stdout.splitlines()


def dop_wav(path, frames=17640, rate=176400):
    """24-bit stereo PCM whose top bytes are DoP markers (DSD64 carried as DoP)."""
    data = bytearray()
    for k in range(frames):
        marker = 0x05 if k % 2 == 0 else 0xFA
        for ch in range(2):
            data += struct.pack("<I", (marker << 16) | ((k * 37 + ch * 11) & 0xFFFF))[:3]
    fmt = struct.pack("<IHHIIHH", 16, 1, 2, rate, rate * 6, 6, 24)
    path.write_bytes(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE" + b"fmt " + fmt + b"data" +
                     struct.pack("<I", len(data)) + data)


def split_audio_box(data):
    """The MP4's one "mdat" cut in two at the first track's chunk nearest the
    middle; every chunk offset behind the cut moves by the new box header."""
    def children(start, end, kind):
        at, found = start, []
        while at + 8 <= end:
            size = struct.unpack_from(">I", data, at)[0]
            if size < 8:
                break
            if data[at + 4:at + 8] == kind:
                found.append(at)
            at += size
        return found

    def inside(box, kind):
        found = children(box + 8, box + struct.unpack_from(">I", data, box)[0], kind)
        return found[0] if found else None

    (moov,), (mdat,) = children(0, len(data), b"moov"), children(0, len(data), b"mdat")
    tables = []
    for box in children(moov + 8, moov + struct.unpack_from(">I", data, moov)[0], b"trak"):
        for kind in (b"mdia", b"minf", b"stbl", b"stco"):
            box = inside(box, kind)
        tables.append(box)
    chunks = struct.unpack_from(">I", data, tables[0] + 12)[0]
    assert chunks >= 4, "too few chunks to cut between"
    cut = struct.unpack_from(">I", data, tables[0] + 16 + 4 * (chunks // 2))[0]
    mdat_end = mdat + struct.unpack_from(">I", data, mdat)[0]
    out = bytearray(data[:cut] + struct.pack(">I", mdat_end - cut + 8) + b"mdat" + data[cut:])
    struct.pack_into(">I", out, mdat, cut - mdat)
    for table in tables:
        at = table if moov < mdat else table + 8
        for j in range(struct.unpack_from(">I", out, at + 12)[0]):
            offset = struct.unpack_from(">I", out, at + 16 + 4 * j)[0]
            if offset >= cut:
                struct.pack_into(">I", out, at + 16 + 4 * j, offset + 8)
    return bytes(out)


class Quiet(http.server.SimpleHTTPRequestHandler):
    """Files of the folder, with single byte ranges as a media server serves them."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        ranges = self.headers.get("Range")
        if not ranges or getattr(self.server, "ignore_ranges", False):
            return super().do_GET()
        path = Path(self.translate_path(self.path))
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", ranges.strip())
        if not path.is_file() or not m:
            return super().do_GET()
        data = path.read_bytes()
        first = int(m.group(1))
        last = min(int(m.group(2)) if m.group(2) else len(data) - 1, len(data) - 1)
        if first > last:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % len(data))
            self.end_headers()
            return
        self.send_response(206)
        self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        self.wfile.write(data[first:last + 1])


class EngineSelftest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = Path(tempfile.mkdtemp(prefix="orvik-selftest-"))
        d = cls.dir
        sox = shutil.which("sox")
        if not sox:
            raise unittest.SkipTest("sox is not installed")

        def make(name, form, effects):
            subprocess.run([sox, "-n", *form.split(), str(d / name), *effects.split()], check=True,
                           capture_output=True)

        make("tone.flac", "-r 44100 -b 16 -c 2", "synth 2 sine 1000 vol 0.5")
        make("mono.flac", "-r 48000 -b 24 -c 1", "synth 1 sine 300")
        make("six.flac", "-r 44100 -b 24 -c 6", "synth 1 sine 440")
        make("tone.wav", "-r 44100 -b 16 -c 2", "synth 1 sine 500")
        make("tone.ogg", "-r 44100 -c 2", "synth 1 sine 500")
        if shutil.which("lame"):
            subprocess.run(["lame", "-S", str(d / "tone.wav"), str(d / "tone.mp3")], check=True, capture_output=True)
        whole = (d / "tone.flac").read_bytes()
        (d / "cut.flac").write_bytes(whole[:20000])
        damaged = bytearray(whole)
        for i in range(8000, len(damaged), 97):
            damaged[i] ^= 0x5A
        (d / "damaged.flac").write_bytes(bytes(damaged))
        (d / "Upper.FLAC").write_bytes(whole)
        dop_wav(d / "dop.wav")
        (d / "tone.aac").write_bytes(b"\xff\xf1" + bytes(200))
        (d / "tone.dsf").write_bytes(b"DSD " + bytes(200))
        cls.mp4 = []
        ffmpeg = shutil.which("ffmpeg")
        if ffmpeg:
            make("music.wav", "-r 44100 -b 16 -c 2", "synth 3 sine 440 sine 1250 pinknoise gain -3")

            def encode(name, *options):
                subprocess.run([ffmpeg, "-loglevel", "error", "-y", "-i", str(d / "music.wav"), *options,
                                str(d / name)], check=True, capture_output=True)
                cls.mp4.append(name)

            encode("alac-first.m4a", "-c:a", "alac", "-movflags", "+faststart")
            encode("alac-after.m4a", "-c:a", "alac")  # the index follows the audio
            encode("aac.m4a", "-c:a", "aac", "-aac_pns", "0", "-b:a", "160k")  # an edit list trims the start
            # A second track interleaves its chunks with the first one's:
            # chunks to cut the audio box between.
            for layout in (["-movflags", "+faststart"], []):
                name = "two-boxes-%s.m4a" % ("first" if layout else "after")
                encode("two.m4a", "-map", "0:a", "-map", "0:a", "-c:a:0", "alac", "-c:a:1", "aac", *layout)
                cls.mp4.remove("two.m4a")
                (d / name).write_bytes(split_audio_box((d / "two.m4a").read_bytes()))
                cls.mp4.append(name)

        handler = functools.partial(Quiet, directory=str(d))
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.base = "http://127.0.0.1:%d/" % cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def url(self, name):
        return self.base + name

    def test_flac_with_defaults_is_bit_perfect(self):
        code, lines = run_selftest(self.url("tone.flac"))
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines[0], "selftest: HTTP/1.0 200 OK")
        self.assertRegex(lines[1], r"^selftest: FLAC, track 44100 Hz -> output 44100 Hz, 88200 frames \(2\.00 s\) "
                                   r"decoded in \d+\.\d s, peak -6\.0\d dBFS$")
        self.assertRegex(lines[2], r"^selftest: MD5 of the output frames  [0-9a-f]{32}$")
        file_md5 = re.match(r"selftest: file's MD5    ([0-9a-f]{32})$", lines[3]).group(1)
        self.assertEqual(lines[4], "selftest: decoded MD5   " + file_md5)
        self.assertEqual(lines[5], "selftest: bit-perfect (88200 of 88200 samples)")
        self.assertEqual(lines[6], "selftest: via sink_fill, 4-byte samples")
        self.assertEqual(lines[7], "selftest: PASS")
        self.assertEqual(len(lines), 8)

    def test_bit_perfect_in_every_container_and_layout(self):
        cases = [
            ("tone.flac", ["--selftest-container", "2"], "2-byte", "88200 of 88200"),
            ("tone.flac", ["--selftest-container", "3"], "3-byte", "88200 of 88200"),
            ("tone.flac", ["--selftest-container", "5"], "4-byte", "88200 of 88200"),  # any other value is 4
            ("mono.flac", [], "4-byte", "48000 of 48000"),
            ("Upper.FLAC?token=abc#x", [], "4-byte", "88200 of 88200"),  # extension lower-cased, query cut
        ]
        for name, options, width, count in cases:
            with self.subTest(name=name, options=options):
                code, lines = run_selftest(self.url(name), *options)
                self.assertEqual(code, 0, lines)
                self.assertIn("selftest: bit-perfect (%s samples)" % count, lines)
                self.assertIn("selftest: via sink_fill, %s samples" % width, lines)
                self.assertEqual(lines[-1], "selftest: PASS")

    def test_more_than_two_channels_is_reported_not_failed(self):
        code, lines = run_selftest(self.url("six.flac"))
        self.assertEqual(code, 0, lines)
        self.assertIn("selftest: the file has 6 channels: the first two are played, its MD5 covers all of them "
                      "and is not compared (44100 of 44100 samples)", lines)
        self.assertFalse(any("bit-perfect" in line for line in lines), lines)
        self.assertEqual(lines[-1], "selftest: PASS")

    def test_resampled_and_upsampled_lengths(self):
        code, lines = run_selftest(self.url("tone.flac"), "--selftest-rate", "48000")
        self.assertEqual(code, 0, lines)
        self.assertIn("selftest: resampled length 96000 frames, expected 96000 - matches", lines)
        self.assertTrue(lines[1].startswith("selftest: FLAC, track 44100 Hz -> output 48000 Hz, "), lines)
        self.assertFalse(any("bit-perfect" in line for line in lines), lines)

        code, lines = run_selftest(self.url("tone.flac"), "--selftest-upsample", "1", "--selftest-rate", "176400")
        self.assertEqual(code, 0, lines)
        self.assertIn("selftest: upsampled length 352800 frames, expected 352800 exactly - matches", lines)
        self.assertTrue(lines[1].startswith("selftest: FLAC, track 44100 Hz -> output 176400 Hz, "), lines)

    def test_other_decoders(self):
        cases = [("tone.wav", "PCM", 44100), ("tone.ogg", "Ogg Vorbis", None)]
        if (self.dir / "tone.mp3").exists():
            cases.append(("tone.mp3", "MP3", None))
        for name, decoder, frames in cases:
            with self.subTest(name=name):
                code, lines = run_selftest(self.url(name))
                self.assertEqual(code, 0, lines)
                self.assertTrue(lines[1].startswith("selftest: %s, track 44100 Hz -> output 44100 Hz, " % decoder),
                                lines)
                if frames:
                    self.assertIn(" %d frames " % frames, lines[1])
                self.assertEqual(lines[-2:], ["selftest: via sink_fill, 4-byte samples", "selftest: PASS"])

    def test_dop_in_pcm(self):
        # Found without being asked: played as DoP at half volume.
        code, lines = run_selftest(self.url("dop.wav"))
        self.assertEqual(code, 0, lines)
        self.assertIn("selftest: DoP markers found in the stream: played as DoP, 4-byte samples, volume at half "
                      "after the first block: 17640 frames, 0 marker errors", lines)
        # Asked for: every frame's markers checked, in each container size.
        for width in ("2", "3", "4"):
            with self.subTest(width=width):
                code, lines = run_selftest(self.url("dop.wav"), "--selftest-dop", "--selftest-container", width)
                self.assertEqual(code, 0, lines)
                self.assertIn("selftest: DoP via sink_fill, %s-byte samples: 17640 frames, 0 marker errors" % width,
                              lines)
        # A PCM track checked for DoP has no markers: every frame is an error.
        code, lines = run_selftest(self.url("tone.wav"), "--selftest-dop")
        self.assertEqual(code, 1, lines)
        self.assertTrue(any(re.match(r"selftest: DoP via sink_fill, 4-byte samples: 44100 frames, [1-9]\d* marker "
                                     r"errors$", line) for line in lines), lines)
        self.assertEqual(lines[-1], "selftest: FAIL")

    def test_damaged_and_short_files_fail(self):
        for name in ("damaged.flac", "cut.flac"):
            with self.subTest(name=name):
                code, lines = run_selftest(self.url(name))
                self.assertEqual(code, 1, lines)
                self.assertTrue(any(re.match(r"selftest: NOT bit-perfect \(\d+ of 88200 samples\)$", line)
                                    for line in lines), lines)
                self.assertEqual(lines[-1], "selftest: FAIL")

    def test_files_that_are_not_audio_fail_in_their_decoder(self):
        # An extension with a decoder is opened and decoded; only an unknown one gives 2.
        for name, decoder in (("tone.aac", "AAC (ADTS)"), ("tone.dsf", "DSD")):
            with self.subTest(name=name):
                code, lines = run_selftest(self.url(name))
                self.assertEqual(code, 1, lines)
                self.assertEqual(lines[0], "selftest: HTTP/1.0 200 OK")
                self.assertIn("selftest: decoder reported an error", lines)
                self.assertTrue(any(line.startswith("selftest: %s, track " % decoder) for line in lines), lines)
                self.assertEqual(lines[-1], "selftest: FAIL")

    def test_missing_file_fails_in_the_decoder(self):
        code, lines = run_selftest(self.url("missing.flac"))
        self.assertEqual(code, 1, lines)
        self.assertEqual(lines[0], "selftest: HTTP/1.0 404 File not found")
        self.assertIn("selftest: decoder reported an error", lines)
        self.assertEqual(lines[-1], "selftest: FAIL")

    def test_unusable_sources(self):
        port = harness.free_port()
        cases = [
            (self.url("tone.xyz"), 2, ["selftest: no decoder for this file type"]),
            (self.url("tone.flac/"), 2, ["selftest: no decoder for this file type"]),  # not beyond a "/"
            ("ftp://host/tone.flac", 2, ["selftest: only http:// and file:/// URLs"]),
            ("/music/tone.flac", 2, ["selftest: only http:// and file:/// URLs"]),
            ("http:///tone.flac", 2, ["selftest: only http:// and file:/// URLs"]),
            ("http://" + "h" * 256 + "/tone.flac", 2, ["selftest: only http:// and file:/// URLs"]),
            ("http://127.0.0.1:65616/tone.flac", 2, ["selftest: only http:// and file:/// URLs"]),  # not a port
            ("http://127.0.0.1:/tone.flac", 2, ["selftest: only http:// and file:/// URLs"]),
            ("http://127.0.0.1:8x/tone.flac", 2, ["selftest: only http:// and file:/// URLs"]),
            ("http://127.0.0.1/a b.flac", 2, ["selftest: only http:// and file:/// URLs"]),
            ("http://127.0.0.1/a\r\nX-Injected: 1/b.flac", 2, ["selftest: only http:// and file:/// URLs"]),
            ("http://no-such-host.invalid/tone.flac", 2, ["selftest: cannot resolve no-such-host.invalid"]),
            ("http://127.0.0.1:%d/tone.flac" % port, 1, ["selftest: no response from 127.0.0.1:%d" % port]),
        ]
        for source, want_code, want_lines in cases:
            with self.subTest(source=source[:60]):
                code, lines = run_selftest(source)
                self.assertEqual((code, lines), (want_code, want_lines))

    def test_local_file_that_cannot_be_opened(self):
        code, lines = run_selftest("file:///nonexistent/orvik/tone.flac")
        self.assertEqual((code, lines), (1, ["selftest: cannot open the file (see the log line above)"]))

    SEEK_LINE = re.compile(r"^selftest: seek to (\d+) ms: resumed at sample (\d+) \(byte (\d+)\), reported start "
                           r"(\d+) ms; output = full decode from (\d+\.\d{3}) s, (\d+) frames, (\d+) differing, "
                           r"(same|DIFFERENT) length - (exact|MISMATCH)$")

    def test_mp4_seek(self):
        # After the full decode the track is opened again at the byte of the
        # sample table's lookup; what comes out is the full decode's tail.
        if not self.mp4:
            self.skipTest("ffmpeg is not installed")
        for name in self.mp4:
            # Into the first half and the second (the second audio box of the
            # two-box files), over HTTP and from the file; the two-box files both ways.
            runs = [(self.url(name), "700"), ((self.dir / name).as_uri(), "2100")]
            if name.startswith("two-boxes"):
                runs += [(self.url(name), "2100"), ((self.dir / name).as_uri(), "700")]
            for source, seek in runs:
                with self.subTest(source=source, seek=seek):
                    code, lines = run_selftest(source, "--selftest-seek", seek)
                    self.assertEqual(code, 0, lines)
                    found = [self.SEEK_LINE.match(line) for line in lines if line.startswith("selftest: seek")]
                    self.assertEqual(len(found), 1, lines)
                    m = found[0]
                    self.assertIsNotNone(m, lines)
                    self.assertEqual(m.group(1), seek)
                    reported, start = int(m.group(4)), float(m.group(5))
                    self.assertLessEqual(reported, int(seek))
                    self.assertLess(int(seek) - reported, 100, lines)
                    self.assertLess(abs(start * 1000 - reported), 10, lines)
                    self.assertEqual(m.group(7, 8, 9), ("0", "same", "exact"), lines)
                    full = int(re.search(r", (\d+) frames \(", lines[1]).group(1))
                    self.assertLessEqual(abs(int(m.group(6)) + start * 44100 - full), 45, lines)
                    self.assertEqual(lines[-1], "selftest: PASS")

    def test_mp4_seek_failures(self):
        if not self.mp4:
            self.skipTest("ffmpeg is not installed")
        # Past the end: the table has no sample there.
        code, lines = run_selftest(self.url("alac-first.m4a"), "--selftest-seek", "9000")
        self.assertEqual(code, 1, lines)
        self.assertEqual(lines[-2:], ["selftest: seek: no MP4 sample table", "selftest: FAIL"])
        # A server that ignores the range would send the track from its start.
        self.server.ignore_ranges = True
        try:
            code, lines = run_selftest(self.url("alac-first.m4a"), "--selftest-seek", "1000")
        finally:
            self.server.ignore_ranges = False
        self.assertEqual(code, 1, lines)
        self.assertEqual(lines[-2:], ['selftest: seek: the range request was answered "HTTP/1.0 200 OK"',
                                      "selftest: FAIL"])
        # No seek test without a seek.
        code, lines = run_selftest(self.url("aac.m4a"))
        self.assertEqual(code, 0, lines)
        self.assertFalse(any(line.startswith("selftest: seek") for line in lines), lines)

    def test_sink_jump_and_pack(self):
        code, lines = run_selftest("jump")
        self.assertEqual((code, lines), (0, ["selftest: jump: PASS (0 failures)"]))
        code, lines = run_selftest("pack")
        self.assertEqual((code, lines), (0, ["selftest: pack: PASS (244 cases, 0 failures)"]))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
