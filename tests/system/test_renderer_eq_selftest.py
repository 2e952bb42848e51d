"""The EQ self-test ("--eq-selftest") in a fresh renderer process: its verdict
lines, the saved EQ of the settings file (none, one that changes nothing, a
real one), the exit code."""

import re
import subprocess
import sys
import unittest

import harness


class EqSelftest(unittest.TestCase):
    def run_eq(self, ini):
        home = harness.RendererHome()
        self.addCleanup(home.cleanup)
        if ini is not None:
            home.write_ini(ini)
        r = subprocess.run([str(harness.RENDERER), "--eq-selftest"], env=home.env(), capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=600)
        return r.returncode, r.stdout.splitlines()

    def assert_common(self, lines):
        self.assertEqual(lines[0], "Orvik Sorvane Network Renderer - EQ self-test (path A4, SSE2), left and right "
                                   "measured separately")
        self.assertEqual(lines[1], "Tolerance 0.01 dB; tones at -20 dBFS through the playback code (dither, 24-bit "
                                   "output)")
        self.assertIn("Design (bands; subsonic filter 1 and 18 Hz, 12-48 dB/oct, 44.1 and 768 kHz): PASS", lines)
        self.assertIn("Bypass (off, flat, subsonic alone, DoP, DSD, switched off and on): PASS", lines)
        for label in ("built-in bands, different per channel (every type; Q 0.1 and 30; -20 and +6 dB)",
                      "real REW filters (Left.txt left, Right 3.txt right)",
                      "subsonic filter (left 18 Hz 48 dB/oct, right 1 Hz 12 dB/oct), tones from 1 Hz"):
            self.assertIn("Response, %s:" % label, lines)
        tone_lines = [line for line in lines if re.match(r"^ {2}[ \d]{6} Hz (left |right): ", line)]
        # Ten rates for two band sets, two for the subsonic filter, both channels.
        self.assertGreaterEqual(len(tone_lines), 2 * (10 + 10 + 2))
        self.assertFalse([line for line in tone_lines if ": FAIL" in line])
        # At 44.1 kHz 20 kHz is not measured, at 48 kHz it is.
        self.assertTrue(any(line.startswith("   44100 Hz left : PASS (31 tones,") for line in tone_lines))
        self.assertTrue(any(line.startswith("   48000 Hz left : PASS (32 tones,") for line in tone_lines))
        self.assertTrue(any("tone(s) expected below -100 dB and measured below it" in line for line in tone_lines))
        self.assertTrue(any(line.startswith("Silence after a tone (192 kHz): PASS (tone ") for line in lines))
        self.assertIn("Speed (CPU time per second of audio, both channels, this core):", lines)
        self.assertEqual(lines[-2], "")
        self.assert_playback(lines)

    def assert_playback(self, lines):
        i = lines.index("The EQ as playback runs it (through the decoder thread and the engine):")
        playback = lines[i + 1:]
        self.assertIn("  EQ switched off, 16-bit track: PASS - bit for bit (44100 frames in, 44100 out, handed on as "
                      "16 bits)", playback)
        for head in ("Response, built-in bands, 44100 Hz (not upsampled)", "Response, built-in bands, 768000 Hz (not "
                     "upsampled)", "Response, REW filters, 44100 Hz (not upsampled)",
                     "Response, built-in bands, upsampled 2x, 44100 Hz", "Response, built-in bands, upsampled 16x, "
                     "44100 Hz", "Response, built-in bands, upsampled 4x, 96000 Hz"):
            for side in ("left ", "right"):
                self.assertTrue(any(line.startswith("  %s %s: PASS (" % (head, side)) for line in playback),
                                (head, side))
        self.assertTrue(any(line.startswith("  Output word, EQ'd track not upsampled (44.1 kHz): PASS - TPDF dither "
                                            "(handed on as 24 bits;") for line in playback))
        self.assertIn("  No section at the track's rate (32 kHz track, one band at 18 kHz, preamp -6.0 dB): PASS",
                      playback)
        self.assertTrue(any(line.startswith("    not upsampled:  EQ runs, level -6.0000 dB, handed on as 24 bits")
                            for line in playback))
        self.assertIn("    not upsampled, EQ on : PASS - largest difference within 20 ms of the cut -999.0 dBFS (0.0 "
                      "of the 24-bit word's last bit), from 20 ms to 1 s after it -999.0 dBFS (0.0) - every sample "
                      "the one track's", playback)
        # Joins of upsampled tracks depend on the upsampler's join records: their verdicts are
        # printed either way; the exit code follows the result line.
        for label in ("upsampled 2x, EQ off ", "upsampled 2x, EQ on  ", "upsampled 16x, EQ on "):
            self.assertTrue(any(re.match(r"^    %s: (PASS|FAIL|for comparison) - largest difference within 20 ms"
                                         % re.escape(label), line) for line in playback), label)
        self.assertIn("  More tracks, and tracks taken out of the queue (upsampled 2x, EQ on):", playback)
        self.assertTrue(any(line.startswith("    a track that ends by itself ends differently from the same music "
                                            "going on: yes (as it must) - its last ") for line in playback))
        for taken_out in ("the next track decoded, then taken out", "the next track taken out while being decoded"):
            self.assertIn("    %s: the track before ends as by itself again, every sample: PASS" % taken_out, playback)
        self.assertIn("    the next track at another rate (48 kHz): the track before as it ends by itself, every "
                      "sample: PASS", playback)
        self.assertTrue(any(re.match(r'^  "Limited" count \(0\.5 s at 0\.9 of full scale through a \+6 dB low '
                                     r'shelf\): (PASS|FAIL)$', line) for line in playback))
        self.assertRegex(playback[-1], r"^Result: (PASS|FAIL) \(\d+ s\)$")

    def test_without_a_saved_eq(self):
        code, lines = self.run_eq(None)
        self.assertEqual(code, 0 if lines[-1].startswith("Result: PASS") else 1, "\n".join(lines))
        self.assert_common(lines)
        self.assertIn("Response, the EQ saved for the selected DAC: none saved", lines)

    def test_a_saved_eq_that_changes_nothing_is_not_measured(self):
        code, lines = self.run_eq("eqEnabled=1\neqBand1=peak,1000,0,1.0\n")
        self.assertIn(code, (0, 1))
        self.assertIn("Response, the EQ saved for the selected DAC: not tested (it changes nothing)", lines)

    def test_a_saved_eq_is_measured_even_when_switched_off(self):
        code, lines = self.run_eq("eqEnabled=0\neqBand1=peak,1000,-3,1.41\neqSubsonic=1,18,24\n")
        self.assertIn(code, (0, 1))
        i = lines.index("Response, the EQ saved for the selected DAC:")
        self.assertTrue(lines[i + 1].startswith("   44100 Hz left : PASS ("), lines[i + 1])
        self.assertEqual(len([line for line in lines[i + 1:i + 21] if re.match(r"^ +\d+ Hz (left |right): PASS", line)]),
                         20)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
