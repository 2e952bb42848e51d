"""The renderer's OpenHome services, driven by GUPnP's control point inside a
private network namespace: a playlist played gaplessly into a virtual DAC,
Next/Previous/SeekId, Time and Info events, volume, and the playlist kept
across a restart."""

import base64
import struct
import sys
import time
import unittest

import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()

OH = "urn:av-openhome-org:service:"


@unittest.skipUnless(IN_NETNS, "needs root to make a private network namespace")
class RendererOpenHome(unittest.TestCase):
    def setUp(self):
        self.r = uh.Renderer(open_home=True)
        self.addCleanup(self.r.cleanup)
        self.media = uh.MediaServer(self.r.media)
        self.addCleanup(self.media.close)
        self.r.start()
        self.connect()

    def connect(self):
        self.cp = uh.ControlPoint()
        self.udn = self.r.home.ini.read_text().split("udn=")[1].split()[0]
        self.dev = self.cp.device(self.udn)
        self.playlist = self.dev.get_service(OH + "Playlist:1")
        self.assertIsNotNone(self.playlist, "no Playlist service")

    def service(self, name):
        s = self.dev.get_service(OH + name + ":1")
        self.assertIsNotNone(s, f"no {name} service")
        return s

    def insert(self, after, name, title):
        url = self.media.url(name)
        return int(self.cp.call(self.playlist, "Insert",
                                {"AfterId": after, "Uri": url, "Metadata": uh.didl(title, url, "audio/flac")},
                                ["NewId"])[0])

    def id_array(self):
        token, array = self.cp.call(self.playlist, "IdArray", {}, ["Token", "Array"])
        raw = base64.b64decode(array) if array else b""
        return [struct.unpack(">I", raw[i:i + 4])[0] for i in range(0, len(raw), 4)]

    def transport_state(self):
        return self.cp.call(self.playlist, "TransportState", {}, ["Value"])[0]

    def current_id(self):
        return int(self.cp.call(self.playlist, "Id", {}, ["Value"])[0])

    def wait(self, what, check, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if check():
                return
            self.cp.pump(0.1)
        self.fail(f"{what} did not happen in {timeout} s")

    def test_services_are_announced(self):
        types = [s.get_service_type() for s in self.dev.list_services()]
        for name in ("Product", "Playlist", "Info", "Time", "Volume"):
            self.assertIn(OH + name + ":1", types)
        for s in self.dev.list_services():
            self.assertTrue(self.cp.introspect(s).list_action_names())

    def test_playlist_plays_two_tracks_gaplessly(self):
        first = uh.noise(44100, 16, 1.5, 21)
        second = uh.noise(44100, 16, 1.0, 22)
        uh.write_flac(self.r.media / "a.flac", first, 44100, 16)
        uh.write_flac(self.r.media / "b.flac", second, 44100, 16)
        id1 = self.insert(0, "a.flac", "A")
        id2 = self.insert(id1, "b.flac", "B")
        self.assertEqual(self.id_array(), [id1, id2])

        self.cp.call(self.playlist, "Play")
        self.wait("playing", lambda: self.transport_state() == "Playing")
        self.wait("the end of the playlist", lambda: self.transport_state() == "Stopped", timeout=30)

        caps = []
        self.wait("a closed capture", lambda: caps.extend(uh.played_captures(self.r.capture, (len(first) + len(second)) // 2)) or caps)
        wav, meta = caps[-1]
        self.assertEqual(meta["underruns"], 0)
        cap = uh.Capture(wav)
        start = cap.find(first)
        self.assertGreaterEqual(start, 0)
        played = cap.samples[start * 2:start * 2 + len(first) + len(second)]
        self.assertTrue(played == first + second, "the two tracks are not adjacent and bit for bit")

    def test_next_previous_and_seek_id(self):
        for i in range(3):
            uh.write_flac(self.r.media / f"t{i}.flac", uh.noise(44100, 16, 8.0, 30 + i), 44100, 16)
        ids = []
        after = 0
        for i in range(3):
            after = self.insert(after, f"t{i}.flac", f"T{i}")
            ids.append(after)
        self.cp.call(self.playlist, "SeekId", {"Value": ids[1]})
        self.wait("track 2", lambda: self.current_id() == ids[1] and self.transport_state() == "Playing")
        self.cp.call(self.playlist, "Next")
        self.wait("track 3", lambda: self.current_id() == ids[2])
        self.cp.call(self.playlist, "Previous")
        self.wait("track 2 again", lambda: self.current_id() == ids[1])
        self.cp.call(self.playlist, "Stop")
        self.wait("stopped", lambda: self.transport_state() == "Stopped")

    def test_time_and_info_events_while_playing(self):
        uh.write_flac(self.r.media / "ev.flac", uh.noise(44100, 16, 4.0, 40), 44100, 16)
        info, tm = self.service("Info"), self.service("Time")
        seen = {"uri": [], "seconds": []}
        info.add_notify("Uri", str, lambda p, v, value: seen["uri"].append(value))
        tm.add_notify("Seconds", str, lambda p, v, value: seen["seconds"].append(int(value)))
        info.set_subscribed(True)
        tm.set_subscribed(True)
        self.cp.pump(1)
        tid = self.insert(0, "ev.flac", "Evented")
        self.cp.call(self.playlist, "SeekId", {"Value": tid})
        self.wait("an Info event with the track", lambda: any("ev.flac" in u for u in seen["uri"]))
        self.wait("Time events counting up", lambda: any(s >= 1 for s in seen["seconds"]), timeout=15)

    def test_volume_through_the_dac(self):
        vol = self.service("Volume")
        self.cp.call(vol, "SetVolume", {"Value": 35})
        self.assertEqual(self.cp.call(vol, "Volume", {}, ["Value"])[0], "35")
        self.cp.call(vol, "SetMute", {"Value": True})
        self.assertIn(self.cp.call(vol, "Mute", {}, ["Value"])[0], ("1", "true", "True"))

    def test_playlist_is_back_after_a_restart(self):
        ids = []
        after = 0
        for i in range(3):
            uh.write_flac(self.r.media / f"k{i}.flac", uh.noise(44100, 16, 0.5, 50 + i), 44100, 16)
            after = self.insert(after, f"k{i}.flac", f"K{i}")
            ids.append(after)
        self.cp.call(self.playlist, "DeleteId", {"Value": ids[1]})
        self.cp.call(self.playlist, "SetRepeat", {"Value": True})
        # A change just before the stop is saved at the stop.
        self.assertEqual(self.r.stop(), 0)
        self.assertTrue((self.r.home.settings_dir / "Playlist.xml").exists())
        self.r.start()
        self.connect()
        self.assertEqual(self.id_array(), [ids[0], ids[2]])
        self.assertIn(self.cp.call(self.playlist, "Repeat", {}, ["Value"])[0], ("1", "true", "True"))
        read = self.cp.call(self.playlist, "Read", {"Id": ids[2]}, ["Uri", "Metadata"])
        self.assertTrue(read[0].endswith("k2.flac"))
        self.assertIn("K2", read[1])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
