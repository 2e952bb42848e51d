#!/usr/bin/python3
"""UPnP benchmarks of the renderer, run by bench/upnp_load.sh and
bench/upnp_play_latency.sh (never by CTest).

Both start the renderer as the system tests do (tests/system/upnp_harness.py):
a temporary ProgramData, the licence agreement accepted, a virtual DAC on a real
clock that captures to WAV files, and a local HTTP server serving a FLAC made
with sox, on an address of the namespace that is not loopback (the renderer
fetches from loopback only the media server's own tracks). Everything runs in a network namespace of its own, so the
renderer's SSDP multicast never leaves the machine; the control requests are
plain SOAP POSTs to 127.0.0.1.

  load     while a track plays, wrk sends GetPositionInfo requests for a while;
           reports requests per second and the capture's underruns (goal: 0)
  latency  time from the Play answer to the first non-silent byte in the
           capture, over a few repetitions (min / median / max)
  slow     GetTransportInfo latency (median, goal < 100 ms) while hundreds of
           connections stay idle or trickle a request head one line every 3 s,
           beside the same figure without them
  cpu      CPU time (utime + stime) of the renderer's processes (parent and
           engine child) during steady playback of a 16/44.1 FLAC, beside
           Debian's mpd playing the same file from the same server into its
           null output, in the same run; CPU seconds per hour of audio and the
           ratio (goal: at most 1.0)
"""

import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET
from pathlib import Path
from xml.sax.saxutils import escape

sys.dont_write_bytecode = True  # nothing lands in the source tree
ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))
import harness  # noqa: E402
import upnp_harness as uh  # noqa: E402
from slow_clients import SlowClients, get_transport_info  # noqa: E402

AVT = "AVTransport"
WAV_HEADER_BYTES = 68  # the virtual DAC's WAVE_FORMAT_EXTENSIBLE header


# ---- SOAP over plain HTTP ----------------------------------------------------

class SoapError(Exception):
    def __init__(self, code, text):
        super().__init__(f"UPnP error {code}: {text}")
        self.code = code


def soap(port, service, action, args, timeout=10):
    """Calls an action of the renderer's service; returns its out arguments."""
    stype = f"urn:schemas-upnp-org:service:{service}:1"
    body = ('<?xml version="1.0" encoding="utf-8"?>'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action} xmlns:u="{stype}">'
            + "".join(f"<{k}>{escape(str(v))}</{k}>" for k, v in args.items())
            + f"</u:{action}></s:Body></s:Envelope>")
    req = urllib.request.Request(
        f"http://127.0.0.1:{port}/renderer/{service}", data=body.encode(), method="POST",
        headers={"Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": f'"{stype}#{action}"'})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            text = r.read()
    except urllib.error.HTTPError as e:
        fault = e.read().decode(errors="replace")
        code = re.search(r"<errorCode>(\d+)</errorCode>", fault)
        desc = re.search(r"<errorDescription>([^<]*)</errorDescription>", fault)
        raise SoapError(int(code.group(1)) if code else e.code,
                        desc.group(1) if desc else fault[:200]) from None
    out = {}
    for el in ET.fromstring(text).iter():
        if el.tag.endswith(action + "Response"):
            out = {c.tag.split("}")[-1]: (c.text or "") for c in el}
    return out


def transport_state(port):
    return soap(port, AVT, "GetTransportInfo", {"InstanceID": 0})["CurrentTransportState"]


def wait_state(port, wanted, timeout):
    deadline = time.monotonic() + timeout
    state = None
    while time.monotonic() < deadline:
        state = transport_state(port)
        if state == wanted:
            return
        time.sleep(0.05)
    raise RuntimeError(f"the transport state did not become {wanted} within {timeout} s (it is {state})")


def set_uri(port, url, title):
    soap(port, AVT, "SetAVTransportURI",
         {"InstanceID": 0, "CurrentURI": url, "CurrentURIMetaData": uh.didl(title, url, "audio/flac")})


# ---- the renderer ------------------------------------------------------------

class BenchRenderer(uh.Renderer):
    """The system tests' renderer set-up, with its stderr in a file: a long
    run must not fill a pipe nobody reads."""

    def start(self):
        offset = self.home.log.stat().st_size if self.home.log.exists() else 0
        self.stderr_path = self.home.root / "renderer.stderr"
        with open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen([str(harness.RENDERER)],
                                         env=self.home.env({"ORVIK_VIRTUAL_DACS": str(self.dacs)}),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        harness.wait_for_text(self.home.log, "all subsystem threads started", proc=self.proc, offset=offset)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            code = harness.interrupt(self.proc)
            self.proc = None
            return code
        return None

    def log_tail(self, lines=40):
        return "\n".join(self.log_text().splitlines()[-lines:])


def make_track(path, seconds):
    """Music-like 16 bit / 44.1 kHz FLAC, loud from its first sample; -R makes
    it the same on every run."""
    subprocess.run(["sox", "-R", "-V1", "-n", "-r", "44100", "-b", "16", "-c", "2", str(path),
                    "synth", str(seconds), "pinknoise", "pinknoise",
                    "synth", str(seconds), "sine", "mix", "220", "sine", "mix", "330", "gain", "-6"],
                   check=True)


def closed_captures(folder):
    """(wav, sidecar) of every capture, sidecar None while the device still has it open."""
    out = []
    for wav in sorted(folder.glob("capture-*.wav")):
        js = wav.with_suffix(".json")
        out.append((wav, js if js.exists() else None))
    return out


def wait_device_closed(folder, timeout=15):
    """Waits until every capture has its sidecar (the renderer closed the DAC)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if all(js is not None for _, js in closed_captures(folder)):
            return
        time.sleep(0.05)
    raise RuntimeError("the renderer did not close the virtual DAC")


class SoundWatch:
    """Watches the capture folder from a thread and notes the monotonic time at
    which the first non-zero audio byte appears in a capture. The virtual DAC
    writes data bytes as the renderer releases them; silence is all zero."""

    def __init__(self, folder, poll_s=0.0005):
        self.folder = folder
        self.poll_s = poll_s
        # Bytes already there belong to earlier plays.
        self.offsets = {p: max(WAV_HEADER_BYTES, p.stat().st_size) for p in folder.glob("capture-*.wav")}
        self.found_at = None
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop and self.found_at is None:
            for p in sorted(self.folder.glob("capture-*.wav")):
                off = self.offsets.setdefault(p, WAV_HEADER_BYTES)
                try:
                    with open(p, "rb") as f:
                        f.seek(off)
                        data = f.read()
                except FileNotFoundError:
                    continue
                if data.lstrip(b"\0"):
                    self.found_at = time.monotonic()
                    return
                self.offsets[p] = off + len(data)
            time.sleep(self.poll_s)

    def wait(self, timeout):
        self._thread.join(timeout)
        self._stop = True
        self._thread.join()
        return self.found_at


def check_tools(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        sys.exit(f"needed and not found: {', '.join(missing)}")


class Bench:
    """The renderer and its media server for one benchmark run."""

    def __init__(self, track_seconds):
        self.r = BenchRenderer()
        self.media = None
        try:
            self.track = self.r.media / "bench.flac"
            make_track(self.track, track_seconds)
            self.media = uh.MediaServer(self.r.media)
            self.url = self.media.url(self.track.name)
            self.r.start()
        except BaseException:
            self.close()
            raise
        self.port = self.r.home.http_port

    def close(self):
        if self.media:
            self.media.close()
        self.r.cleanup()


# ---- load: GetPositionInfo under wrk while a track plays ----------------------

def audible_frames(wav, meta):
    """Frames from the first to the last non-zero byte of a closed capture."""
    data = wav.read_bytes()[WAV_HEADER_BYTES:]
    first = len(data) - len(data.lstrip(b"\0"))
    last = len(data.rstrip(b"\0"))
    return max(0, last - first) // (meta["containerBytes"] * meta["channels"])


def parse_wrk_line(text):
    for line in text.splitlines():
        if line.startswith("upnp-load: "):
            return {k: float(v) for k, v in (kv.split("=") for kv in line.split()[1:])}
    return None


def run_load(args):
    check_tools("sox", "wrk")
    if args.track_seconds < args.duration + 5:
        sys.exit("the track must be at least 5 s longer than the load")
    b = Bench(args.track_seconds)
    try:
        set_uri(b.port, b.url, "Load")
        watch = SoundWatch(b.r.capture)
        soap(b.port, AVT, "Play", {"InstanceID": 0, "Speed": 1})
        if watch.wait(10) is None:
            raise RuntimeError("no sound reached the virtual DAC within 10 s of Play")
        wait_state(b.port, "PLAYING", 10)

        cmd = ["wrk", "-t", str(args.threads), "-c", str(args.connections), "-d", f"{args.duration}s",
               "--timeout", "5s", "-s", str(ROOT / "bench" / "upnp_position.lua"),
               f"http://127.0.0.1:{b.port}/renderer/{AVT}"]
        print(f"wrk: {args.connections} connections, {args.threads} threads, {args.duration} s "
              f"of GetPositionInfo while a {args.track_seconds} s 16/44.1 FLAC plays ...", flush=True)
        wrk = subprocess.run(cmd, capture_output=True, text=True)
        state_after = transport_state(b.port)
        figures = parse_wrk_line(wrk.stdout)
        if wrk.returncode != 0 or figures is None:
            raise RuntimeError(f"wrk failed ({wrk.returncode}):\n{wrk.stdout}{wrk.stderr}")
        if args.verbose:
            print(wrk.stdout, end="")

        wait_state(b.port, "STOPPED", args.track_seconds + 30)
        wait_device_closed(b.r.capture)
        played = uh.played_captures(b.r.capture)
        frames = sum(m["frames"] for _, m in played)
        underruns = sum(m["underruns"] for _, m in played)
        audible = sum(audible_frames(w, m) for w, m in played)
    except BaseException:
        print("renderer log (end):\n" + b.r.log_tail(), file=sys.stderr)
        raise
    finally:
        b.close()

    secs = figures["duration_us"] / 1e6
    errors = {k: int(figures[k]) for k in ("connect", "read", "write", "status", "timeout")}
    print(f"GetPositionInfo: {int(figures['requests'])} requests in {secs:.2f} s = "
          f"{figures['requests'] / secs:.0f} requests/s")
    print(f"  latency: mean {figures['mean_us'] / 1000:.2f} ms, p50 {figures['p50_us'] / 1000:.2f} ms, "
          f"p90 {figures['p90_us'] / 1000:.2f} ms, p99 {figures['p99_us'] / 1000:.2f} ms, "
          f"max {figures['max_us'] / 1000:.2f} ms")
    print("  errors: " + ", ".join(f"{k} {v}" for k, v in errors.items()))
    print(f"  transport state when the load ended: {state_after}")
    print(f"capture: {frames} frames ({frames / 44100:.1f} s) in {len(played)} file(s), the track audible "
          f"for {audible / 44100:.2f} s of {args.track_seconds} s; underruns: {underruns} (goal 0)")
    # A few zero samples may end the noise: allow 10 ms.
    ok = underruns == 0 and not any(errors.values()) and state_after == "PLAYING" \
        and audible >= args.track_seconds * 44100 - 441
    if not ok:
        print("FAILED: underruns, request errors, or the track did not play through under the load",
              file=sys.stderr)
    return 0 if ok else 1


# ---- latency: Play answer to first sound --------------------------------------

def run_latency(args):
    check_tools("sox")
    b = Bench(args.track_seconds)
    latencies, answers, from_sent = [], [], []
    try:
        for i in range(args.reps):
            wait_device_closed(b.r.capture)  # every Play opens the DAC afresh
            set_uri(b.port, b.url, f"Latency {i + 1}")
            watch = SoundWatch(b.r.capture)
            sent = time.monotonic()
            soap(b.port, AVT, "Play", {"InstanceID": 0, "Speed": 1})
            answered = time.monotonic()
            heard = watch.wait(10)
            if heard is None:
                raise RuntimeError(f"repetition {i + 1}: no sound within 10 s of Play")
            latencies.append((heard - answered) * 1000)
            answers.append((answered - sent) * 1000)
            from_sent.append((heard - sent) * 1000)
            print(f"  {i + 1}: Play answered in {answers[-1]:.1f} ms; first sound {latencies[-1]:.1f} ms "
                  f"after the answer, {from_sent[-1]:.1f} ms after sending Play", flush=True)
            soap(b.port, AVT, "Stop", {"InstanceID": 0})
            wait_state(b.port, "STOPPED", 10)
    except BaseException:
        print("renderer log (end):\n" + b.r.log_tail(), file=sys.stderr)
        raise
    finally:
        b.close()

    def mmm(xs):
        return f"min {min(xs):.1f} ms, median {statistics.median(xs):.1f} ms, max {max(xs):.1f} ms"

    print(f"{args.reps} plays (negative: the sound began before the answer arrived)")
    print(f"  Play answer to first non-silent sample: {mmm(latencies)}")
    print(f"  Play sent to first non-silent sample:   {mmm(from_sent)}")
    print(f"  Play answer time:                       {mmm(answers)}")
    return 0


# ---- slow: control while idle and trickling connections hold the front -------

def run_slow(args):
    b = Bench(5)

    # A request not answered within this long counts as taking this long.
    give_up_s = 60

    def sample(seconds, at_least):
        """Sends a request every args.gap seconds whatever the earlier ones do
        (a control point polling on its own clock), so that a server that is
        unavailable half of the time shows a median of that."""
        results, lock = [], threading.Lock()

        def one():
            try:
                took, status, body = get_transport_info(b.port, timeout=give_up_s)
                ok = status == 200 and "<CurrentTransportState>" in body
                value = (took * 1000, None if ok else f"answered {status}: {body[:200]}")
            except (TimeoutError, OSError):
                value = (give_up_s * 1000, "unanswered")
            with lock:
                results.append(value)

        threads = []
        count = max(at_least, int(seconds / args.gap))
        start = time.monotonic()
        for i in range(count):
            delay = start + i * args.gap - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            t = threading.Thread(target=one, daemon=True)
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
        bad = [why for _, why in results if why and why != "unanswered"]
        if bad:
            raise RuntimeError("GetTransportInfo " + bad[0])
        return [ms for ms, _ in results], sum(1 for _, why in results if why == "unanswered")

    def mmm(sampled):
        xs, unanswered = sorted(sampled[0]), sampled[1]
        p90 = xs[min(len(xs) - 1, int(len(xs) * 0.9))]
        text = (f"median {statistics.median(xs):.1f} ms, p90 {p90:.1f} ms, max {xs[-1]:.1f} ms "
                f"({len(xs)} requests")
        if unanswered:
            text += f", {unanswered} not answered within {give_up_s} s"
        return text + ")"

    try:
        quiet = sample(3, 20)
        print(f"GetTransportInfo, nothing else open:        {mmm(quiet)}", flush=True)
        with SlowClients(b.port, idle=args.idle, trickling=args.trickling, line_every=3.0) as load:
            time.sleep(1.5)
            opened = load.open_now()
            loaded = sample(args.duration, 3)
            reopened = load.reopened
        print(f"GetTransportInfo, {args.idle} idle + {args.trickling} trickling: {mmm(loaded)}")
        print(f"  {opened} hostile connections open at the start; the renderer closed {reopened} "
              f"during the run (each was opened again)")
    except BaseException:
        print("renderer log (end):\n" + b.r.log_tail(), file=sys.stderr)
        raise
    finally:
        b.close()
    ok = statistics.median(loaded[0]) < 100
    print(f"goal: median under 100 ms with the hostile connections open - {'met' if ok else 'NOT met'}")
    return 0 if ok else 1

# ---- cpu: the renderer's CPU per hour of playback beside mpd's ---------------

CLK_TCK = os.sysconf("SC_CLK_TCK")


def proc_tree(root):
    """The pid and every live descendant of it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def tree_cpu(root):
    """CPU seconds (user + system) of a process and its descendants, the ones
    that ended and were waited for included; with the pids counted."""
    ticks, pids = 0, []
    for pid in proc_tree(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the command name: field 3 (state) is index 0; utime, stime,
        # cutime and cstime are fields 14-17.
        ticks += sum(int(x) for x in fields[11:15])
        pids.append(pid)
    return ticks / CLK_TCK, pids


class Mpd:
    """Debian's mpd in the foreground, its configuration, log and state in a
    temporary folder, playing into its null output on a real clock."""

    def __init__(self, folder):
        self.folder = folder
        folder.mkdir()
        self.port = harness.free_port()
        conf = folder / "mpd.conf"
        conf.write_text(
            f'log_file "{folder / "mpd.log"}"\n'
            f'pid_file "{folder / "mpd.pid"}"\n'
            f'bind_to_address "127.0.0.1"\nport "{self.port}"\n'
            'zeroconf_enabled "no"\nconnection_timeout "86400"\n'
            'audio_output {\n  type "null"\n  name "null"\n  sync "yes"\n}\n')
        self.err = open(folder / "mpd.stderr", "wb")
        self.proc = subprocess.Popen(["mpd", "--no-daemon", str(conf)], stdin=subprocess.DEVNULL,
                                     stdout=self.err, stderr=self.err,
                                     env=dict(os.environ, HOME=str(folder), XDG_CONFIG_HOME=str(folder),
                                              XDG_CACHE_HOME=str(folder), XDG_RUNTIME_DIR=str(folder)))
        deadline = time.monotonic() + 15
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("mpd did not start:\n" + self.log_tail())
                time.sleep(0.05)
        self.reader = self.sock.makefile("rb")
        greeting = self.reader.readline()
        if not greeting.startswith(b"OK MPD"):
            raise RuntimeError(f"mpd greeted with {greeting!r}")

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        out = {}
        while True:
            reply = self.reader.readline().decode(errors="replace").rstrip("\n")
            if reply == "OK":
                return out
            if reply.startswith("ACK") or not reply:
                raise RuntimeError(f"mpd: {line}: {reply or 'connection closed'}")
            key, _, value = reply.partition(": ")
            out[key] = value

    def status(self):
        return self.command("status")

    def log_tail(self, lines=20):
        text = ""
        for name in ("mpd.stderr", "mpd.log"):
            p = self.folder / name
            if p.exists():
                text += "\n".join(p.read_text(errors="replace").splitlines()[-lines:]) + "\n"
        return text

    def close(self):
        try:
            self.sock.close()
        except (AttributeError, OSError):
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()


def measure_track(root, seconds, begin, state):
    """Counts the CPU of the process tree from just before `begin()` (which
    hands the player the track and starts it) to the end of the track, when
    `state()` says the player stopped by itself. Returns the CPU seconds, the
    wall time from the start of play to the stop, and the count of processes."""
    cpu0, pids0 = tree_cpu(root)
    begin()
    t0 = time.monotonic()
    deadline = t0 + 15
    while state() != "playing":
        if time.monotonic() > deadline:
            raise RuntimeError("the player did not start playing within 15 s")
        time.sleep(0.05)
    time.sleep(max(0.0, seconds - (time.monotonic() - t0) - 1))
    deadline = t0 + seconds + 30
    while (now := state()) == "playing":
        if time.monotonic() > deadline:
            raise RuntimeError("the player was still playing 30 s after the end of the track")
        time.sleep(0.1)
    took = time.monotonic() - t0
    cpu1, pids1 = tree_cpu(root)
    if now != "stopped":
        raise RuntimeError(f"the player ended in state {now}")
    if took < seconds - 1:
        raise RuntimeError(f"the player stopped after {took:.1f} s of a {seconds} s track")
    if sorted(pids0) != sorted(pids1):
        raise RuntimeError(f"the processes changed during the track ({pids0} -> {pids1})")
    return cpu1 - cpu0, took, len(pids1)


def cpu_renderer(args, media_url, seconds):
    r = BenchRenderer()
    r.dacs.write_text(  # as the system tests' DAC, but discarding what it plays, as mpd's null output
        f"[{r.DAC}]\nid=test-usb-dac\nusb=1\n"
        "rates=44100,48000,88200,96000,176400,192000\nformats=16,24,32/24,32\n"
        "periodFrames=480\nvolume=-100,0,0.5\nmute=1\npresent=1\nclock=real\n")
    r.home.write_ini(
        "[UPnP]\nfriendlyName=Orvik Bench Renderer\n"
        f"httpPort={r.home.http_port}\neventPort={r.home.event_port}\nbindIp=127.0.0.1\nopenHome=0\n"
        f"[Audio]\noutputDevice={r.DAC}\nstreamBufMb={args.stream_mb}\noutputBufMb={args.output_mb}\n"
        f"[Logging]\nlogFile={r.home.log}\n"
        f"[DAC {r.DAC}]\nbackendPriority=wasapi\n")
    try:
        r.start()
        port = r.home.http_port
        deadline = time.monotonic() + 15
        while True:  # the HTTP thread binds its port after the start line
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        time.sleep(1)  # let the start settle: only the playback is counted

        def begin():
            set_uri(port, media_url, "CPU")
            soap(port, AVT, "Play", {"InstanceID": 0, "Speed": 1})

        def state():
            return {"PLAYING": "playing", "STOPPED": "stopped",
                    "TRANSITIONING": "playing"}.get(transport_state(port), transport_state(port))

        cpu, took, nprocs = measure_track(r.proc.pid, seconds, begin, state)
        whole, _ = tree_cpu(r.proc.pid)
    except BaseException:
        print("renderer log (end):\n" + r.log_tail(), file=sys.stderr)
        r.cleanup()
        raise
    r.cleanup()
    return {"cpu": cpu, "took": took, "procs": nprocs, "whole": whole}


def cpu_mpd(args, media_url, folder, seconds):
    m = Mpd(folder)
    try:
        time.sleep(1)

        def begin():
            m.command("clear")
            m.command(f'add "{media_url}"')
            m.command("play")

        fmt = []

        def state():
            st = m.status()
            if st.get("audio"):
                fmt[:] = [st["audio"]]
            return {"play": "playing", "stop": "stopped"}.get(st.get("state"), st.get("state"))

        cpu, took, nprocs = measure_track(m.proc.pid, seconds, begin, state)
        whole, _ = tree_cpu(m.proc.pid)
    except BaseException:
        print("mpd log (end):\n" + m.log_tail(), file=sys.stderr)
        m.close()
        raise
    m.close()
    return {"cpu": cpu, "took": took, "procs": nprocs, "whole": whole, "format": fmt[0] if fmt else "?"}


def run_cpu(args):
    check_tools("sox", "mpd")
    work = Path(tempfile.mkdtemp(prefix="orvik-cpu-bench-"))
    media = None
    try:
        (work / "media").mkdir()
        track = work / "media" / "cpu.flac"
        seconds = args.seconds
        make_track(track, seconds)
        media = uh.MediaServer(work / "media")
        url = media.url(track.name)
        print(f"{args.rounds} round(s) of a {seconds} s 16/44.1 FLAC ({track.stat().st_size / 1048576:.1f} MB) "
              "from 127.0.0.1, counted from the URI to the end of the track: the renderer (UPnP, virtual "
              "DAC on a real clock, discarding) and mpd (null output, synced)", flush=True)
        rows = {"renderer": [], "mpd": []}
        for i in range(args.rounds):
            order = ["renderer", "mpd"] if i % 2 == 0 else ["mpd", "renderer"]
            for who in order:
                if who == "renderer":
                    res = cpu_renderer(args, url, seconds)
                else:
                    res = cpu_mpd(args, url, work / f"mpd-{i + 1}", seconds)
                rows[who].append(res)
                extra = f"; mpd's format {res['format']}" if who == "mpd" else ""
                print(f"  round {i + 1} {who:8s}: {res['cpu']:.2f} s CPU ({res['procs']} process(es)) = "
                      f"{3600 * res['cpu'] / seconds:.1f} s per hour of audio; played {res['took']:.1f} s; "
                      f"{res['whole']:.2f} s from exec{extra}", flush=True)
    finally:
        if media:
            media.close()
        shutil.rmtree(work, ignore_errors=True)

    def per_hour(who):
        return 3600 * sum(r["cpu"] for r in rows[who]) / (seconds * len(rows[who]))

    ours, theirs = per_hour("renderer"), per_hour("mpd")
    ratio = ours / theirs if theirs > 0 else float("inf")
    print(f"renderer (parent and engine): {ours:.1f} s CPU per hour of audio")
    print(f"mpd:                          {theirs:.1f} s CPU per hour of audio")
    ok = ratio <= 1.0
    print(f"ratio {ratio:.2f} (goal at most 1.0) - {'met' if ok else 'NOT met'}")
    return 0 if ok else 1


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=str(ROOT / "build"), help="build folder holding bin/OrvikRenderer")
    sub = p.add_subparsers(dest="mode", required=True)
    load = sub.add_parser("load", help="GetPositionInfo under wrk while a track plays")
    load.add_argument("--duration", type=int, default=20, help="seconds of load (default 20)")
    load.add_argument("--connections", type=int, default=8, help="wrk connections (default 8)")
    load.add_argument("--threads", type=int, default=2, help="wrk threads (default 2)")
    load.add_argument("--track-seconds", type=int, default=30, help="length of the track (default 30)")
    load.add_argument("--verbose", action="store_true", help="print wrk's own report too")
    lat = sub.add_parser("latency", help="Play answer to the first sound")
    lat.add_argument("--reps", type=int, default=7, help="repetitions (default 7)")
    lat.add_argument("--track-seconds", type=int, default=5, help="length of the track (default 5)")
    slow = sub.add_parser("slow", help="GetTransportInfo with idle and trickling connections open")
    slow.add_argument("--idle", type=int, default=300, help="idle connections (default 300)")
    slow.add_argument("--trickling", type=int, default=300, help="trickling connections (default 300)")
    slow.add_argument("--duration", type=int, default=20, help="seconds of sampling under load (default 20)")
    slow.add_argument("--gap", type=float, default=0.1, help="seconds between requests (default 0.1)")
    cpu = sub.add_parser("cpu", help="CPU per hour of 16/44.1 playback beside mpd")
    cpu.add_argument("--seconds", type=int, default=120, help="length of the track (default 120)")
    cpu.add_argument("--rounds", type=int, default=1, help="rounds, the order alternating (default 1)")
    cpu.add_argument("--stream-mb", type=int, default=16, help="the renderer's stream buffer (default 16)")
    cpu.add_argument("--output-mb", type=int, default=32, help="the renderer's output buffer (default 32)")
    args = p.parse_args()

    harness.RENDERER = Path(args.build).resolve() / "bin" / "OrvikRenderer"
    if not harness.RENDERER.is_file():
        sys.exit(f"no {harness.RENDERER}")
    if args.mode == "latency" and args.reps < 1:
        sys.exit("--reps must be at least 1")
    if args.mode == "cpu" and (args.rounds < 1 or args.seconds < 5):
        sys.exit("--rounds must be at least 1, --seconds at least 5")
    if not uh.enter_private_netns():  # re-runs this program in its own namespace
        sys.exit("needs root (unshare --net) for a private network namespace")
    return {"load": run_load, "latency": run_latency, "slow": run_slow, "cpu": run_cpu}[args.mode](args)


if __name__ == "__main__":
    sys.exit(main())
