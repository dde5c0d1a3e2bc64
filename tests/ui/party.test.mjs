// The Watch Party's moves, the checking of other members' strokes and the party's tie to its room.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { needBrowser, openPage, until } from "./harness.mjs";

const { playwright, skip } = await needBrowser();

describe("Watch Party view and strokes", { skip: skip || false }, () => {
  let opened;
  let page;
  const sent = [];

  before(async () => {
    opened = await openPage(playwright, {
      answer: (command, args) => {
        if (command !== "call") return null;
        if (args.name === "state") return new Promise(() => {});
        sent.push([args.name, args.args, Date.now()]);
        return null;
      },
    });
    page = opened.page;
    await page.evaluate(() => {
      st = { id: "a", name: "A", room: { id: "r1" }, peers: [{ id: "b" }], names: { b: "B" }, colors: { b: 3 }, avatars: {},
        sets: [{ id: "s", start_us: 0, end_us: 6e8, events: [] }], events: [], party: { on: true } };
      selected = "s";
    });
  });
  after(async () => { if (opened) await opened.close(); });

  test("partyMove: play and pause, a jump over 1 s seeks, nearer re-syncs unless quiet", async () => {
    const got = await page.evaluate(() => {
      const here = (o) => Object.assign({ playing: false, pos: 10, rate: 1, now_us: 5e6, quiet: false }, o);
      return [
        partyMove({ playing: false, pos_s: 12, at_us: 0 }, here({ playing: true })),
        partyMove({ playing: true, pos_s: 10, at_us: 3e6 }, here({ rate: 2 })),
        partyMove({ playing: false, pos_s: 30, at_us: 0 }, here()),
        partyMove({ playing: false, pos_s: 10.8, at_us: 0 }, here()),
        partyMove({ playing: false, pos_s: 10.8, at_us: 0 }, here({ quiet: true })),
        partyMove({ playing: true, pos_s: -5, at_us: 5e6 }, here({ playing: true, pos: 0 })),
      ];
    });
    assert.deepEqual(got, [{ kind: "pause", to: 12, playing: false }, { kind: "play", to: 14, playing: true },
      { kind: "seek", to: 30, playing: false }, { kind: "sync", to: 10.8, playing: false }, { kind: null, to: 10.8, playing: false },
      { kind: "sync", to: 0, playing: true }]);
  });

  test("another member's seek shows as their move; own echo older than the last action is ignored", async () => {
    const got = await page.evaluate(() => {
      clock.pos = 0;
      clock.playing = false;
      partyLast = null;
      applyParty({ seq: 1, stamp: 1, origin: "b", set: "s", playing: false, pos_s: 5, at_us: nowUs(), rate: 1 });
      applyParty({ seq: 2, stamp: 2, origin: "b", set: "s", playing: false, pos_s: 30, at_us: nowUs(), rate: 1 });
      const moved = [nowM(), $("osdtext").textContent];
      actedAt = nowUs() + 1e6;
      applyParty({ seq: 3, stamp: 3, origin: "a", set: "s", playing: true, pos_s: 90, at_us: nowUs(), rate: 1 });
      applyParty({ seq: 4, stamp: 4, origin: "b", set: "other", playing: true, pos_s: 90, at_us: nowUs(), rate: 1 });
      actedAt = 0;
      return { moved, after: [nowM(), clock.playing] };
    });
    assert.deepEqual(got.moved, [30, "B moved to 0:30"]);
    assert.deepEqual(got.after, [30, false]);
    assert.deepEqual(sent.filter(([n]) => n === "party_act"), [], "a received view is not shared again");
  });

  test("peer strokes: finite points in 0..1, a capped count, sender's colour, other recordings ignored", async () => {
    const got = await page.evaluate(() => {
      watchParty = true;
      const many = Array.from({ length: 100000 }, (_, k) => (k % 7 === 0 ? NaN : k / 100000));
      const t0 = performance.now();
      const took = receiveStroke("b", { id: "x", set: "s", member: "a", color: 7, points: many, done: false });
      const ms = performance.now() - t0;
      const big = ink.live.get("b/x");
      receiveStroke("b", { id: "y", set: "s", member: "a", points: [-1, 2, "0.5", null, Infinity, 0.25, 0.123456789, 0.5] });
      const small = ink.live.get("b/y").points;
      const refused = [receiveStroke("b", { id: "z", set: "other", points: [0, 0] }), receiveStroke("b", { id: "w", set: "s", points: "0,0" }),
        receiveStroke("b", null)];
      watchParty = false;
      const off = receiveStroke("b", { id: "v", set: "s", points: [0, 0] });
      return { took, ms, count: big.points.length, inRange: big.points.every((v) => v >= 0 && v <= 1), color: big.color, small, refused, off };
    });
    assert.equal(got.took, true);
    assert.ok(got.ms < 50, `took ${got.ms} ms`);
    assert.ok(got.count <= 8000 && got.count > 0);
    assert.equal(got.inRange, true);
    assert.equal(got.color, 3);
    assert.deepEqual(got.small, [0, 1, 0.1235, 0.5]);
    assert.deepEqual(got.refused, [false, false, false]);
    assert.equal(got.off, false);
  });

  test("the pen: 4 px before a stroke, 2 px steps, sends at most every 50 ms and the done stroke at once", async () => {
    await page.evaluate(() => {
      page = "player";
      renderShell();
      watchParty = true;
      placeTiles(playGrid, [{ key: "b" }], $("playtiles"));
      const tile = playGrid.tiles.get("b").pic;
      Object.assign(tile.style, { position: "fixed", left: "0px", top: "0px", width: "320px", height: "180px", zIndex: 50 });
    });
    sent.length = 0;
    await page.mouse.move(100, 100);
    await page.mouse.down();
    await page.mouse.move(102, 101);
    await page.mouse.up();
    assert.deepEqual(sent.filter(([n]) => n === "draw"), [], "a press that moves under 4 px is no stroke");
    await page.mouse.move(100, 100);
    await page.mouse.down();
    for (let k = 1; k <= 20; k++) await page.mouse.move(100 + k * 5, 100);
    await page.mouse.move(201, 100);
    await page.mouse.up();
    const draws = await until(() => { const d = sent.filter(([n]) => n === "draw"); return d.length && d[d.length - 1][1].stroke.done && d; }, "the done stroke");
    const last = draws[draws.length - 1][1].stroke;
    assert.equal(last.member, "b");
    assert.equal(last.set, "s");
    assert.deepEqual(last.points.slice(0, 4), [0.3125, 0.5556, 0.3281, 0.5556]);
    assert.equal(last.points.length, 42, "the press and 20 moves; the last 1 px move skipped");
    const burst = await page.evaluate(async () => {
      const draws = () => window.__calls.filter(([c, a]) => c === "call" && a.name === "draw").map(([, a]) => a.args.stroke);
      const before = draws().length;
      ink.sentAt = 0;
      const s = { id: "q", member: "b", color: 0, points: [], done: false };
      for (let k = 0; k < 10; k++) { s.points.push(k / 10, 0); sendStroke(s); }
      const now = draws().length - before;
      await new Promise((r) => setTimeout(r, 120));
      const later = draws().slice(before);
      return { now, later: later.map((x) => x.points.length) };
    });
    assert.deepEqual(burst, { now: 1, later: [2, 20] }, "one send at once, then one pending send with the latest points");
    const layer = await page.evaluate(() => {
      const line = document.querySelector('.tile[data-member="b"] svg.ink polyline.stroke');
      return line && [line.getAttribute("points").split(" ").length, line.style.stroke];
    });
    assert.deepEqual(layer, [21, "var(--member-" + (await page.evaluate(() => MEMBER_COLORS[colorIndex("a")])) + ")"]);
  });

  test("a tile's menu: Add note and Copy link to this moment at the position", async () => {
    await page.evaluate(() => {
      window.__copied = [];
      navigator.clipboard.writeText = (x) => { window.__copied.push(x); return Promise.resolve(); };
      setClock(false, 75.25);
    });
    await page.mouse.click(150, 90, { button: "right" });
    const labels = await page.$$eval("#menu button[role=menuitem]", (b) => b.map((x) => x.textContent));
    assert.deepEqual(labels, ["Add noteC", "Copy link to this moment"]);
    await page.getByRole("menuitem", { name: "Copy link to this moment" }).click();
    await page.waitForFunction(() => window.__copied.length === 1);
    assert.deepEqual(await page.evaluate(() => [window.__copied, $("osdtext").textContent]), [["qvn://moment/s/75.3/all"], "Link copied"]);
  });

  test("strokes stay while paused near them and fade out once playing", async () => {
    const got = await page.evaluate(async () => {
      ink.live.clear();
      setClock(false, 40);
      receiveStroke("b", { id: "f", set: "s", member: "b", points: [0, 0, 1, 1], done: true });
      renderInk();
      const paused = document.querySelectorAll('.tile[data-member="b"] polyline').length;
      setClock(true, 40);
      ink.live.get("b/f").at = performance.now() - 1400;
      renderInk();
      const fading = Number(document.querySelector('.tile[data-member="b"] polyline').style.opacity);
      await new Promise((r) => setTimeout(r, 300));
      setClock(false, 40);
      return { paused, fading, gone: ink.live.size, lines: document.querySelectorAll('.tile[data-member="b"] polyline').length };
    });
    assert.equal(got.paused, 1);
    assert.ok(got.fading > 0 && got.fading < 0.2, `opacity ${got.fading}`);
    assert.deepEqual([got.gone, got.lines], [0, 0]);
  });

  test("the party box: Join when out, the bar with catching up, faces, debrief and Leave when in", async () => {
    const got = await page.evaluate(() => {
      const s = setById("s");
      st = Object.assign({}, st, { party: { on: true, shared: { set: "s" }, watching: { s: ["a", "b"] }, status: [{ kind: "catching", who: "b" }] } });
      watchParty = false;
      renderParty(s);
      const out = [$("wpbox").querySelector(".wpoff").textContent, $("wpbox").querySelectorAll(".wpoff [data-member]").length,
        $("shared").classList.contains("wp")];
      watchParty = true;
      renderParty(s);
      const bar = $("wpbox").querySelector(".wpbar");
      const inside = [bar.textContent, bar.querySelectorAll(".wpfaces > *").length, bar.querySelector(".wpdebrief").disabled,
        $("shared").classList.contains("wp")];
      st = Object.assign({}, st, { active_set: { id: "g", start_us: 0 } });
      renderParty(s);
      const off = $("wpbox").querySelector(".wpdebrief").disabled;
      st = Object.assign({}, st, { active_set: null });
      renderParty(null);
      return { out, inside, off, hidden: $("wpbox").hidden };
    });
    assert.deepEqual(got.out, ["Watch PartyJoin", 1, false]);
    assert.deepEqual(got.inside, ["Watch PartyCatching up with BRecord debriefLeave", 2, false, true]);
    assert.equal(got.off, true);
    assert.equal(got.hidden, true);
  });

  test("a party joined in one room is left when the room changes", async () => {
    const got = await page.evaluate(async () => {
      // The refresh after joining waits on a state that never comes here: wait for the queue only.
      setParty(true);
      await partyQueue;
      const joined = watchParty;
      st = Object.assign({}, st, { room: { id: "r2" } });
      await joinParty();
      return { joined, after: watchParty };
    });
    assert.deepEqual(got, { joined: true, after: false });
    const ons = sent.filter(([n]) => n === "party_on").map(([, a]) => a.on);
    assert.deepEqual(ons, [true, false]);
    assert.deepEqual(opened.problems, []);
  });

  test("the view carries the layout and focus; a received layout lays the player out; a live view follows the edge", async () => {
    const before = sent.length;
    const got = await page.evaluate(async () => {
      page = "player";
      watchParty = true;
      placeTiles(playGrid, [{ key: "a" }, { key: "b" }], $("playtiles"));
      playGrid.keys = ["a", "b"];
      saveLayout(playGrid, "side", 4);
      setView(playGrid, 2);
      await partyQueue;
      const stored = localStorage.getItem("layout/s");
      partyLast = { seq: 4, stamp: 4, origin: "b" };
      applyParty({ seq: 5, stamp: 5, origin: "b", set: "s", playing: false, pos_s: nowM(), at_us: nowUs(), rate: 1,
        mode: "row", slots: 0, order: ["b", "a"], focus: null });
      const laid = [playGrid.mode, playGrid.keys.join(), playGrid.focus, effectiveMode(playGrid)];
      applyParty({ seq: 6, stamp: 6, origin: "b", set: "s", playing: false, pos_s: nowM(), at_us: nowUs(), rate: 1,
        mode: "row", slots: 0, order: ["b", "a"], focus: "a" });
      const focused = [playGrid.focus, playGrid.view];
      st.sets[0].live = true;
      live = false;
      $("osdtext").textContent = "";
      applyParty({ seq: 7, stamp: 7, origin: "b", set: "s", playing: true, live: true, pos_s: 40, at_us: nowUs(), rate: 1,
        mode: "row", slots: 0, order: ["b", "a"], focus: "a" });
      const following = [followingLive(), $("osdtext").textContent];
      st.sets[0].live = false;
      live = false;
      setParty(false);
      return { stored, laid, focused, following, left: localStorage.getItem("layout/s") };
    });
    const views = sent.slice(before).filter(([n]) => n === "party_act").map(([, a]) => [a.view.mode, a.view.slots, a.view.order, a.view.focus]);
    assert.deepEqual(views, [["side", 4, ["a", "b"], null], ["side", 4, ["a", "b"], "b"]]);
    assert.equal(got.stored, null, "in a party the layout is the party's, not the recording's own");
    assert.deepEqual(got.laid, ["row", "b,a", null, "row"]);
    assert.deepEqual(got.focused, ["a", 2]);
    assert.deepEqual(got.following, [true, ""], "the live edge is followed, not taken as a move to 0:40");
    assert.equal(got.left, JSON.stringify({ mode: "row", slots: 0, order: ["b", "a"] }), "leaving keeps the party's layout for the recording");
  });
});
