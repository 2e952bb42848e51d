#!/usr/bin/env python3
"""The media server's library scan against Debian's minidlna, in the same run,
on the same generated library: 200 artists x 5 albums x 20 tagged FLAC tracks
of 2 s (20,000 files) with a cover.jpg per album.

Figures, each beside minidlna's and as a ratio to it; every time is wall
time from the exec of the program to the log line that ends its pass
(OrvikServer: "scan finished"; minidlna, whose scan runs in a child process:
"Finished parsing playlists", which ends its scan and its rescan alike):
  first scan      the first start on the library
  RSS, PSS        resident and proportional memory of the server process
                  (/proc/PID/smaps_rollup) a moment after the scan
  restart         a second start on the unchanged library (OrvikServer: with
                  "library.cache"; minidlna: -r, as its Debian unit starts it)
OrvikServer alone (minidlna has no such request):
  rescan          POST "/api/rescan" of the unchanged library, and after
                  touching 100 files, from the request to "scan finished"

--artists 2000 --seconds 0.1 gives the 200,000-track library (short files).

Usage: bench/library_bench.py [--build DIR] [--artists N] [--seconds S] [--keep] [--no-minidlna]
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


def make_library(root, artists, albums, tracks, seconds=2.0):
    """Encodes one track with flac, then writes every file as that stream
    with its own Vorbis comment block, so that 20,000 files take seconds."""
    root.mkdir(parents=True)
    tmp = root.parent
    subprocess.run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "2", str(tmp / "t.wav"), "synth", str(seconds),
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


def memory_kb(pid):
    """(Rss, Pss) in KiB from /proc/PID/smaps_rollup."""
    got = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        parts = line.split()
        if parts and parts[0] in ("Rss:", "Pss:"):
            got[parts[0][:-1]] = int(parts[1])
    return got.get("Rss", 0), got.get("Pss", 0)


def http_post(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Setup: 1\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n".encode())
        answer = b""
        while True:
            c = s.recv(65536)
            if not c:
                break
            answer += c
    status = answer.split(b" ", 2)[1] if answer.startswith(b"HTTP/") else b"?"
    if status != b"200":
        raise RuntimeError(f"POST {path}: {answer[:200]!r}")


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
        time.sleep(0.002)
    raise RuntimeError(f"timed out waiting for {pattern!r} in {path}")


def run_orvik(build, work, music, tracks):
    pd = work / "ProgramData"
    data = pd / "Orvik Audio" / "Orvik Server"
    data.mkdir(parents=True)
    log = data / "OrvikServer.log"
    port = free_port()
    (data / "OrvikServer.ini").write_text(
        f"httpPort={port}\neventPort={free_port()}\nbindIp=127.0.0.1\nfolder={music}\n"
        f"logFile={log}\nlogLevel=1\n")
    env = dict(os.environ, ProgramData=str(pd), ORVIK_SERVICE_MANAGER="simulated")
    finished = r"scan finished: (\d+) tracks .* (\d+) ms"
    results = {}
    for run in ("first", "restart"):
        since = log.stat().st_size if log.exists() else 0
        start = time.monotonic()
        proc = subprocess.Popen([str(build / "bin" / "OrvikServer")], env=env, stdout=subprocess.DEVNULL)
        m = wait_log(log, finished, since, 1800, proc)
        wall = time.monotonic() - start
        if int(m.group(1)) != tracks:
            raise RuntimeError(f"OrvikServer found {m.group(1)} tracks, not {tracks}")
        results[run + "_s"] = wall
        if run == "first":
            wait_log(log, "library cache saved", since, 600, proc)
            time.sleep(1.0)
            results["rss_kb"], results["pss_kb"] = memory_kb(proc.pid)
        else:
            time.sleep(1.0)
            results["restart_rss_kb"], results["restart_pss_kb"] = memory_kb(proc.pid)
            # Rescans of the running server: unchanged, then 100 files touched.
            for name, touch in (("rescan_s", 0), ("rescan_changed_s", 100)):
                files = sorted(music.glob("*/*/*.flac"))[:touch]
                now = time.time()
                for f in files:
                    os.utime(f, (now, now))
                since = log.stat().st_size
                start = time.monotonic()
                http_post(port, "/api/rescan")
                wait_log(log, finished, since, 600, proc)
                results[name] = time.monotonic() - start
                time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=60)
    results["cache_mb"] = (data / "library.cache").stat().st_size / 1e6 if (data / "library.cache").exists() else 0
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
    for run, extra in (("first", []), ("restart", ["-r"])):
        since = log.stat().st_size if log.exists() else 0
        pidfile = work / f"minidlna-{run}.pid"
        start = time.monotonic()
        proc = subprocess.Popen(["/usr/sbin/minidlnad", "-S", "-f", str(conf), "-P", str(pidfile)] + extra,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The playlists are parsed after the media files, on first scans and rescans alike.
        wait_log(log, r"Finished parsing playlists", since, 3600, proc)
        wall = time.monotonic() - start
        results[run + "_s"] = wall
        if run == "first":
            time.sleep(1.0)  # the scanning child has ended; the main process keeps serving
            results["rss_kb"], results["pss_kb"] = memory_kb(proc.pid)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(HERE.parent / "build"))
    ap.add_argument("--artists", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=2.0, help="length of each track")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--no-minidlna", action="store_true", help="OrvikServer's figures alone")
    args = ap.parse_args()
    build = Path(args.build)
    work = Path(tempfile.mkdtemp(prefix="orvik-library-bench-"))
    try:
        music = work / "Music"
        t0 = time.monotonic()
        tracks = make_library(music, args.artists, 5, 20, args.seconds)
        print(f"library: {tracks} FLAC files of {args.seconds} s in {time.monotonic() - t0:.1f} s ({music})")
        subprocess.run(["sync"])
        ours = run_orvik(build, work, music, tracks)
        theirs = {} if args.no_minidlna else run_minidlna(work, music, tracks)
        print(f"| figure | OrvikServer | minidlna | ratio |")
        print("|---|---|---|---|")
        rows = [("first scan (exec to end of scan), s", ours["first_s"], theirs.get("first_s")),
                ("RSS after the scan, MiB", ours["rss_kb"] / 1024, theirs.get("rss_kb", 0) / 1024),
                ("PSS after the scan, MiB", ours["pss_kb"] / 1024, theirs.get("pss_kb", 0) / 1024),
                ("restart, unchanged (exec to end of pass; minidlna -r), s", ours["restart_s"],
                 theirs.get("restart_s")),
                ("RSS after the restart, MiB", ours["restart_rss_kb"] / 1024, None),
                ("rescan, unchanged (POST /api/rescan), s", ours["rescan_s"], None),
                ("rescan, 100 files changed, s", ours["rescan_changed_s"], None)]
        for name, a, b in rows:
            if b:
                print(f"| {name} | {a:.3f} | {b:.3f} | {a / b:.2f} |")
            else:
                print(f"| {name} | {a:.3f} | - | - |")
        if tracks:  # --artists 0: the empty library's figures alone
            print(f"| RSS per track after the scan, bytes | {ours['rss_kb'] * 1024 / tracks:.0f} | "
                  + (f"{theirs['rss_kb'] * 1024 / tracks:.0f} |" if theirs else "- |") + " - |")
        print(f"| library.cache, MB | {ours['cache_mb']:.1f} | - | - |")
    finally:
        if args.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
