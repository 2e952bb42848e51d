#!/usr/bin/python3
"""The System tab's API under load, beside the renderer's setup API in the same
run, and the System service's resident memory at rest.

Each GET route of the System tab gets 8 connections of wrk for a few seconds;
the renderer's "/renderer/api/status" (its setup page's status answer) is
measured the same way as the peer. Goal: every System tab answer under 20 ms
at the median. Then, after a rest, the resident memory (VmRSS) of OrvikSystem
beside the renderer's; goal: under 10 MB. Runs as root in a network namespace
of its own (the renderer's SSDP stays inside).

    bench/system_bench.py [--build DIR] [--seconds S] [--connections N]

Exit code 0 when both goals are met, 1 when one is missed, 2 when something
needed is missing."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(HERE / "tests" / "system"))

ROUTES = ["/", "/api/eula", "/api/info", "/api/tabs", "/api/busy", "/api/tuning", "/api/logs",
          "/images/Orvik-suite-icon.png"]
MEDIAN_GOAL_MS = 20.0
RSS_GOAL_KB = 10 * 1024


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.environ.get("ORVIK_BUILD_DIR", str(HERE / "build")))
    p.add_argument("--seconds", type=int, default=5)
    p.add_argument("--connections", type=int, default=8)
    return p.parse_args()


def ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    v = float(m.group(1))
    return {"us": v / 1000, "ms": v, "s": v * 1000}[m.group(2)]


def wrk(url, seconds, connections):
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    lat = dict(re.findall(r"^\s+(50|90|99)%\s+(\S+)", out, re.M))
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"p50": ms(lat["50"]), "p90": ms(lat["90"]), "p99": ms(lat["99"]),
            "rps": float(rps.group(1)) if rps else 0.0, "errors": int(errors.group(1)) if errors else 0}


def rss_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def pss_kb(pid):
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def main():
    args = parse_args()
    bin_dir = Path(args.build) / "bin"
    if not shutil.which("wrk") or not (bin_dir / "OrvikSystem").exists() or not (bin_dir / "OrvikRenderer").exists():
        print("needs wrk and a build with OrvikSystem and OrvikRenderer (scripts/build.sh)", file=sys.stderr)
        return 2
    os.environ["ORVIK_BIN_DIR"] = str(bin_dir)
    import harness
    import system_harness as sh
    import upnp_harness as uh
    if not uh.enter_private_netns():
        print("needs root for a network namespace of its own", file=sys.stderr)
        return 2

    r = uh.Renderer()
    s = sh.SystemService(home=r.home)
    try:
        s.installed()
        r.start()
        s.start()
        layout = r.home.suite_dir / "cpu-layout.json"
        print(f"System service pid {s.proc.pid} on port {s.port}, renderer pid {r.proc.pid} on port {r.home.http_port}"
              f" ({'with' if layout.exists() else 'without'} its core layout)")
        print(f"wrk: {args.connections} connections, {args.seconds} s per route\n")
        print(f"{'route':34} {'p50 ms':>8} {'p90 ms':>8} {'p99 ms':>8} {'req/s':>9} {'errors':>7}")
        failed = False
        peer = wrk(f"http://127.0.0.1:{r.home.http_port}/renderer/api/status", args.seconds, args.connections)
        rows = [("renderer /renderer/api/status (peer)", peer)]
        for route in ROUTES:
            rows.append(("system " + route, wrk(f"http://127.0.0.1:{s.port}{route}", args.seconds, args.connections)))
        for name, f in rows:
            mark = ""
            if name.startswith("system") and (f["p50"] >= MEDIAN_GOAL_MS or f["errors"]):
                mark = "  <- goal missed"
                failed = True
            print(f"{name:34} {f['p50']:8.2f} {f['p90']:8.2f} {f['p99']:8.2f} {f['rps']:9.0f} {f['errors']:7d}{mark}")
        time.sleep(5)  # at rest: no requests, the workers idle
        sys_kb, ren_kb = rss_kb(s.proc.pid), rss_kb(r.proc.pid)
        print(f"\nresident memory at rest: OrvikSystem {sys_kb / 1024:.1f} MB (goal under {RSS_GOAL_KB // 1024} MB),"
              f" renderer beside it {ren_kb / 1024:.1f} MB")
        print(f"  (proportional share, libraries shared with the other programs divided: OrvikSystem"
              f" {pss_kb(s.proc.pid) / 1024:.1f} MB, renderer {pss_kb(r.proc.pid) / 1024:.1f} MB)")
        if sys_kb >= RSS_GOAL_KB:
            failed = True
        print("goals met" if not failed else "a goal was missed")
        return 1 if failed else 0
    finally:
        s.stop()
        r.cleanup()


if __name__ == "__main__":
    sys.exit(main())
