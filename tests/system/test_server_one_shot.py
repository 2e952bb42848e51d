"""OrvikServer's one-shot modes: the name test, the album test, and the
service switches on the simulated service manager (whose start runs the
service and whose removal stops it)."""

import subprocess
import unittest

import harness

SERVER = harness.BIN_DIR / "OrvikServer"


class ServerOneShot(unittest.TestCase):
    def setUp(self):
        self.home = harness.RendererHome()
        self.addCleanup(self.home.cleanup)

    def run_server(self, *args):
        return subprocess.run([str(SERVER), *args], env=self.home.env(), capture_output=True, text=True,
                              timeout=60)

    def test_name_test_prints_the_parts_of_each_name(self):
        # name -> (artist, album, disc, track, title)
        table = [
            ("Artist - Album - 03 - Title", ("Artist", "Album", 0, 3, "Title")),
            ("Artist - 03 - Title", ("Artist", "", 0, 3, "Title")),
            ("07 - Nordlys - Night Songs", ("", "", 0, 7, "Nordlys - Night Songs")),
            ("1-03 Title", ("", "", 1, 3, "Title")),
            ("Artist - Album - 2-11 - Title", ("Artist", "Album", 2, 11, "Title")),
            ("03. Some_Title", ("", "", 0, 3, "Some Title")),
            ("Title - 24-96", ("", "", 0, 0, "Title")),
            ("Artist - 2001 - Title", ("", "", 0, 0, "Artist - 2001 - Title")),
            ("Artist - 01", ("", "", 0, 0, "Artist - 01")),
            ("Sigur R\u00f3s - \u00c1g\u00e6tis byrjun - 04 - Sv\u00edf\u00e1", ("Sigur R\u00f3s", "\u00c1g\u00e6tis byrjun", 0, 4, "Sv\u00edf\u00e1")),
            ("Plain", ("", "", 0, 0, "Plain")),
        ]
        r = self.run_server("--name-test", *[name for name, _ in table])
        self.assertEqual(r.returncode, 0, r.stderr)
        expected = []
        for name, (artist, album, disc, track, title) in table:
            expected += [name, f"  artist=[{artist}] album=[{album}] disc={disc} track={track} title=[{title}]"]
        self.assertEqual(r.stdout.splitlines(), expected)
        # No settings are read or written by it.
        self.assertFalse((self.home.suite_dir / "Orvik Server" / "OrvikServer.ini").exists())

    def test_name_test_takes_hostile_names(self):
        # Very long names and bracket runs end promptly and print the name back as the title.
        long_name = "01 " + "(" * 5000 + "a" * 20000
        r = self.run_server("--name-test", long_name, "-" * 3000, "[" * 1020 + "flac]")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 6)
        self.assertEqual(lines[1], f"  artist=[] album=[] disc=0 track=0 title=[{long_name}]")

    def album_test(self, lines):
        work = self.home.root / "album-test"
        work.mkdir(exist_ok=True)
        tracks = work / "tracks.txt"
        tracks.write_bytes("".join(lines).encode("utf-8"))
        report = work / "report.txt"
        r = self.run_server("--album-test", str(tracks), str(report))
        return r, report

    def test_album_test_groups_a_track_list(self):
        T = "\t"
        lines = [
            # path, album, album artists, artists, track, title, rate, bits
            T.join(["/m/Rips/Album/CD1/01 x.wav", "Album", "A;;B", "A", "1", "x", "44100", "16"]) + "\n",
            T.join(["/m/Rips/Album/CD2/01 y.wav", "Album", "A;;B", "A", "1", "y", "44100", "16"]) + "\r\n",
            T.join(["/m/Rips/Seven/01 z.wav", "Seven", "", "", "1", "z", "44100"]) + "\n",  # 7 fields: skipped
            T.join(["/m/Rips/Nine/01 n.flac", "Nine", "", "C", "1x", "n", "96000", "24", "ignored"]) + "\n",
            T.join(["no-folder.wav", "Lost", "", "", "1", "t", "44100", "16"]) + "\n",  # no folder: skipped
            T.join(["D:\\Win\\Folder\\02 w.wav", "Windows", "", "", "2", "w", "44100", "16"]) + "\n",
            T.join(["/m/Rips/Plain/README", "Plain", "", "", "", "r", "", ""]),  # no "." and no line end
        ]
        r, report = self.album_test(lines)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "tracks 5, albums 4, with a [label] 0, made of several disc folders 1\n")
        text = report.read_bytes().decode("utf-8")
        self.assertNotIn("\r", text)
        head, body = text.split("\n\n", 1)
        self.assertEqual(head, "tracks 5, albums 4, with a [label] 0, made of several disc folders 1")
        rows = sorted(line.split("\t") for line in body.splitlines())
        self.assertEqual(rows, sorted([
            ["Album", "A; B", "2 tracks, 2 disc folders", "/m/Rips/Album"],
            ["Nine", "C", "1 tracks", "/m/Rips/Nine"],  # the artists stand in for album artists
            ["Windows", "", "1 tracks", "D:/Win/Folder"],
            ["Plain", "", "1 tracks", "/m/Rips/Plain"],
        ]))

    def test_album_test_failures(self):
        r = self.run_server("--album-test", str(self.home.root / "missing.txt"), str(self.home.root / "out.txt"))
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, f"can't read {self.home.root / 'missing.txt'}\n")
        self.assertFalse((self.home.root / "out.txt").exists())
        # A report that cannot be made: the counts are still printed, exit code 0.
        work = self.home.root / "album-test"
        work.mkdir(exist_ok=True)
        (work / "tracks.txt").write_text("/m/A/01 a.wav\tA\t\t\t1\ta\t44100\t16\n")
        r = self.run_server("--album-test", str(work / "tracks.txt"), str(work / "no" / "such" / "report.txt"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "tracks 1, albums 1, with a [label] 0, made of several disc folders 0\n")

    def test_install_and_uninstall_on_the_simulated_manager(self):
        r = self.run_server("--install-service")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Orvik Sorvane Media Server", r.stdout)
        r = self.run_server("--uninstall-service")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Firewall rule removed.", r.stdout)

    def test_help_prints_the_usage_and_starts_nothing(self):
        # Free ports in the file, so that even a server started by mistake keeps off the defaults.
        data = self.home.suite_dir / "Orvik Server"
        data.mkdir(parents=True)
        ini = data / "OrvikServer.ini"
        ini.write_text(f"httpPort={self.home.http_port}\neventPort={self.home.event_port}\nbindIp=127.0.0.1\n")
        before = ini.read_text()
        for switch in ("--help", "-h"):
            r = subprocess.run([str(SERVER), switch], env=self.home.env(), capture_output=True, text=True,
                               timeout=20)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("Usage: OrvikServer [switch]", r.stdout)
            self.assertIn("--install-service", r.stdout)
            self.assertEqual(r.stderr, "")
        # Nothing was set up: the settings file is as it was (no identity
        # written into it), and there is no log and no library cache.
        self.assertEqual(ini.read_text(), before)
        self.assertEqual(sorted(p.name for p in data.iterdir()), ["OrvikServer.ini"])

    def test_bad_settings_and_switches_are_told_on_the_console_and_in_the_log(self):
        data = self.home.suite_dir / "Orvik Server"
        data.mkdir(parents=True)
        log = data / "OrvikServer.log"
        (data / "OrvikServer.ini").write_text(
            "udn=uuid:00000000-0000-4000-8000-000000000001\n"
            f"httpPort={self.home.http_port}\n"
            f"eventPort={self.home.event_port}\n"
            "bindIp=127.0.0.1\n"
            "localFiles=maybe\n"
            "colour=blue\n"
            f"logFile={log}\n"
            "logLevel=1\n")
        proc = harness.start([str(SERVER), "--frob"], self.home.env())
        try:
            text = harness.wait_for_text(log, f"HTTP server listening on port {self.home.http_port}", proc=proc,
                                         timeout=30)
        finally:
            code = harness.interrupt(proc)
            out, err = proc.communicate()
        self.assertEqual(code, 0)
        messages = ["Bad value in ini file: localFiles=maybe - it takes 1 or 0; keeping 0",
                    "Unknown setting in ini file: colour",
                    "Ignoring command-line argument --frob - all settings are made on the setup page."]
        for m in messages:
            self.assertIn(m + "\n", err)
            self.assertIn("[WARN] [main] " + m + "\n", text)
        self.assertIn("Setup page: http://", out)


if __name__ == "__main__":
    unittest.main()
