"""The renderer under faults, driven by GUPnP's control point inside a private
network namespace: a hung audio engine child, and track URIs that try to write
their own lines into the engine's HTTP request."""

import http.server
import os
import signal
import socketserver
import threading
import time
import unittest

import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()


def engine_children(parent_pid):
    """Pids of the renderer's audio engine children."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().split(b"\0")
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == parent_pid and b"--engine" in cmdline and fields[0] != "Z":
            pids.append(int(entry))
    return pids


class RecordingServer:
    """An HTTP server on the tests' track address that records every request
    head it gets and answers 404."""

    def __init__(self):
        self.heads = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.heads.append(self.requestline + "\n" + str(self.headers))
                self.send_error(404)

            def log_message(self, *args):
                pass

        self._server = socketserver.ThreadingTCPServer((uh.track_host(), 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()


class CutShortServer:
    """Serves one WAV but closes the connection after the first part of it,
    and closes every resume (a request with a Range) at once."""

    def __init__(self, wav, send_bytes):
        outer = self
        self.requests = 0

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = self.request.recv(4096)
                    if not chunk:
                        return
                    head += chunk
                outer.requests += 1
                if b"\nRange:" in head:
                    return
                self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\n"
                                     b"Content-Length: %d\r\n\r\n" % len(wav) + wav[:send_bytes])

        self._server = socketserver.ThreadingTCPServer((uh.track_host(), 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()


@unittest.skipUnless(IN_NETNS, "needs root to make a private network namespace")
class RendererFaults(unittest.TestCase):
    def setUp(self):
        self.r = uh.Renderer()
        self.addCleanup(self.r.cleanup)
        self.media = uh.MediaServer(self.r.media)
        self.addCleanup(self.media.close)
        self.r.start()
        self.cp = uh.ControlPoint()
        self.udn = self.r.home.ini.read_text().split("udn=")[1].split()[0]
        self.dev = self.cp.device(self.udn)
        self.avt = self.dev.get_service(uh.AVT)

    def transport_info(self):
        return tuple(self.cp.call(self.avt, "GetTransportInfo", {"InstanceID": 0},
                                  ["CurrentTransportState", "CurrentTransportStatus"]))

    def wait_state(self, wanted, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.transport_info()[0] == wanted:
                return
            self.cp.pump(0.1)
        self.fail(f"transport state did not become {wanted}: {self.transport_info()}")

    def set_uri(self, url, title="Track", mime="audio/flac"):
        self.cp.call(self.avt, "SetAVTransportURI",
                     {"InstanceID": 0, "CurrentURI": url, "CurrentURIMetaData": uh.didl(title, url, mime)})

    def test_a_stopped_engine_child_is_noticed_killed_and_restarted(self):
        uh.write_flac(self.r.media / "long.flac", uh.noise(44100, 16, 60.0, 70), 44100, 16)
        self.set_uri(self.media.url("long.flac"))
        self.cp.call(self.avt, "Play", {"InstanceID": 0, "Speed": 1})
        self.wait_state("PLAYING")
        [old] = engine_children(self.r.proc.pid)
        os.kill(old, signal.SIGSTOP)
        self.addCleanup(lambda: os.path.exists(f"/proc/{old}") and os.kill(old, signal.SIGCONT))
        stopped_at = time.monotonic()

        # Nobody asks anything that needs the child: the silence alone tells.
        seen = []
        new = []
        while time.monotonic() - stopped_at < 25:
            info = self.transport_info()
            if not seen or seen[-1] != info:
                seen.append(info)
            new = [p for p in engine_children(self.r.proc.pid) if p != old]
            if new and info[0] == "STOPPED" and info[1] == "OK":
                break
            self.cp.pump(0.2)
        took = time.monotonic() - stopped_at
        self.assertTrue(new, f"no new engine child after {took:.1f} s; states {seen}")
        self.assertLess(took, 22, seen)
        self.assertFalse(os.path.exists(f"/proc/{old}"), "the hung child was not ended")
        # While it was hung and restarting, the error showed, not a running position.
        self.assertIn(("STOPPED", "ERROR_OCCURRED"), seen)
        self.assertIn("ending it and starting it again", self.r.log_text())

        # The new child has the track again and plays it on request.
        uri = self.cp.call(self.avt, "GetMediaInfo", {"InstanceID": 0}, ["CurrentURI"])[0]
        self.assertEqual(uri, self.media.url("long.flac"))
        self.cp.call(self.avt, "Play", {"InstanceID": 0, "Speed": 1})
        self.wait_state("PLAYING")

    def test_an_action_on_a_hung_child_fails_once_and_is_never_carried_out_later(self):
        uh.write_flac(self.r.media / "long.flac", uh.noise(44100, 16, 60.0, 71), 44100, 16)
        self.set_uri(self.media.url("long.flac"))
        self.cp.call(self.avt, "Play", {"InstanceID": 0, "Speed": 1})
        self.wait_state("PLAYING")
        [old] = engine_children(self.r.proc.pid)
        os.kill(old, signal.SIGSTOP)
        self.addCleanup(lambda: os.path.exists(f"/proc/{old}") and os.kill(old, signal.SIGCONT))
        t0 = time.monotonic()
        with self.assertRaises(uh.UpnpError):
            self.cp.call(self.avt, "Pause", {"InstanceID": 0})
        self.assertLess(time.monotonic() - t0, 8)
        # The next action does not wait on the hung child again.
        t1 = time.monotonic()
        self.transport_info()
        self.assertLess(time.monotonic() - t1, 2)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not [p for p in engine_children(self.r.proc.pid) if p != old]:
            self.cp.pump(0.2)
        self.assertFalse(os.path.exists(f"/proc/{old}"), "the hung child was not ended")
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and self.transport_info() != ("STOPPED", "OK"):
            self.cp.pump(0.1)
        self.assertEqual(self.transport_info(), ("STOPPED", "OK"))
        # The Pause that timed out is not carried out by anyone: Play plays.
        self.cp.call(self.avt, "Play", {"InstanceID": 0, "Speed": 1})
        self.wait_state("PLAYING")
        self.cp.pump(1.0)
        self.assertEqual(self.transport_info()[0], "PLAYING")

    def test_a_stream_cut_short_ends_in_an_error(self):
        wav = uh.wav_bytes(uh.noise(44100, 16, 6.0, 72), 44100, 16)
        server = CutShortServer(wav, len(wav) // 3)
        self.addCleanup(server.close)
        url = f"http://{uh.track_host()}:{server.port}/cut.wav"
        self.set_uri(url, mime="audio/wav")
        self.cp.call(self.avt, "Play", {"InstanceID": 0, "Speed": 1})
        deadline = time.monotonic() + 20
        seen = []
        while time.monotonic() < deadline:
            info = self.transport_info()
            if not seen or seen[-1] != info:
                seen.append(info)
            if info[0] == "STOPPED":
                break
            self.cp.pump(0.1)
        self.assertIn(("PLAYING", "OK"), seen)  # what arrived played
        self.assertEqual(seen[-1], ("STOPPED", "ERROR_OCCURRED"), seen)
        self.assertGreaterEqual(server.requests, 2, "no resume was tried")
        self.assertIn("the stream ended before the whole track arrived", self.r.log_text())

    def test_a_track_that_cannot_play_ends_in_an_error_soon(self):
        good = uh.wav_bytes(uh.noise(22050, 16, 3.0, 73), 22050, 16)
        cases = [("low.wav", good, "22050 Hz")]
        for rate in (1, 4294967295):
            damaged = bytearray(good)
            damaged[24:28] = rate.to_bytes(4, "little")
            cases.append((f"rate{rate}.wav", bytes(damaged), f"WAV sample rate {rate} Hz"))
        for name, data, logged in cases:
            with self.subTest(name=name):
                (self.r.media / name).write_bytes(data)
                self.set_uri(self.media.url(name), mime="audio/wav")
                t0 = time.monotonic()
                self.cp.call(self.avt, "Play", {"InstanceID": 0, "Speed": 1})
                self.assertLess(time.monotonic() - t0, 5, "Play waited on a track that cannot play")
                deadline = t0 + 5
                while time.monotonic() < deadline and self.transport_info() != ("STOPPED", "ERROR_OCCURRED"):
                    self.cp.pump(0.1)
                self.assertEqual(self.transport_info(), ("STOPPED", "ERROR_OCCURRED"))
                self.assertIn(logged, self.r.log_text())
                # It stays failed: the device open is not retried behind it.
                self.cp.pump(2.5)
                self.assertEqual(self.transport_info(), ("STOPPED", "ERROR_OCCURRED"))
        self.assertIn("does not take 22050 Hz, 16-bit", self.r.log_text())

    def test_hostile_uris_never_reach_the_request_line(self):
        server = RecordingServer()
        self.addCleanup(server.close)
        base = f"http://{uh.track_host()}:{server.port}/a.flac"
        for uri in (base + "\r\nX-Injected: 1", base + "%0d%0aX-Injected:%201", base + "\tb",
                    base + "?" + "x" * 2100):
            for action, arg in (("SetAVTransportURI", "CurrentURI"), ("SetNextAVTransportURI", "NextURI")):
                with self.subTest(action=action, uri=uri[:60]):
                    with self.assertRaises(uh.UpnpError) as e:
                        self.cp.call(self.avt, action, {"InstanceID": 0, arg: uri, arg + "MetaData": ""})
                    self.assertEqual(e.exception.code, 402)
        # Bytes a request line cannot carry are escaped on the way out.
        self.set_uri(base + "?q=\"a b\"<>{}|")
        self.cp.call(self.avt, "Play", {"InstanceID": 0, "Speed": 1})
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not server.heads:
            self.cp.pump(0.1)
        self.assertTrue(server.heads, "the engine did not ask the server")
        for head in server.heads:
            self.assertNotIn("X-Injected", head)
            self.assertIn("GET /a.flac?q=%22a%20b%22%3C%3E%7B%7D%7C HTTP/1.0", head)
        log = self.r.log_text()
        self.assertNotIn("x" * 100, log)


@unittest.skipUnless(IN_NETNS, "needs root to make a private network namespace")
class RendererOpenHomeFaults(unittest.TestCase):
    def setUp(self):
        self.r = uh.Renderer(open_home=True)
        self.addCleanup(self.r.cleanup)
        self.r.start()
        self.cp = uh.ControlPoint()
        udn = self.r.home.ini.read_text().split("udn=")[1].split()[0]
        self.playlist = self.cp.device(udn).get_service("urn:av-openhome-org:service:Playlist:1")

    def test_hostile_inserts_and_read_lists_are_refused(self):
        for uri in ("http://10.0.0.9/a\r\nX-Injected: 1", "http://10.0.0.9/a%0A", "http://10.0.0.9/" + "x" * 2100):
            with self.subTest(uri=uri[:40]):
                with self.assertRaises(uh.UpnpError) as e:
                    self.cp.call(self.playlist, "Insert", {"AfterId": 0, "Uri": uri, "Metadata": ""}, ["NewId"])
                self.assertEqual(e.exception.code, 402)
        new_id = self.cp.call(self.playlist, "Insert", {"AfterId": 0, "Uri": "http://10.0.0.9/a.flac",
                                                        "Metadata": "m" * 5000}, ["NewId"])[0]
        # As many ids as the list can hold are answered, repeats included; one more is refused.
        answer = self.cp.call(self.playlist, "ReadList", {"IdList": " ".join([new_id] * 1000)}, ["TrackList"])[0]
        self.assertEqual(answer.count("<Entry>"), 1000)
        with self.assertRaises(uh.UpnpError) as e:
            self.cp.call(self.playlist, "ReadList", {"IdList": " ".join([new_id] * 1001)}, ["TrackList"])
        self.assertEqual(e.exception.code, 801)


if __name__ == "__main__":
    unittest.main(verbosity=2)
