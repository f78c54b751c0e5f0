"""Long history queries beside the rest of the web view: they run one at a
time off the threads that serve connections, so /healthz, /metrics and the
snapshot are answered while they run, and one query more than the queue
holds is answered 503 with Retry-After at once."""
import json
import os
import sqlite3
import sys
import threading
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from support import Bench, wait_for  # noqa: E402

HOST, SIM = sys.argv[1], sys.argv[2]
SIGNAL = "A面进线-A相电压"
ROWS = 10000      # copies of one saved record: each query decodes 9999 of them
QUERIES = 6       # the queue holds 4, running or waiting


def fill(path):
    """ROWS copies of the first saved record, 0.36 s apart, before it; the
    range they span."""
    with sqlite3.connect(path, timeout=20) as db:
        record, saved = db.execute(
            "SELECT record, saved_at FROM device_history ORDER BY id LIMIT 1").fetchone()
        crc = zlib.crc32(record)
        db.executemany(
            "INSERT INTO device_history (data_id, saved_at, record, checksum) VALUES (1, ?, ?, ?)",
            ((f"2026-01-01T{k * 360 // 1000 // 3600:02d}:{k * 360 // 1000 // 60 % 60:02d}:"
              f"{k * 360 // 1000 % 60:02d}.{k * 360 % 1000:03d}Z", record, crc)
             for k in range(ROWS)))
    return "2026-01-01T00:00:00Z", saved


def main():
    # /healthz is 503 once the last round is three intervals old: under
    # ThreadSanitizer on two cores, four queries decoding 9999 records each
    # through the plug-in slow the rounds themselves past 1.5 s, which is
    # the machine's load, not the web view waiting on the history.
    b = Bench(HOST, SIM, host_args=["--interval", "1"])
    try:
        h = b.http
        wait_for("a saved record", lambda: b.rounds() >= 1)
        since, until = fill(b.history)
        q = f"/api/history?signal={SIGNAL}&points=9999&since={since}&until={until}"

        answers, lock = [], threading.Lock()

        def ask():
            status, headers, body = h.get(q, timeout=120)
            with lock:
                answers.append((status, headers, body))

        askers = [threading.Thread(target=ask) for _ in range(QUERIES)]
        for t in askers:
            t.start()
        # Beyond the queue's four, answered at once: every query has arrived.
        wait_for("the queries beyond the queue refused",
                 lambda: sum(a[0] == 503 for a in answers) >= QUERIES - 4, timeout=60)
        for path in ("/healthz", "/metrics", "/api/snapshot"):
            status, _, body = h.get(path, timeout=60)
            assert status == 200 and body, (path, status, body[:200])
        with lock:
            done = [a[0] for a in answers if a[0] != 503]
        assert not done, f"a history query ended before the others were served: {done}"

        for t in askers:
            t.join()
        ok = [json.loads(body) for status, _, body in answers if status == 200]
        refused = [(headers, json.loads(body.decode("utf-8")))
                   for status, headers, body in answers if status == 503]
        assert len(ok) + len(refused) == QUERIES, [a[0] for a in answers]
        assert len(refused) >= QUERIES - 4, [a[0] for a in answers]
        for headers, body in refused:
            assert int(headers["Retry-After"]) >= 1, headers
            assert ("busy with 4 history queries" in body["error"]
                    or "did not end within 10 s" in body["error"]), body
        # A slow build runs out of the deadline; a query that ends is whole.
        for answer in ok:
            assert len(answer["points"]) == 9999 and answer["skipped"] == 0, len(answer["points"])
        assert b.rounds() >= 2
    finally:
        b.close()
    print("ok")


if __name__ == "__main__":
    main()
