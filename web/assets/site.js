// The site page kept live: the server renders it, so every interval the
// same page is fetched again and its cabinets, banner, count and title are
// put in place of the ones shown.
"use strict";

const data = JSON.parse(document.getElementById("site-data").textContent);
const every = Math.max(1, Math.min(10, data.interval_s || 1)) * 1000;

async function refresh() {
  try {
    const r = await fetch(location.pathname + location.search, { cache: "no-store" });
    if (!r.ok) return;
    const next = new DOMParser().parseFromString(await r.text(), "text/html");
    for (const id of ["cabinets", "banner", "alarm-count", "site-size"]) {
      const now = document.getElementById(id), then = next.getElementById(id);
      if (!now || !then) continue;
      now.replaceWith(document.importNode(then, true));
    }
    document.title = next.title;
  } catch (e) {
    /* the runner away for a moment: the next try shows it */
  }
}

setInterval(refresh, every);

// A cabinet's energy is counted on the history's thread when it is asked
// for: one cabinet at a time, once a minute, so that each card can show its
// last count. A runner without history answers 404: then no more asking.
async function countEnergy() {
  for (const card of document.querySelectorAll("#cabinets li[data-id]")) {
    try {
      const r = await fetch("/api/energy?unit=" + card.dataset.id, { cache: "no-store" });
      if (r.status === 404) return false;
    } catch (e) {
      return true;
    }
  }
  return true;
}

(async () => {
  if (await countEnergy()) setInterval(countEnergy, 60000);
})();
