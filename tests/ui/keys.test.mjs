// The page's one key handler: the order of its rules, the player's keys with Shift and the
// auto-repeat, full-width keys, the stage digits, and the capture keys while recording. The
// player's own functions are replaced by recorders so that each key's call can be read back.

import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import { needBrowser, openPage, pageState, StandIn, until } from "./harness.mjs";

const { playwright, skip } = await needBrowser();

const me = "a".repeat(64);

const state = (extra = {}) => pageState(me, {
  sets: [{ id: "2026-03-01 10-00-00", room: "1234abcd", players: [], events: [] }], ...extra,
});

describe("the page's keys", { skip: skip || false }, () => {
  let opened;
  let page;
  const native = new StandIn(state(), { direct: false });

  before(async () => {
    opened = await openPage(playwright, { answer: (c, a) => native.answer(c, a) });
    page = opened.page;
    await until(() => page.evaluate(() => ready), "the first state");
  });
  after(async () => { if (opened) await opened.close(); });
  beforeEach(async () => {
    native.state = state();
    await page.evaluate(async () => {
      for (const d of document.querySelectorAll("dialog[open]")) d.close();
      if (document.activeElement) document.activeElement.blur();
      await refresh();
      page = "player";
      selected = "2026-03-01 10-00-00";
      window.__did = [];
      for (const name of ["togglePlay", "jump", "changeRate", "toggleMute", "setVolume", "stepNote", "stepMatch", "toggleInk", "stepSet", "seekEdge"]) {
        window[name] = (...args) => window.__did.push([name, ...args]);
      }
      window.setView = (grid, view) => window.__did.push(["setView", view]);
      window.placeTiles = () => {};
      playGrid.keys = ["x", "y", "z"];
      $("micbtn").onclick = () => window.__did.push(["mic"]);
    });
  });

  const did = () => page.evaluate(() => window.__did);
  const key = (type, init) => page.evaluate(([t, i]) => document.body.dispatchEvent(new KeyboardEvent(t, { bubbles: true, cancelable: true, ...i })), [type, init]);

  test("the player's keys: Shift steps, Space held toggles once, full-width J, Ctrl with arrows", async () => {
    await page.keyboard.press("Shift+ArrowLeft");
    await page.keyboard.press("Shift+J");
    await page.keyboard.press("j");
    await page.keyboard.press("Shift+P");
    await page.keyboard.press("p");
    await page.keyboard.press("Control+ArrowRight");
    await key("keydown", { key: " ", code: "Space" });
    await key("keydown", { key: " ", code: "Space", repeat: true });
    await key("keydown", { key: " ", code: "Space", repeat: true });
    await key("keydown", { key: "Ｊ", code: "KeyJ" });
    await key("keydown", { key: "ArrowRight", code: "ArrowRight", repeat: true });
    assert.deepEqual(await did(), [["jump", -1], ["jump", -60], ["jump", -10], ["stepSet", -1], ["toggleInk"], ["jump", 60],
      ["togglePlay"], ["jump", -10], ["jump", 5]]);
  });

  test("Ctrl+R and Ctrl+Shift+1 do nothing; 4 with three tiles does nothing, 3 and 0 set the view", async () => {
    const before = await page.evaluate(() => roomTab);
    const taken = await page.evaluate(() => {
      const e = new KeyboardEvent("keydown", { key: "r", code: "KeyR", ctrlKey: true, bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(taken, true);
    await key("keydown", { key: "!", code: "Digit1", ctrlKey: true, shiftKey: true });
    for (const k of ["4", "3", "0", "7"]) await page.keyboard.press(k);
    assert.deepEqual(await did(), [["setView", 3], ["setView", 0]]);
    assert.equal(await page.evaluate(() => [page, roomTab].join()), `player,${before}`);
  });

  test("with a dialog open the player keys rest but Ctrl+, opens Settings", async () => {
    await page.evaluate(() => $("resetdlg").showModal());
    await page.keyboard.press("j");
    await page.keyboard.press("Control+Comma");
    assert.deepEqual(await did(), []);
    assert.equal(await page.evaluate(() => $("settings").open), true);
  });

  test("while recording M mutes the open recording's player but clicks the microphone on the live view", async () => {
    native.state = state({ recording: true });
    await page.evaluate(() => refresh());
    await page.keyboard.press("m");
    await page.evaluate(() => { selected = null; });
    await page.keyboard.press("m");
    await key("keydown", { key: "m", code: "KeyM", repeat: true });
    assert.deepEqual(await did(), [["toggleMute"], ["mic"]]);
  });

  test("outside a room only Ctrl+, and ? act", async () => {
    native.state = state({ room: null });
    await page.evaluate(() => refresh());
    await page.keyboard.press("j");
    await page.keyboard.press("Control+1");
    assert.deepEqual(await did(), []);
    await page.keyboard.press("Shift+Slash");
    assert.equal(await page.evaluate(() => $("settings").open && settingsPane), "shortcuts");
    assert.deepEqual(opened.problems, []);
  });
});
