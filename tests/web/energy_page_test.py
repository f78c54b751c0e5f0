"""Today's and yesterday's energy on the cabinet page in headless Chromium, in
a Berlin zone: the runner with --history against the simulator, circuit A5
drawing 36 kW and its meter reset halfway. The figures the page shows per
feed, for the cabinet and for A5 (its cell and its view) equal those of
`ktx6-host energy --by day` on the same file, up to the same instant, within
the page's rounding; the reset and the part of the day recorded are said in
words, yesterday has no records, and at 390 px the grid's figures fit their
cells. Saves a screenshot at each size."""
import csv
import io
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from browser import Browser, have_browser  # noqa: E402
from page_test import size  # noqa: E402
from support import Bench, pair, wait_for  # noqa: E402

HOST, SIM = sys.argv[1], sys.argv[2]
OUT = sys.argv[3] if len(sys.argv) > 3 else tempfile.gettempdir()
ZONE = "Europe/Berlin"
A5_POWER = 0x1000 + 18 * 4 + 4   # circuit A5's active power, two registers (W)
REGISTERS = {str(A5_POWER): pair(36000)[0], str(A5_POWER + 1): pair(36000)[1]}

READ = """
const shown = {};
for (const e of document.querySelectorAll('[data-energy]')) {
  const where = e.closest('.cell') ? 'cell' : e.closest('dialog') ? 'view' : 'page';
  shown[`${where} ${e.dataset.what} ${e.dataset.energy}`] = {text: e.textContent, title: e.title,
    fits: e.scrollWidth <= e.clientWidth, decimals: Number(e.dataset.decimals)};
}
const e = typeof energy !== 'undefined' && energy;
return {shown, counted_to: e ? e.today.counted_to : null, yesterday_since: e ? e.yesterday.since : null,
  zone: (document.getElementById('energy-zone') || {}).textContent,
  note: document.getElementById('energy-note').textContent,
  width: innerWidth, scroll_width: document.scrollingElement.scrollWidth};
"""


def report(b, until):
    """`ktx6-host energy` by day up to `until`, read back with the csv module."""
    r = subprocess.run([HOST, "energy", b.history, "--by", "day", "--format", "csv",
                        "--until", until], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, TZ=ZONE))
    assert r.returncode == 0, r.stderr
    return {(row["start"][:10], row["what"]): row for row in csv.DictReader(io.StringIO(r.stdout))}


def kwh(text):
    m = re.match(r"^(?:! )?(-?\d+(?:\.\d+)?) kWh", text)
    assert m, text
    return float(m.group(1))


def check(page, rows, today, yesterday):
    """Every figure the page shows against the report's row of its day; a day
    the file has no records of (yesterday, unless the test ran across the
    local midnight) says so."""
    checked = 0
    for key, e in page["shown"].items():
        where, what, which = key.split()
        row = rows.get((today if which == "today" else yesterday, what))
        if row is None:
            assert which == "yesterday" and e["text"] == "no records", (key, e)
            continue
        got, want = kwh(e["text"]), float(row["kwh"])
        assert abs(got - want) <= 0.5 * 10 ** -e["decimals"] + 1e-9, (key, got, want)
        if which == "today":
            full = e["title"] if where == "cell" else e["text"]
            assert re.search(r"\((< 1|\d{1,2}) % of the day so far recorded", full), (key, full)
            checked += 1
    return checked


def api(b):
    """/api/energy's answer, and its refusals."""
    v = b.http.json("/api/energy?unit=1")
    assert v["unit"] == 1 and v["zone"] == ZONE, v
    today = v["today"]
    assert today["since"].endswith("T00:00:00.000+01:00") and today["since"][:10] == today["counted_to"][:10]
    assert sorted(today["feeds"]) == ["A", "B"] and sorted(today["feeds"]["A"]["phases"]) == ["A", "B", "C"]
    assert len(today["circuits"]) == 48 and today["circuits"]["A5"]["resets"] == 1, today["circuits"]["A5"]
    assert 0 < today["coverage"] < 1 and today["cabinet"]["kwh"] >= 0
    for path, status in (("/api/energy?unit=9", 404), ("/api/energy?unit=x", 400)):
        got = b.http.get(path)[0]
        assert got == status, (path, got)


def main():
    if not have_browser():
        print("SKIP: chromium and chromedriver (Debian packages chromium, chromium-driver) "
              "are not installed")
        return 77
    os.environ["TZ"] = ZONE  # the runner's days, and the report's
    b = Bench(HOST, SIM, host_args=["--interval", "0.5", "--lang", "en"], registers=REGISTERS)
    br = None
    try:
        wait_for("rounds saved", lambda: b.rounds() >= 12)
        b.control("energy A:5 reset")
        start = b.rounds()
        wait_for("rounds after the reset", lambda: b.rounds() >= start + 12)
        api(b)
        br = Browser()
        d = br.d
        for name in ("desktop", "phone"):
            size(d, name)
            d.go(b.http.base + "/?circuit=A5")
            page = wait_for(f"today's energy on the page ({name})", lambda: (
                lambda p: p if p["counted_to"] and "view circuit_a05 today" in p["shown"]
                and "–" not in [e["text"] for e in p["shown"].values()] else None)(d.run(READ)))
            rows = report(b, page["counted_to"])
            today = page["counted_to"][:10]
            yesterday = page["yesterday_since"][:10]
            # Both feeds, the cabinet, and each circuit's cell and A5's view.
            assert check(page, rows, today, yesterday) == 2 + 1 + 48 + 1, sorted(page["shown"])
            a5 = page["shown"]["view circuit_a05 today"]["text"]
            assert kwh(a5) > 0.05 and "1 meter reset" in a5, a5
            assert page["shown"]["cell circuit_a05 today"]["text"].startswith("! "), page["shown"]
            assert page["zone"] == ", " + ZONE and "local time" in page["note"], page["note"]
            assert all(e["fits"] for k, e in page["shown"].items() if k.startswith("cell")), \
                [k for k, e in page["shown"].items() if not e["fits"]]
            assert page["scroll_width"] <= page["width"], (name, page["scroll_width"])
            # The feeds and the grid, the view closed.
            d.run("document.getElementById('circuit-view').close();"
                  "document.getElementById('feeds-section').scrollIntoView();")
            d.screenshot(os.path.join(OUT, f"web-{name}-energy.png"))
        print(f"energy page: ok, A5 today {a5}; screenshots in {OUT}")
        return 0
    finally:
        try:
            if br:
                br.close()
        finally:
            b.close()


if __name__ == "__main__":
    sys.exit(main())
