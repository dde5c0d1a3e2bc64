// The live clock and the live view's rules, run in the page: the learned delay, holding at the
// slowest member's edge, late members, the speed band, the order of tiles and capture problems.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { needBrowser, openPage } from "./harness.mjs";

const { playwright, skip } = await needBrowser();
const LIVE_BAND = 1;

describe("the live clock and the recording list rules", { skip: skip || false }, () => {
  let opened;
  let page;

  before(async () => {
    // The window state never comes: only the functions are used.
    opened = await openPage(playwright, { answer: (command, args) => (args && args.name === "state" ? new Promise(() => {}) : null) });
    page = opened.page;
  });
  after(async () => { if (opened) await opened.close(); });

  test("members 1 s and 3 s behind: the delay settles at 3 s, never backwards, never closer than 0.5 s to the edge", async () => {
    const r = await page.evaluate(() => {
      const clock = freshLiveClock();
      let now = 1000;
      let backwards = 0;
      let tooClose = 0;
      let last = null;
      for (let i = 0; i < 4000; i++) {
        now += 0.15;
        const members = [{ key: "a", avail: now - 1, ended: false }, { key: "b", avail: now - 3, ended: false }];
        liveStep(clock, members, now, 0.15);
        if (last !== null && clock.pos < last) backwards++;
        if (clock.pos > now - 3 - 0.5 + 1e-9) tooClose++;
        last = clock.pos;
      }
      return { lag: clock.lag, behind: now - clock.pos, backwards, tooClose, late: [...clock.late] };
    });
    assert.ok(Math.abs(r.lag - 3) < 0.05, `lag ${r.lag}`);
    // About 5 s: within the speed band of the aimed delay + margin.
    assert.ok(r.behind >= 4.5 - 1e-6 && r.behind <= 5 + LIVE_BAND, `behind ${r.behind}`);
    assert.deepEqual([r.backwards, r.tooClose, r.late], [0, 0, []]);
  });

  test("a member 15 s behind is late and holds nobody back; within 12 s it is waited for again", async () => {
    const r = await page.evaluate(() => {
      const clock = freshLiveClock(3);
      let now = 2000;
      for (let i = 0; i < 200; i++) {
        now += 0.15;
        liveStep(clock, [{ key: "a", avail: now - 1, ended: false }, { key: "c", avail: now - 15, ended: false }], now, 0.15);
      }
      const far = { late: [...clock.late], behind: now - clock.pos };
      liveStep(clock, [{ key: "a", avail: now - 1, ended: false }, { key: "c", avail: now - 11, ended: false }], now + 0.15, 0.15);
      return { far, near: { late: [...clock.late], held: clock.held } };
    });
    assert.deepEqual(r.far.late, ["c"]);
    assert.ok(r.far.behind < 6, `behind ${r.far.behind}`);
    assert.deepEqual(r.near, { late: [], held: true });
  });

  test("the edge stops: the clock stops at the limit and stays; the speed band keeps its speed until the aim", async () => {
    const r = await page.evaluate(() => {
      const clock = freshLiveClock(1);
      liveStep(clock, [{ key: "a", avail: 100, ended: false }], 101, 0.15);
      const first = clock.pos;
      const seen = [];
      for (let i = 1; i <= 20; i++) {
        liveStep(clock, [{ key: "a", avail: 100, ended: false }], 101 + i * 0.5, 0.5);
        seen.push(clock.pos);
      }
      const rates = [liveRate(1.2, 1), liveRate(0.5, LIVE_CATCH_UP), liveRate(-0.1, LIVE_CATCH_UP), liveRate(-1.2, 1),
        liveRate(-0.2, LIVE_SLOW_DOWN), liveRate(0.9, 1)];
      const rising = seen.every((v, i) => i === 0 || v >= seen[i - 1]);
      return { first, rising, end: [...new Set(seen.slice(-10))], held: clock.held, rates };
    });
    assert.equal(r.first, 98);
    assert.deepEqual([r.rising, r.end], [true, [99.5]]);
    assert.equal(r.held, true);
    assert.deepEqual(r.rates, [1.05, 1.05, 1, 0.95, 0.95, 1]);
  });

  test("tile order, capture problems, transfer rates and grid cells", async () => {
    const r = await page.evaluate(() => ({
      order: ordered(["me", "b", "c"], ["c", "x", "me"]),
      problems: [null, { source: "s" }, { source: "s", source_lost: true }, { source: "s", status: "x", frozen: true },
        { source: "s", frozen: true }, { source: "s", stalled: true }].map(captureProblem),
      rates: [rateOf([{ t: 0, have: 0 }, { t: 1000, have: 10 }], 1000), rateOf([{ t: 0, have: 0 }, { t: 2000, have: 10 }], 2000),
        rateOf([{ t: 0, have: 0 }, { t: 9000, have: 10 }, { t: 11000, have: 30 }], 11000),
        rateOf([{ t: 0, have: 5 }, { t: 2000, have: 1 }], 2000)],
      cells: [0, 1, 2, 3, 4, 5, 9, 10].map((n) => cells(n)),
    }));
    assert.deepEqual(r.order, ["c", "me", "b"]);
    assert.deepEqual(r.problems, [null, null, "Capture source closed", "Capture stopped. Retrying…",
      "The game picture is not coming through. Restarting the game brings it back", "The captured window is not updating"]);
    assert.deepEqual(r.rates, [null, 5, 10, 0]);
    assert.deepEqual(r.cells.map((c) => `${c.cols}x${c.rows}`), ["0x0", "1x1", "2x1", "2x2", "2x2", "3x2", "3x3", "4x3"]);
  });

  test("recording list rules: keep the newest, range picks, deletion and download", async () => {
    const r = await page.evaluate(() => {
      const sets = [];
      for (let i = 1; i <= 12; i++) sets.push({ id: `2026-03-${String(i).padStart(2, "0")}`, progress: { have: 10, total: 10 } });
      sets.push({ id: "2026-03-20", live: true, progress: { have: 10, total: 10 } });
      sets.push({ id: "2026-03-00", progress: { have: 0, total: 10 } });
      const newest = sets.slice().sort((a, b) => (a.id < b.id ? 1 : -1));
      const ids = ["e", "d", "c", "b", "a"];
      const cases = [
        { wanted: true, progress: { have: 0, total: 50 } }, { declined: true, progress: { have: 50, total: 50 } },
        { declined: true, progress: { have: 5, total: 50 } }, { shared: true, progress: { have: 0, total: 50 } },
        { shared: false, progress: { have: 0, total: 50 } }, { live: true, progress: { have: 50, total: 50 } },
      ];
      return {
        old: oldSessions(newest, 10),
        ranges: [pickRange(ids, "b", "d", true), pickRange(ids, "d", "b", true), pickRange(ids, "x", "b", true), pickRange(ids, "d", "b", false)],
        rows: cases.map((s) => [onThisPc(s), sizeOf(s), canDownload(s), canDelete(s)]),
        buttons: [recordButtons({}), recordButtons({ active_set: { voice: false } }), recordButtons({ active_set: { voice: true } }),
          recordButtons({ party: { on: true, shared: { set: "s" } } }), recordButtons({ active_set: {}, party: { on: true, shared: { set: "s" } } })],
      };
    });
    assert.deepEqual(r.old, ["2026-03-02", "2026-03-01"]);
    assert.deepEqual(r.ranges, [["d", "c", "b"], ["d", "c", "b"], ["b"], ["b"]]);
    assert.deepEqual(r.rows, [[true, 50, false, true], [true, 50, false, true], [true, 5, true, true],
      [false, 50, true, false], [false, 50, true, true], [true, 50, false, false]]);
    assert.deepEqual(r.buttons, [{ game: "start", debrief: "none" }, { game: "stop", debrief: "none" },
      { game: "stop", debrief: "stop" }, { game: "start", debrief: "start" }, { game: "stop", debrief: "off" }]);
  });

  test("sound levels: fixed and automatic gains with the overall, capped at 36 dB; voice direction and tone", async () => {
    const r = await page.evaluate(() => {
      const db = (mix, autoDb, overall) => Math.round(20 * Math.log10(levelOf(mix, autoDb, overall) * dbGain(autoDb)) * 100) / 100;
      return {
        levels: [db({ db: 30 }, 5, 12), db({ db: null }, 6, 0), db({ db: null }, -4, 3), db({ db: -10 }, 0, -12), db({ db: 36 }, 0, 0)],
        texts: [dbText(3.4), dbText(-2.6), dbText(0)],
        tones: [voiceTone("auto", "clear", true), voiceTone("auto", "clear", false), voiceTone("right", "mild", false),
          voiceTone("bogus", "bogus", false)],
      };
    });
    assert.deepEqual(r.levels, [36, 6, -1, -22, 36]);
    assert.deepEqual(r.texts, ["+3 dB", "\u22123 dB", "±0 dB"]);
    assert.deepEqual(r.tones, [{ pan: -0.6 }, null, { lowpass: 900, pan: 0.6 }, null]);
  });
});
