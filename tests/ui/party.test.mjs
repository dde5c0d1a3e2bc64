// The Watch Party's moves, the checking of other members' strokes and the party's tie to its room.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { needBrowser, openPage } from "./harness.mjs";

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
        sent.push([args.name, args.args]);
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
      const moved = [clock.pos, $("toasttext").textContent];
      actedAt = nowUs() + 1e6;
      applyParty({ seq: 3, stamp: 3, origin: "a", set: "s", playing: true, pos_s: 90, at_us: nowUs(), rate: 1 });
      applyParty({ seq: 4, stamp: 4, origin: "b", set: "other", playing: true, pos_s: 90, at_us: nowUs(), rate: 1 });
      actedAt = 0;
      return { moved, after: [clock.pos, clock.playing] };
    });
    assert.deepEqual(got.moved, [30, "B moved to 0:30"]);
    assert.deepEqual(got.after, [30, false]);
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
});
