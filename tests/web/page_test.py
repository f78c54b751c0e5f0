"""The operator's page in headless Chromium at a desktop's and a phone's size,
against the runner and the simulator: an alarm raised and cleared through the
simulator's control file, then the link cut. The banner sits in the first
screen, the title counts the alarms, nothing scrolls sideways on the phone,
values read with their units, the reading an alarm is about is marked, the
values turn stale within three intervals of the cut, and --dump-dom with no
virtual time already shows the values. Saves a screenshot of each state."""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from browser import CHROMIUM, Browser, browser_args, have_browser  # noqa: E402
from support import Bench, pair, wait_for  # noqa: E402

HOST, SIM = sys.argv[1], sys.argv[2]
OUT = sys.argv[3] if len(sys.argv) > 3 else tempfile.gettempdir()
INTERVAL = 1.0

REGISTERS = {
    "256": pair(2345)[0], "257": pair(2345)[1],   # A phase A voltage
    "356": pair(1234)[0], "357": pair(1234)[1],   # B phase B current
    "0x6004": 777,                                # A circuit 5 current
}
SHOWN = {"A面进线-A相电压": "234.5 V", "B面进线-B相电流": "12.34 A"}
ALARM = "A面进线报警状态-B相欠压"   # side A, phase B, undervoltage
ALARM_ID = "406400201005"
ABOUT = "A面进线-B相电压"           # the reading it is about
# A reading of the feeds as the page prints it: number and unit, or a power factor.
WITH_UNIT = re.compile(r"^-?\d+(\.\d+)? (V|A|W|kWh|Hz|%|°C|%RH)$|^-?\d\.\d{3}$")

READ = """
const box = (e) => { if (!e || e.hidden) return null; const r = e.getBoundingClientRect();
  return {top: r.top, left: r.left, bottom: r.bottom, right: r.right}; };
const values = {}, marked = [];
for (const e of document.querySelectorAll('#feeds-section [data-signal]')) {
  values[e.dataset.signal] = e.textContent;
  if (e.classList.contains('alarm')) marked.push(e.dataset.signal);
}
const b12 = document.querySelector('.cell[data-side="B"][data-circuit="12"]');
const v = document.querySelector('[data-signal]');
return {title: document.title, banner: box(document.getElementById('banner')),
  banner_text: document.getElementById('banner').textContent,
  header: box(document.querySelector('header')),
  width: innerWidth, height: innerHeight, scroll_width: document.scrollingElement.scrollWidth,
  values, marked, b12: b12.textContent, b12_alarm: b12.classList.contains('alarm'),
  count: document.getElementById('alarm-count').textContent,
  log: [...document.querySelectorAll('#log li')].map(li => li.textContent),
  stale: document.body.classList.contains('stale'),
  stale_note: document.getElementById('stale-note').hidden ? null
    : document.getElementById('stale-note').textContent,
  value_colour: getComputedStyle(v).color, link: document.getElementById('link').textContent,
  dialog: document.getElementById('circuit-view').open ?
    document.getElementById('circuit-view').textContent : null,
  circuit_points: Number(document.getElementById('circuit-chart') &&
    document.getElementById('circuit-chart').dataset.points || 0)};
"""

SIZES = {"desktop": (1400, 1000, False), "phone": (390, 844, True)}


def size(d, name):
    w, h, mobile = SIZES[name]
    d.call("POST", d.s("/goog/cdp/execute"), {"cmd": "Emulation.setDeviceMetricsOverride", "params": {
        "width": w, "height": h, "deviceScaleFactor": 1, "mobile": mobile}})


def inside(box, page):
    return box and box["top"] >= 0 and box["left"] >= 0 and \
        box["bottom"] <= page["height"] and box["right"] <= page["width"]


def dump_dom(url):
    """The DOM as headless Chromium gives it with --dump-dom and no virtual time."""
    profile = tempfile.mkdtemp(prefix="ktx6-dump-")
    args = [a for a in browser_args(profile) if not a.startswith("--window-size")]
    r = subprocess.run([CHROMIUM, *args, "--dump-dom", url], capture_output=True, text=True,
                       timeout=60)
    return r.stdout


def check_dump(b):
    dom = dump_dom(b.http.base + "/")
    for name, text in SHOWN.items():
        assert re.search(f'data-signal="{name}"[^>]*>{re.escape(text)}<', dom), (name, dom[:2000])
    assert re.search(r"<title>\(2\) ", dom), re.search(r"<title>.*</title>", dom)
    assert 'id="banner" class="banner" role="alert">' in dom and f'data-id="{ALARM_ID}"' in dom
    # In Chinese: the page's words, the published names, the same values.
    status, _, zh = b.http.get("/?lang=zh")
    zh = zh.decode()
    assert status == 200 and '<html lang="zh">' in zh and "<h2>当前告警</h2>" in zh, zh[:300]
    assert "2 条当前告警" in zh and ALARM in zh and ">234.5 V<" in zh


def alarm_state(d, b, name):
    size(d, name)
    d.go(b.http.base + "/")
    # Live: the script has taken over (the age ticks) and shows both alarms.
    page = wait_for(f"the alarms on the page ({name})", lambda: (lambda p: p if p["title"].startswith("(2) ")
                    and p["b12_alarm"] and ABOUT in p["marked"] else None)(d.run(READ)))
    assert inside(page["banner"], page), (name, page["banner"], page["height"])
    # The two sit in different blocks of a round: either may be the newer.
    newest = max(b.facts()["alarms"], key=lambda a: a["raised"])
    assert "2 active alarms" in page["banner_text"] and newest["name"] in page["banner_text"] \
        and newest["label"] in page["banner_text"], (newest, page["banner_text"])
    assert page["count"] == "2 active alarms", page["count"]
    assert page["marked"] == [ABOUT], page["marked"]
    assert "alarm (0x0100)" in page["b12"], page["b12"]
    for k, v in SHOWN.items():
        assert page["values"][k] == v, (k, page["values"][k])
    plain = {k: v for k, v in page["values"].items() if v and not WITH_UNIT.match(v)}
    assert not plain, plain
    assert page["scroll_width"] <= page["width"], (name, page["scroll_width"], page["width"])
    d.screenshot(os.path.join(OUT, f"web-{name}-alarm.png"))


def circuit_view(d, b):
    # By keyboard: every cell is a link; Enter on A5 opens its view.
    assert d.run("return [...document.querySelectorAll('.cell')].every(c => c.tagName === 'A' && c.href)")
    cell = d.call("POST", d.s("/element"), {"using": "css selector",
                                             "value": '.cell[data-side="A"][data-circuit="5"]'})
    d.call("POST", d.s(f"/element/{list(cell.values())[0]}/value"), {"text": "\ue007"})
    page = wait_for("circuit A5's view", lambda: (lambda p: p if p["dialog"] and p["circuit_points"] >= 2
                                                  else None)(d.run(READ)))
    assert "7.77 A" in page["dialog"] and "A面出线-电流5" in page["dialog"], page["dialog"]
    assert page["scroll_width"] <= page["width"], page["scroll_width"]
    d.screenshot(os.path.join(OUT, "web-phone-circuit.png"))
    d.run("document.getElementById('circuit-view').close();")


def main():
    if not have_browser():
        print("SKIP: chromium and chromedriver (Debian packages chromium, chromium-driver) "
              "are not installed")
        return 77
    b = Bench(HOST, SIM, host_args=["--interval", str(INTERVAL), "--lang", "en"], registers=REGISTERS)
    br = None
    try:
        br = Browser()
        d = br.d
        wait_for("rounds saved", lambda: b.rounds() >= 3)
        b.control("alarm A:5 on", "circuit B:12 0x0100")
        wait_for("both alarms raised", lambda: len(b.facts()["alarms"]) == 2)
        check_dump(b)
        alarm_state(d, b, "desktop")
        alarm_state(d, b, "phone")
        circuit_view(d, b)

        # Cleared: the banner goes, the log says how long each lasted.
        size(d, "desktop")
        b.control("alarm A:5 off", "circuit B:12 0")
        page = wait_for("the alarms cleared", lambda: (lambda p: p if p["banner"] is None
                        and not p["title"].startswith("(") and not p["marked"] else None)(d.run(READ)))
        cleared = [line for line in page["log"] if "cleared" in line and ALARM in line]
        assert cleared and re.search(r"lasted \d+(\.\d)? (s|min)", cleared[0]), page["log"]
        d.screenshot(os.path.join(OUT, "web-desktop-cleared.png"))

        # The link cut: every request unanswered. Stale within three intervals.
        b.control("no-reply")
        cut = time.monotonic()
        page = wait_for("the values marked stale", lambda: (lambda p: p if p["stale"] and p["stale_note"]
                        else None)(d.run(READ)), timeout=3 * INTERVAL + 1, every=0.05)
        took = time.monotonic() - cut
        assert "Not live" in page["stale_note"] and "stale since" in page["stale_note"], page["stale_note"]
        assert page["value_colour"] == "rgb(107, 107, 107)", page["value_colour"]
        size(d, "phone")
        time.sleep(0.3)
        d.screenshot(os.path.join(OUT, "web-phone-stale.png"))
        b.control("none")
        wait_for("live again", lambda: (lambda p: p if not p["stale"] else None)(d.run(READ)))
        print(f"page: ok, stale {took:.1f} s after the cut; screenshots in {OUT}")
        return 0
    finally:
        try:
            if br:
                br.close()
        finally:
            b.close()


if __name__ == "__main__":
    sys.exit(main())
