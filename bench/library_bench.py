#!/usr/bin/env python3
"""The media server's library scan against Debian's minidlna, in the same run,
on the same generated library: 200 artists x 5 albums x 20 tagged FLAC tracks
of 2 s (20,000 files) with a cover.jpg per album.

Figures, each beside minidlna's and as a ratio to it:
  first scan      wall time from the start to the end of the first scan
                  (OrvikServer: its "scan finished" line; minidlna: the
                  "Finished parsing playlists" line that ends its scan)
  memory          resident memory of the server process after the scan
  unchanged scan  a second start on the unchanged library (OrvikServer: the
                  first pass after loading "library.cache", its own figure in
                  ms; minidlna: the wall time of its rescan, -r)

Usage: bench/library_bench.py [--build DIR] [--artists N] [--keep]
"""

import argparse
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vorbis_block(tags):
    vendor = b"orvik bench"
    body = struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", len(tags))
    for k, v in tags:
        c = f"{k}={v}".encode()
        body += struct.pack("<I", len(c)) + c
    return body


def make_library(root, artists, albums, tracks):
    """Encodes one 2 s track with flac, then writes every file as that stream
    with its own Vorbis comment block, so that 20,000 files take seconds."""
    root.mkdir(parents=True)
    tmp = root.parent
    subprocess.run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "2", str(tmp / "t.wav"), "synth", "2",
                    "sine", "440", "vol", "0.1"], check=True)
    subprocess.run(["flac", "-s", "-f", "--no-padding", "-o", str(tmp / "t.flac"), str(tmp / "t.wav")], check=True)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=red:s=300x300",
                    "-frames:v", "1", str(tmp / "cover.jpg")], check=True)
    data = (tmp / "t.flac").read_bytes()
    assert data[:4] == b"fLaC"
    pos = 4
    streaminfo = None
    while True:
        head = data[pos]
        length = int.from_bytes(data[pos + 1:pos + 4], "big")
        if head & 0x7F == 0:
            streaminfo = data[pos + 4:pos + 4 + length]
        pos += 4 + length
        if head & 0x80:
            break
    frames = data[pos:]
    cover = (tmp / "cover.jpg").read_bytes()
    genres = ["Jazz", "Rock", "Classical", "Pop", "Folk", "Electronic", "Blues", "Soul"]
    for a in range(1, artists + 1):
        for b in range(1, albums + 1):
            folder = root / f"Artist {a:03d}" / f"Album {b}"
            folder.mkdir(parents=True)
            (folder / "cover.jpg").write_bytes(cover)
            for t in range(1, tracks + 1):
                vc = vorbis_block([("TITLE", f"Song {t}"), ("ARTIST", f"Artist {a:03d}"),
                                   ("ALBUM", f"Album {a:03d}.{b}"), ("TRACKNUMBER", str(t)),
                                   ("GENRE", genres[(a + b) % len(genres)]), ("DATE", str(1990 + b))])
                out = (b"fLaC" + bytes([0]) + len(streaminfo).to_bytes(3, "big") + streaminfo +
                       bytes([0x84]) + len(vc).to_bytes(3, "big") + vc + frames)
                (folder / f"{t:02d} Song {t}.flac").write_bytes(out)
    return artists * albums * tracks


def rss_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def wait_log(path, pattern, since, timeout, proc):
    deadline = time.monotonic() + timeout
    rx = re.compile(pattern)
    while time.monotonic() < deadline:
        if path.exists():
            text = path.read_text(errors="replace")[since:]
            m = rx.search(text)
            if m:
                return m
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} ended with {proc.returncode}")
        time.sleep(0.02)
    raise RuntimeError(f"timed out waiting for {pattern!r} in {path}")


def run_orvik(build, work, music, tracks):
    pd = work / "ProgramData"
    data = pd / "Orvik Audio" / "Orvik Server"
    data.mkdir(parents=True)
    log = data / "OrvikServer.log"
    (data / "OrvikServer.ini").write_text(
        f"httpPort={free_port()}\neventPort={free_port()}\nbindIp=127.0.0.1\nfolder={music}\n"
        f"logFile={log}\nlogLevel=1\n")
    env = dict(os.environ, ProgramData=str(pd), ORVIK_SERVICE_MANAGER="simulated")
    finished = r"scan finished: (\d+) tracks .* (\d+) ms"
    results = {}
    for run in ("first", "unchanged"):
        since = log.stat().st_size if log.exists() else 0
        start = time.monotonic()
        proc = subprocess.Popen([str(build / "bin" / "OrvikServer")], env=env, stdout=subprocess.DEVNULL)
        m = wait_log(log, finished, since, 1800, proc)
        wall = time.monotonic() - start
        if int(m.group(1)) != tracks:
            raise RuntimeError(f"OrvikServer found {m.group(1)} tracks, not {tracks}")
        if run == "first":
            wait_log(log, "library cache saved", since, 120, proc)
            time.sleep(0.5)
            results["rss_kb"] = rss_kb(proc.pid)
            results["first_s"] = wall
        else:
            results["unchanged_s"] = int(m.group(2)) / 1000.0
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)
    return results


def run_minidlna(work, music, tracks):
    db = work / "minidlna-db"
    logs = work / "minidlna-log"
    db.mkdir()
    logs.mkdir()
    conf = work / "minidlna.conf"
    conf.write_text(f"media_dir=A,{music}\ndb_dir={db}\nlog_dir={logs}\ninotify=no\nport={free_port()}\n"
                    "friendly_name=bench\nnetwork_interface=lo\nlog_level=general,artwork,database,inotify,"
                    "scanner,metadata,http,ssdp,tivo=warn\n")
    log = logs / "minidlna.log"
    results = {}
    for run, extra in (("first", []), ("unchanged", ["-r"])):
        since = log.stat().st_size if log.exists() else 0
        pidfile = work / f"minidlna-{run}.pid"
        start = time.monotonic()
        proc = subprocess.Popen(["/usr/sbin/minidlnad", "-S", "-f", str(conf), "-P", str(pidfile)] + extra,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The playlists are parsed after the media files, on first scans and rescans alike.
        wait_log(log, r"Finished parsing playlists", since, 3600, proc)
        wall = time.monotonic() - start
        if run == "first":
            time.sleep(1.0)  # the scanning child has ended; the main process keeps serving
            results["rss_kb"] = rss_kb(proc.pid)
            results["first_s"] = wall
        else:
            results["unchanged_s"] = wall
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(HERE.parent / "build"))
    ap.add_argument("--artists", type=int, default=200)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    build = Path(args.build)
    work = Path(tempfile.mkdtemp(prefix="orvik-library-bench-"))
    try:
        music = work / "Music"
        t0 = time.monotonic()
        tracks = make_library(music, args.artists, 5, 20)
        print(f"library: {tracks} FLAC files in {time.monotonic() - t0:.1f} s ({music})")
        subprocess.run(["sync"])
        ours = run_orvik(build, work, music, tracks)
        theirs = run_minidlna(work, music, tracks)
        print(f"{'figure':<16}{'OrvikServer':>14}{'minidlna':>14}{'ratio':>9}  goal")
        rows = [("first scan", ours["first_s"], theirs["first_s"], "s", "<= 0.5"),
                ("memory", ours["rss_kb"] / 1024, theirs["rss_kb"] / 1024, "MiB", "<= 1.4"),
                ("unchanged scan", ours["unchanged_s"], theirs["unchanged_s"], "s", "< 0.4 s")]
        for name, a, b, unit, goal in rows:
            ratio = a / b if b else float("nan")
            print(f"{name:<16}{a:>11.2f} {unit:<3}{b:>10.2f} {unit:<3}{ratio:>8.2f}  {goal}")
    finally:
        if args.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
