"""OrvikServer in a console on a generated library: the first scan with its
counts, "library.cache", a restart served from the cache that reads no file,
and Ctrl+C ending it with exit code 0."""

import os
import re
import shutil
import sys
import unittest
from pathlib import Path

import harness
import server_library

SERVER = harness.BIN_DIR / "OrvikServer"


@unittest.skipUnless(shutil.which("sox") and shutil.which("flac") and shutil.which("ffmpeg"),
                     "sox, flac and ffmpeg are needed")
class ServerConsole(unittest.TestCase):
    def setUp(self):
        self.home = harness.RendererHome()
        self.addCleanup(self.home.cleanup)
        self.data = self.home.suite_dir / "Orvik Server"
        self.data.mkdir(parents=True)
        self.ini = self.data / "OrvikServer.ini"
        self.log = self.data / "OrvikServer.log"
        self.music = self.home.root / "Music"
        self.counts = server_library.make_library(self.music)
        self.ini.write_text(
            "[UPnP]\n"
            "friendlyName=Test Server\n"
            f"httpPort={self.home.http_port}\n"
            f"eventPort={self.home.event_port}\n"
            "bindIp=127.0.0.1\n"
            "[Library]\n"
            f"folder={self.music}\n"
            "[Logging]\n"
            f"logFile={self.log}\n"
            "logLevel=1\n")

    def run_until(self, text):
        offset = self.log.stat().st_size if self.log.exists() else 0
        proc = harness.start([str(SERVER)], self.home.env())
        try:
            log = harness.wait_for_text(self.log, text, proc=proc, offset=offset, timeout=60)
        except AssertionError:
            proc.kill()
            out, err = proc.communicate()
            raise AssertionError(f"server did not log {text!r}\nstdout:\n{out}\nstderr:\n{err}")
        return proc, log[offset:]

    def stop(self, proc):
        code = harness.interrupt(proc)
        out, _ = proc.communicate()
        self.assertEqual(code, 0)
        return out

    def test_scan_cache_restart_and_stop(self):
        tracks, folders, albums, artists, genres = self.counts
        finished = (f"[INFO] [library] scan finished: {tracks} tracks in {folders} folders ({albums} albums, "
                    f"{artists} artists, {genres} genres), ")
        proc, log = self.run_until(finished)
        cache = self.data / "library.cache"
        harness.wait_for_text(self.log, "library cache saved: " + str(cache), proc=proc)
        out = self.stop(proc)
        self.assertIn(f"{tracks} read from disk, the rest unchanged; ", log)
        lines = out.splitlines()
        self.assertEqual(lines.pop(0), f"Settings: {self.ini}")
        self.assertEqual(lines[0], 'Orvik Sorvane Media Server 0.4.12 - "Test Server"')
        self.assertRegex(lines[1], rf"^Setup page: http://\S+:{self.home.http_port}/setup$")
        self.assertIn("[INFO] [main] Orvik Sorvane Media Server 0.4.12 starting", log)
        self.assertIn(f"[INFO] [main] library folder: {self.music}", log)
        stamp = r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(DEBUG|INFO|WARN|ERROR)\] \[[a-z-]+\] "
        for line in log.splitlines():
            self.assertRegex(line, stamp)

        data = cache.read_bytes()
        self.assertEqual(data[:4], b"QLSI")
        self.assertEqual(int.from_bytes(data[4:8], "little"), 4)
        self.assertEqual(int.from_bytes(data[20:28], "little"), tracks)
        self.assertEqual(int.from_bytes(data[28:36], "little"), folders)
        self.assertRegex(self.ini.read_text(), r"(?m)^udn=uuid:[0-9a-f-]{36}$")

        # The restart serves the cached library at once and reads no file.
        proc, log = self.run_until(finished)
        self.stop(proc)
        self.assertIn(f"[INFO] [library] library loaded from the cache: {tracks} tracks in {folders} folders", log)
        self.assertIn("0 read from disk, the rest unchanged; ", log)
        self.assertLess(log.index("library loaded from the cache"), log.index("scan finished"))
        self.assertNotIn("library cache saved", log)  # nothing changed, nothing written
        self.assertEqual(cache.read_bytes(), data)

    def test_damaged_cache_is_rebuilt_by_the_scan(self):
        tracks = self.counts[0]
        cache = self.data / "library.cache"
        cache.write_bytes(b"QLSI" + (4).to_bytes(4, "little") + b"\xff" * 64)
        proc, log = self.run_until("library cache saved")
        self.stop(proc)
        self.assertNotIn("library loaded from the cache", log)
        self.assertIn(f"{tracks} read from disk", log)
        self.assertEqual(cache.read_bytes()[:4], b"QLSI")


if __name__ == "__main__":
    unittest.main()
