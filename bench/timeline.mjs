// The Timeline of one recording with 5,000 events in chromium: the first render (items built, the
// list, lanes and chapters drawn), a refresh that changes nothing, and for scale the same list put
// back from a static copy of its nodes; then the game plan's fit of 30 cards (target < 50 ms).
// Prints medians.
//
//   node bench/timeline.mjs        (after `npm ci` in tests/ui)

import { needBrowser, openPage } from "../tests/ui/harness.mjs";

const { playwright, skip } = await needBrowser();
if (skip) {
  console.log(`timeline: skipped (${skip})`);
  process.exit(0);
}

const opened = await openPage(playwright, { answer: (c, a) => (c === "call" && a.name === "state" ? new Promise(() => {}) : null) });
const { page } = opened;
await page.setViewportSize({ width: 1600, height: 1000 });

const figures = await page.evaluate(() => {
  const me = "a".repeat(64);
  const members = Array.from({ length: 8 }, (_, i) => String(i + 1).repeat(64).slice(0, 64));
  const start = 1_700_000_000_000_000;
  const S = "2026-03-02 09-05-07";
  const kinds = ["note", "mark", "kill", "down"];
  const events = Array.from({ length: 5000 }, (_, i) => {
    const ext = i % 4 >= 2;
    return { key: `${members[i % 8]}/${i}`, author: members[i % 8], id: i, kind: kinds[i % 4],
      text: i % 4 === 1 ? "" : `note ${i} about the #push at the bridge @Member 3`, tags: ["push"], mentions: [],
      local_us: start + (i % 3600) * 1e6, seekable: true, plugin: ext ? { id: "x", name: "X" } : undefined };
  });
  const set = { id: S, start_us: start, end_us: start + 3600e6, events: events.map((e) => e.key),
    matches: Array.from({ length: 10 }, (_, n) => ({ n: n + 1, from_s: n * 360, to_s: n * 360 + 300 })) };
  st = { id: me, name: "A", room: { id: "r1", name: "Team" }, names: Object.fromEntries(members.map((m, i) => [m, `Member ${i}`])),
    peers: [], colors: {}, avatars: {}, tag_names: {}, sets: [set], events, party: { on: false } };
  idx = indexOf(st);
  selected = S;
  page = "player";
  renderShell();
  const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const timed = (n, before, fn) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      before();
      const t0 = performance.now();
      fn();
      document.body.getBoundingClientRect();
      out.push(performance.now() - t0);
    }
    return median(out);
  };
  const fresh = () => {
    idx = indexOf(st);
    for (const k of Object.keys(sigs)) delete sigs[k];
  };
  const first = timed(5, fresh, () => renderEvents());
  const unchanged = timed(20, () => {}, () => renderEvents());
  const list = $("reviewlist");
  const copy = Array.from(list.children, (n) => n.cloneNode(true));
  const rows = copy.length;
  const staticCopy = timed(5, () => list.replaceChildren(), () => list.replaceChildren(...copy.map((n) => n.cloneNode(true))));

  st = Object.assign({}, st, { board: Array.from({ length: 30 }, (_, i) => ({ card: `c:${String(i).padStart(8, "0")}`,
    text: `## Card ${i}\n- rotate on #push\n- ${"hold the bridge ".repeat(1 + (i % 5))}`, md: true, pos: i, w: 2 + (i % 5) * 2, h: 2 + (i % 7) })) });
  showRoomTab("board");
  renderBoard();
  const fit = timed(10, () => {}, () => placeBoard());

  // Hostile note texts of 4,000 characters: the slowest one's parse and render.
  const n = 4000;
  const hostile = ["*a".repeat(n / 2), "`".repeat(n), "[a](".repeat(n / 4), "**_~~==".repeat(n / 7), "@B".repeat(n / 2),
    "https://a.b/(".repeat(n / 13), "<https://".repeat(n / 9), "qvn://moment/".repeat(n / 13),
    Array.from({ length: n / 4 }, (_, k) => `${" ".repeat(k % 40)}- x`).join("\n")];
  const markdown = Math.max(...hostile.map((text) => timed(5, () => {}, () => {
    mdSpans(mdInline(text), mdHooks(null));
    mdNodes(mdParse(text), mdHooks(null), 3);
  })));
  return { first, unchanged, staticCopy, rows, fit, font: boardFontNow, markdown };
});

console.log(`timeline, 5,000 events (${figures.rows} rows): first render ${figures.first.toFixed(1)} ms, unchanged refresh ` +
  `${figures.unchanged.toFixed(2)} ms, the list from a static copy ${figures.staticCopy.toFixed(1)} ms (medians)`);
console.log(`board fit, 30 cards: ${figures.fit.toFixed(1)} ms (target < 50 ms), text size ${figures.font} px`);
console.log(`hostile 4,000-character notes: the slowest ${figures.markdown.toFixed(1)} ms to parse and render (target < 50 ms)`);
if (opened.problems.length) console.log(`page problems: ${opened.problems.join("; ")}`);
await opened.close();
