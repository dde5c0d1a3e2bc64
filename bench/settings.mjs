// The Recordings pane of Settings in chromium with 300 recordings on this PC: the time to open the
// pane and draw its table, the time of a refresh that changes nothing while it is open, and, as the
// floor, the time to put a static copy of the drawn pane into the page. Medians of 10 and 20.
//
//   node bench/settings.mjs        (after `npm ci` in tests/ui)

import { needBrowser, openPage } from "../tests/ui/harness.mjs";

const { playwright, skip } = await needBrowser();
if (skip) {
  console.log(`settings: skipped (${skip})`);
  process.exit(0);
}

const opened = await openPage(playwright, { answer: () => null });
const { page } = opened;

const figures = await page.evaluate(async () => {
  const me = "a".repeat(64);
  const bob = "b".repeat(64);
  const now = Date.now() * 1000;
  const pad = (n) => String(n).padStart(2, "0");
  const sets = Array.from({ length: 300 }, (_, i) => ({
    id: `2026-${pad((i % 12) + 1)}-${pad((i % 28) + 1)} ${pad(i % 24)}-${pad(i % 60)}-${pad(i % 60)}-${i}`, room: "1234abcd",
    start_us: now - (300 - i) * 3600e6, end_us: now - (300 - i) * 3600e6 + 1800e6, live: false, wanted: true, shared: i % 2 === 0,
    progress: { have: 5e8 + i, total: 5e8 + i }, players: [{ owner: me, have: 3e8, parts: [{ v: true }] }, { owner: bob, have: 2e8 + i, parts: [{ v: true }] }],
    events: Array.from({ length: i % 7 }, (_, k) => ({ kind: "note", key: `${i}/${k}` })),
  }));
  const state = {
    app: "Qo Mirrowen", version: "0.65.0", protocol: 3, now_us: now, id: me, name: "Alice", lang: "en", language: "",
    colors: { [me]: 0 }, avatars: {}, invites: 0, rooms: [], room: { id: "1234abcd", name: "Team" }, peers: [],
    names: { [bob]: "Bob" }, sets, events: [], asks: [], disk: { total: 2e12, free: 8e11, hours_left: 40 }, api: { on: false },
    recording: false, party: { on: false }, hotkeys: [], capture: { quality: { id: "standard" } }, limit_mbps: 20, relays: [],
  };
  let version = 0;
  window.__answer = (command, args) => {
    if (command !== "call") return Promise.resolve(null);
    if (args.name === "data_info") return Promise.resolve({ dir: "/home/alice/.local/share/qvn", used_bytes: 1.5e11, free_bytes: 8e11 });
    if (args.name !== "state") return Promise.resolve(null);
    const a = args.args || {};
    if (!("since" in a)) return Promise.resolve(state);
    version += 1;
    if (a.since === null) return Promise.resolve({ version, full: state });
    return Promise.resolve({ version, since: a.since, changed: { now_us: Date.now() * 1000 } });
  };
  await refresh();
  const median = (list) => list.sort((x, y) => x - y)[Math.floor(list.length / 2)];
  const openTimes = [];
  for (let i = 0; i < 10; i++) {
    $("settings").close();
    delete sigs.storage;
    storageInfo = null;
    const start = performance.now();
    openSettings("storage");
    await loadStorage();
    openTimes.push(performance.now() - start);
  }
  const rows = document.querySelectorAll("#storetable tbody tr").length;
  const refreshTimes = [];
  for (let i = 0; i < 20; i++) {
    const start = performance.now();
    await refresh();
    refreshTimes.push(performance.now() - start);
  }
  const copy = $("settings").querySelector("section[data-pane=storage]").outerHTML;
  const box = document.createElement("div");
  document.body.append(box);
  const staticTimes = [];
  for (let i = 0; i < 10; i++) {
    box.replaceChildren();
    const start = performance.now();
    box.innerHTML = copy;
    void box.offsetHeight;
    staticTimes.push(performance.now() - start);
  }
  box.remove();
  return { rows, open: median(openTimes), refresh: median(refreshTimes), copy: median(staticTimes) };
});

console.log(`settings, Recordings pane with ${figures.rows} recordings: open ${figures.open.toFixed(1)} ms, ` +
  `unchanged refresh ${figures.refresh.toFixed(2)} ms, static copy ${figures.copy.toFixed(1)} ms (medians of 10, 20 and 10)`);
if (opened.problems.length) console.log(`page problems: ${opened.problems.join("; ")}`);
await opened.close();
