"""The web view's API against a simulator: every endpoint parsed back, the
metrics through promtool, every bad request answered with its status while
the rounds go on."""
import csv
import http.client
import io
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from support import Bench, pair, wait_for  # noqa: E402

HOST, SIM = sys.argv[1], sys.argv[2]

# Registers set in the simulator, and the snapshot values they give.
REGISTERS = {
    "256": pair(2345)[0], "257": pair(2345)[1],          # A phase A voltage
    "356": pair(1234)[0], "357": pair(1234)[1],          # B phase B current
    "0x2C02": 253,                                       # A circuit 3 temperature, 0.1 degree
    "0x6004": 777,                                       # A circuit 5 current
}
EXPECT = {
    "A面进线-A相电压": 2345.0,
    "B面进线-B相电流": 1234.0,
    "A面出线-第3路温度": 25.299999237060547,
    "A面出线-电流5": 777.0,
    "B面出线-第12路报警及开关状态": 256.0,
    "A面进线报警状态-B相欠压": "告警",
    "A面进线报警状态-C相欠压": "正常",
}


def promtool_check(text):
    r = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                       capture_output=True)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


def samples(text):
    """{(metric, frozenset(labels)): value} of a text exposition."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.fullmatch(r'([a-z_0-9]+)(?:\{(.*)\})? (\S+)', line)
        assert m, f"not a sample line: {line!r}"
        labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def find(s, metric, **labels):
    hits = [v for (m, ls), v in s.items()
            if m == metric and set(labels.items()) <= set(ls)]
    assert len(hits) == 1, f"{metric} {labels}: {len(hits)} samples"
    return hits[0]


def endless_head(port):
    """A client that sends header lines without end is answered 431 once its
    head passes 16 KiB, and dropped: the server holds no more of it."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    sent, answer = 0, b""
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        line = b"X-More: " + b"m" * 1000 + b"\r\n"
        while sent < 1024 * 1024:
            try:
                s.sendall(line)
            except (BrokenPipeError, ConnectionResetError):
                break
            sent += len(line)
            r, _, _ = select.select([s], [], [], 0.001)
            if r:
                answer = s.recv(4096)
                break
    finally:
        s.close()
    assert answer.startswith(b"HTTP/1.1 431 "), (sent, answer[:80])
    assert sent < 64 * 1024, f"answered only after {sent} bytes of head"


def event_stream(port, seconds):
    """The round events of one /events connection over `seconds`: each round
    once, in order, on a stream that stays open past the write deadline."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=3)
    try:
        c.request("GET", "/events")
        r = c.getresponse()
        assert r.status == 200 and r.getheader("Content-Type") == "text/event-stream"
        rounds, ids, end = [], [], time.monotonic() + seconds
        while time.monotonic() < end:
            line = r.fp.readline()
            assert line, "the event stream ended"
            if line.startswith(b"id: "):
                ids.append(int(line[4:]))
            if line.startswith(b"data: ") and b'"round"' in line and b'"outcome"' in line:
                rounds.append(json.loads(line[6:])["round"])
    finally:
        c.close()
    assert ids == sorted(set(ids)), ids
    return rounds


def kept_alive(port):
    """Requests on one connection are answered in turn, and a body is refused
    past its bound."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        for path in ("/healthz", "/api/signals", "/healthz"):
            c.request("GET", path)
            r = c.getresponse()
            assert r.status == 200 and r.read(), path
        c.request("GET", "/healthz", body=b"x" * 5000)
        assert c.getresponse().status == 413
    finally:
        c.close()


def main():
    b = Bench(HOST, SIM, sim_args=["--alarm", "A:5", "--circuit-state", "B:12=0x0100"],
              host_args=["--interval", "0.5"], registers=REGISTERS)
    try:
        h = b.http
        wait_for("three rounds", lambda: b.rounds() >= 3)

        # The snapshot: the device's own text, the simulator's registers in it.
        status, headers, body = h.get("/api/snapshot?unit=1")
        assert status == 200 and headers["Content-Type"].startswith("application/json")
        snap = json.loads(body)
        for name, value in EXPECT.items():
            assert snap[name] == value, f"{name}: {snap[name]!r}, expected {value!r}"
        assert snap["AlertArray"]["A面进线报警状态-B相欠压"] is True
        assert h.get("/api/snapshot")[2] and h.get("/api/snapshot")[0] == 200  # unit defaults

        # The signal list: every member of the snapshot but the alert object.
        signals = h.json("/api/signals")
        assert sorted(signals) == sorted(k for k in snap if k != "AlertArray"), "signal list"

        # What each signal is, for the page: every reading and alarm, none twice.
        cat = h.json("/api/catalogue")
        assert sorted(cat) == sorted(k for k in signals if k != "更新时间"), "catalogue"
        assert len({c["id"] for c in cat.values()}) == len(cat), "ids"
        v = cat["A面进线-A相电压"]
        assert (v["id"], v["unit"], v["scale"], v["resolution"]) == \
            ("feed_a.phase_a.voltage", "V", 0.1, 0.1), v
        a = cat["A面进线报警状态-B相欠压"]
        assert a["alarm"] and (a["kind"], a["phase"], a["side"]) == ("undervoltage", "B", "A"), a

        # History, as JSON and as CSV: the records saved so far, in time order.
        q = "/api/history?unit=1&signal=A面进线-A相电压"
        hist = h.json(q)
        pts = hist["points"]
        assert len(pts) >= 3 and all(p["value"] == 2345.0 for p in pts), pts[:3]
        times = [p["time"] for p in pts]
        assert times == sorted(times) and hist["since"] <= times[0] <= times[-1] <= hist["until"]
        status, headers, body = h.get(q + "&format=csv")
        assert status == 200 and headers["Content-Type"].startswith("text/csv")
        rows = list(csv.DictReader(io.StringIO(body.decode(), newline="")))
        assert len(rows) >= len(pts) and all(float(r["value"]) == 2345.0 for r in rows)
        # Rows as RFC 4180 and the runner's other CSV end them.
        assert body.startswith(b"time,value\r\n") and body.count(b"\n") == body.count(b"\r\n")
        assert rows[0]["time"] == times[0]
        # A window that holds only the first point, and thinning to two points.
        one = h.json(q + f"&since={times[0]}&until={times[0]}")["points"]
        assert [p["time"] for p in one] == [times[0]], one
        # Bounds centuries away hold every point so far, read as the years they name.
        wide = h.json(q + "&since=1600-01-01&until=9999-12-31T23:59Z")
        assert (wide["since"], wide["until"]) == ("1600-01-01T00:00:00.000Z", "9999-12-31T23:59:00.000Z")
        assert [p["time"] for p in wide["points"]][:len(times)] == times, wide["points"][:3]
        assert len(h.json(q.replace("signal", "points=2&signal"))["points"]) >= 1
        alarm = h.json("/api/history?signal=A面进线报警状态-B相欠压")["points"]
        assert alarm and all(p["value"] == 1 for p in alarm)
        # Energy, counted on the same thread while the rounds go on; the page carries the count.
        energy = h.json("/api/energy")
        assert energy["unit"] == 1 and len(energy["today"]["circuits"]) == 48, energy["today"].keys()
        assert 'data-what="circuit_a01"' in h.get("/")[2].decode()

        # Metrics: valid for promtool, in base units, the states as gauges.
        status, headers, body = h.get("/metrics")
        assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
        text = body.decode()
        promtool_check(text)
        s = samples(text)
        assert find(s, "ktx6_inline_phase_voltage_volts", side="A", phase="A") == 234.5
        assert find(s, "ktx6_inline_current_amperes", side="B", phase="B") == 12.34
        assert find(s, "ktx6_circuit_state", side="B", circuit="12") == 256
        assert find(s, "ktx6_circuit_state", side="A", circuit="12") == 0
        assert find(s, "ktx6_circuit_temperature_celsius", side="A", circuit="3") == 25.3
        assert find(s, "ktx6_inline_alarm", name="A面进线报警状态-B相欠压") == 1
        assert find(s, "ktx6_inline_alarm", name="A面进线报警状态-C相欠压") == 0
        assert find(s, "ktx6_up", unit="1", data_id="1") == 1
        assert find(s, "ktx6_bus_requests_total") >= 93
        assert len([k for k in s if k[0] == "ktx6_circuit_state"]) == 48

        # Health while the rounds run.
        status, _, body = h.get("/healthz")
        assert status == 200 and body == b"ok\n", (status, body)

        # Bad requests, each with its status, while the rounds go on.
        before = b.rounds()
        cases = [
            ("POST", "/", {}, 405), ("PUT", "/api/snapshot", {}, 405),
            ("DELETE", "/metrics", {}, 405), ("OPTIONS", "/", {}, 405),
            ("PATCH", "/events", {}, 405),
            ("GET", "/nope", {}, 404), ("GET", "/index.html", {}, 404),
            ("GET", "/../../etc/passwd", {}, 404), ("GET", "/usr/share/javascript/chart.js/chart.min.js", {}, 404),
            ("GET", "/api/snapshot?unit=abc", {}, 400), ("GET", "/api/snapshot?unit=99", {}, 404),
            ("GET", "/api/history", {}, 400), ("GET", "/api/history?signal=nope", {}, 404),
            ("GET", "/api/history?signal=A面进线-A相电压&unit=9", {}, 404),
            ("GET", "/api/history?signal=A面进线-A相电压&since=yesterday", {}, 400),
            ("GET", "/api/history?signal=A面进线-A相电压&since=2026-02-30T00:00:00Z", {}, 400),
            ("GET", "/api/history?signal=A面进线-A相电压&until=9999-12-31T23:30-01:00", {}, 400),
            ("GET", "/api/history?signal=A面进线-A相电压&format=xml", {}, 400),
            ("GET", "/api/history?signal=A面进线-A相电压&since=2026-01-02T00:00Z&until=2026-01-01T00:00Z", {}, 400),
            ("GET", "/api/snapshot?x=" + "a" * 3000, {}, 414),
            ("GET", "/" + "a" * 9000, {}, 414),
            ("GET", "/", {"X-Big": "b" * 9000}, 431),
            ("GET", "/api/snapshot?unit=%zz", {}, 400), ("GET", "/api/snapshot?unit=1%", {}, 400),
            ("GET", "/", {f"X-H{i}": "v" for i in range(100)}, 431),
            ("GET", "/", {f"X-H{i}": "v" * 4000 for i in range(5)}, 431),
        ]
        for method, path, headers, expected in cases:
            got, hdrs, _ = b.http.request(method, path, headers=headers)
            assert got == expected, f"{method} {path[:60]}: {got}, expected {expected}"
            if expected == 405:
                assert hdrs.get("Allow") == "GET, HEAD", hdrs
        # Bytes that are no UTF-8 quoted in an error: still JSON, and UTF-8.
        for raw in ("%FF", "%C3%28", "%C0%AF", "%ED%A0%80", "%E9%9D"):
            status, hdrs, body = h.get(f"/api/history?signal=A{raw}B")
            assert status == 404 and hdrs["Content-Type"].startswith("application/json"), status
            error = json.loads(body.decode("utf-8"))["error"]
            assert error.startswith("no signal named A\ufffd") and error.endswith("B"), error
        status, hdrs, body = h.request("HEAD", "/")
        assert status == 200 and body == b"" and hdrs["Content-Type"].startswith("text/html")
        assert int(hdrs["Content-Length"]) > 0, hdrs
        # The page carries the values of the moment, so its length moves with
        # them; a fixed file's HEAD gives exactly GET's length.
        status, hdrs, body = h.request("HEAD", "/style.css")
        assert status == 200 and body == b"" and hdrs["Content-Type"].startswith("text/css")
        assert int(hdrs["Content-Length"]) == len(h.get("/style.css")[2]), hdrs
        endless_head(h.port)
        rounds = event_stream(h.port, 7)
        assert len(rounds) >= 10 and rounds == list(range(rounds[0], rounds[0] + len(rounds))), rounds
        kept_alive(h.port)
        wait_for("rounds after the bad requests", lambda: b.rounds() >= before + 2)

        # The page and its script come from the binary; Chart.js from its one file.
        status, hdrs, page = h.get("/")
        assert status == 200 and b'src="/chart.js"' in page and b"://" not in page
        assert hdrs["Content-Security-Policy"].startswith("default-src 'self'"), hdrs
        assert b"://" not in h.get("/app.js")[2] and b"://" not in h.get("/style.css")[2]
        status, _, js = h.get("/chart.js")
        chart = "/usr/share/javascript/chart.js/chart.min.js"
        if os.path.exists(chart):
            assert status == 200 and js == open(chart, "rb").read()
        else:
            assert status == 404

        # The link lost: health turns 503 with the reason, the snapshot stays.
        b.stop_sim()
        status, _, body = wait_for("503 from /healthz",
                                   lambda: (lambda r: r if r[0] == 503 else None)(h.get("/healthz")))
        assert b"last completed round" in body and b"three intervals" in body, body
        assert h.get("/api/snapshot")[0] == 200
        assert find(samples(h.get("/metrics")[2].decode()), "ktx6_up") == 0
    finally:
        b.close()

    # Several units on one link: each served by its unit id, data ids in turn.
    m = Bench(HOST, SIM, sim_args=["--unit", "1,2"], host_args=["--unit", "1,2", "--interval", "0.5"],
              registers=REGISTERS)
    try:
        wait_for("rounds of both units",
                 lambda: all(u["counters"]["rounds_completed"] >= 2
                             for u in m.http.json("/api/status")["units"]))
        units = m.http.json("/api/status")["units"]
        assert [(u["unit"], u["data_id"]) for u in units] == [(1, 1), (2, 2)], units
        assert m.http.json("/api/snapshot?unit=2")["A面进线-A相电压"] == 2345.0
        assert m.http.json("/api/history?unit=2&signal=A面进线-A相电压")["points"]
        e2 = m.http.json("/api/energy?unit=2")
        assert (e2["unit"], e2["data_id"]) == (2, 2), e2
        s2 = samples(m.http.get("/metrics")[2].decode())
        assert find(s2, "ktx6_up", unit="2", data_id="2") == 1
        assert find(s2, "ktx6_cycle_duration_median_seconds") > 0
    finally:
        m.close()

    # --output prom and --metrics-file, without the web view: promtool reads both.
    d = tempfile.mkdtemp(prefix="ktx6-web-")
    registers = os.path.join(d, "registers.json")
    with open(registers, "w") as f:
        json.dump(REGISTERS, f)
    sim = subprocess.Popen([SIM, "--tcp", "127.0.0.1:0", "--registers", registers],
                           stdout=subprocess.PIPE, text=True)
    try:
        port = sim.stdout.readline().strip().rsplit(":", 1)[-1]
        mf = os.path.join(d, "textfile.prom")
        r = subprocess.run([HOST, "--tcp", f"127.0.0.1:{port}", "--rounds", "2", "--interval", "0.2",
                            "--output", "prom", "--metrics-file", mf, "--log", os.path.join(d, "p.log")],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        # One exposition per pass: the last one is what the file holds.
        parts = r.stdout.split("# HELP ktx6_inline_phase_voltage_volts ")
        assert len(parts) == 3, "two expositions"
        last = "# HELP ktx6_inline_phase_voltage_volts " + parts[2]
        promtool_check(last)
        promtool_check(open(mf).read())
        assert open(mf).read() == last
        assert not os.path.exists(mf + ".tmp")
        assert find(samples(last), "ktx6_inline_phase_voltage_volts", side="A", phase="A") == 234.5
    finally:
        sim.terminate()
        sim.wait()
    shutil.rmtree(d, ignore_errors=True)
    print("api: ok")


if __name__ == "__main__":
    main()
