"""What a control point may make the renderer read, driven by GUPnP's control
point inside a private network namespace: local files only as the media
server on this PC offers them, this PC's loopback services not at all (by
number, by name or by a redirect), a playlist that one hostile Insert cannot
make unreadable and that reaches its file while Inserts keep coming, and a
Play that answers at once behind a track server that stalls."""

import base64
import http.server
import os
import signal
import socket
import socketserver
import threading
import time
import unittest
import urllib.request
import xml.etree.ElementTree as ET

import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()
OH = "urn:av-openhome-org:service:"


class Listener:
    """A TCP port that counts the connections it gets and answers none of
    them: a service that listens only on this PC's loopback."""

    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket()
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            self.held.append(conn)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


class Redirector:
    """An HTTP server on the tests' track address that answers every GET with
    a redirect to one address."""

    def __init__(self, location):
        outer = self
        self.gets = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.gets += 1
                self.send_response(302)
                self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self._server = socketserver.ThreadingTCPServer((uh.track_host(), 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()


class RendererCase(unittest.TestCase):
    OPEN_HOME = False

    def setUp(self):
        self.r = uh.Renderer(open_home=self.OPEN_HOME)
        self.addCleanup(self.r.cleanup)
        # The media server on this PC: its settings file names its music folder.
        self.music = self.r.home.root / "Music"
        self.music.mkdir()
        server_dir = self.r.home.suite_dir / "Orvik Server"
        server_dir.mkdir(parents=True, exist_ok=True)
        self.server_port = 39400
        (server_dir / "OrvikServer.ini").write_text(
            f"[UPnP]\nhttpPort={self.server_port}\n[Library]\nfolder={self.music}\n")
        self.r.start()
        self.connect()

    def connect(self):
        self.cp = uh.ControlPoint()
        self.udn = self.r.home.ini.read_text().split("udn=")[1].split()[0]
        self.dev = self.cp.device(self.udn)
        self.avt = self.dev.get_service(uh.AVT)

    def transport_info(self):
        return tuple(self.cp.call(self.avt, "GetTransportInfo", {"InstanceID": 0},
                                  ["CurrentTransportState", "CurrentTransportStatus"]))

    def wait_info(self, wanted, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.transport_info() == wanted:
                return
            self.cp.pump(0.1)
        self.fail(f"the transport did not become {wanted}: {self.transport_info()}")

    def fault(self, service, action, args, outs=()):
        with self.assertRaises(uh.UpnpError) as e:
            self.cp.call(service, action, args, outs)
        return e.exception.code, e.exception.message

    def log_api(self):
        """The log as /renderer/api/log gives it to any host of the LAN."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.r.home.http_port}/renderer/api/log", timeout=10) as r:
            return r.read().decode("utf-8", "replace")


@unittest.skipUnless(IN_NETNS, "needs root to make a private network namespace")
class TrackSources(RendererCase):
    def test_local_files_only_as_the_media_server_offers_them(self):
        secret = self.r.home.root / "private" / "secret.wav"
        secret.parent.mkdir()
        secret.write_bytes(uh.wav_bytes(uh.noise(44100, 16, 1.0, 80), 44100, 16))
        (self.music / "escape.wav").symlink_to(secret)
        refused = ["file:///etc/shadow", "file:///etc/no-such-file", secret.as_uri(),
                   (self.music / "escape.wav").as_uri(), (self.music / "missing.wav").as_uri(),
                   self.music.as_uri(), "FILE://localhost" + str(secret)]
        for uri in refused:
            for action, arg in (("SetAVTransportURI", "CurrentURI"), ("SetNextAVTransportURI", "NextURI")):
                with self.subTest(action=action, uri=uri):
                    self.assertEqual(self.fault(self.avt, action, {"InstanceID": 0, arg: uri, arg + "MetaData": ""}),
                                     (716, "Resource not found"))
        log = self.log_api()
        for word in ("shadow", "no-such-file", "secret", "escape", "missing"):
            self.assertNotIn(word, log)

        # A file of the media server's music folder plays.
        track = self.music / "Album" / "01 Track.wav"
        track.parent.mkdir()
        track.write_bytes(uh.wav_bytes(uh.noise(44100, 16, 1.0, 81), 44100, 16))
        self.cp.call(self.avt, "SetAVTransportURI", {"InstanceID": 0, "CurrentURI": track.as_uri(),
                                                     "CurrentURIMetaData": uh.didl("Track", track.as_uri(), "audio/wav")})
        self.cp.call(self.avt, "Play", {"InstanceID": 0, "Speed": 1})
        self.assertTrue(uh.wait_played_capture(self.r.capture, 44100 // 2, 30), self.r.log_text()[-3000:])

    def test_loopback_services_are_never_asked(self):
        open_port = Listener()
        self.addCleanup(open_port.close)
        gone = Listener()
        closed = gone.port
        gone.close()
        for port in (open_port.port, closed):
            for host in ("127.0.0.1", "localhost", "2130706433", "0x7f.1", "127.1", "0.0.0.0"):
                uri = f"http://{host}:{port}/keys"
                with self.subTest(uri=uri):
                    self.assertEqual(self.fault(self.avt, "SetAVTransportURI",
                                                {"InstanceID": 0, "CurrentURI": uri, "CurrentURIMetaData": ""}),
                                     (716, "Resource not found"))
        # Through a LAN server that redirects there: the engine refuses the hop
        # before it connects, and says the same for an open and a closed port.
        said = []
        for port in (open_port.port, closed):
            offset = len(self.r.log_text())
            for location in (f"http://127.0.0.1:{port}/keys", f"http://localhost:{port}/keys",
                             f"http://0x7f000001:{port}/keys", f"http://0.0.0.0:{port}/keys"):
                with self.subTest(location=location):
                    hop = Redirector(location)
                    self.addCleanup(hop.close)
                    uri = f"http://{uh.track_host()}:{hop.port}/a.flac"
                    self.cp.call(self.avt, "SetAVTransportURI",
                                 {"InstanceID": 0, "CurrentURI": uri, "CurrentURIMetaData": uh.didl("T", uri, "audio/flac")})
                    self.cp.call(self.avt, "Play", {"InstanceID": 0, "Speed": 1})
                    self.wait_info(("STOPPED", "ERROR_OCCURRED"))
                    self.assertEqual(hop.gets, 1)
            log = self.r.log_text()[offset:]
            said.append([line[line.index("not connecting to"):] for line in log.splitlines()
                         if "not connecting to" in line])
            self.assertNotIn("unable to connect", log)
        self.assertEqual(open_port.accepted, 0, "a loopback service was connected to")
        self.assertTrue(said[0])
        self.assertEqual(said[0], said[1])

    def test_play_answers_at_once_behind_a_stalled_track_server(self):
        stalled = Listener(uh.track_host())
        self.addCleanup(stalled.close)
        uri = f"http://{uh.track_host()}:{stalled.port}/a.flac"
        changes = []
        self.avt.add_notify("LastChange", str, lambda proxy, var, value: changes.append(value))
        self.avt.set_subscribed(True)
        self.cp.call(self.avt, "SetAVTransportURI",
                     {"InstanceID": 0, "CurrentURI": uri, "CurrentURIMetaData": uh.didl("T", uri, "audio/flac")})
        t0 = time.monotonic()
        self.cp.call(self.avt, "Play", {"InstanceID": 0, "Speed": 1})
        answered = time.monotonic() - t0
        self.assertLess(answered, 3, "Play waited for a track server that never answers")
        self.assertEqual(self.transport_info(), ("TRANSITIONING", "OK"))
        # The failure comes as the transport state and its event.
        self.wait_info(("STOPPED", "ERROR_OCCURRED"), timeout=60)
        self.assertTrue(self.cp.pump(10, lambda: any("STOPPED" in c for c in changes)), changes)


@unittest.skipUnless(IN_NETNS, "needs root to make a private network namespace")
class PlaylistSources(RendererCase):
    OPEN_HOME = True

    def connect(self):
        super().connect()
        self.playlist = self.dev.get_service(OH + "Playlist:1")

    def insert(self, uri, metadata=""):
        return int(self.cp.call(self.playlist, "Insert", {"AfterId": 0, "Uri": uri, "Metadata": metadata},
                                ["NewId"])[0])

    def test_one_hostile_insert_leaves_the_list_readable(self):
        media = uh.MediaServer(self.r.media)
        self.addCleanup(media.close)
        good = self.insert(media.url("a.flac"), uh.didl("Good", media.url("a.flac"), "audio/flac"))
        evil = self.insert(media.url("b.flac"), uh.didl("\x01\x02\x1b]0;evil\x07", media.url("b.flac"), "audio/flac"))
        ids = f"{good} {evil}"
        # GUPnP parses the answer as XML; so does the control point after it.
        listing = self.cp.call(self.playlist, "ReadList", {"IdList": ids}, ["TrackList"])[0]
        entries = ET.fromstring(listing).findall("Entry")
        self.assertEqual([int(e.find("Id").text) for e in entries], [good, evil])
        titles = [ET.fromstring(e.find("Metadata").text).find(".//{http://purl.org/dc/elements/1.1/}title").text
                  for e in entries]
        self.assertEqual(titles, ["Good", "]0;evil"])
        # And across a restart, from the file.
        self.r.stop()
        ET.parse(self.r.home.settings_dir / "Playlist.xml")
        self.r.start()
        self.connect()
        listing = self.cp.call(self.playlist, "ReadList", {"IdList": ids}, ["TrackList"])[0]
        self.assertEqual(len(ET.fromstring(listing).findall("Entry")), 2)

    def test_local_files_and_loopback_are_refused_at_insert(self):
        for uri in ("file:///etc/shadow", "file:///etc/no-such-file", "http://127.0.0.1:6379/keys",
                    "http://2130706433:6379/"):
            with self.subTest(uri=uri):
                self.assertEqual(self.fault(self.playlist, "Insert", {"AfterId": 0, "Uri": uri, "Metadata": ""},
                                            ["NewId"]), (716, "Resource not found"))
        self.assertNotIn("shadow", self.log_api())
        track = self.music / "a.wav"
        track.write_bytes(uh.wav_bytes(uh.noise(44100, 16, 1.0, 82), 44100, 16))
        self.insert(track.as_uri())
        self.cp.call(self.playlist, "Play", {})
        self.assertTrue(uh.wait_played_capture(self.r.capture, 44100 // 2, 30), self.r.log_text()[-3000:])

    def test_inserts_that_keep_coming_reach_the_file_before_a_kill(self):
        path = self.r.home.settings_dir / "Playlist.xml"
        self.assertFalse(path.exists())
        first = time.monotonic()
        n = 0
        # Each Insert comes well within the saver's delay after the one before.
        while not path.exists() and time.monotonic() - first < 40:
            self.insert(f"http://{uh.track_host()}/t{n}.flac")
            n += 1
            time.sleep(0.5)
        self.assertTrue(path.exists(), f"nothing written while {n} Inserts kept coming for 40 s")
        self.assertGreaterEqual(time.monotonic() - first, 9.5)
        saved = len(ET.parse(path).getroot().findall("Entry"))
        self.assertGreaterEqual(saved, 1)
        os.kill(self.r.proc.pid, signal.SIGKILL)
        self.r.proc.wait(timeout=20)
        self.r.proc.stderr.close()
        self.r.proc = None
        self.r.start()
        self.connect()
        array = self.cp.call(self.playlist, "IdArray", {}, ["Token", "Array"])[1]
        self.assertGreaterEqual(len(base64.b64decode(array)) // 4, saved)


if __name__ == "__main__":
    unittest.main(verbosity=2)
