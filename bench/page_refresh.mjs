// The main window's refresh in chromium with a busy room: 8 members, 200 recordings and 5,000
// notes. The state answers come from inside the page, so the time is the page's own script
// time. Prints the median of 20 refreshes that change nothing (target < 5 ms) and of 5 that
// get the same state whole.
//
//   node bench/page_refresh.mjs        (after `npm ci` in tests/ui)

import { needBrowser, openPage } from "../tests/ui/harness.mjs";

const { playwright, skip } = await needBrowser();
if (skip) {
  console.log(`page refresh: skipped (${skip})`);
  process.exit(0);
}

const opened = await openPage(playwright, { answer: () => null });
const { page } = opened;

const figures = await page.evaluate(async () => {
  const hex = (n, len) => n.toString(16).padStart(len, "0");
  const members = Array.from({ length: 8 }, (_, i) => hex(i + 1, 2).repeat(32));
  const now = Date.now() * 1000;
  const sets = Array.from({ length: 200 }, (_, i) => ({
    id: `2026-03-${hex((i % 28) + 1, 2)} 09-${hex(i % 60, 2)}-00-${i}`,
    title: i % 3 ? "" : `Scrim ${i}`,
    start_us: now - (200 - i) * 3600e6,
    end_us: now - (200 - i) * 3600e6 + 1800e6,
    players: members.map((owner) => ({ owner, start_us: now - (200 - i) * 3600e6, end_us: now - (200 - i) * 3600e6 + 1800e6,
      have: 100, total: 100, bytes: 5e8 })),
  }));
  const events = Array.from({ length: 5000 }, (_, i) => ({
    key: `${members[i % 8]}/${i}`, set: sets[i % 200].id, kind: "note", by: members[i % 8],
    t_us: sets[i % 200].start_us + (i % 1800) * 1e6, text: `note ${i} about the fight at the bridge`,
  }));
  const state = {
    app: "Qo Mirrowen", version: "0.65.0", protocol: 3, now_us: now, id: members[0], name: "Alice", lang: "en",
    colors: Object.fromEntries(members.map((m, i) => [m, i])), avatars: {}, invites: 0,
    rooms: [{ id: "1234abcd", name: "Team", icon: "", used_us: now }], room: { id: "1234abcd", name: "Team", icon: "" },
    peers: members.slice(1).map((id) => ({ id, connected: true, path: "direct", rtt_ms: 3, version: "0.65.0", protocol: 3 })),
    names: Object.fromEntries(members.map((m, i) => [m, `Member ${i}`])), sets, events, asks: [], disk: {},
    api: { on: false }, recording: false, party: { on: false },
  };
  let version = 0;
  let whole = false;
  window.__answer = (command, args) => {
    if (command !== "call" || args.name !== "state") return Promise.resolve(null);
    const a = args.args || {};
    if (!("since" in a)) return Promise.resolve(state);
    version += 1;
    if (whole || a.since === null) return Promise.resolve({ version, full: state });
    return Promise.resolve({ version, since: a.since, changed: { now_us: Date.now() * 1000 } });
  };
  const time = async (n) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const start = performance.now();
      await refresh();
      out.push(performance.now() - start);
    }
    out.sort((x, y) => x - y);
    return out[Math.floor(out.length / 2)];
  };
  await refresh();
  await refresh();
  const unchanged = await time(20);
  whole = true;
  const full = await time(5);
  return { unchanged, full };
});

console.log(`page refresh, 200 recordings x 5,000 notes x 8 members: unchanged ${figures.unchanged.toFixed(2)} ms ` +
  `(target < 5 ms), the same state sent whole ${figures.full.toFixed(1)} ms (median of 20 and 5)`);
if (opened.problems.length) console.log(`page problems: ${opened.problems.join("; ")}`);
await opened.close();
