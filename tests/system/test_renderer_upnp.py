"""The renderer as a UPnP MediaRenderer, driven by GUPnP's control point inside
a private network namespace: discovery and description, playback through
AVTransport into a virtual DAC, error codes, GENA events and subscriptions kept
across a restart."""

import sys
import time
import unittest

import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()


@unittest.skipUnless(IN_NETNS, "needs root to make a private network namespace")
class RendererUpnp(unittest.TestCase):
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
        self.rcs = self.dev.get_service(uh.RCS)

    def transport_state(self):
        return self.cp.call(self.avt, "GetTransportInfo", {"InstanceID": 0},
                            ["CurrentTransportState"])[0]

    def wait_state(self, wanted, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.transport_state() == wanted:
                return
            self.cp.pump(0.1)
        self.fail(f"transport state did not become {wanted}: {self.transport_state()}")

    def set_uri(self, name, mime, title="Track"):
        url = self.media.url(name)
        self.cp.call(self.avt, "SetAVTransportURI",
                     {"InstanceID": 0, "CurrentURI": url, "CurrentURIMetaData": uh.didl(title, url, mime)})
        return url

    def wait_played_capture(self, frames, timeout=20):
        cap = uh.wait_played_capture(self.r.capture, frames, timeout)
        if cap is None:
            self.fail("no capture with frames was closed")
        return cap

    def assert_captured(self, capture, tracks):
        start = capture.find(tracks[0])
        self.assertGreaterEqual(start, 0, "the track's first frames are not in the capture")
        at = start * 2
        for t in tracks:
            got = capture.samples[at:at + len(t)]
            self.assertEqual(len(got), len(t), "the capture ends early")
            self.assertTrue(got == t, "the captured samples differ from the track")
            at += len(t)
        self.assertFalse(any(capture.samples[:start * 2]), "pre-roll is not silent")
        self.assertFalse(any(capture.samples[at:]), "audio after the end of the tracks")

    def test_description_and_services(self):
        self.assertEqual(self.dev.get_friendly_name(), "Orvik Test Renderer")
        self.assertEqual(self.dev.get_device_type(), "urn:schemas-upnp-org:device:MediaRenderer:1")
        types = [s.get_service_type() for s in self.dev.list_services()]
        self.assertEqual(sorted(types), sorted([uh.AVT, uh.RCS, uh.CMS]))
        for s in self.dev.list_services():
            info = self.cp.introspect(s)
            self.assertTrue(info.list_action_names())
        avt = self.cp.introspect(self.avt)
        for name in ("SetAVTransportURI", "SetNextAVTransportURI", "Play", "Pause", "Stop", "Seek",
                     "GetPositionInfo", "GetTransportInfo"):
            self.assertIn(name, avt.list_action_names())
        self.assertTrue(avt.get_state_variable("LastChange").send_events)
        sink = self.cp.call(self.dev.get_service(uh.CMS), "GetProtocolInfo", {}, ["Sink", "Source"])[0]
        self.assertIn("audio/flac", sink)

    def test_play_flac_then_gapless_next_track_bit_for_bit(self):
        first = uh.noise(44100, 16, 1.5, 11)
        second = uh.noise(44100, 16, 1.0, 12)
        uh.write_flac(self.r.media / "first.flac", first, 44100, 16)
        uh.write_flac(self.r.media / "second.flac", second, 44100, 16)

        self.set_uri("first.flac", "audio/flac", "First")
        url2 = self.media.url("second.flac")
        self.cp.call(self.avt, "SetNextAVTransportURI",
                     {"InstanceID": 0, "NextURI": url2, "NextURIMetaData": uh.didl("Second", url2, "audio/flac")})
        self.cp.call(self.avt, "Play", {"InstanceID": 0, "Speed": 1})
        # Play answers at once; the engine then moves on to PLAYING.
        self.wait_state("PLAYING")
        self.wait_state("STOPPED", timeout=30)

        wav, meta = self.wait_played_capture((len(first) + len(second)) // 2)
        self.assertEqual(meta["underruns"], 0)
        cap = uh.Capture(wav)
        self.assertEqual((cap.rate, cap.valid_bits), (44100, 16))
        self.assert_captured(cap, [first, second])

    def test_pause_seek_and_stop(self):
        track = uh.noise(48000, 16, 6.0, 13)
        uh.write_flac(self.r.media / "long.flac", track, 48000, 16)
        self.set_uri("long.flac", "audio/flac", "Long")
        self.cp.call(self.avt, "Play", {"InstanceID": 0, "Speed": 1})
        self.wait_state("PLAYING")
        self.cp.call(self.avt, "Pause", {"InstanceID": 0})
        self.wait_state("PAUSED_PLAYBACK")
        self.cp.call(self.avt, "Seek", {"InstanceID": 0, "Unit": "REL_TIME", "Target": "0:00:04"})
        pos = self.cp.call(self.avt, "GetPositionInfo", {"InstanceID": 0}, ["RelTime", "TrackDuration"])
        self.assertTrue(pos[0].startswith("0:00:0"), pos)
        self.cp.call(self.avt, "Play", {"InstanceID": 0, "Speed": 1})
        self.wait_state("PLAYING")
        self.cp.call(self.avt, "Stop", {"InstanceID": 0})
        self.wait_state("STOPPED")
        with self.assertRaises(uh.UpnpError) as e:
            self.cp.call(self.avt, "Pause", {"InstanceID": 0})
        self.assertEqual(e.exception.code, 701)

    def test_error_codes(self):
        cases = [
            ("SetAVTransportURI", {"InstanceID": 0, "CurrentURI": "", "CurrentURIMetaData": ""}, 402),
            ("Seek", {"InstanceID": 0, "Unit": "REL_TIME", "Target": "0:60:00"}, 711),
            ("Seek", {"InstanceID": 0, "Unit": "TRACK_NR", "Target": "2"}, 711),
            ("Seek", {"InstanceID": 0, "Unit": "X_DLNA_REL_BYTE", "Target": "0"}, 710),
            ("Next", {"InstanceID": 0}, 701),
        ]
        for action, args, code in cases:
            with self.subTest(action=action, args=args):
                with self.assertRaises(uh.UpnpError) as e:
                    self.cp.call(self.avt, action, args)
                self.assertEqual(e.exception.code, code)

        # Without the licence agreement nothing may play.
        (self.r.home.suite_dir / "eula-accepted").unlink()
        with self.assertRaises(uh.UpnpError) as e:
            self.set_uri("none.flac", "audio/flac")
        self.assertEqual(e.exception.code, 701)

    def test_last_change_events_and_subscriptions_kept_across_restart(self):
        track = uh.noise(44100, 16, 1.0, 14)
        uh.write_flac(self.r.media / "event.flac", track, 44100, 16)
        changes = []
        self.avt.add_notify("LastChange", str, lambda proxy, var, value: changes.append(value))
        self.avt.set_subscribed(True)
        self.assertTrue(self.cp.pump(10, lambda: changes), "no initial event")

        self.set_uri("event.flac", "audio/flac", "Evented")
        self.cp.call(self.avt, "Play", {"InstanceID": 0, "Speed": 1})
        self.assertTrue(self.cp.pump(10, lambda: any('TransportState val="PLAYING"' in c for c in changes)),
                        f"no PLAYING event: {changes}")
        self.assertTrue(any("event.flac" in c for c in changes))
        self.wait_state("STOPPED", timeout=20)

        # A restart keeps the subscription: the renderer's next events reach the
        # same control point without a new SUBSCRIBE.
        self.assertEqual(self.r.stop(), 0)
        subs = self.r.home.settings_dir / "OrvikRenderer.subscriptions"
        self.assertTrue(subs.exists() and subs.read_text().strip(), "subscriptions were not saved")
        self.r.start()
        self.assertIn("[gena]", self.r.log_text())
        changes.clear()
        self.set_uri("event.flac", "audio/flac", "Evented again")
        self.cp.call(self.avt, "Play", {"InstanceID": 0, "Speed": 1})
        self.assertTrue(self.cp.pump(10, lambda: any('TransportState val="PLAYING"' in c for c in changes)),
                        f"no event after the restart: {changes}")

    def test_volume_and_mute_through_the_dac(self):
        self.cp.call(self.rcs, "SetVolume", {"InstanceID": 0, "Channel": "Master", "DesiredVolume": 40})
        vol = self.cp.call(self.rcs, "GetVolume", {"InstanceID": 0, "Channel": "Master"}, ["CurrentVolume"])
        self.assertEqual(vol[0], "40")
        self.cp.call(self.rcs, "SetMute", {"InstanceID": 0, "Channel": "Master", "DesiredMute": 1})
        mute = self.cp.call(self.rcs, "GetMute", {"InstanceID": 0, "Channel": "Master"}, ["CurrentMute"])
        self.assertIn(mute[0], ("1", "true"))

    def test_goodbye_at_stop(self):
        self.assertEqual(self.r.stop(), 0)
        self.assertTrue(self.cp.pump(10, lambda: self.udn in self.cp.gone), "no ssdp:byebye seen")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
