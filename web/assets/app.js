// The cabinet page: the snapshot, the status and the history from this
// gateway's API, refreshed on each round's Server-Sent Event.
"use strict";

const $ = (id) => document.getElementById(id);
let unit = null;          // the unit shown
let status = null;        // the last /api/status
let statusAt = 0;         // Date.now() when it arrived
let chart = null;
let catalogue = {};        // /api/catalogue: what each published name is

function fmt(v) {
  if (typeof v !== "number") return v === undefined ? "–" : String(v);
  return String(Math.round(v * 1000) / 1000);
}

// The decimals that print a value of this resolution exactly: 0.01 gives 2.
function decimals(resolution) {
  let d = 0;
  for (let r = resolution; d < 6 && Math.abs(r - Math.round(r)) > 1e-9; r *= 10) d++;
  return d;
}

// A published value as its engineering value, at its resolution.
function value(name, v) {
  const c = catalogue[name];
  if (typeof v !== "number" || !c) return fmt(v);
  const x = Math.round((v * c.scale) / c.resolution) * c.resolution;
  return (Object.is(x, -0) ? 0 : x).toFixed(decimals(c.resolution));
}

// " V" after a value, as the catalogue gives its unit.
function unitOf(name) {
  const c = catalogue[name];
  return c && c.unit ? c.unit : "";
}

function buildFeeds() {
  const body = $("feeds").querySelector("tbody");
  const cols = (side, p) => [
    `${side}面进线-${p}相电压`, `${side}面进线-${p}相电流`, `${side}面进线-${p}相有功功率`,
    `${side}面进线-${p}相功率因数`, `${side}面进线-${p}相有功电能`];
  // The totals row has no voltage or current of its own.
  const total = (side) => [
    null, null, `${side}面进线-总有功功率`, `${side}面进线-合相功率因数`, `${side}面进线-总有功电能`];
  const rows = [["A", cols("A", "A"), cols("B", "A")], ["B", cols("A", "B"), cols("B", "B")],
                ["C", cols("A", "C"), cols("B", "C")], ["Total", total("A"), total("B")]];
  for (const [label, a, b] of rows) {
    const tr = document.createElement("tr");
    if (label === "Total") tr.className = "total";
    const th = document.createElement("th");
    th.textContent = label;
    tr.appendChild(th);
    for (const name of a.concat(b)) {
      const td = document.createElement("td");
      td.className = "num";
      if (name) {
        td.dataset.signal = name;
        td.title = name;
        td.textContent = "–";
      }
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
  // Per feed: frequency, neutral and leakage, the imbalances.
  const extra = $("feed-extra");
  for (const side of ["A", "B"]) {
    const p = document.createElement("p");
    const item = (label, name) => {
      const full = `${side}面进线-${name}`, unit = unitOf(full);
      return `${label} <span data-signal="${full}" title="${full}">–</span>${unit ? " " + unit : ""}`;
    };
    p.innerHTML = `Feed ${side}: ` + [item("frequency", "频率"), item("neutral current", "零线电流"),
      item("leakage", "漏电"), item("N–E voltage", "零地电压"), item("voltage imbalance", "电压不平衡"),
      item("current imbalance", "电流不平衡")].join(", ");
    extra.appendChild(p);
  }
}

function buildCircuits() {
  const grid = $("circuits");
  for (const side of ["A", "B"]) {
    const label = document.createElement("div");
    label.className = "side";
    label.textContent = side;
    grid.appendChild(label);
    for (let n = 1; n <= 24; n++) {
      const c = document.createElement("div");
      c.className = "cell";
      c.dataset.side = side;
      c.dataset.circuit = n;
      c.title = `${side}面出线-第${n}路报警及开关状态`;
      c.innerHTML = `<b>${n}</b> <span class="state">–</span><br>` +
        `<span class="current">–</span> A / <span class="temp">–</span> °C`;
      grid.appendChild(c);
    }
  }
}

function showSnapshot(snap) {
  for (const el of document.querySelectorAll("[data-signal]"))
    el.textContent = value(el.dataset.signal, snap[el.dataset.signal]);
  for (const c of document.querySelectorAll(".cell")) {
    const s = c.dataset.side, n = c.dataset.circuit;
    const word = snap[`${s}面出线-第${n}路报警及开关状态`];
    c.dataset.state = word === undefined ? "" : String(word);
    c.classList.toggle("alarm", !!word);
    // In words, not only in colour.
    c.querySelector(".state").textContent = word === undefined ? "–"
      : word ? "alarm (0x" + word.toString(16).padStart(4, "0") + ")" : "ok";
    const current = `${s}面出线-电流${n}`;
    c.querySelector(".current").textContent = value(current, snap[current]);
    const temp = `${s}面出线-第${n}路温度`;
    c.querySelector(".temp").textContent = value(temp, snap[temp]);
  }
}

function unitFacts() {
  return status ? status.units.find((u) => u.unit === unit) : null;
}

function showAge() {
  const u = unitFacts();
  if (!u || !u.have_round) { $("age").textContent = "no round yet"; return; }
  const age = u.age_s + (Date.now() - statusAt) / 1000;
  $("age").textContent = age < 120 ? `${age.toFixed(1)} s ago` : `${Math.round(age / 60)} min ago`;
}

function showStatus() {
  $("device").textContent = status.device;
  const sel = $("unit");
  if (sel.options.length !== status.units.length) {
    sel.innerHTML = "";
    for (const u of status.units) sel.add(new Option(`${u.unit}`, u.unit));
    sel.value = unit;
  }
  const u = unitFacts();
  if (!u) return;
  $("data-id").textContent = u.data_id;
  const link = $("link");
  const up = u.last_outcome === "ok";
  link.textContent = up ? "link up" : `link: ${u.last_outcome || "not polled yet"}`;
  link.className = "badge " + (up ? "up" : "down");
  link.title = status.link;
  $("last-round").textContent = u.have_round ? u.last_completed.replace("T", " ") : "–";
  const c = u.counters;
  $("counters").textContent =
    `round ${u.round}, ${u.round_ms_last.toFixed(0)} ms; requests ${c.requests}, replies ${c.replies}, ` +
    `timeouts ${c.timeouts}, exceptions ${c.exceptions}, CRC ${c.crc_errors}, ` +
    `length ${c.length_errors}, link ${c.link_errors}; rounds ${c.rounds_completed} done, ` +
    `${c.rounds_abandoned} abandoned`;
  showAge();

  const list = $("alarms");
  list.innerHTML = "";
  for (const a of u.alarms) {
    const li = document.createElement("li");
    li.dataset.id = a.id;
    li.textContent = `${a.name} — since ${a.raised.replace("T", " ")}`;
    list.appendChild(li);
  }
  if (!u.alarms.length) list.innerHTML = '<li class="none">none</li>';

  const log = $("log");
  log.innerHTML = "";
  for (const e of status.log.filter((e) => e.unit === unit).reverse()) {
    const li = document.createElement("li");
    li.className = e.event;
    li.textContent = `${e.time.replace("T", " ")} ${e.event} ${e.name}`;
    log.appendChild(li);
  }
}

async function getJSON(url) {
  const r = await fetch(url, { cache: "no-store" });
  if (!r.ok) {
    let why = `${r.status}`;
    try { why = (await r.json()).error; } catch (e) { /* not JSON */ }
    throw new Error(why);
  }
  return r.json();
}

async function refresh() {
  try {
    status = await getJSON("/api/status");
    statusAt = Date.now();
    if (unit === null && status.units.length) unit = status.units[0].unit;
    showStatus();
    showSnapshot(await getJSON(`/api/snapshot?unit=${unit}`));
  } catch (e) {
    $("link").textContent = `no data: ${e.message}`;
    $("link").className = "badge down";
  }
}

function serverNow() {
  return Date.parse(status.now) + (Date.now() - statusAt);
}

async function draw(since, until) {
  const note = $("chart-note");
  const signal = $("signal").value;
  if (!signal) { note.textContent = "Pick a signal."; return; }
  const q = new URLSearchParams({ unit, signal, since, until });
  let data;
  try {
    data = await getJSON(`/api/history?${q}`);
  } catch (e) {
    note.textContent = `No history: ${e.message}`;
    return;
  }
  const canvas = $("chart");
  canvas.dataset.points = data.points.length;
  const left = data.skipped ? `; ${data.skipped} stored record${data.skipped === 1 ? "" : "s"}` +
    " left out: not as saved (checksum) or not whole" : "";
  if (typeof Chart === "undefined") {
    note.textContent = `${data.points.length} points${left}; ${status.chart ||
      "the chart needs Chart.js (Debian package libjs-chart.js), which did not load"}`;
    return;
  }
  note.textContent = `${data.points.length} points of ${signal}, ${since} to ${until} (UTC)${left}`;
  const labels = data.points.map((p) => p.time.slice(11, 19));
  // Engineering values, as the page shows them; no thousands separators on a reading.
  const c = catalogue[signal];
  const values = data.points.map((p) => c ? Number(value(signal, p.value)) : p.value);
  const label = c ? `${c.label}${c.unit ? " (" + c.unit + ")" : ""}` : signal;
  if (chart) chart.destroy();
  chart = new Chart(canvas, {
    type: "line",
    data: { labels, datasets: [{ label, data: values, pointRadius: 1.5, borderWidth: 1.5,
                             borderColor: "#1565c0", backgroundColor: "#1565c0" }] },
    options: { animation: false, maintainAspectRatio: false,
               scales: { x: { ticks: { maxTicksLimit: 12 } },
                         y: { ticks: { callback: (v) => String(v) } } } },
  });
}

function iso(ms) { return new Date(ms).toISOString(); }

async function start() {
  try { catalogue = await getJSON("/api/catalogue"); } catch (e) { /* values as published */ }
  buildFeeds();
  buildCircuits();
  await refresh();
  if (typeof Chart === "undefined")
    $("chart-note").textContent = (status && status.chart) ||
      "Charts need Chart.js (Debian package libjs-chart.js), which did not load.";
  try {
    const names = await getJSON("/api/signals");
    const list = $("signals");
    for (const n of names) list.appendChild(new Option(n));
    if (!$("signal").value) $("signal").value = "A面进线-A相电压";
  } catch (e) { /* the list stays empty */ }

  $("unit").addEventListener("change", (e) => { unit = Number(e.target.value); refresh(); });
  for (const b of document.querySelectorAll("button[data-range]"))
    b.addEventListener("click", () => {
      const now = serverNow();
      draw(iso(now - 1000 * Number(b.dataset.range)), iso(now));
    });
  $("range-go").addEventListener("click", () => {
    const from = $("from").value, to = $("to").value;
    if (!from || !to) { $("chart-note").textContent = "Give both from and to (UTC)."; return; }
    draw(from + "Z", to + "Z");
  });
  setInterval(showAge, 1000);

  const events = new EventSource("/events");
  events.addEventListener("round", (e) => {
    const d = JSON.parse(e.data);
    if (d.unit === unit) refresh();
  });
  events.addEventListener("alarm", () => refresh());
}

start();
