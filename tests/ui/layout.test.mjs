// The tile layouts as plain functions in the page: places for every layout and tile count, their
// pixels, the layout a grid shows, saved layouts and the minimap's crop and frame test.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { needBrowser, openPage } from "./harness.mjs";

const { playwright, skip } = await needBrowser();

// Columns x rows / places (tiles and blanks) of `cells(n, id)`, for n = 1..9.
const CELLS = {
  grid: ["1x1/1", "2x1/2", "2x2/4", "2x2/4", "3x2/6", "3x2/6", "3x3/9", "3x3/9", "3x3/9"],
  side: ["1x1/1", "4x3/2", "4x3/3", "4x3/4", "5x4/5", "6x5/6", "3x3/9", "3x3/9", "3x3/9"],
  bottom: ["1x1/1", "3x4/2", "3x4/3", "3x4/4", "4x5/5", "5x6/6", "3x3/9", "3x3/9", "3x3/9"],
  row: ["1x1/1", "2x1/2", "3x1/3", "4x1/4", "3x2/6", "3x2/6", "3x3/9", "3x3/9", "3x3/9"],
};

describe("tile layouts", { skip: skip || false }, () => {
  let opened;
  let page;

  before(async () => {
    opened = await openPage(playwright, { answer: (command, args) => (args && args.name === "state" ? new Promise(() => {}) : null) });
    page = opened.page;
  });
  after(async () => { if (opened) await opened.close(); });

  test("cells: every layout and tile count, places inside the grid and never overlapping", async () => {
    const r = await page.evaluate((ids) => {
      const out = {};
      const faults = [];
      for (const id of ids) {
        out[id] = [];
        for (let n = 1; n <= 9; n++) {
          const c = cells(n, id);
          out[id].push(`${c.cols}x${c.rows}/${c.places.length}`);
          const taken = new Set();
          for (const p of c.places) {
            for (let x = p.x; x < p.x + p.w; x++) {
              for (let y = p.y; y < p.y + p.h; y++) {
                if (x >= c.cols || y >= c.rows || taken.has(`${x},${y}`)) faults.push(`${id} ${n} at ${x},${y}`);
                taken.add(`${x},${y}`);
              }
            }
          }
        }
      }
      return { out, faults, side2: cells(2, "side").places, bottom3: cells(3, "bottom").places.slice(1), none: cells(0, "grid") };
    }, Object.keys(CELLS));
    assert.deepEqual(r.out, CELLS);
    assert.deepEqual(r.faults, []);
    assert.deepEqual(r.side2, [{ x: 0, y: 0, w: 3, h: 3 }, { x: 3, y: 0, w: 1, h: 1 }], "a 3 x 3 spotlight and one tile beside it");
    assert.deepEqual(r.bottom3, [{ x: 0, y: 3, w: 1, h: 1 }, { x: 1, y: 3, w: 1, h: 1 }]);
    assert.deepEqual(r.none.places, []);
  });

  test("rects: tiles then free places, inside the area, 16:9 under the name bar, centred", async () => {
    const r = await page.evaluate((ids) => {
      const faults = [];
      const W = 1000;
      const H = 600;
      for (const id of ids) {
        for (let n = 1; n <= 6; n++) {
          for (const slots of [0, 6]) {
            const q = rects(n, id, W, H, GAP, slots, STRIP);
            const all = q.tiles.concat(q.free);
            if (q.tiles.length !== n) faults.push(`${id} ${n}/${slots}: ${q.tiles.length} tiles`);
            for (const a of all) {
              if (a.x < -1e-6 || a.y < -1e-6 || a.x + a.w > W + 1e-6 || a.y + a.h > H + 1e-6) faults.push(`${id} ${n}/${slots} outside`);
            }
            for (let i = 0; i < all.length; i++) {
              for (let j = i + 1; j < all.length; j++) {
                const a = all[i];
                const b = all[j];
                if (a.x + a.w > b.x + 1e-6 && b.x + b.w > a.x + 1e-6 && a.y + a.h > b.y + 1e-6 && b.y + b.h > a.y + 1e-6) {
                  faults.push(`${id} ${n}/${slots} overlap ${i} ${j}`);
                }
              }
            }
            const small = all[all.length - 1];
            if (Math.abs(small.h - (small.w * 9) / 16 - STRIP) > 1e-6) faults.push(`${id} ${n}/${slots} not 16:9`);
          }
        }
      }
      const round = (q) => [q.x, q.y, q.w, q.h].map((v) => Math.round(v * 10) / 10);
      const side = rects(2, "side", W, H, 6, 0, 26);
      const grid = rects(3, "grid", W, H, 6, 6, 26);
      const tiny = rects(4, "grid", 5, 5, 6, 0, 26);
      return { faults, side: side.tiles.map(round), sideFree: side.free.length, grid: [grid.tiles.length, grid.free.length],
        tiny: tiny.tiles.every((q) => q.w === 0) };
    }, Object.keys(CELLS));
    assert.deepEqual(r.faults, []);
    assert.deepEqual(r.side, [[0, 47.9, 748.5, 504.3], [754.5, 47.9, 245.5, 164.1]]);
    assert.equal(r.sideFree, 0, "the spotlight's empty places get no blank");
    assert.deepEqual(r.grid, [3, 3], "three tiles with six slots leave three free places");
    assert.equal(r.tiny, true, "an area smaller than the gaps gives empty places, not negative ones");
  });

  test("the layout shown: focus makes a spotlight, a mode that does not fit shows as grid", async () => {
    const r = await page.evaluate(() => [
      [["a", "b"], "a", "grid", 0], [["a", "b"], "a", "side", 0], [["a", "b"], "a", "row", 0], [["a"], "a", "side", 0],
      [["a", "b", "c", "d", "e"], null, "row", 0], [["a", "b", "c"], null, "row", 4], [["a", "b", "c"], null, "row", 5],
      [["a", "b"], null, "side", 0],
    ].map(([keys, focus, mode, slots]) => effectiveMode({ keys, focus, mode, slots })));
    assert.deepEqual(r, ["bottom", "side", "bottom", "grid", "grid", "row", "grid", "side"]);
  });

  test("saved layouts: bad parts read as the default, the live order keeps members who are away", async () => {
    const r = await page.evaluate(() => {
      const read = [null, {}, { mode: "spiral", slots: 9, order: ["a", 3, "b"] }, { mode: "row", slots: 3, order: [] }].map(fromSaved);
      st = { layout: { mode: "grid", slots: 0, order: ["x", "me", "c"] } };
      window.__calls.length = 0;
      liveGrid.keys = ["b", "me"];
      saveLayout(liveGrid, "side", 4);
      const sent = window.__calls.filter(([c, a]) => c === "call" && a.name === "set_layout").map(([, a]) => a.args.layout);
      const swapped = { keys: ["a", "b", "c"] };
      const swaps = [swap(swapped, "a", "c"), swap(swapped, "b", "b"), swap(swapped, "a", "zz")];
      return { read, sent, state: st.layout, swaps, keys: swapped.keys };
    });
    assert.deepEqual(r.read, [{ mode: "grid", slots: 0, order: [] }, { mode: "grid", slots: 0, order: [] },
      { mode: "grid", slots: 0, order: ["a", "b"] }, { mode: "row", slots: 3, order: [] }]);
    const layout = { mode: "side", slots: 4, order: ["b", "me", "x", "c"] };
    assert.deepEqual(r.sent, [layout]);
    assert.deepEqual(r.state, layout);
    assert.deepEqual(r.swaps, [true, false, false], "a tile dropped on itself changes nothing");
    assert.deepEqual(r.keys, ["c", "b", "a"]);
  });

  test("a text cut with an ellipsis gets its whole text as tooltip; one that fits or has a tooltip keeps its own", async () => {
    const r = await page.evaluate(() => {
      const make = (text, width, title) => {
        const e = el("span", { className: "ellip", title: title || "" }, text);
        Object.assign(e.style, { display: "inline-block", width: `${width}px`, overflow: "hidden", whiteSpace: "nowrap", textOverflow: "ellipsis" });
        const inner = el("b", {}, "x");
        e.append(inner);
        document.body.append(e);
        inner.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
        e.remove();
        return e.title;
      };
      return [make("A rather long member name", 40), make("Ann", 200), make("A rather long member name", 40, "kept")];
    });
    assert.deepEqual(r, ["A rather long member namex", "", "kept"]);
  });

  test("minimap: the crop square of the reference size, and a frame told from a flat picture", async () => {
    const r = await page.evaluate(() => {
      const size = MINIMAP_LOOK.size;
      const picture = (framed) => {
        const px = new Uint8ClampedArray(size * size * 4);
        for (let y = 0; y < size; y++) {
          for (let x = 0; x < size; x++) {
            const edge = Math.min(x, y, size - 1 - x, size - 1 - y) < 6;
            const v = framed && edge ? 220 : 40;
            px.set([v, v, v, 255], (y * size + x) * 4);
          }
        }
        return px;
      };
      return {
        crops: [minimapRect(1920, 1080, { at: [0.8, 0.05], size: 0.25 }), minimapRect(1920, 1080, { at: [1.7, 0.9], size: 0.25 }),
          minimapRect(1920, 1080, { at: [0.1, 0.1], size: 0 }), minimapRect(1080, 1920, { at: [0, 0], size: 1 })],
        framed: minimapLook(picture(true), size),
        flat: minimapLook(picture(false), size),
      };
    });
    assert.deepEqual(r.crops, [{ x: 864, y: 54, w: 270, h: 270 }, { x: 1836, y: 972, w: 84, h: 84 }, null, { x: 0, y: 0, w: 607.5, h: 607.5 }]);
    assert.equal(r.framed.reason, null);
    assert.equal(Math.round(r.framed.frame), 180);
    assert.equal(r.flat.reason, "no frame");
  });
});
