#!/usr/bin/env python3
"""Folder tagging's share of a first scan: the media server's first scan of
the generated library of bench/library_bench.py (20,000 FLAC files) with no
tagFolder rule, beside the same first scan with one "artist-album-year" rule
over the whole library, in the same run. Every track lacks a disc number, so
the pass works out the tags of every one of them from its names (and finds
nothing more to fill: the cost measured is that of the names).

Runs alternate (no rule, rule, ...) after one warm-up scan, each from an
empty data folder (no library cache); the figure is the scan's own time from
its "scan finished" line, median of the runs. Goal: the rule adds at most 10 %.

Usage: bench/foldertag_bench.py [--build DIR] [--artists N] [--runs N]
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import library_bench  # noqa: E402  (its library generator)


def first_scan_ms(build, work, music, rule, tracks):
    shutil.rmtree(work / "ProgramData", ignore_errors=True)
    pd = work / "ProgramData"
    data = pd / "Orvik Audio" / "Orvik Server"
    data.mkdir(parents=True)
    log = data / "OrvikServer.log"
    ini = (f"httpPort={library_bench.free_port()}\neventPort={library_bench.free_port()}\nbindIp=127.0.0.1\n"
           f"folder={music}\nlogFile={log}\nlogLevel=1\n")
    if rule:
        ini += f"tagFolder=artist-album-year|server|{music}\n"
    (data / "OrvikServer.ini").write_text(ini)
    env = dict(os.environ, ProgramData=str(pd), ORVIK_SERVICE_MANAGER="simulated")
    proc = subprocess.Popen([str(build / "bin" / "OrvikServer")], env=env, stdout=subprocess.DEVNULL)
    try:
        m = library_bench.wait_log(log, r"scan finished: (\d+) tracks .* (\d+) ms", 0, 1800, proc)
        if int(m.group(1)) != tracks:
            raise RuntimeError(f"found {m.group(1)} tracks, not {tracks}")
        text = log.read_text(errors="replace")
        if rule and f"folder tagging: {music} (artist-album-year" not in text:
            raise RuntimeError("the rule was not taken")
        return int(m.group(2))
    finally:
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(HERE.parent / "build"))
    ap.add_argument("--artists", type=int, default=200)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    build = Path(args.build)
    work = Path(tempfile.mkdtemp(prefix="orvik-foldertag-bench-"))
    try:
        music = work / "Music"
        tracks = library_bench.make_library(music, args.artists, 5, 20)
        subprocess.run(["sync"])
        first_scan_ms(build, work, music, False, tracks)  # warm-up: the files in the page cache
        plain, tagged = [], []
        for _ in range(args.runs):
            plain.append(first_scan_ms(build, work, music, False, tracks))
            tagged.append(first_scan_ms(build, work, music, True, tracks))
        a, b = statistics.median(plain), statistics.median(tagged)
        print(f"{'first scan of ' + str(tracks) + ' tracks':<34}{'ms':>8}")
        print(f"{'  without a tagFolder rule':<34}{a:>8.0f}   runs {plain}")
        print(f"{'  with a rule over every track':<34}{b:>8.0f}   runs {tagged}")
        print(f"{'  added by folder tagging':<34}{(b / a - 1) * 100:>7.1f} %   goal <= 10 %")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
