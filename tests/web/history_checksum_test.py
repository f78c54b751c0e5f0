"""The web view's chart and a stored record that is not what was saved: a
row whose checksum fails is left out of /api/history, and the answer says
how many were left out."""
import csv
import io
import json
import os
import sqlite3
import sys

sys.path.insert(0, os.path.dirname(__file__))
from support import Bench, pair, wait_for  # noqa: E402

HOST, SIM = sys.argv[1], sys.argv[2]
SIGNAL = "A面进线-A相电压"
REGISTERS = {"256": pair(2345)[0], "257": pair(2345)[1]}  # A phase A voltage


def rows(path):
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10) as db:
        return db.execute("SELECT id, saved_at FROM device_history ORDER BY id").fetchall()


def main():
    b = Bench(HOST, SIM, host_args=["--interval", "0.2"], registers=REGISTERS)
    try:
        h = b.http
        saved = wait_for("six saved records", lambda: len(rows(b.history)) >= 6 and rows(b.history))
        first, last = saved[0][1], saved[5][1]
        q = f"/api/history?signal={SIGNAL}&since={first}&until={last}"
        sound = h.json(q)
        assert sound["skipped"] == 0 and len(sound["points"]) == 6, sound
        assert all(p["value"] == 2345.0 for p in sound["points"]), sound["points"]

        # Row 3's voltage (record bytes 4-7) overwritten, its checksum left as saved.
        bad_id, bad_time = saved[2]
        db = sqlite3.connect(b.history, timeout=10)
        with db:
            (record,) = db.execute("SELECT record FROM device_history WHERE id = ?",
                                   (bad_id,)).fetchone()
            changed = record[:4] + bytes(x ^ 0x5A for x in record[4:8]) + record[8:]
            db.execute("UPDATE device_history SET record = ? WHERE id = ?", (changed, bad_id))
        db.close()

        status, headers, body = h.get(q)
        assert status == 200, (status, body)
        hist = json.loads(body)
        times = [p["time"] for p in hist["points"]]
        assert hist["skipped"] == 1 and headers["X-Skipped-Records"] == "1", (hist, headers)
        assert times == [t for _, t in saved[:6] if t != bad_time], times
        assert all(p["value"] == 2345.0 for p in hist["points"]), hist["points"]

        status, headers, body = h.get(q + "&format=csv")
        assert status == 200 and headers["X-Skipped-Records"] == "1", (status, headers)
        table = list(csv.DictReader(io.StringIO(body.decode())))
        assert [r["time"] for r in table] == times, table
        assert all(float(r["value"]) == 2345.0 for r in table), table

        # Thinned to two of the six: row 3 is one of them (every third from the
        # newest), so one point and one left out.
        thin = h.json(q + "&points=2")
        assert thin["skipped"] == 1 and [p["time"] for p in thin["points"]] == [last], thin
    finally:
        b.close()
    print("ok")


if __name__ == "__main__":
    main()
