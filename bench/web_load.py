#!/usr/bin/env python3
"""The web view under load, side by side in one run: the runner polling the
paced simulator at 115200 baud with no clients, then with 20 clients polling
/api/snapshot at 10 Hz and 5 open event streams. Prints the round time of
each phase and their ratio, the runner's CPU and peak RSS, and the snapshot
latency (median, p99).

    python3 bench/web_load.py [--build build/native] [--seconds 30]
"""
import argparse
import http.client
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")


def first_line(proc):
    line = proc.stdout.readline().strip()
    if not line:
        sys.exit("the simulator named no endpoint")
    return line


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def peak_rss_kib(pid):
    m = re.search(r"VmHWM:\s+(\d+) kB", open(f"/proc/{pid}/status").read())
    return int(m.group(1))


def phase(args, pty, scratch, load):
    err_path = os.path.join(scratch, f"host-{load}.err")
    err = open(err_path, "w+")
    host = subprocess.Popen(
        [args.host, "--serial", pty, "--baud", "115200", "--interval", "0", "--rounds", "0",
         "--serve", "127.0.0.1:0", "--stats", "--output", "json", "--log", os.devnull],
        stdout=subprocess.DEVNULL, stderr=err)
    port = None
    for _ in range(200):
        err.seek(0)
        m = re.search(r"web view on http://127\.0\.0\.1:(\d+)/", err.read())
        if m:
            port = int(m.group(1))
            break
        time.sleep(0.05)
    if port is None:
        sys.exit("the runner did not serve: " + open(err_path).read())
    time.sleep(2)  # the first rounds, the buffers grown
    stop = threading.Event()
    latencies, failures = [], [0]
    pages, page_failures = [], [0]
    lock = threading.Lock()

    def poller(path=b"/api/snapshot?unit=1", every=0.1, start=b"{", sink=latencies, failed=failures):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        next_at = time.monotonic()
        while not stop.is_set():
            t = time.monotonic()
            try:
                c.request("GET", path.decode())
                r = c.getresponse()
                body = r.read()
                ok = r.status == 200 and body.startswith(start)
            except (OSError, http.client.HTTPException):
                ok = False
                c.close()
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            dt = time.monotonic() - t
            with lock:
                if ok:
                    sink.append(dt)
                else:
                    failed[0] += 1
            next_at += every
            time.sleep(max(0.0, next_at - time.monotonic()))
        c.close()

    def stream():
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("GET", "/events")
        r = c.getresponse()
        while not stop.is_set():
            if not r.readline():
                break
        c.close()

    threads = []
    if load:
        threads = [threading.Thread(target=poller) for _ in range(20)]
        # Two people opening the page, which the server writes with the values in it.
        threads += [threading.Thread(target=poller, args=(b"/", 1.0, b"<!DOCTYPE", pages, page_failures))
                    for _ in range(2)]
        threads += [threading.Thread(target=stream, daemon=True) for _ in range(5)]
        for t in threads:
            t.start()
    cpu0, t0 = cpu_seconds(host.pid), time.monotonic()
    time.sleep(args.seconds)
    cpu = cpu_seconds(host.pid) - cpu0
    wall = time.monotonic() - t0
    rss = peak_rss_kib(host.pid)
    stop.set()
    for t in threads:
        if not t.daemon:
            t.join()
    host.send_signal(signal.SIGINT)
    host.wait(timeout=30)
    err.seek(0)
    stats = [json.loads(l)["stats"] for l in err.read().splitlines() if l.startswith('{"stats"')]
    if not stats:
        sys.exit("no stats from the runner: " + open(err_path).read())
    s = stats[-1]
    return {
        "round_ms_median": s["round_ms_median"], "rounds": s["rounds_completed"],
        "abandoned": s["rounds_abandoned"], "cpu_pct": 100 * cpu / wall, "rss_kib": rss,
        "latencies": sorted(latencies), "failures": failures[0],
        "pages": sorted(pages), "page_failures": page_failures[0],
    }


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/native")
    p.add_argument("--seconds", type=float, default=30)
    args = p.parse_args()
    args.host = os.path.join(args.build, "tools/ktx6-host/ktx6-host")
    sim_bin = os.path.join(args.build, "tools/ktx6-sim/ktx6-sim")
    scratch = tempfile.mkdtemp(prefix="ktx6-webload-")
    sim = subprocess.Popen([sim_bin, "--pty", "--pace", "--baud", "115200", "--static", "--seed", "1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        pty = first_line(sim)
        idle = phase(args, pty, scratch, load=False)
        busy = phase(args, pty, scratch, load=True)
    finally:
        sim.terminate()
        sim.wait()
    lat = busy["latencies"]
    p99 = lat[min(len(lat) - 1, int(0.99 * len(lat)))] if lat else float("nan")
    print("| phase | rounds | round median (ms) | runner CPU | runner peak RSS |")
    print("|---|---|---|---|---|")
    for name, r in (("no clients", idle), ("20 pollers at 10 Hz + 2 page clients at 1 Hz + 5 event streams", busy)):
        print(f"| {name} | {r['rounds']} ({r['abandoned']} abandoned) | {r['round_ms_median']:.2f} "
              f"| {r['cpu_pct']:.1f} % | {r['rss_kib'] / 1024:.1f} MiB |")
    print(f"round time ratio, load / no clients: {busy['round_ms_median'] / idle['round_ms_median']:.3f}")
    print(f"snapshot requests: {len(lat)} answered, {busy['failures']} failed; "
          f"latency median {1000 * statistics.median(lat):.2f} ms, p99 {1000 * p99:.2f} ms")
    pages = busy["pages"]
    if pages:
        print(f"page requests (`/`, 2 clients at 1 Hz beside them): {len(pages)} answered, "
              f"{busy['page_failures']} failed; latency median {1000 * statistics.median(pages):.2f} ms, "
              f"max {1000 * pages[-1]:.2f} ms")


if __name__ == "__main__":
    main()
