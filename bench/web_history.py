#!/usr/bin/env python3
"""The web view's history chart: how long /api/history takes to decode a
window of stored records, and what long queries do to the rest of the view.

Fills a history file with --records rounds against the simulator over TCP
(and, with --copies N, N copies of the first record over the hour before
it, as an hour of rounds every 0.12 s would leave), then serves it:

1. the same request several times (the median), at each --points;
2. with --load K[,K...]: K requests of 9999 points at once, and while they
   run /healthz, /metrics and /api/snapshot in turn, each timed (median and
   largest); what the K got (200, or 503 with Retry-After) and the slowest;
3. then, per K, a fresh runner sent SIGTERM while its K queries run: the
   time from the signal to its exit (median of --sigterm-runs).

    python3 bench/web_history.py [--build build/native] [--records 300] [--requests 9]
                                 [--points 1000,100] [--copies N] [--load 6,12]
                                 [--sigterm-runs 3] [--baseline OTHER/ktx6-host]

--host and --sim name other binaries; --baseline HOST serves the same file
from another build, its requests taken in turn with this one's.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib
from datetime import datetime, timedelta, timezone

SIGNAL = "A面进线-A相电压"
PROBES = ("/healthz", "/metrics", "/api/snapshot")


def serving_port(err):
    for _ in range(600):
        err.seek(0)
        m = re.search(r"web view on http://127\.0\.0\.1:(\d+)/", err.read())
        if m:
            return int(m.group(1))
        time.sleep(0.05)
    sys.exit("the runner did not serve: " + open(err.name).read())


def get(port, path, timeout=120):
    """(seconds, status, headers, body)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    t = time.monotonic()
    try:
        c.request("GET", path)
        r = c.getresponse()
        body = r.read()
        return time.monotonic() - t, r.status, dict(r.getheaders()), body
    finally:
        c.close()


def timed_get(port, path):
    dt, status, _, body = get(port, path, timeout=60)
    if status != 200:
        sys.exit(f"{path}: {status} {body[:200]!r}")
    return dt, json.loads(body)


def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def add_copies(history, copies):
    """`copies` rows of the first record, evenly over the hour before it."""
    with sqlite3.connect(history, timeout=20) as db:
        record, first = db.execute(
            "SELECT record, saved_at FROM device_history ORDER BY id LIMIT 1").fetchone()
        end = datetime.strptime(first, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
        crc = zlib.crc32(record)
        db.executemany(
            "INSERT INTO device_history (data_id, saved_at, record, checksum) VALUES (1, ?, ?, ?)",
            ((stamp(end - timedelta(seconds=3600 * (copies - k) / copies)), record, crc)
             for k in range(copies)))


class Runner:
    """A runner serving the history file, one round an hour, so the file stays
    as it was filled."""

    def __init__(self, binary, link, history, scratch, name):
        self.err = open(os.path.join(scratch, f"{name}.err"), "w+")
        self.proc = subprocess.Popen([binary, *link, "--history", history, "--rounds", "0",
                                      "--interval", "3600", "--serve", "127.0.0.1:0",
                                      "--output", "json"],
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        self.port = serving_port(self.err)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=120)


def start_queries(port, query, k):
    """k requests at once on threads of their own; their (seconds, status,
    headers) as they end."""
    answers, lock = [], threading.Lock()

    def ask():
        try:
            dt, status, headers, _ = get(port, query)
        except (OSError, http.client.HTTPException):  # the runner went away under it
            dt, status, headers = None, None, {}
        with lock:
            answers.append((dt, status, headers))

    threads = [threading.Thread(target=ask) for _ in range(k)]
    for t in threads:
        t.start()
    return threads, answers


def under_load(port, query, k):
    """The probes' times while k long queries run, and what the queries got."""
    threads, answers = start_queries(port, query, k)
    time.sleep(0.2)  # every query has arrived
    times = {p: [] for p in PROBES}
    end = time.monotonic() + 60
    for _ in range(50):  # at most 50 rounds of probes, 60 s
        if not any(t.is_alive() for t in threads) or time.monotonic() > end:
            break
        for p in PROBES:
            dt, status, _, body = get(port, p, timeout=60)
            if status != 200:
                sys.exit(f"{p} under load: {status} {body[:200]!r}")
            times[p].append(dt)
    for t in threads:
        t.join()
    return times, answers


def sigterm_time(binary, link, history, scratch, query, k):
    r = Runner(binary, link, history, scratch, "sigterm")
    threads, _ = start_queries(r.port, query, k)
    time.sleep(0.5)
    t = time.monotonic()
    r.proc.send_signal(signal.SIGTERM)
    r.proc.wait(timeout=120)
    dt = time.monotonic() - t
    for th in threads:
        th.join()
    return dt


def fill(host, link, history, records, copies):
    subprocess.run([host, *link, "--history", history, "--rounds", str(records),
                    "--interval", "0", "--output", "json"],
                   stdout=subprocess.DEVNULL, check=True)
    if copies:
        add_copies(history, copies)
    with sqlite3.connect(f"file:{history}?mode=ro", uri=True) as db:
        return db.execute(
            "SELECT count(*), min(saved_at), max(saved_at) FROM device_history").fetchone()


def single_requests(hosts, ports, window, points_list, requests):
    print("| runner | request | points | skipped | median (ms) |")
    print("|---|---|---|---|---|")
    for points in points_list:
        q = urllib.parse.urlencode({"unit": 1, "signal": SIGNAL, **window, "points": points})
        times = [[] for _ in hosts]
        answers = [None for _ in hosts]
        for i in range(requests + 1):
            for k, port in enumerate(ports):
                dt, answers[k] = timed_get(port, "/api/history?" + q)
                if i:  # the first one opens the file and warms its pages
                    times[k].append(dt)
        for k, (name, _) in enumerate(hosts):
            a = answers[k]
            print(f"| {name} | points={points} | {len(a['points'])} | {a.get('skipped', '-')} "
                  f"| {1000 * statistics.median(times[k]):.1f} |")


def load_table(hosts, ports, link, history, scratch, window, loads, sigterm_runs):
    q = "/api/history?" + urllib.parse.urlencode(
        {"unit": 1, "signal": SIGNAL, **window, "points": 9999})
    print()
    print("| runner | queries at once | " + " | ".join(f"{p} median / max (ms)" for p in PROBES)
          + " | queries 200 / 503 (Retry-After) | slowest query (s) | SIGTERM to exit (s) |")
    print("|---|---:|" + "---:|" * len(PROBES) + "---|---:|---:|")
    for k_load in loads:
        for k, (name, binary) in enumerate(hosts):
            times, answers = under_load(ports[k], q, k_load)
            probes = " | ".join(f"{1000 * statistics.median(times[p]):.1f} / "
                                f"{1000 * max(times[p]):.1f}" if times[p] else "-"
                                for p in PROBES)
            ok = sum(1 for _, s, _ in answers if s == 200)
            busy = [h.get("Retry-After", "none") for _, s, h in answers if s == 503]
            slowest = max(dt for dt, _, _ in answers if dt is not None)
            term = statistics.median(sigterm_time(binary, link, history, scratch, q, k_load)
                                     for _ in range(sigterm_runs))
            print(f"| {name} | {k_load} | {probes} | {ok} / {len(busy)}"
                  f"{' (' + ', '.join(busy) + ')' if busy else ''} | {slowest:.2f} | {term:.2f} |")


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/native")
    p.add_argument("--host")
    p.add_argument("--sim")
    p.add_argument("--records", type=int, default=300)
    p.add_argument("--copies", type=int, default=0)
    p.add_argument("--requests", type=int, default=9)
    p.add_argument("--points", default="1000,100")
    p.add_argument("--load", default="", help="queries at once, e.g. 6,12")
    p.add_argument("--sigterm-runs", type=int, default=3)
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
        n, since, until = fill(host, link, history, args.records, args.copies)
        hosts = [("this build", host)] + ([("baseline", args.baseline)] if args.baseline else [])
        runners = [Runner(binary, link, history, scratch, f"host-{k}")
                   for k, (_, binary) in enumerate(hosts)]
        ports = [r.port for r in runners]
        print(f"{n} records, {since} to {until}; median of {args.requests} requests"
              + (", the two runners' requests taken in turn" if args.baseline else ""))
        window = {"since": since, "until": until}
        single_requests(hosts, ports, window, [int(x) for x in args.points.split(",")],
                        args.requests)
        if args.load:
            load_table(hosts, ports, link, history, scratch, window,
                       [int(x) for x in args.load.split(",")], args.sigterm_runs)
    finally:
        for r in runners:
            r.stop()
        if sim.poll() is None:
            sim.send_signal(signal.SIGTERM)
            sim.wait(timeout=30)
        shutil.rmtree(scratch, ignore_errors=True)  # 135 MB with 30,000 copies


if __name__ == "__main__":
    main()
