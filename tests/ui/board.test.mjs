// The game plan: the layout helpers, adding, moving, resizing and deleting cards, the editor's
// keys and a refused card, in the real page with a served state; and the board window's chips.

import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import { needBrowser, openPage, pageState, StandIn, until } from "./harness.mjs";

const { playwright, skip } = await needBrowser();

const me = "a".repeat(64);
const bob = "b".repeat(64);

const state = (board) => pageState(me, {
  colors: {}, peers: [{ id: bob, connected: true }], names: { [bob]: "Bob" }, tag_names: {}, board,
});

const cards = () => [
  { card: "team", text: "Play #push", pos: 1, w: 6, h: 4 },
  { card: `m:${bob}`, text: "entry", title: "Duelist", pos: 2, w: 4, h: 2 },
  { card: "c:0000abcd", text: "## Plan B\n# Big\nbody", md: true, pos: 3.5, w: 12, h: 16 },
];

describe("the game plan", { skip: skip || false }, () => {
  let opened;
  let page;
  const native = new StandIn(state(cards()));

  before(async () => {
    opened = await openPage(playwright, { answer: (c, a) => native.answer(c, a) });
    page = opened.page;
    await page.setViewportSize({ width: 1280, height: 900 });
    await until(() => page.evaluate(() => ready), "the first state");
    await page.evaluate(() => showRoomTab("board"));
  });
  after(async () => { if (opened) await opened.close(); });
  beforeEach(async () => {
    native.state = state(cards());
    native.handlers = { put_board_card: () => "c:00000001" };
    await page.evaluate(() => { editing = null; $("toast").hidden = true; return refresh(); });
    native.calls = [];
  });

  const puts = () => native.calls.filter((c) => c.name === "put_board_card").map((c) => c.args);
  const box = (id) => page.locator(`.bcard[data-card="${id}"]`);

  test("dropPos, dropSlot, boardSpan, boardFont and fitFont", async () => {
    const got = await page.evaluate(() => {
      const boxes = [{ left: 0, right: 100, top: 0, bottom: 50 }, { left: 110, right: 210, top: 0, bottom: 50 },
        { left: 0, right: 100, top: 60, bottom: 100 }];
      let tried = 0;
      const fit = fitFont(20, (s) => { tried++; return s <= 13.5; });
      return {
        pos: [dropPos([], 0), dropPos([5, 7], 0), dropPos([5, 7], 2), dropPos([5, 7], 1), dropPos([5], 1)],
        slot: [dropSlot(boxes, 10, 10), dropSlot(boxes, 90, 10), dropSlot(boxes, 150, 70), dropSlot(boxes, 300, 200),
          dropSlot(boxes, 105, 10)],
        span: [boardSpan(4, 2, -1000, -1000, 50, 24), boardSpan(4, 2, 5000, 5000, 50, 24), boardSpan(4, 4, 76, -13, 50, 24)],
        font: [boardFont(16, 1000), boardFont(16, 1900), boardFont(16, 4000), boardFont(15, 2000)],
        fit: [fit, tried < 6, fitFont(20, () => false), fitFont(20, () => true), fitFont(8, () => true)],
        cell: [cellSpan(0, 0), cellSpan(37, 12)],
      };
    });
    assert.deepEqual(got.pos, [0, 4, 8, 6, 6]);
    assert.deepEqual(got.slot, [0, 1, 3, 3, 1]);
    assert.deepEqual(got.span, [{ w: 2, h: 2 }, { w: 12, h: 16 }, { w: 6, h: 3 }]);
    assert.deepEqual(got.font, [16, 17, 18.5, 16.5]);
    assert.deepEqual(got.fit, [13.5, true, 10, 20, 10]);
    assert.deepEqual(got.cell, [1, 13]);
  });

  test("cards show their heads: a member card's name, the team, headings moved down", async () => {
    await until(() => box("team").count(), "the wall");
    const heads = await page.$$eval(".bcard .cardhead strong", (s) => s.map((x) => x.textContent));
    assert.deepEqual(heads, ["Whole team", "@Bob Duelist", "Plan B"]);
    assert.equal(await page.evaluate(() => cardTitle({ card: "team", text: "" })), "Whole team");
    assert.equal(await box("c:0000abcd").locator(".cardbody h4").textContent(), "Big");
    assert.ok(await page.evaluate(() => boardFontNow >= 10));
  });

  test("Add card: Ctrl+Enter saves the Markdown; only spaces or the untouched text add nothing", async () => {
    await page.click("#boardadd");
    const field = page.locator(".newcard textarea");
    assert.equal(await field.inputValue(), "Title\n- ");
    assert.equal(await page.evaluate(() => { const f = document.querySelector(".newcard textarea"); return f.value.slice(f.selectionStart, f.selectionEnd); }), "Title");
    await page.keyboard.type("Rush");
    await page.keyboard.press("Control+Enter");
    await until(() => puts().length, "the card sent");
    assert.deepEqual(puts(), [{ room: "1234abcd", card: "", text: "Rush\n- ", md: true }]);
    assert.equal(await page.locator(".newcard").count(), 0);

    native.calls = [];
    await page.click("#boardadd");
    await page.locator(".newcard textarea").fill("   ");
    await page.keyboard.press("Control+Enter");
    await page.click("#boardadd");
    await page.keyboard.press("Control+Enter");
    await page.click("#boardadd");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".newcard").count(), 0, "Escape leaves the editor");
    assert.deepEqual(puts(), []);
  });

  test("switching to another card saves the unsaved text of the first", async () => {
    await box("team").hover();
    await box("team").getByRole("button", { name: "Edit" }).click();
    await page.locator('.bcard[data-card="team"] textarea').fill("Play slow");
    await page.evaluate(() => editCard("c:0000abcd"));
    await until(() => puts().length, "the first card saved");
    assert.deepEqual(puts(), [{ room: "1234abcd", card: "team", text: "Play slow", md: true }]);
    assert.equal(await page.evaluate(() => editing.card), "c:0000abcd");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => editing), null);
    assert.equal(puts().length, 1);
  });

  test("dragging a card before the first gives it that position minus 1; onto its own place sends nothing", async () => {
    const drag = async (id, target, dx) => {
      const from = await box(id).locator(".cardhead").boundingBox();
      const to = await box(target).boundingBox();
      await page.mouse.move(from.x + 20, from.y + 5);
      await page.mouse.down();
      await page.mouse.move(from.x + 30, from.y + 10, { steps: 2 });
      await page.mouse.move(to.x + dx, to.y + 10, { steps: 4 });
      await page.mouse.up();
    };
    await drag("c:0000abcd", "team", 5);
    await until(() => puts().length, "the move sent");
    assert.deepEqual(puts(), [{ room: "1234abcd", card: "c:0000abcd", pos: 0 }]);
    native.calls = [];
    await drag(`m:${bob}`, `m:${bob}`, 5);
    assert.deepEqual(puts(), []);
    assert.equal(await page.locator(".dropto, .dropend, .dragged").count(), 0);
  });

  test("resizing stops at 2×2 and 12×16", async () => {
    const resize = async (id, dx, dy) => {
      const grip = await box(id).locator(".grip").boundingBox();
      await page.mouse.move(grip.x + 4, grip.y + 4);
      await page.mouse.down();
      await page.mouse.move(grip.x + 4 + dx, grip.y + 4 + dy, { steps: 4 });
      await page.mouse.up();
    };
    await resize("team", -2000, -2000);
    await until(() => puts().length, "the smaller size");
    await resize(`m:${bob}`, 3000, 3000);
    await until(() => puts().length === 2, "the larger size");
    assert.deepEqual(puts(), [{ room: "1234abcd", card: "team", w: 2, h: 2 }, { room: "1234abcd", card: `m:${bob}`, w: 12, h: 16 }]);
  });

  test("Delete asks, and Undo brings the card back at the same place and size", async () => {
    await box(`m:${bob}`).hover();
    await box(`m:${bob}`).getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "Delete…" }).click();
    assert.equal(await page.locator("#confirmtitle").textContent(), "Delete @Bob Duelist?");
    await page.click("#confirmyes");
    await until(() => puts().length, "the deletion");
    await until(() => page.evaluate(() => !$("toast").hidden && $("toasttext").textContent === "Deleted"), "the notice");
    await page.click("#toastaction");
    await until(() => puts().length === 2, "the undo");
    assert.deepEqual(puts(), [{ room: "1234abcd", card: `m:${bob}`, gone: true },
      { room: "1234abcd", card: `m:${bob}`, gone: false, text: "entry", title: "Duelist", pos: 2, w: 4, h: 2 }]);
  });

  test("a refused card shows the native text", async () => {
    native.handlers.put_board_card = () => { throw "That is not a card."; };
    await page.evaluate(() => putCard({ card: "bad id", pos: 1 }));
    await until(() => page.evaluate(() => $("toasttext").textContent === "That is not a card."), "the refusal");
    assert.deepEqual(puts(), [{ room: "1234abcd", card: "bad id", pos: 1 }]);
  });

  test("Open in new window asks the native side; full screen flips its button", async () => {
    await page.click("#boardwin");
    await page.click("#boardfullbtn");
    const on = await page.evaluate(() => [boardFull, document.body.classList.contains("boardfull"), $("boardfullbtn").title]);
    await page.keyboard.press("Escape");
    const off = await page.evaluate(() => [boardFull, $("boardfullbtn").title]);
    assert.ok(native.calls.some((c) => c.name === "open_board_window"));
    assert.deepEqual(native.calls.filter((c) => c.name === "set_fullscreen").map((c) => c.args), [{ window: "main", on: true }, { window: "main", on: false }]);
    assert.deepEqual(on, [true, true, "Exit full screen (Esc)"]);
    assert.deepEqual(off, [false, "Full screen (F)"]);
  });
});

describe("the board window", { skip: skip || false }, () => {
  let opened;
  let page;

  before(async () => {
    opened = await openPage(playwright, {
      query: "?board",
      answer: (c, a) => (c === "call" && a.name === "state" ? { version: 1, full: state(cards()) } : null),
    });
    page = opened.page;
    // The stub's emit records nothing: wrap it before the page's scripts take the bridge.
    await page.addInitScript(() => {
      const b = window.qvnBridge;
      window.__emitted = [];
      window.qvnBridge = Object.freeze(Object.assign({}, b, { emit: (n, p) => { window.__emitted.push([n, p]); return b.emit(n, p); } }));
    });
    await page.reload();
  });
  after(async () => { if (opened) await opened.close(); });

  test("shows only the wall, and a tag chip goes to the main window", async () => {
    await until(() => page.locator('.bcard[data-card="team"]').count(), "the wall");
    assert.equal(await page.locator("#boardwin").isVisible(), false);
    await page.locator('.bcard[data-card="team"] .tag').first().click();
    const emitted = await until(() => page.evaluate(() => window.__emitted.length && window.__emitted), "the chip sent");
    assert.deepEqual(emitted, [["chip", { kind: "tag", value: "push", ids: [] }]]);
  });
});
