"""The page in headless Chromium, driven through chromedriver, against the
runner and the simulator: the values shown are the simulator's registers,
an alarm and a circuit state set through the simulator's control file appear
and then clear without a reload, and the chart draws the stored history.
Saves a screenshot."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from browser import CHROMIUM, DRIVER, Driver, browser_args, free_port  # noqa: E402
from support import Bench, pair, wait_for  # noqa: E402

HOST, SIM = sys.argv[1], sys.argv[2]
OUT = sys.argv[3] if len(sys.argv) > 3 else tempfile.gettempdir()

REGISTERS = {
    "256": pair(2345)[0], "257": pair(2345)[1],   # A phase A voltage
    "356": pair(1234)[0], "357": pair(1234)[1],   # B phase B current
    "0x2C02": 253,                                # A circuit 3 temperature, 0.1 degree
    "0x6004": 777,                                # A circuit 5 current
}
# Engineering values at their resolution, with their units: 0.1 V, 0.01 A.
SHOWN = {"A面进线-A相电压": "234.5 V", "B面进线-B相电流": "12.34 A"}
ALARM = "A面进线报警状态-B相欠压"

# What the test reads off the page, in one call.
READ_PAGE = """
const out = {values: {}, cells: {}};
for (const el of document.querySelectorAll('[data-signal]')) out.values[el.dataset.signal] = el.textContent;
for (const c of document.querySelectorAll('.cell'))
  out.cells[c.dataset.side + c.dataset.circuit] = {state: c.dataset.state, alarm: c.classList.contains('alarm'),
    state_text: c.querySelector('.state').textContent,
    current: c.querySelector('.current').textContent, temp: c.querySelector('.temp').textContent};
out.alarms = [...document.querySelectorAll('#alarms li')].map(li => li.textContent);
out.log = [...document.querySelectorAll('#log li')].map(li => li.textContent);
out.counters = document.getElementById('counters').textContent;
out.link = document.getElementById('link').textContent;
const canvas = document.getElementById('chart');
const chart = (typeof Chart !== 'undefined') && Chart.getChart(canvas);
out.chart = chart ? {points: chart.data.datasets[0].data.length, values: chart.data.datasets[0].data,
                     listed: Number(canvas.dataset.points)} : null;
out.note = document.getElementById('chart-note').textContent;
return out;
"""


def main():
    if not (os.path.exists(CHROMIUM) and os.path.exists(DRIVER)):
        print("SKIP: chromium and chromedriver (Debian packages chromium, chromium-driver) "
              "are not installed")
        return 77
    b = Bench(HOST, SIM, host_args=["--interval", "0.5"], registers=REGISTERS)
    profile = tempfile.mkdtemp(prefix="ktx6-chromium-")
    dport = free_port()
    driver_proc = subprocess.Popen([DRIVER, f"--port={dport}"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
    d = Driver(dport)
    try:
        wait_for("chromedriver", lambda: d.call("GET", "/status")["ready"])
        d.start(browser_args(profile))
        wait_for("rounds saved for the chart", lambda: b.rounds() >= 3)
        d.go(b.http.base + "/")

        # The values shown are the simulator's registers.
        page = wait_for("the snapshot on the page",
                        lambda: (lambda p: p if all(p["values"].get(k) == v for k, v in SHOWN.items())
                                 else None)(d.run(READ_PAGE)))
        assert page["cells"]["A3"]["temp"] == "25.3 °C", page["cells"]["A3"]
        assert page["cells"]["A5"]["current"] == "7.77 A", page["cells"]["A5"]
        assert page["cells"]["A5"]["state_text"] == "ok", page["cells"]["A5"]
        assert page["link"] == "link up", page["link"]
        assert page["alarms"] == ["none"] and page["cells"]["B12"]["state"] == "0", page

        # The alarm raised and a circuit state set in the simulator, while
        # the page stays open: both arrive through its event stream.
        b.control("alarm A:5 on", "circuit B:12 0x0100")
        # The two sit in different blocks of a round: one may show a round
        # before the other.
        page = wait_for("the alarm and circuit B12's state on the page",
                        lambda: (lambda p: p if any(ALARM in a for a in p["alarms"])
                                 and p["cells"]["B12"]["state"] != "0" else None)(d.run(READ_PAGE)))
        assert page["cells"]["B12"] == {**page["cells"]["B12"], "state": "256", "alarm": True,
                                        "state_text": "alarm (0x0100)"}, page["cells"]["B12"]
        assert not page["cells"]["A12"]["alarm"] and page["cells"]["A12"]["state"] == "0"
        # The log names the alarm by its label and its published name.
        assert any(re.search(f"raised .*{ALARM}", line) for line in page["log"]), page["log"]

        # The chart of the last 15 minutes draws the stored points.
        d.run("document.getElementById('signal').value = arguments[0];"
              "document.querySelector('button[data-range=\"900\"]').click();", "A面进线-A相电压")
        page = wait_for("the chart", lambda: (lambda p: p if p["chart"] and p["chart"]["points"] >= 3
                                              else None)(d.run(READ_PAGE)))
        c = page["chart"]
        assert c["points"] == c["listed"] and set(c["values"]) == {234.5}, c
        shot = os.path.join(OUT, "web.png")
        d.screenshot(shot)

        # The alarm clears and the circuit goes back to 0 in the simulator;
        # the page follows, with no reload.
        counters = page["counters"]
        b.control("alarm A:5 off", "circuit B:12 0")
        page = wait_for("the alarm cleared",
                        lambda: (lambda p: p if p["alarms"] == ["none"] else None)(d.run(READ_PAGE)))
        assert any(re.search(f"cleared .*{ALARM}", line) for line in page["log"]), page["log"]
        page = wait_for("circuit B12 back to 0",
                        lambda: (lambda p: p if p["cells"]["B12"]["state"] == "0" else None)(d.run(READ_PAGE)))
        assert not page["cells"]["B12"]["alarm"] and page["counters"] != counters

        # Without Chart.js the page shows everything else and says why.
        d.call("POST", d.s("/goog/cdp/execute"), {"cmd": "Network.enable", "params": {}})
        d.call("POST", d.s("/goog/cdp/execute"),
               {"cmd": "Network.setBlockedURLs", "params": {"urls": ["*/chart.js"]}})
        d.go(b.http.base + "/")
        # The values are in the page as sent; the note comes once the script has run.
        page = wait_for("the page without Chart.js",
                        lambda: (lambda p: p if all(p["values"].get(k) == v for k, v in SHOWN.items())
                                 and p["note"] else None)(d.run(READ_PAGE)))
        assert page["chart"] is None and "libjs-chart.js" in page["note"], page["note"]
        print(f"browser: ok, screenshot {shot}")
        return 0
    finally:
        try:
            d.quit()
        finally:
            driver_proc.terminate()
            driver_proc.wait()
            shutil.rmtree(profile, ignore_errors=True)
            b.close()


if __name__ == "__main__":
    sys.exit(main())
