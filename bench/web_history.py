#!/usr/bin/env python3
"""The web view's history chart: how long /api/history takes to decode a
window of stored records. Fills a history file with --records rounds against
the simulator over TCP, then serves it and times the same request several
times (the median), all points and thinned to 100.

    python3 bench/web_history.py [--build build/native] [--records 300] [--requests 9]
                                 [--baseline OTHER/ktx6-host]

--host and --sim name other binaries; --baseline HOST serves the same file
from another build, its requests taken in turn with this one's.
"""
import argparse
import http.client
import json
import os
import re
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

SIGNAL = "A面进线-A相电压"


def serving_port(err):
    for _ in range(200):
        err.seek(0)
        m = re.search(r"web view on http://127\.0\.0\.1:(\d+)/", err.read())
        if m:
            return int(m.group(1))
        time.sleep(0.05)
    sys.exit("the runner did not serve: " + open(err.name).read())


def timed_get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    t = time.monotonic()
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    dt = time.monotonic() - t
    c.close()
    if r.status != 200:
        sys.exit(f"{path}: {r.status} {body[:200]!r}")
    return dt, json.loads(body)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/native")
    p.add_argument("--host")
    p.add_argument("--sim")
    p.add_argument("--records", type=int, default=300)
    p.add_argument("--requests", type=int, default=9)
    p.add_argument("--baseline", help="another ktx6-host serving the same file, for a ratio")
    args = p.parse_args()
    host = args.host or os.path.join(args.build, "tools/ktx6-host/ktx6-host")
    sim_bin = args.sim or os.path.join(args.build, "tools/ktx6-sim/ktx6-sim")
    scratch = tempfile.mkdtemp(prefix="ktx6-webhist-")
    history = os.path.join(scratch, "history.db")
    sim = subprocess.Popen([sim_bin, "--tcp", "127.0.0.1:0", "--static", "--seed", "1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    runners = []
    try:
        endpoint = sim.stdout.readline().strip()
        if not endpoint:
            sys.exit("the simulator named no endpoint")
        link = ["--tcp", "127.0.0.1:" + endpoint.rsplit(":", 1)[-1], "--log", os.devnull]
        subprocess.run([host, *link, "--history", history, "--rounds", str(args.records),
                        "--interval", "0", "--output", "json"],
                       stdout=subprocess.DEVNULL, check=True)
        with sqlite3.connect(f"file:{history}?mode=ro", uri=True) as db:
            n, since, until = db.execute(
                "SELECT count(*), min(saved_at), max(saved_at) FROM device_history").fetchone()
        # Serving only: one round an hour, so the file stays as it was filled.
        hosts = [("this build", host)] + ([("baseline", args.baseline)] if args.baseline else [])
        ports = []
        for name, binary in hosts:
            err = open(os.path.join(scratch, f"host-{len(ports)}.err"), "w+")
            runner = subprocess.Popen([binary, *link, "--history", history, "--rounds", "0",
                                       "--interval", "3600", "--serve", "127.0.0.1:0",
                                       "--output", "json"],
                                      stdout=subprocess.DEVNULL, stderr=err)
            runners.append(runner)
            ports.append(serving_port(err))

        print(f"{n} records, {since} to {until}; median of {args.requests} requests"
              + (", the two runners' requests taken in turn" if args.baseline else ""))
        print("| runner | request | points | skipped | median (ms) |")
        print("|---|---|---|---|---|")
        for points in (1000, 100):
            q = urllib.parse.urlencode({"unit": 1, "signal": SIGNAL, "since": since,
                                        "until": until, "points": points})
            times = [[] for _ in hosts]
            answers = [None for _ in hosts]
            for i in range(args.requests + 1):
                for k, port in enumerate(ports):
                    dt, answers[k] = timed_get(port, "/api/history?" + q)
                    if i:  # the first one opens the file and warms its pages
                        times[k].append(dt)
            for k, (name, _) in enumerate(hosts):
                a = answers[k]
                print(f"| {name} | points={points} | {len(a['points'])} | {a.get('skipped', '-')} "
                      f"| {1000 * statistics.median(times[k]):.1f} |")
    finally:
        for proc in (*runners, sim):
            if proc and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=30)


if __name__ == "__main__":
    main()
