// The cabinet page. The server sends it with the current values in it; this
// keeps them live: each round's Server-Sent Event makes it fetch the status
// and the snapshot again, and the elements that hold a reading (data-signal,
// a published name) are written from the catalogue (/api/catalogue).
"use strict";

const $ = (id) => document.getElementById(id);
const page = JSON.parse($("page-data").textContent);
const t = (en) => page.words[en] || en;
const unit = page.unit;
let status = null;        // the last /api/status
let statusAt = 0;         // Date.now() when it arrived
let catalogue = null;     // what each published name is
let snapshot = null;      // the unit's last snapshot
let utc = localStorage.getItem("ktx6.utc") === "1";
const charts = {};        // canvas id: its Chart and what it shows

// The decimals that print a value of this resolution exactly: 0.01 gives 2.
function decimals(resolution) {
  let d = 0;
  for (let r = resolution; d < 6 && Math.abs(r - Math.round(r)) > 1e-9; r *= 10) d++;
  return d;
}

function hex(word) { return "0x" + word.toString(16).toUpperCase().padStart(4, "0"); }

// "ok", or "alarm (0x0100)" with the bits the unit profile names.
function stateText(word) {
  if (!word) return t("ok");
  const bits = [];
  for (let b = 0; b < 16; b++)
    if (word & (1 << b) && page.state_bits[b]) bits.push(page.state_bits[b]);
  return `${t("alarm")} (${hex(word)}${bits.length ? ": " + bits.join(", ") : ""})`;
}

// A published value as the page shows it, the way the server writes it.
function shown(name, v) {
  const c = catalogue && catalogue[name];
  if (v === undefined || v === null) return "–";
  if (c && c.quantity === "state" && typeof v === "number") return stateText(v);
  if (c && c.alarm === true) return t(v === "告警" ? "alarm" : "ok");
  if (typeof v !== "number" || !c) return String(v);
  const x = Math.round((v * c.scale) / c.resolution) * c.resolution;
  const text = (Object.is(x, -0) ? 0 : x).toFixed(decimals(c.resolution));
  return c.unit ? `${text} ${c.unit}` : text;
}

function engineering(name, v) {
  const c = catalogue && catalogue[name];
  if (!c || typeof v !== "number") return v;
  return Number((Math.round((v * c.scale) / c.resolution) * c.resolution).toFixed(decimals(c.resolution)));
}

// A time for people, in the browser's zone or in UTC.
function clock(iso, withDate) {
  const d = new Date(iso);
  if (isNaN(d)) return iso;
  const p = (n) => String(n).padStart(2, "0");
  const f = utc ? [d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate(), d.getUTCHours(),
                   d.getUTCMinutes(), d.getUTCSeconds()]
                : [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(),
                   d.getSeconds()];
  return (withDate ? `${f[0]}-${p(f[1])}-${p(f[2])} ` : "") + `${p(f[3])}:${p(f[4])}:${p(f[5])}` +
    (utc ? " UTC" : "");
}

function timeEl(iso, withDate) {
  const el = document.createElement("time");
  el.setAttribute("datetime", iso);
  if (withDate) el.dataset.date = "";
  el.textContent = clock(iso, withDate);
  return el;
}

function showTimes(root) {
  for (const el of (root || document).querySelectorAll("time[datetime]"))
    el.textContent = clock(el.getAttribute("datetime"), el.hasAttribute("data-date"));
  $("zone").textContent = `${t("Times")}: ${utc ? "UTC" : t("local")}`;
  $("zone").setAttribute("aria-pressed", String(utc));
}

function duration(s) {
  if (s < 120) return `${s.toFixed(1)} ${t("s")}`;
  if (s < 7200) return `${Math.round(s / 60)} ${t("min")}`;
  return `${(s / 3600).toFixed(1)} ${t("h")}`;
}
const ago = (s) => duration(s) + (page.lang === "zh" ? t("ago") : " ago");

// Elements: el("li", {className: "x"}, "text", child, ...).
function el(tag, props, ...kids) {
  const e = Object.assign(document.createElement(tag), props || {});
  for (const k of kids) e.append(k);
  return e;
}

// An alarm's label and, to match it with the framework, its published name.
function alarmWords(a) {
  if (page.lang === "zh" || !a.label) return [a.name];
  return [a.label, " ", el("span", { className: "name", textContent: a.name })];
}

function unitFacts() {
  return status ? status.units.find((u) => u.unit === unit) : null;
}

function allAlarms() {
  const list = [];
  for (const u of status.units) for (const a of u.alarms) list.push(a);
  return list.sort((a, b) => (a.raised < b.raised ? 1 : a.raised > b.raised ? -1 : 0));
}

function age() {
  const u = unitFacts();
  return u && u.have_round ? u.age_s + (Date.now() - statusAt) / 1000 : null;
}

// Nothing reads as live that is not: the link down, or the last complete
// round older than three intervals.
function showFreshness() {
  const u = unitFacts();
  if (!u) return;
  const a = age();
  $("age").textContent = a === null ? t("no round yet") : ago(a);
  const stale = u.stale || a === null || a > status.stale_after_s;
  document.body.classList.toggle("stale", stale);
  const note = $("stale-note");
  note.hidden = !stale;
  if (stale) {
    note.replaceChildren(el("b", { textContent: t("Not live") }), " ",
      ...(u.have_round ? [t("stale since"), " ", timeEl(u.last_completed, true), ": ",
                          t("the values are those of the last complete round")]
                       : [t("no complete round yet")]));
  }
  $("link").className = "badge " + (stale ? "down" : "up");
  const b = $("banner").querySelector(".ago");
  const newest = status.units.length && allAlarms()[0];
  if (b && newest && newest.age_s !== undefined) b.textContent = ago(newest.age_s + (Date.now() - statusAt) / 1000);
}

function showBanner() {
  const list = allAlarms();
  const count = `${list.length} ${t(list.length === 1 ? "active alarm" : "active alarms")}`;
  document.title = (list.length ? `(${list.length}) ` : "") + t("KTX6 cabinet");
  const badge = $("alarm-count");
  badge.textContent = count;
  badge.className = "badge " + (list.length ? "on" : "none");
  const banner = $("banner");
  banner.hidden = !list.length;
  if (!list.length) return banner.replaceChildren();
  const a = list[0];
  // An alarm found active when the runner started has no raised time.
  const since = a.raised ? [` — ${t("since")} `, timeEl(a.raised, false), " (",
    el("span", { className: "ago", textContent: ago(a.age_s) }), ")"] : [];
  // In a site the newest may be another cabinet's: named, with a link to it.
  const owner = status.site && status.units.find((u) => u.alarms.includes(a) && u.unit !== unit);
  const whose = owner ? [el("a", { href: `/?unit=${owner.unit}&lang=${page.lang}`,
    textContent: owner.cabinet || `${t("data id")} ${owner.unit}` }), ": "] : [];
  banner.replaceChildren(el("b", { className: "count", textContent: count }), " ",
    el("span", {}, `${t("newest")}: `, ...whose, ...alarmWords(a), ...since));
}

function showHeader(u) {
  $("device").textContent = status.device;
  $("data-id").textContent = u.data_id;
  const link = $("link");
  link.textContent = u.last_outcome === "ok" ? t("link up")
    : `${t("link down")}: ${u.last_outcome || t("not polled yet")}`;
  link.title = status.link;
  $("last-round").replaceChildren(u.have_round ? timeEl(u.last_completed, false) : "–");
  const c = u.counters;
  $("counters").textContent = `${t("round")} ${u.round}, ${t("requests")} ${c.requests}, ` +
    `${t("replies")} ${c.replies}, ${t("timeouts")} ${c.timeouts}, ${t("exceptions")} ${c.exceptions}, ` +
    `CRC ${c.crc_errors}, ${t("length")} ${c.length_errors}, ${t("link")} ${c.link_errors}, ` +
    `${t("rounds done")} ${c.rounds_completed}, ${t("abandoned")} ${c.rounds_abandoned}`;
}

function showAlarms(u) {
  const list = $("alarms");
  list.replaceChildren(...u.alarms.map((a) => el("li", { className: "raised" }, ...alarmWords(a),
    ...(a.raised ? [` — ${t("since")} `, timeEl(a.raised, true)] : []))));
  for (const [i, a] of u.alarms.entries()) list.children[i].dataset.id = a.id;
  if (!u.alarms.length) list.append(el("li", { className: "none", textContent: t("none") }));
  const log = status.log.filter((e) => e.unit === unit).reverse();
  $("log").replaceChildren(...log.map((e) => el("li", { className: e.event }, timeEl(e.time, true), " ",
    el("b", { textContent: t(e.event) }), " ", ...alarmWords(e),
    ...(e.lasted_s !== undefined ? [` — ${t("lasted")} `,
      el("span", { className: "lasted", textContent: duration(e.lasted_s) })] : []))));
}

// The readings: their values, and those an active alarm is about marked.
function showValues(u) {
  const about = new Map();
  for (const a of u.alarms)
    for (const n of a.about || []) about.set(n, page.lang === "zh" ? a.name : a.label);
  for (const e of document.querySelectorAll("[data-signal]")) {
    const name = e.dataset.signal;
    if (snapshot && catalogue && name in snapshot) e.textContent = shown(name, snapshot[name]);
    if (e.dataset.title === undefined) e.dataset.title = e.title.replace(/^.*?: (?=.* — )/, "");
    const mark = about.get(name);
    e.classList.toggle("alarm", mark !== undefined);
    e.title = mark !== undefined ? `${mark}: ${e.dataset.title}` : e.dataset.title;
  }
  if (!snapshot) return;
  for (const c of document.querySelectorAll(".cell")) {
    const word = snapshot[c.querySelector(".state").dataset.signal];
    c.dataset.state = word === undefined ? "" : String(word);
    c.classList.toggle("alarm", !!word);
  }
}

// Today's and yesterday's energy (/api/energy), written as the server writes
// it: "12.4 kWh (83 % of the day recorded, 1 meter reset)".
let energy = page.energy || null;
let energyAt = 0;         // Date.now() of the last fetch
const ENERGY_EVERY = 60e3;  // the server counts anew at most once a minute

function energyText(a, decimals, today) {
  const count = (n, one, many) => `${n}${page.lang === "zh" ? "" : " "}${t(n === 1 ? one : many)}`;
  const notes = [];
  const pct = Math.floor(a.coverage * 100);
  if (a.coverage < 0.9995)
    notes.push(`${pct === 0 && a.coverage > 0 ? "< 1" : pct} % ${t(today ? "of the day so far recorded" : "of the day recorded")}`);
  if (a.resets) notes.push(count(a.resets, "meter reset", "meter resets"));
  if (a.flagged) notes.push(count(a.flagged, "implausible step left out", "implausible steps left out"));
  if (a.gaps) notes.push(count(a.gaps, "gap in the records", "gaps in the records"));
  const x = Math.round(a.kwh * 10 ** decimals) / 10 ** decimals;
  const text = `${(Object.is(x, -0) ? 0 : x).toFixed(decimals)} kWh`;
  return notes.length ? `${text} (${notes.join(", ")})` : text;
}

// The amount of "cabinet", "feed_a" or "circuit_a05" in a day of /api/energy.
function energyOf(day, what) {
  if (what === "cabinet") return day.cabinet;
  let m = /^feed_([ab])$/.exec(what);
  if (m) return day.feeds[m[1].toUpperCase()];
  m = /^circuit_([ab])(\d\d)$/.exec(what);
  return m ? day.circuits[m[1].toUpperCase() + Number(m[2])] : undefined;
}

function showEnergy(root) {
  if (!energy) return;
  for (const e of (root || document).querySelectorAll("[data-energy]")) {
    const today = e.dataset.energy === "today";
    const day = energy[e.dataset.energy];
    const a = energyOf(day, e.dataset.what);
    const full = a ? energyText(a, Number(e.dataset.decimals), today)
      : day.cabinet ? "–" : t("no records");
    if (e.dataset.compact === undefined) { e.textContent = full; continue; }
    e.title = a ? `${t("Energy today")}: ${full}` : t("Energy today");
    const short = full.split(" (")[0];
    e.textContent = a && (a.resets || a.flagged) ? `! ${short}` : short;
  }
  const zone = $("energy-zone");
  if (zone) zone.textContent = energy.zone ? `, ${energy.zone}` : "";
}

async function refreshEnergy() {
  if (!page.history) return;
  energyAt = Date.now();
  try { energy = await getJSON(`/api/energy?unit=${unit}`); } catch (e) { return; /* kept as it was */ }
  showEnergy();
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
    const u = unitFacts();
    if (!u) return;
    try { snapshot = await getJSON(`/api/snapshot?unit=${unit}`); } catch (e) { /* none yet */ }
    showHeader(u);
    showBanner();
    showAlarms(u);
    showValues(u);
    showFreshness();
  } catch (e) {
    document.body.classList.add("stale");
    $("link").textContent = `${t("link down")}: ${e.message}`;
    $("link").className = "badge down";
  }
}

function serverNow() {
  return status ? Date.parse(status.now) + (Date.now() - statusAt) : Date.now();
}

// A chart of one signal from the history, in engineering values and its unit.
async function draw(canvasId, note, signal, since, until) {
  if (!signal) { note.textContent = t("Pick a signal."); return; }
  const q = new URLSearchParams({ unit, signal, since, until });
  let data;
  try {
    data = await getJSON(`/api/history?${q}`);
  } catch (e) {
    note.textContent = `${t("No history")}: ${e.message}`;
    return;
  }
  const canvas = $(canvasId);
  canvas.dataset.points = data.points.length;
  const left = data.skipped ? `; ${data.skipped} ${t("records left out: not as saved (checksum) or not whole")}` : "";
  if (typeof Chart === "undefined") {
    note.textContent = `${data.points.length} ${t("points")}${left}; ${(status && status.chart) ||
      "the chart needs Chart.js (Debian package libjs-chart.js), which did not load"}`;
    return;
  }
  const c = catalogue && catalogue[signal];
  const label = c && page.lang !== "zh" ? c.label : signal;
  note.replaceChildren(`${data.points.length} ${t("points")}: ${label}${c && c.unit ? " (" + c.unit + ")" : ""}, `,
    timeEl(since, true), " – ", timeEl(until, true), left);
  const long = Date.parse(until) - Date.parse(since) > 86400e3;
  const labels = data.points.map((p) => clock(p.time, long));
  const values = data.points.map((p) => engineering(signal, p.value));
  if (charts[canvasId]) charts[canvasId].chart.destroy();
  const chart = new Chart(canvas, {
    type: "line",
    data: { labels, datasets: [{ label, data: values, pointRadius: 1.5, borderWidth: 1.5,
                                 borderColor: "#1565c0", backgroundColor: "#1565c0" }] },
    options: { animation: false, maintainAspectRatio: false,
               plugins: { tooltip: { callbacks: { label: (x) => `${x.parsed.y}${c && c.unit ? " " + c.unit : ""}` } } },
               scales: { x: { ticks: { maxTicksLimit: 8 } },
                         // The unit on the axis; no thousands separators on a reading.
                         y: { title: { display: !!(c && c.unit), text: c ? c.unit : "" },
                              ticks: { callback: (v) => String(v) } } } },
  });
  charts[canvasId] = { chart, redraw: () => draw(canvasId, note, signal, since, until) };
}

function lastMinutes(canvasId, note, signal, seconds) {
  const now = serverNow();
  const iso = (ms) => new Date(ms).toISOString();
  return draw(canvasId, note, signal, iso(now - 1000 * seconds), iso(now));
}

function drawMain(seconds) {
  return lastMinutes("chart", $("chart-note"), $("signal").value, seconds);
}

// A circuit's own view, as the server writes it for ?circuit=A5.
async function openCircuit(href) {
  const dialog = $("circuit-view");
  try {
    const r = await fetch(href, { cache: "no-store" });
    const doc = new DOMParser().parseFromString(await r.text(), "text/html");
    const got = doc.getElementById("circuit-view");
    if (!got) return;
    dialog.replaceChildren(...got.childNodes);
  } catch (e) {
    return;
  }
  if (dialog.open) dialog.close();
  dialog.showModal();
  history.replaceState(null, "", href);
  wireCircuit();
}

function wireCircuit() {
  const dialog = $("circuit-view");
  const u = unitFacts();
  if (u) showValues(u);
  showEnergy(dialog);
  showTimes(dialog);
  const first = dialog.querySelector("[data-chart]");
  const current = [...dialog.querySelectorAll("[data-chart]")].find((b) =>
    catalogue && catalogue[b.dataset.chart] && catalogue[b.dataset.chart].quantity === "current") || first;
  if (current) lastMinutes("circuit-chart", $("circuit-note"), current.dataset.chart, 900);
}

function wire() {
  $("circuits-section").addEventListener("click", (e) => {
    const cell = e.target.closest("a.cell");
    if (!cell) return;
    e.preventDefault();
    openCircuit(cell.getAttribute("href"));
  });
  const dialog = $("circuit-view");
  dialog.addEventListener("click", (e) => {
    const b = e.target.closest("[data-chart]");
    if (b) lastMinutes("circuit-chart", $("circuit-note"), b.dataset.chart, 900);
  });
  dialog.addEventListener("close", () => {
    const q = new URLSearchParams(location.search);
    q.delete("circuit");
    history.replaceState(null, "", "?" + q);
  });
  $("unit").addEventListener("change", (e) => e.target.form.submit());
  $("zone").hidden = false;
  $("zone").addEventListener("click", () => {
    utc = !utc;
    localStorage.setItem("ktx6.utc", utc ? "1" : "0");
    showTimes();
    for (const c of Object.values(charts)) c.redraw();
  });
  for (const b of document.querySelectorAll("button[data-range]"))
    b.addEventListener("click", () => drawMain(Number(b.dataset.range)));
  $("range-go").addEventListener("click", () => {
    const from = $("from").value, to = $("to").value;
    if (!from || !to) { $("chart-note").textContent = t("Give both from and to."); return; }
    // The inputs are in the zone the page shows.
    const iso = (v) => new Date(utc ? v + "Z" : v).toISOString();
    draw("chart", $("chart-note"), $("signal").value, iso(from), iso(to));
  });
}

async function fillSignals() {
  try {
    const names = await getJSON("/api/signals");
    const list = $("signals");
    for (const n of names) {
      const c = catalogue && catalogue[n];
      list.append(new Option(c && page.lang !== "zh" ? c.label : "", n));
    }
    if (!$("signal").value && names.length) $("signal").value = names[0];
  } catch (e) { /* the list stays empty */ }
}

async function start() {
  wire();
  showTimes();
  try { catalogue = await getJSON("/api/catalogue"); } catch (e) { /* values as the server wrote them */ }
  await refresh();
  refreshEnergy();
  fillSignals();
  if (typeof Chart === "undefined")
    $("chart-note").textContent = (status && status.chart) ||
      "Charts need Chart.js (Debian package libjs-chart.js), which did not load.";
  else
    drawMain(900);
  const dialog = $("circuit-view");
  if (dialog.open) {
    dialog.close();
    dialog.showModal();
    wireCircuit();
  }
  setInterval(() => { if (status) showFreshness(); }, 1000);

  const events = new EventSource("/events");
  events.addEventListener("round", (e) => {
    if (JSON.parse(e.data).unit !== unit) return;
    refresh();
    if (Date.now() - energyAt >= ENERGY_EVERY) refreshEnergy();
  });
  events.addEventListener("alarm", () => refresh());
}

start();
