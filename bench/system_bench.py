#!/usr/bin/python3
"""The System tab's API under load, beside the renderer's setup API in the same
run, and the System service's resident memory at rest.

Each GET route of the System tab gets 8 connections of wrk for a few seconds;
the renderer's "/renderer/api/status" (its setup page's status answer) is
measured the same way as the peer. Goal: every System tab answer under 20 ms
at the median.

Then the resident memory (VmRSS) of OrvikSystem at rest beside the renderer's,
in two states: started with no update website set (no check is made), and 5 s
after a check against a local HTTPS stand-in for the maker's website (a test
authority and key made with the openssl tool). Each state is measured in
fresh runs, --rounds times; with --before BUILD the same build's OrvikSystem
of an earlier commit runs in turn with this one (before, now, before, now...).
For each: the mapped shared libraries, and the part of the resident memory
that libcrypto and libssl's own pages take. Goal: under 10 MB in both states.
Runs as root in a network namespace of its own (the renderer's SSDP stays
inside).

    bench/system_bench.py [--build DIR] [--before DIR] [--seconds S] [--connections N] [--rounds N]
                          [--memory-only]

Exit code 0 when the goals are met, 1 when one is missed, 2 when something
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
    p.add_argument("--before", help="a build of an earlier commit whose OrvikSystem runs in turn with this one")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--memory-only", action="store_true", help="skip the wrk part")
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


def mapped_libraries(pid):
    return {line.split()[-1] for line in Path(f"/proc/{pid}/maps").read_text().splitlines()
            if ".so" in line and line.split()[-1].startswith("/")}


def openssl_rss_kb(pid):
    """Resident kB of the mappings of libcrypto and libssl."""
    total, inside = 0, False
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        fields = line.split()
        if fields and "-" in fields[0] and len(fields) >= 5:
            inside = len(fields) >= 6 and re.search(r"/lib(crypto|ssl)\.so", fields[-1]) is not None
        elif inside and fields and fields[0] == "Rss:":
            total += int(fields[1])
    return total


def spread(values):
    return f"{min(values) / 1024:.2f}-{max(values) / 1024:.2f} MiB" if len(values) > 1 else f"{values[0] / 1024:.2f} MiB"


def memory_at_rest(args, sh, r, site):
    """Fresh OrvikSystem runs in the two states, builds in turn; the rows and
    whether this build met the goal."""
    builds = [("now", Path(args.build) / "bin" / "OrvikSystem")]
    if args.before:
        builds.insert(0, ("before", Path(args.before) / "bin" / "OrvikSystem"))
    states = [("no update website", "[Updates]\n", False),
              ("5 s after a check", f"[Updates]\nwebsiteUrl={site.base}\nupdatePublicKey={site.public_key}\n"
                                    f"webCaFile={site.dir / 'ca.pem'}\n", True)]
    figures = {}  # (build, state) -> lists
    for _ in range(args.rounds):
        for state, ini, check in states:
            for build, program in builds:
                sh.SYSTEM = program
                s = sh.SystemService(home=r.home)
                s.write("Orvik System/OrvikSystem.ini", ini)
                try:
                    s.start()
                    if check:
                        s.post("/api/updates/refresh")
                        sh.wait_until(lambda: not s.get_json("/api/updates")["busy"], timeout=60,
                                      what="the check to end")
                        s.wait_log("updates: check (asked for on the System tab)")
                    time.sleep(5)  # at rest: no requests, the workers idle
                    f = figures.setdefault((build, state), {"rss": [], "libs": [], "ssl": [], "peer": []})
                    f["rss"].append(rss_kb(s.proc.pid))
                    f["libs"].append(len(mapped_libraries(s.proc.pid)))
                    f["ssl"].append(openssl_rss_kb(s.proc.pid))
                    f["peer"].append(rss_kb(r.proc.pid))
                finally:
                    s.stop()
    print(f"\nresident memory at rest, {args.rounds} fresh runs each (min-max), renderer beside it:")
    print(f"{'OrvikSystem':10} {'state':20} {'VmRSS':>18} {'libraries':>10} {'libcrypto+libssl':>20} {'renderer':>18}")
    met = True
    for state, _, _ in states:
        for build, _ in builds:
            f = figures[(build, state)]
            libs = f"{min(f['libs'])}-{max(f['libs'])}" if min(f["libs"]) != max(f["libs"]) else str(f["libs"][0])
            mark = ""
            if build == "now" and max(f["rss"]) >= RSS_GOAL_KB:
                mark = "  <- goal missed"
                met = False
            print(f"{build:10} {state:20} {spread(f['rss']):>18} {libs:>10} {spread(f['ssl']):>20} "
                  f"{spread(f['peer']):>18}{mark}")
    return met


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

    from test_system_updates import Website
    if args.before and not (Path(args.before) / "bin" / "OrvikSystem").exists():
        print(f"no OrvikSystem in {args.before}/bin", file=sys.stderr)
        return 2
    r = uh.Renderer()
    s = sh.SystemService(home=r.home)
    site = Website()
    try:
        s.installed()
        r.start()
        failed = False
        if not args.memory_only:
            s.start()
            layout = r.home.suite_dir / "cpu-layout.json"
            print(f"System service pid {s.proc.pid} on port {s.port}, renderer pid {r.proc.pid} on port "
                  f"{r.home.http_port} ({'with' if layout.exists() else 'without'} its core layout)")
            print(f"wrk: {args.connections} connections, {args.seconds} s per route\n")
            print(f"{'route':34} {'p50 ms':>8} {'p90 ms':>8} {'p99 ms':>8} {'req/s':>9} {'errors':>7}")
            peer = wrk(f"http://127.0.0.1:{r.home.http_port}/renderer/api/status", args.seconds, args.connections)
            rows = [("renderer /renderer/api/status (peer)", peer)]
            for route in ROUTES:
                rows.append(("system " + route, wrk(f"http://127.0.0.1:{s.port}{route}", args.seconds,
                                                    args.connections)))
            for name, f in rows:
                mark = ""
                if name.startswith("system") and (f["p50"] >= MEDIAN_GOAL_MS or f["errors"]):
                    mark = "  <- goal missed"
                    failed = True
                print(f"{name:34} {f['p50']:8.2f} {f['p90']:8.2f} {f['p99']:8.2f} {f['rps']:9.0f} "
                      f"{f['errors']:7d}{mark}")
            print(f"  (proportional share after the load: OrvikSystem {pss_kb(s.proc.pid) / 1024:.1f} MB,"
                  f" renderer {pss_kb(r.proc.pid) / 1024:.1f} MB)")
            s.stop()
        if not memory_at_rest(args, sh, r, site):
            failed = True
        print(f"goal: under {RSS_GOAL_KB // 1024} MB resident at rest; " + ("goals met" if not failed else
                                                                           "a goal was missed"))
        return 1 if failed else 0
    finally:
        s.stop()
        site.close()
        r.cleanup()


if __name__ == "__main__":
    sys.exit(main())
