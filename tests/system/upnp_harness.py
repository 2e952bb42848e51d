"""UPnP black-box tests: a private network namespace, the renderer with a
virtual DAC, a local media server, and GUPnP as the control point."""

import atexit
import functools
import http.server
import json
import os
import random
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import harness

NETNS_MARK = "ORVIK_IN_PRIVATE_NETNS"


def enter_private_netns():
    """Re-runs this test program in a network namespace of its own, with only a
    loopback that carries multicast: nothing the test sends leaves the machine.
    Returns False when that is not possible (not root); the caller skips."""
    if os.environ.get(NETNS_MARK) == "1":
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "link", "set", "lo", "multicast", "on"],
                    ["ip", "route", "add", "239.0.0.0/8", "dev", "lo"],
                    # A default route counts as internet access for the network
                    # wait; inside this namespace it only leads back to loopback.
                    ["ip", "route", "add", "default", "dev", "lo"]):
            subprocess.run(cmd, check=True)
        return True
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    env = dict(os.environ, **{NETNS_MARK: "1"})
    code = subprocess.call(["unshare", "--net", sys.executable] + sys.argv, env=env)
    sys.exit(code)


# ---- generated audio -------------------------------------------------------

def noise(rate, bits, seconds, seed, channels=2):
    """Interleaved right-justified samples at about -6 dBFS, fixed seed."""
    rnd = random.Random(seed)
    limit = (1 << (bits - 2)) - 1
    return [rnd.randint(-limit, limit) for _ in range(int(rate * seconds) * channels)]


def wav_bytes(samples, rate, bits, channels=2):
    width = bits // 8
    data = bytearray()
    for s in samples:
        data += (s & ((1 << bits) - 1)).to_bytes(width, "little")
    head = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    head += b"fmt " + struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * width,
                                  channels * width, bits)
    return head + b"data" + struct.pack("<I", len(data)) + bytes(data)


def write_flac(path, samples, rate, bits):
    wav = path.with_suffix(".wav")
    wav.write_bytes(wav_bytes(samples, rate, bits))
    subprocess.run(["flac", "--silent", "--force", "-o", str(path), str(wav)], check=True)


class Capture:
    """A virtual DAC capture: header fields and right-justified samples."""

    def __init__(self, path):
        data = path.read_bytes()
        assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
        pos = 12
        self.samples = []
        while pos + 8 <= len(data):
            cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
            if cid == b"fmt ":
                self.channels, self.rate = struct.unpack_from("<HI", data, pos + 10)
                self.container_bytes = struct.unpack_from("<H", data, pos + 22)[0] // 8
                self.valid_bits = (struct.unpack_from("<H", data, pos + 26)[0] if size >= 40
                                   else self.container_bytes * 8)
            elif cid == b"data":
                body = data[pos + 8:pos + 8 + size]
                cb = self.container_bytes
                shift = 8 * cb - self.valid_bits
                for i in range(0, len(body) - cb + 1, cb):
                    v = int.from_bytes(body[i:i + cb], "little", signed=True)
                    self.samples.append(v >> shift)
                break
            pos += 8 + size + (size & 1)

    def find(self, samples):
        """Frame index where `samples` begin, or -1."""
        head = samples[:4]
        s = self.samples
        for i in range(0, len(s) - 3, 2):
            if s[i:i + 4] == head:
                return i // 2
        return -1


def played_captures(folder, min_frames=1):
    """Closed captures (sidecar written) that hold at least `min_frames` frames,
    oldest first. An open made before a track's format was known may leave a
    short capture of its own."""
    out = []
    for js in sorted(folder.glob("capture-*.json")):
        meta = json.loads(js.read_text())
        if meta["frames"] >= min_frames:
            out.append((js.with_suffix(".wav"), meta))
    return out


def wait_played_capture(folder, min_frames, timeout):
    """The newest closed capture of at least `min_frames` frames, as (wav path,
    sidecar), waited for up to `timeout` seconds; None when none was closed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        caps = played_captures(folder, min_frames)
        if caps:
            return caps[-1]
        time.sleep(0.1)
    return None


# ---- a local media server ----------------------------------------------------

# The renderer fetches a control point's track from this PC's loopback only
# when it is one of the media server's own tracks, so track servers of the
# tests listen on an address of the namespace that is not loopback: a private
# one, so that the renderer counts them as the local network, not as a
# streaming service. It sits on an interface of its own (one end of a veth
# pair whose ends both stay in the namespace), leaving the loopback, and what
# GUPnP and the programs find on it, as it was.
TRACK_HOST = "10.213.0.1"


@functools.lru_cache(maxsize=None)
def track_host():
    """TRACK_HOST, put in place the first time it is asked for (only inside the
    private namespace: the caller's test is skipped elsewhere)."""
    if os.environ.get(NETNS_MARK) == "1":
        for cmd in (["ip", "link", "add", "orv-tracks", "type", "veth", "peer", "name", "orv-tracks-end"],
                    ["ip", "addr", "add", f"{TRACK_HOST}/32", "dev", "orv-tracks"],
                    ["ip", "link", "set", "orv-tracks", "up"],
                    ["ip", "link", "set", "orv-tracks-end", "up"]):
            subprocess.run(cmd, check=True)
    return TRACK_HOST


class MediaServer:
    """Serves a folder over HTTP on track_host() (a free port)."""

    def __init__(self, folder):
        handler = functools.partial(_QuietHandler, directory=str(folder))
        self.host = track_host()
        self._server = socketserver.ThreadingTCPServer((self.host, 0), handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def url(self, name):
        return f"http://{self.host}:{self.port}/{name}"

    def close(self):
        self._server.shutdown()
        self._server.server_close()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    extensions_map = dict(http.server.SimpleHTTPRequestHandler.extensions_map,
                          **{".flac": "audio/flac", ".wav": "audio/wav"})

    def log_message(self, *args):
        pass


# ---- the renderer --------------------------------------------------------------

class Renderer:
    """The renderer in a console, with a virtual DAC on a real clock and the
    licence agreement accepted."""

    DAC = "Test USB DAC"

    def __init__(self, open_home=False):
        self.home = harness.RendererHome()
        self.capture = self.home.root / "capture"
        self.capture.mkdir()
        self.media = self.home.root / "media"
        self.media.mkdir()
        self.dacs = self.home.root / "virtual-dacs.ini"
        self.dacs.write_text(
            f"[{self.DAC}]\nid=test-usb-dac\nusb=1\n"
            "rates=44100,48000,88200,96000,176400,192000\nformats=16,24,32/24,32\n"
            "periodFrames=480\nvolume=-100,0,0.5\nmute=1\npresent=1\n"
            f"capture={self.capture}\nclock=real\n")
        self.home.suite_dir.mkdir(parents=True, exist_ok=True)
        (self.home.suite_dir / "eula-accepted").write_text("1\n")
        self.home.write_ini(
            "[UPnP]\nfriendlyName=Orvik Test Renderer\n"
            f"httpPort={self.home.http_port}\neventPort={self.home.event_port}\n"
            f"bindIp=127.0.0.1\nopenHome={1 if open_home else 0}\n"
            f"[Audio]\noutputDevice={self.DAC}\nstreamBufMb=16\noutputBufMb=32\nidleTimeoutSec=1\n"
            f"[Logging]\nlogFile={self.home.log}\nengineLogLevel=2\n"
            f"[DAC {self.DAC}]\nbackendPriority=wasapi\n")
        self.proc = None

    def start(self):
        offset = self.home.log.stat().st_size if self.home.log.exists() else 0
        self.proc = harness.start([str(harness.RENDERER)],
                                  self.home.env({"ORVIK_VIRTUAL_DACS": str(self.dacs)}),
                                  stdout=subprocess.DEVNULL)
        harness.wait_for_text(self.home.log, "all subsystem threads started", proc=self.proc, offset=offset)
        # The HTTP thread binds its port after that line; requests wait for it.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.home.http_port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            code = harness.interrupt(self.proc)
            self.proc.stderr.close()
            self.proc = None
            return code
        return None

    def log_text(self):
        return self.home.log.read_text(errors="replace") if self.home.log.exists() else ""

    def cleanup(self):
        self.stop()
        self.home.cleanup()


# ---- GUPnP control point -------------------------------------------------------

def gupnp():
    import gi
    gi.require_version("GUPnP", "1.6")
    gi.require_version("GSSDP", "1.6")
    from gi.repository import GLib, GSSDP, GUPnP
    return GLib, GSSDP, GUPnP


class ControlPoint:
    """GUPnP's control point on one interface of the private namespace, the
    loopback unless told otherwise."""

    def __init__(self, target="urn:schemas-upnp-org:device:MediaRenderer:1", interface="lo"):
        self.GLib, GSSDP, self.GUPnP = gupnp()
        # Given port 0, GUPnP draws a port at random rather than asking the
        # kernel for a free one, and now and then draws one already taken.
        for attempt in range(20):
            try:
                self.context = self.GUPnP.Context.new_full(interface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
                break
            except self.GLib.Error as e:
                if attempt == 19 or "Could not create HTTP server" not in e.message:
                    raise
        self.cp = self.GUPnP.ControlPoint.new(self.context, target)
        self.devices = []
        self.gone = []
        self.handlers = [
            self.cp.connect("device-proxy-available", lambda cp, d: self.devices.append(d)),
            self.cp.connect("device-proxy-unavailable", lambda cp, d: self.gone.append(d.get_udn())),
        ]
        self.cp.set_active(True)
        # GUPnP tells its handlers of every device it still knows when the
        # control point is collected; at interpreter exit that runs them half
        # torn down and crashes the test process after its tests passed.
        atexit.register(self.close)

    def close(self):
        for h in self.handlers:
            self.cp.disconnect(h)
        self.handlers = []
        self.cp.set_active(False)

    def pump(self, seconds, until=None):
        """Runs the main context for up to `seconds`, or until `until()` is true."""
        ctx = self.GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            while ctx.pending():
                ctx.iteration(False)
            if until is not None and until():
                return True
            time.sleep(0.01)
        return until() if until is not None else True

    def device(self, udn=None, timeout=20):
        def match():
            return any(udn is None or d.get_udn() == udn for d in self.devices)
        if not self.pump(timeout, match):
            raise AssertionError(f"no {self.cp.get_target()} was discovered by SSDP")
        return next(d for d in self.devices if udn is None or d.get_udn() == udn)

    def call(self, service, action, args=None, outs=()):
        """Calls an action; returns the out values. A refused action raises
        UpnpError with the UPnP error code."""
        args = args or {}
        a = self.GUPnP.ServiceProxyAction.new_from_list(action, list(args.keys()),
                                                         [str(v) for v in args.values()])
        try:
            service.call_action(a, None)
            ok, values = a.get_result_list(list(outs), [str] * len(outs))
        except self.GLib.Error as e:
            raise UpnpError(e.code, e.message) from None
        return values

    def introspect(self, service):
        box = {}
        loop = self.GLib.MainLoop()

        def done(src, res):
            try:
                box["info"] = src.introspect_finish(res)
            except self.GLib.Error as e:
                box["error"] = e
            loop.quit()

        service.introspect_async(None, done)
        self.GLib.timeout_add_seconds(10, loop.quit)
        loop.run()
        if "info" not in box:
            raise AssertionError(f"introspection failed: {box.get('error')}")
        return box["info"]


class UpnpError(Exception):
    def __init__(self, code, message):
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message


AVT = "urn:schemas-upnp-org:service:AVTransport:1"
RCS = "urn:schemas-upnp-org:service:RenderingControl:1"
CMS = "urn:schemas-upnp-org:service:ConnectionManager:1"


def didl(title, url, mime):
    return ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" '
            'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
            f'<item id="1" parentID="0" restricted="1"><dc:title>{title}</dc:title>'
            '<upnp:class>object.item.audioItem.musicTrack</upnp:class>'
            f'<res protocolInfo="http-get:*:{mime}:*">{url}</res></item></DIDL-Lite>')
