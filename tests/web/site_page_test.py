"""A site of two buses of three cabinets each (two simulators on TCP) under
ktx6-host --config with serve, history and metrics-file: /api/units parsed
back, /metrics through promtool with bus, unit, data_id and cabinet on every
series, and the site page in headless Chromium at a desktop's and a phone's
size (every cabinet, the alarm banner in the first screen, powers with their
units, nothing sideways on the phone), a cabinet opened to its own page, and
--dump-dom with no virtual time already showing the values."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from browser import Browser, have_browser  # noqa: E402
from page_test import dump_dom, inside, size  # noqa: E402
from support import Http, wait_for  # noqa: E402

HOST, SIM = sys.argv[1], sys.argv[2]
OUT = sys.argv[3] if len(sys.argv) > 3 else tempfile.gettempdir()

# (bus, unit, data id, cabinet); unit 2 of "right" in alarm.
CABINETS = [("left", 1, 11, "Row 1 / Rack 1"), ("left", 2, 12, "Row 1 / Rack 2"),
            ("left", 3, 13, "Row 1 / Rack 3"), ("right", 1, 21, "Row 2 / Rack 1"),
            ("right", 2, 22, "Row 2 / Rack 2"), ("right", 3, 23, "")]
POWER = re.compile(r"^-?\d+(\.\d\d)? k?W$")

READ = """
const box = (e) => { if (!e || e.hidden) return null; const r = e.getBoundingClientRect();
  return {top: r.top, left: r.left, bottom: r.bottom, right: r.right}; };
return {title: document.title, banner: box(document.getElementById('banner')),
  banner_text: document.getElementById('banner').textContent,
  width: innerWidth, height: innerHeight, scroll_width: document.scrollingElement.scrollWidth,
  cards: [...document.querySelectorAll('#cabinets .card')].map(c => ({id: c.dataset.id,
    name: c.querySelector('h3').textContent, where: c.querySelector('.where').textContent,
    power: [...c.querySelectorAll('.power dd')].map(d => d.textContent),
    link: c.querySelector('.badge').textContent,
    wide: c.getBoundingClientRect().right > innerWidth}))};
"""


def promtool_check(text):
    r = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


def start_sim(units, control):
    sim = subprocess.Popen([SIM, "--tcp", "127.0.0.1:0", "--unit", units, "--control", control,
                            "--static"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return sim, int(sim.stdout.readline().strip().rsplit(":", 1)[-1])


def site_file(d, ports):
    text = "interval = 0.5\nserve = \"127.0.0.1:0\"\nhistory = \"history.db\"\nmetrics-file = \"ktx6.prom\"\n"
    for bus in ("left", "right"):
        text += f"[[bus]]\nname = \"{bus}\"\ntcp = \"127.0.0.1:{ports[bus]}\"\ntimeout_ms = 300\n"
        for b, unit, data_id, cabinet in CABINETS:
            if b == bus:
                text += f"[[bus.unit]]\nunit = {unit}\ndata_id = {data_id}\n"
                text += f"cabinet = \"{cabinet}\"\n" if cabinet else ""
    path = os.path.join(d, "site.toml")
    with open(path, "w") as f:
        f.write(text)
    return path


def check_api(http, d):
    # Live: every cabinet up with fresh values (a sanitizer's slow build may lag a moment).
    units = wait_for("every cabinet live", lambda: (lambda u: u if all(x["link"] == "up" and not x["stale"]
                     for x in u) and u[4]["alarms"] == 1 else None)(http.json("/api/units")))
    assert [(u["bus"], u["unit"], u["data_id"], u["cabinet"]) for u in units] == CABINETS, units
    for u in units:
        assert u["href"] == f"/?unit={u['data_id']}" and not u["stale"] and u["age_s"] >= 0, u
        assert all(u["power"][f]["unit"] == "W" and u["power"][f]["value"] > 0 for f in "AB"), u
    assert [u["alarms"] for u in units] == [0, 0, 0, 0, 1, 0], units

    status, _, body = http.get("/metrics")
    text = body.decode()
    assert status == 200
    promtool_check(text)
    series = [line for line in text.splitlines() if line and not line.startswith("#")]
    assert series
    for line in series:
        assert re.match(r'ktx6_\w+\{bus="(left|right)",unit="\d",data_id="\d\d",cabinet="[^"]*"', line), line
    assert 'ktx6_up{bus="right",unit="2",data_id="22",cabinet="Row 2 / Rack 2"} 1' in series
    with open(os.path.join(d, "ktx6.prom")) as f:
        promtool_check(f.read())


def check_page(dr, http, name):
    size(dr, name)
    dr.go(http.base + "/")
    # Live values: a slow pass (a sanitizer's build) may show a cabinet stale for a moment.
    page = wait_for(f"the site page ({name})", lambda: (lambda p: p if len(p["cards"]) == 6
                    and p["banner"] and all(POWER.match(w) for c in p["cards"] for w in c["power"])
                    and all(c["link"] == "link up" for c in p["cards"])
                    else None)(dr.run(READ)))
    assert inside(page["banner"], page), (name, page["banner"])
    assert "1 active alarm" in page["banner_text"] and "Row 2 / Rack 2" in page["banner_text"], page
    assert page["title"].startswith("(1) "), page["title"]
    assert [c["id"] for c in page["cards"]] == [str(c[2]) for c in CABINETS]
    for card, (bus, unit, data_id, cabinet) in zip(page["cards"], CABINETS):
        assert card["name"] == (cabinet or f"data id {data_id}"), card
        assert card["where"] == f"bus {bus} · unit {unit} · data id {data_id}", card
        assert card["link"] == "link up" and not card["wide"], card
        assert all(POWER.match(p) for p in card["power"]), card
    assert page["scroll_width"] <= page["width"], (name, page["scroll_width"], page["width"])
    dr.screenshot(os.path.join(OUT, f"web-site-{name}.png"))


def main():
    if not have_browser():
        print("SKIP: chromium and chromedriver (Debian packages chromium, chromium-driver) "
              "are not installed")
        return 77
    d = tempfile.mkdtemp(prefix="ktx6-site-")
    procs, br = [], None
    err = open(os.path.join(d, "host.err"), "w+")
    try:
        ports = {}
        for bus, units in (("left", "1,2,3"), ("right", "1,2,3")):
            control = os.path.join(d, bus + ".control")
            with open(control, "w") as f:
                f.write("unit 2: alarm A:5 on\n" if bus == "right" else "")
            sim, ports[bus] = start_sim(units, control)
            procs.append(sim)
        host = subprocess.Popen([HOST, "--config", site_file(d, ports), "--rounds", "0", "--lang", "en"],
                                stdout=subprocess.DEVNULL, stderr=err, cwd=d)
        procs.append(host)

        def port():
            err.seek(0)
            m = re.search(r"web view on http://127\.0\.0\.1:(\d+)/", err.read())
            assert host.poll() is None, open(err.name).read()
            return int(m.group(1)) if m else None
        http = Http(wait_for("the web view's address", port))
        check_api(http, d)

        # Without script, as sent: values are in it (a slow pass may show a cabinet stale a moment).
        dom = wait_for("the page as sent, with values", lambda: (lambda t: t if t.count('class="card') == 6
                       and re.search(r'data-feed="A">\d+(\.\d\d)? k?W<', t) else None)(
                       dump_dom(http.base + "/")))
        zh = http.get("/?lang=zh")[2].decode()
        assert '<html lang="zh">' in zh and "KTX6 站点" in zh and "1 条当前告警" in zh, zh[:400]

        br = Browser()
        check_page(br.d, http, "desktop")
        check_page(br.d, http, "phone")
        # The page asks for each cabinet's energy in turn; then /api/units and
        # the cards give each one's last count of today and yesterday.
        counted = wait_for("each cabinet's energy counted", lambda: (lambda u: u if all(
            isinstance(x["energy"], dict) for x in u) else None)(http.json("/api/units")), timeout=60)
        for u in counted:
            today = u["energy"]["today"]
            assert today is not None and today["kwh"] >= 0 and 0 <= today["coverage"] <= 1, u
        br.d.go(http.base + "/")
        texts = wait_for("the cards' energy", lambda: br.d.run(
            "const t = [...document.querySelectorAll('.card .energy-days')].map(e => e.textContent);"
            "return t.length === 6 && t"))
        assert all(re.match(r"today \d+ kWh.* · yesterday ", t) for t in texts), texts
        br.d.screenshot(os.path.join(OUT, "web-site-desktop-energy.png"))
        # A cabinet opens its own page: the operator's page of that data id.
        size(br.d, "desktop")
        br.d.run("document.querySelector('.card[data-id=\"22\"] h3 a').click();")
        got = wait_for("cabinet 22's page", lambda: (lambda p: p if p["id"] == "22" and p["values"] else None)(
            br.d.run("return {id: document.getElementById('data-id').textContent, url: location.href, "
                     "site: !!document.getElementById('site-link'), values: document.querySelectorAll("
                     "'#feeds-section [data-signal]').length}")))
        assert "unit=22" in got["url"] and got["site"], got
        # On a phone, too, with the cabinets' names in its picker.
        size(br.d, "phone")
        br.d.go(http.base + "/?unit=22")
        phone = wait_for("cabinet 22's page on a phone", lambda: br.d.run(
            "return document.getElementById('data-id').textContent === '22' && {width: innerWidth, "
            "scroll: document.scrollingElement.scrollWidth, picked: document.getElementById('unit')"
            ".selectedOptions[0].textContent}"))
        assert phone["scroll"] <= phone["width"] and phone["picked"] == "Row 2 / Rack 2 (22)", phone
        # Another cabinet's page names the cabinet the newest alarm is of, live as at first paint.
        br.d.go(http.base + "/?unit=11")
        first = br.d.run("return document.getElementById('banner').textContent")
        # Emptied, it is written again by the script alone.
        br.d.run("document.getElementById('banner').replaceChildren()")
        live = wait_for("cabinet 11's banner, live", lambda: br.d.run(
            "return document.getElementById('banner').textContent"))
        for banner in (first, live):
            assert "newest: Row 2 / Rack 2: Feed A, phase B undervoltage" in banner, banner
        br.d.screenshot(os.path.join(OUT, "web-site-phone-cabinet.png"))
        print(f"site page: ok; screenshots in {OUT}")
        return 0
    finally:
        if br:
            br.close()
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                p.wait(timeout=10)
        err.close()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
