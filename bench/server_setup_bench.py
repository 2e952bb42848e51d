#!/usr/bin/python3
"""The media server's setup page, beside the renderer's setup page in the same
run, inside a network namespace of its own (needs root):

- first load: the page (HTML with its inline script), then the first status
  and settings documents, each on a fresh connection as a browser opening the
  page does; median and worst of 30 loads. Peer: the renderer's
  "/renderer/setup" with its "/renderer/api/status" and "/renderer/api/settings".
  Goal: under 100 ms on loopback.
- "/api/status" latency with 8 clients polling (keep-alive, one request after
  another) while wrk Browses one album on 8 other connections; median and p99.
  Peers in the same run: the server's static "/description.xml" under the same
  load, and the renderer's "/renderer/api/status" with 8 clients. Goal: median
  under 5 ms.

    bench/server_setup_bench.py [--build DIR] [--artists N] [--duration S]
"""

import argparse
import http.client
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "system"))


def first_load(port, page, api):
    times = []
    for _ in range(30):
        t = time.monotonic()
        for path in [page] + api:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            c.request("GET", path)
            r = c.getresponse()
            r.read()
            assert r.status == 200, (path, r.status)
            c.close()
        times.append((time.monotonic() - t) * 1000)
    return statistics.median(times), max(times)


def pollers(port, path, seconds, clients=8):
    times = []
    lock = threading.Lock()

    def run():
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        mine = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            t = time.monotonic()
            c.request("GET", path)
            r = c.getresponse()
            r.read()
            mine.append((time.monotonic() - t) * 1000)
            if r.getheader("Connection", "").lower() == "close":
                c.close()
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        with lock:
            times.extend(mine)

    threads = [threading.Thread(target=run) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99)], len(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(HERE.parent / "build"))
    ap.add_argument("--artists", type=int, default=20)
    ap.add_argument("--duration", type=int, default=10)
    args = ap.parse_args()
    os.environ["ORVIK_BIN_DIR"] = str(Path(args.build) / "bin")
    import harness  # noqa: E402
    import library_bench  # noqa: E402
    import server_bench  # noqa: E402
    import upnp_harness as uh  # noqa: E402
    for tool in ("wrk", "sox", "flac", "ffmpeg", "unshare"):
        if not shutil.which(tool):
            print(f"{tool} is needed", file=sys.stderr)
            return 2
    if not uh.enter_private_netns():
        print("needs root (a private network namespace)", file=sys.stderr)
        return 2
    work = Path(tempfile.mkdtemp(prefix="orvik-setup-bench-"))
    home = harness.RendererHome()
    renderer = uh.Renderer()
    server = None
    try:
        music = work / "Music"
        n = library_bench.make_library(music, args.artists, 5, 20)
        data = home.suite_dir / "Orvik Server"
        data.mkdir(parents=True)
        log = data / "OrvikServer.log"
        port = home.http_port
        (data / "OrvikServer.ini").write_text(
            f"[UPnP]\nfriendlyName=Bench\nhttpPort={port}\neventPort={home.event_port}\nbindIp=127.0.0.1\n"
            f"[Library]\nfolder={music}\n[Logging]\nlogFile={log}\nlogLevel=1\n")
        server = harness.start([str(harness.BIN_DIR / "OrvikServer")], home.env(), stdout=subprocess.DEVNULL)
        harness.wait_for_text(log, "scan finished", proc=server, timeout=600)
        renderer.start()
        rport = renderer.home.http_port
        print(f"library: {n} tracks")

        s_med, s_max = first_load(port, "/setup", ["/api/status", "/api/settings"])
        r_med, r_max = first_load(rport, "/renderer/setup", ["/renderer/api/status", "/renderer/api/settings"])
        print("first load (page + status + settings, fresh connections), median / worst of 30:")
        print(f"  OrvikServer /setup            {s_med:7.2f} ms / {s_max:7.2f} ms   (goal: under 100 ms)")
        print(f"  OrvikRenderer /renderer/setup {r_med:7.2f} ms / {r_max:7.2f} ms")

        album = None
        d = server_bench.didl_of(server_bench.post(port, "/ctl/ContentDirectory", server_bench.soap_browse("A")))
        album = d.find("d:container", server_bench.NS).get("id")
        script = server_bench.lua_post("/ctl/ContentDirectory", server_bench.soap_browse(album), work)
        results = {}

        def load():
            results["wrk"] = server_bench.wrk(f"http://127.0.0.1:{port}/ctl/ContentDirectory", script,
                                              args.duration + 2)

        w = threading.Thread(target=load)
        w.start()
        time.sleep(1)
        results["status"] = pollers(port, "/api/status", args.duration / 2)
        results["description"] = pollers(port, "/description.xml", args.duration / 2)
        w.join()
        results["renderer"] = pollers(rport, "/renderer/api/status", args.duration / 2)
        rate, p99, non2xx = results["wrk"]
        print(f"with Browse of one album at 8 connections ({rate:.0f} requests/s, p99 {p99}, non-2xx {non2xx}),"
              " 8 clients polling, median / p99 (requests):")
        for name, key in (("OrvikServer /api/status      ", "status"),
                          ("OrvikServer /description.xml ", "description")):
            med, q99, count = results[key]
            goal = "   (goal: median under 5 ms)" if key == "status" else ""
            print(f"  {name} {med:7.2f} ms / {q99:7.2f} ms ({count}){goal}")
        med, q99, count = results["renderer"]
        print(f"  OrvikRenderer /renderer/api/status, no load: {med:7.2f} ms / {q99:7.2f} ms ({count})")
    finally:
        if server and server.poll() is None:
            harness.interrupt(server)
        renderer.cleanup()
        home.cleanup()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
