#!/usr/bin/env python3
"""A site's buses under `ktx6-host --config`, against paced simulators on
pseudo-terminals at 115200 baud: each bus's pass against its line floor with
the runner's CPU and peak RSS, a write during polling against one request's
time on the line, and a SIGHUP that adds a bus against the other buses'
passes. Run by bench/site_bus.sh, which passes the build and the output
folder; prints Markdown tables."""

import datetime
import json
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

build, out = sys.argv[1], sys.argv[2]
sim = os.path.join(build, "tools/ktx6-sim/ktx6-sim")
host = os.path.join(build, "tools/ktx6-host/ktx6-host")
BAUD = 115200
UNITS = 8
BITS = 10  # 8N1
SILENCE_MS = 1.75  # 3.5 characters, fixed above 19200 baud
# One unit's round on the line at 115200 8N1 (bench/paced.sh's floor_ms of the poll plan).
ROUND_FLOOR_S = 0.5324


def start_sim(tag):
    log = open(os.path.join(out, f"site_bus.{tag}.sim"), "w+")
    p = subprocess.Popen([sim, "--pty", "--pace", "--baud", str(BAUD), "--static", "--seed", "1",
                          "--unit", ",".join(str(u) for u in range(1, UNITS + 1))],
                         stdout=log, stderr=subprocess.STDOUT)
    for _ in range(100):
        log.seek(0)
        line = log.readline().strip()
        if line:
            return p, line
        time.sleep(0.05)
    raise SystemExit(f"site_bus: the simulator named no pty: {open(log.name).read()}")


def bus_toml(k, pty):
    text = f'[[bus]]\nname = "bus{k}"\nserial = "{pty}"\nbaud = {BAUD}\ntimeout_ms = 1000\n'
    for u in range(1, UNITS + 1):
        text += f"  [[bus.unit]]\n  unit = {u}\n  data_id = {k * 100 + u}\n"
    return text


def write_site(path, ptys, extra=""):
    with open(path + ".new", "w") as f:
        f.write("interval = 0\n" + "".join(bus_toml(k, p) for k, p in enumerate(ptys)) + extra)
    os.replace(path + ".new", path)


class Run:
    """ktx6-host --config, its jsonl lines timed as they arrive, with its
    CPU and peak RSS from wait4."""

    def __init__(self, site, tag, extra=()):
        self.err = open(os.path.join(out, f"site_bus.{tag}.err"), "w")
        self.p = subprocess.Popen([host, "--config", site, "--output", "jsonl", "--rounds", "0",
                                   "--log", "/dev/null", *extra],
                                  stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.lines = []  # (arrival, data_id, round)
        self.reader = threading.Thread(target=self.read)
        self.reader.start()

    def read(self):
        for line in self.p.stdout:
            v = json.loads(line)
            self.lines.append((time.monotonic(), v["data_id"], v["round"]))

    def rounds_of(self, data_id):
        return sum(1 for _, d, _ in self.lines if d == data_id)

    def wait_rounds(self, data_id, n, limit=300):
        end = time.monotonic() + limit
        while self.rounds_of(data_id) < n:
            if time.monotonic() > end or self.p.poll() is not None:
                raise SystemExit(f"site_bus: data id {data_id} did not reach {n} rounds")
            time.sleep(0.05)

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        _, status, usage = os.wait4(self.p.pid, 0)
        self.p.returncode = status
        self.reader.join()
        self.err.close()
        return usage.ru_utime + usage.ru_stime, usage.ru_maxrss  # s, KiB


def passes(lines, bus, since=0.0):
    """A bus's passes: from one arrival of its first unit's line to the next."""
    t = [a for a, d, _ in lines if d == bus * 100 + 1 and a >= since]
    return [b - a for a, b in zip(t, t[1:])]


def pass_case(nbuses, rounds=8):
    """nbuses paced buses of 8 units polled together: each bus's passes,
    the runner's CPU and peak RSS, and the cabinet-rounds output."""
    sims = [start_sim(f"pass{nbuses}.{k}") for k in range(nbuses)]
    site = os.path.join(out, f"site_bus.pass{nbuses}.toml")
    write_site(site, [p for _, p in sims])
    run = Run(site, f"pass{nbuses}")
    for k in range(nbuses):
        run.wait_rounds(k * 100 + UNITS, rounds + 1)
    cpu, rss = run.stop()
    for s, _ in sims:
        s.terminate()
        s.wait()
    return [passes(run.lines, k) for k in range(nbuses)], cpu, rss, len(run.lines)


def pass_table():
    floor = UNITS * ROUND_FLOOR_S
    print("### 4 buses × 8 units\n")
    print(f"Paced simulators (`ktx6-sim --pty --pace --baud {BAUD} --unit 1,...,8`), one a bus, "
          f"`interval = 0`; a pass is the time between two arrivals of its unit 1's jsonl line; "
          f"floor {UNITS} × {ROUND_FLOOR_S} s = {floor:.3f} s. The same bus alone first, then four "
          f"side by side.\n")
    print("| run | bus | passes | median | max | median / floor |")
    print("|---|---|---:|---:|---:|---:|")
    figures = []
    for nbuses in (1, 4):
        each, cpu, rss, cabinet_rounds = pass_case(nbuses)
        figures.append((nbuses, cpu, rss, cabinet_rounds))
        for k, p in enumerate(each):
            print(f"| {nbuses} bus{'es' if nbuses > 1 else ''} | bus{k} | {len(p)} |"
                  f" {statistics.median(p) * 1000:.1f} ms | {max(p) * 1000:.1f} ms |"
                  f" **{statistics.median(p) / floor:.3f}** |")
    print()
    print("| run | cabinets | cabinet-rounds | runner CPU | per cabinet-round | peak RSS | per cabinet |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for nbuses, cpu, rss, cabinet_rounds in figures:
        cabinets = nbuses * UNITS
        print(f"| {nbuses} bus{'es' if nbuses > 1 else ''} | {cabinets} | {cabinet_rounds} | {cpu:.2f} s |"
              f" **{cpu / cabinet_rounds * 1000:.2f} ms** | {rss / 1024:.1f} MiB | **{rss / cabinets:.0f} KiB** |")
    print("\nPeak RSS is the whole process's (the plug-in, the libraries and the runner's own share "
          "included), divided by its cabinets.\n")


def ask_write(path, data_id, value):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    start = time.monotonic()
    s.sendall(f"write {data_id} 0x4000={value}\n".encode())
    s.shutdown(socket.SHUT_WR)
    got = b""
    while chunk := s.recv(4096):
        got += chunk
    took = time.monotonic() - start
    s.close()
    answer = json.loads(got.splitlines()[0])
    return took, answer.get("write", {}).get("result")


def write_table():
    sim_p, pty = start_sim("write")
    site = os.path.join(out, "site_bus.write.toml")
    write_site(site, [pty])
    ctl = os.path.join(out, "site_bus.ctl")
    run = Run(site, "write", ["--control-socket", ctl])
    run.wait_rounds(UNITS, 1)
    took, results = [], []
    for n in range(40):
        t, r = ask_write(ctl, 1 + n % UNITS, n)
        took.append(t * 1000)
        results.append(r)
        time.sleep(0.137)  # off the passes' beat
    run.stop()
    sim_p.terminate()
    sim_p.wait()
    write_ms = (8 + 8) * BITS * 1000 / BAUD + 2 * SILENCE_MS
    read_ms = ROUND_FLOOR_S * 1000 / 31
    longest_ms = (8 + 5 + 2 * 108) * BITS * 1000 / BAUD + 2 * SILENCE_MS
    took.sort()
    confirmed = sum(1 for r in results if r == 1)
    print("### A write during polling\n")
    print(f"One bus of {UNITS} paced units polled with `interval = 0`, so every write meets a round "
          f"in progress; {len(took)} writes (code 206) asked for on the control socket, one every "
          f"~0.14 s, to units 1 to 8 in turn; {confirmed} confirmed. Time: from the request line sent "
          f"to the answer read (the echo confirmed by the plug-in).\n")
    print("| | time | against a mean poll request on the line |")
    print("|---|---:|---:|")
    print(f"| median | {statistics.median(took):.1f} ms | {statistics.median(took) / read_ms:.2f} |")
    print(f"| 90th percentile | {took[int(len(took) * 0.9)]:.1f} ms | {took[int(len(took) * 0.9)] / read_ms:.2f} |")
    print(f"| max | {took[-1]:.1f} ms | {took[-1] / read_ms:.2f} |")
    print(f"\nOn the line: the write itself {write_ms:.1f} ms (request, echo, two silences); a poll "
          f"request {read_ms:.1f} ms on average (a round's {ROUND_FLOOR_S * 1000:.1f} ms / 31), the "
          f"longest (108 registers) {longest_ms:.1f} ms. A write waits for the request in flight, "
          f"then goes; behind the whole pass it would wait up to {UNITS * ROUND_FLOOR_S * 1000:.0f} ms.\n")


def reload_table():
    sims = [start_sim(f"reload{k}") for k in range(4)]
    site = os.path.join(out, "site_bus.reload.toml")
    ptys = [p for _, p in sims]
    write_site(site, ptys[:3])
    run = Run(site, "reload")
    for k in range(3):
        run.wait_rounds(k * 100 + UNITS, 6)
    write_site(site, ptys)
    hup = time.monotonic()
    run.p.send_signal(signal.SIGHUP)
    run.wait_rounds(3 * 100 + UNITS, 6)
    for k in range(3):
        run.wait_rounds(k * 100 + UNITS, run.rounds_of(k * 100 + UNITS) + 1)
    run.stop()
    for s, _ in sims:
        s.terminate()
        s.wait()
    print("### A SIGHUP that adds a bus\n")
    print("Three buses of 8 paced units polling, then a fourth added to the file and SIGHUP; each "
          "older bus's passes before the reload against those that ran while the new bus "
          "started and its first five passes.\n")
    print("| bus | passes before | median before | passes after | max after | max after / median before |")
    print("|---|---:|---:|---:|---:|---:|")
    for k in range(3):
        t = [a for a, d, _ in run.lines if d == k * 100 + 1]
        before = [b - a for a, b in zip(t, t[1:]) if b < hup]
        after = [b - a for a, b in zip(t, t[1:]) if b >= hup]
        m = statistics.median(before)
        print(f"| bus{k} | {len(before)} | {m * 1000:.1f} ms | {len(after)} | {max(after) * 1000:.1f} ms |"
              f" **{max(after) / m:.3f}** |")
    new = passes(run.lines, 3)
    print(f"| bus3 (added) | | | {len(new)} | {max(new) * 1000:.1f} ms | |")
    print()


print(f"Run {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, "
      f"load average at start {os.getloadavg()[0]:.2f}.\n")
for section in sys.argv[3:] or ["pass", "write", "reload"]:
    {"pass": pass_table, "write": write_table, "reload": reload_table}[section]()
