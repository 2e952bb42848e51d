#!/usr/bin/python3
"""Media server figures beside Debian's minidlna on the same generated library,
in one run, inside a network namespace of its own (needs root):

By default the library is the 20,000-track one of bench/library_bench.py
(200 artists x 5 albums x 20 tracks); --artists/--albums/--tracks make a
smaller one for a quick run.

- Browse of one album (its tracks) with wrk at 8 connections: requests a second
  and p99 latency;
- the whole library as one answer (RequestedCount 0): wall time of the request
  and the server's peak resident memory while it is answered (VmHWM, reset
  just before through /proc/PID/clear_refs); both servers answer the same
  Search of "0" for the audio item class;
- the list of all tracks paged 100 at a time (that Search with StartingIndex
  at the start, the middle and the end), and Search by a title substring
  (every match, and the first 100): median latency of sequential requests,
  both servers;
- Range GET of one track (40 000 bytes from byte 1000) with wrk at 8 connections;
- Browse latency (fresh connection each 0.1 s) with nothing else open and while
  300 idle and 300 trickling connections are open (OrvikServer only; goal:
  median under 100 ms).

    bench/server_bench.py [--build DIR] [--artists N] [--albums N] [--tracks N] [--duration S] [--unpinned]

--unpinned widens OrvikServer's CPU set (every thread, taskset -a) to all CPUs
once it is up, undoing the core placement it makes for itself at start.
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
import time
import xml.etree.ElementTree as ET
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "system"))
import harness  # noqa: E402
import library_bench  # noqa: E402
import slow_clients  # noqa: E402
import upnp_harness as uh  # noqa: E402

NS = {"d": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/", "dc": "http://purl.org/dc/elements/1.1/"}


def soap_browse(oid, start=0, count=0):
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">'
            f'<ObjectID>{oid}</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>'
            f'<StartingIndex>{start}</StartingIndex><RequestedCount>{count}</RequestedCount>'
            '<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>')


def soap_search_all_tracks(start=0, count=0, criteria='upnp:class derivedfrom &quot;object.item.audioItem&quot;'):
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:Search xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">'
            '<ContainerID>0</ContainerID>'
            f'<SearchCriteria>{criteria}</SearchCriteria>'
            f'<Filter>*</Filter><StartingIndex>{start}</StartingIndex><RequestedCount>{count}</RequestedCount>'
            '<SortCriteria></SortCriteria></u:Search></s:Body></s:Envelope>')


def proc_kb(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def whole_library(pid, port, path, body, action="Browse"):
    """Wall time (s), items returned, peak RSS (KiB) during the answer."""
    try:
        Path(f"/proc/{pid}/clear_refs").write_text("5")  # resets VmHWM to the current RSS
    except OSError:
        pass
    t = time.monotonic()
    answer = post(port, path, body, timeout=300, action=action)
    wall = time.monotonic() - t
    d = didl_of(answer)
    items = len(d.findall("d:item", NS)) if d is not None else 0
    return wall, items, proc_kb(pid, "VmHWM")


def post(port, path, body, timeout=30, action="Browse"):
    req = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
           f"SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#{action}\"\r\n"
           f"Content-Length: {len(body.encode())}\r\nConnection: close\r\n\r\n{body}")
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(req.encode())
        chunks = []  # joined once: a whole-library answer is tens of MB
        while True:
            c = s.recv(1 << 20)
            if not c:
                break
            chunks.append(c)
    return b"".join(chunks).decode("utf-8", "replace")


def didl_of(answer):
    m = re.search(r"<Result>(.*?)</Result>", answer, re.S)
    if not m:
        return None
    text = m.group(1).replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&amp;", "&")
    return ET.fromstring(text)


def wrk(url, script, duration, headers=()):
    cmd = ["wrk", "-t2", "-c8", f"-d{duration}s", "--latency"]
    for h in headers:
        cmd += ["-H", h]
    if script:
        cmd += ["-s", script]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=duration + 30).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+\w+)", out).group(1)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rate, p99, int(non2xx.group(1)) if non2xx else 0


def lua_post(path, body, folder):
    script = folder / ("browse-%d.lua" % abs(hash(body)))
    esc = body.replace("\\", "\\\\").replace('"', '\\"')
    script.write_text('wrk.method = "POST"\n'
                      f'wrk.body = "{esc}"\n'
                      'wrk.headers["Content-Type"] = "text/xml; charset=\\"utf-8\\""\n'
                      'wrk.headers["SOAPACTION"] = "\\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\\""\n')
    return str(script)


def latency(port, body, seconds, gap=0.1, path="/ctl/ContentDirectory", action="Browse"):
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = time.monotonic()
        post(port, path, body, timeout=60, action=action)
        times.append((time.monotonic() - t) * 1000)
        time.sleep(gap)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.9)], times[-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(HERE.parent / "build"))
    ap.add_argument("--artists", type=int, default=200)
    ap.add_argument("--albums", type=int, default=5)
    ap.add_argument("--tracks", type=int, default=20)
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--unpinned", action="store_true")
    ap.add_argument("--perf", help="record a perf profile of OrvikServer's album Browse run into this file")
    ap.add_argument("--no-slow", action="store_true", help="leave out the idle/trickling connections run")
    args = ap.parse_args()
    for tool in ("wrk", "minidlnad", "sox", "flac", "ffmpeg", "unshare"):
        if not shutil.which(tool):
            print(f"{tool} is needed", file=sys.stderr)
            return 2
    if not uh.enter_private_netns():
        print("needs root (a private network namespace)", file=sys.stderr)
        return 2
    server_bin = Path(args.build) / "bin" / "OrvikServer"
    work = Path(tempfile.mkdtemp(prefix="orvik-server-bench-"))
    try:
        home = harness.RendererHome()
        music = work / "Music"
        t0 = time.monotonic()
        ntracks = library_bench.make_library(music, args.artists, args.albums, args.tracks)
        counts = (ntracks, 0, args.artists * args.albums)
        print(f"library: {counts[0]} tracks, {counts[2]} albums ({time.monotonic() - t0:.1f} s to write)")
        data = home.suite_dir / "Orvik Server"
        data.mkdir(parents=True)
        log = data / "OrvikServer.log"
        port = home.http_port
        (data / "OrvikServer.ini").write_text(
            f"[UPnP]\nfriendlyName=Bench\nhttpPort={port}\neventPort={home.event_port}\nbindIp=127.0.0.1\n"
            f"[Library]\nfolder={music}\n[Logging]\nlogFile={log}\nlogLevel=0\n")
        orvik = harness.start([str(server_bin)], home.env(), stdout=subprocess.DEVNULL)
        mport = harness.free_port()
        mconf = work / "minidlna.conf"
        (work / "mdb").mkdir()
        mconf.write_text(f"media_dir=A,{music}\ndb_dir={work / 'mdb'}\nlog_dir={work}\nport={mport}\n"
                         "network_interface=lo\ninotify=no\nfriendly_name=minidlna-bench\n")
        # As Debian's unit starts it (-S: no fork into the background), without debug output.
        minidlna = subprocess.Popen(["minidlnad", "-f", str(mconf), "-S", "-P", str(work / "m.pid")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # The first album of a server's album list once it lists every album;
            # asked one at a time, as minidlna cuts answers at 2 MB.
            def first_album(p, path, oid):
                try:
                    answer = post(p, path, soap_browse(oid, 0, 1))
                except OSError:
                    return None
                total = re.search(r"<TotalMatches>(\d+)</TotalMatches>", answer)
                d = didl_of(answer)
                if d is None or not total or int(total.group(1)) < counts[2] or not d.findall("d:container", NS):
                    return None
                return d.findall("d:container", NS)[0].get("id")

            # Orvik: the first album of the Albums view.
            deadline = time.monotonic() + 1800
            album = None
            while time.monotonic() < deadline and album is None:
                time.sleep(0.5)
                album = first_album(port, "/ctl/ContentDirectory", "A")
            orvik_tracks = didl_of(post(port, "/ctl/ContentDirectory", soap_browse(album))).findall("d:item", NS)
            orvik_media = orvik_tracks[0].find("d:res", NS).text
            # minidlna: Music/Album ("1$7"), its first album.
            malbum = None
            while time.monotonic() < deadline and malbum is None:
                time.sleep(0.5)
                malbum = first_album(mport, "/ctl/ContentDir", "1$7")
            # minidlna lists albums while it still scans: wait for every track in "1$4".
            while time.monotonic() < deadline:
                total = re.search(r"<TotalMatches>(\d+)</TotalMatches>",
                                  post(mport, "/ctl/ContentDir", soap_browse("1$4", 0, 1)))
                if total and int(total.group(1)) >= counts[0]:
                    break
                time.sleep(0.5)
            m_tracks = didl_of(post(mport, "/ctl/ContentDir", soap_browse(malbum))).findall("d:item", NS)
            m_media = m_tracks[0].find("d:res", NS).text
            if args.unpinned:
                subprocess.run(["taskset", "-a", "-p", "-c", f"0-{os.cpu_count() - 1}", str(orvik.pid)],
                               check=True, stdout=subprocess.DEVNULL)
            placed = subprocess.run(["taskset", "-p", "-c", str(orvik.pid)], capture_output=True,
                                    text=True).stdout.strip().split(":")[-1].strip()
            print(f"OrvikServer CPUs: {placed} ({'unpinned' if args.unpinned else 'placement as shipped'}); "
                  f"minidlna: all {os.cpu_count()}")
            print(f"album browsed: {len(orvik_tracks)} tracks (OrvikServer), {len(m_tracks)} tracks (minidlna)")

            rows = []
            perf = None
            if args.perf:
                perf = subprocess.Popen(["perf", "record", "-g", "-q", "-o", args.perf, "-p", str(orvik.pid)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            r = wrk(f"http://127.0.0.1:{port}/ctl/ContentDirectory", lua_post("/", soap_browse(album), work),
                    args.duration)
            if perf:
                perf.send_signal(2)
                perf.wait(30)
            m = wrk(f"http://127.0.0.1:{mport}/ctl/ContentDir", lua_post("/", soap_browse(malbum), work),
                    args.duration)
            rows.append(("Browse of one album, 8 connections", r, m))
            rng = ["Range: bytes=1000-40999"]
            r = wrk(orvik_media, None, args.duration, rng)
            m = wrk(m_media, None, args.duration, rng)
            rows.append(("Range GET (40 000 bytes), 8 connections", r, m))
            ow = whole_library(orvik.pid, port, "/ctl/ContentDirectory", soap_search_all_tracks(), "Search")
            mw = whole_library(minidlna.pid, mport, "/ctl/ContentDir", soap_search_all_tracks(), "Search")
            print()
            print("| figure | OrvikServer req/s | p99 | minidlna req/s | p99 | ratio |")
            print("|---|---|---|---|---|---|")
            for name, a, b in rows:
                extra = f" (non-2xx: {a[2]}/{b[2]})" if a[2] or b[2] else ""
                print(f"| {name}{extra} | {a[0]:.0f} | {a[1]} | {b[0]:.0f} | {b[1]} | {a[0] / b[0]:.2f} |")
            print()
            print("| all tracks, RequestedCount 0 | items | time s | peak RSS MiB |")
            print("|---|---|---|---|")
            print(f"| OrvikServer (Search of \"0\") | {ow[1]} | {ow[0]:.3f} | {ow[2] / 1024:.1f} |")
            print(f"| minidlna (Search of \"0\") | {mw[1]} | {mw[0]:.3f} | {mw[2] / 1024:.1f} |")
            print()
            print("| Search, sequential requests | OrvikServer median ms | minidlna median ms |")
            print("|---|---|---|")
            n = counts[0]
            cases = [(f"all tracks, 100 from StartingIndex {i}", soap_search_all_tracks(i, 100))
                     for i in (0, n // 2, max(0, n - 100))]
            cases.append(("title substring (dc:title contains \"Song 17\"), all matches",
                          soap_search_all_tracks(0, 0, 'dc:title contains &quot;Song 17&quot;')))
            cases.append(("title substring (dc:title contains \"Song 17\"), first 100",
                          soap_search_all_tracks(0, 100, 'dc:title contains &quot;Song 17&quot;')))
            for name, body in cases:
                o = latency(port, body, 3, 0.01, action="Search")
                mm = latency(mport, body, 3, 0.01, "/ctl/ContentDir", "Search")
                print(f"| {name} | {o[0]:.2f} | {mm[0]:.2f} |")
            if args.no_slow:
                return 0

            body = soap_browse(album)
            quiet = latency(port, body, 10)
            with slow_clients.SlowClients(port, 300, 300):
                time.sleep(2)
                loaded = latency(port, body, 20)
            print()
            print("| Browse latency, OrvikServer | median ms | p90 ms | max ms |")
            print("|---|---|---|---|")
            print(f"| nothing else open | {quiet[0]:.1f} | {quiet[1]:.1f} | {quiet[2]:.1f} |")
            print(f"| 300 idle + 300 trickling connections | {loaded[0]:.1f} | {loaded[1]:.1f} | {loaded[2]:.1f} |")
            return 0 if loaded[0] < 100 else 1
        finally:
            for p in (orvik, minidlna):
                if p.poll() is None:
                    p.terminate()
                    try:
                        p.wait(10)
                    except subprocess.TimeoutExpired:
                        p.kill()
            home.cleanup()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
