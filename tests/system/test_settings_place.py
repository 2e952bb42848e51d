"""Which settings file the renderer and the media server read, said on the
console at every start: a data folder that cannot be used sends the file
beside the program; from then on that file is read even when the data folder
is good again, and the console says why; without it the data folder's file is
read. The programs run as copies in a folder of their own, in a private network
namespace (a first run without a settings file takes the default ports)."""

import shutil
import subprocess
import threading
import time
import unittest

import harness
import upnp_harness as uh

IN_NETNS = uh.enter_private_netns()


@unittest.skipUnless(IN_NETNS, "needs root to make a private network namespace")
class SettingsPlace(unittest.TestCase):
    def setUp(self):
        self.home = harness.RendererHome()
        self.addCleanup(self.home.cleanup)
        self.bin = self.home.root / "bin"
        self.bin.mkdir()

    def start_once(self, program, program_data, wait_for_file=None):
        """Starts the program's copy, waits for its settings line, stops it; its settings lines."""
        env = self.home.env()
        env["ProgramData"] = str(program_data)
        proc = subprocess.Popen([str(self.bin / program)], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
        reader.start()
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not any(l.startswith("Settings: ") for l in list(lines)):
                time.sleep(0.05)
            while wait_for_file and not wait_for_file.exists() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(harness.interrupt(proc), 0)
            reader.join(10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
        return [l.rstrip("\n") for l in lines if l.startswith("Settings: ")]

    def check(self, program, ini_name, data_name):
        shutil.copy(harness.BIN_DIR / program, self.bin / program)
        beside = self.bin / ini_name
        unusable = self.home.root / "not-a-folder"
        unusable.write_text("")
        bad_folder = unusable / "Orvik Audio" / data_name

        # An unusable data folder: the file beside the program, and why.
        said = self.start_once(program, unusable, wait_for_file=beside)
        self.assertEqual(said, [f"Settings: {beside} - beside the program, because the data folder {bad_folder} "
                                "cannot be used (it could not be made: Not a directory)."])
        self.assertTrue(beside.exists())

        # A good data folder with its own file: the file beside the program still wins, and the console says so.
        good = self.home.root / "ProgramData-good"
        data_file = good / "Orvik Audio" / data_name / ini_name
        data_file.parent.mkdir(parents=True)
        data_file.write_text("[UPnP]\nfriendlyName=From the data folder\n")
        said = self.start_once(program, good)
        self.assertEqual(said, [f"Settings: {beside} - beside the program, because a settings file is there (a "
                                "portable installation, or written there once when the data folder could not be "
                                f"used); it is used instead of {data_file}, which is not read. Remove or move it "
                                "to use the data folder."])

        # Without the file beside the program: the data folder's file, and nothing more to say.
        beside.unlink()
        said = self.start_once(program, good)
        self.assertEqual(said, [f"Settings: {data_file}"])
        self.assertFalse(beside.exists())

    def test_renderer(self):
        self.check("OrvikRenderer", "OrvikRenderer.ini", "Orvik Renderer")

    def test_media_server(self):
        self.check("OrvikServer", "OrvikServer.ini", "Orvik Server")


if __name__ == "__main__":
    unittest.main()
