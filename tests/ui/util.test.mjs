// The page skeleton and the shared helpers of util.js (and the runners at the top of app.js), in
// the real page under the app's content security policy.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { needBrowser, openPage, until } from "./harness.mjs";

const { playwright, skip } = await needBrowser();

describe("the page and its shared helpers", { skip: skip || false }, () => {
  let opened;
  let page;
  const answers = {
    call: (args) => {
      // The window state never comes: the page stays as it loads.
      if (args.name === "state") return new Promise(() => {});
      if (args.name === "nope") throw "No such operation.";
      if (args.name === "fails") throw "That recording is not on this PC.";
      return { echoed: args };
    },
  };

  before(async () => {
    opened = await openPage(playwright, { answer: (command, args) => (answers[command] || (() => null))(args), clock: true });
    page = opened.page;
  });
  after(async () => { if (opened) await opened.close(); });

  test("the skeleton: 219 unique ids, English texts at load, nothing refused", async () => {
    const facts = await page.evaluate(() => {
      const ids = Array.from(document.querySelectorAll("[id]"), (e) => e.id);
      const untranslated = Array.from(document.querySelectorAll("[data-t]")).filter((e) => e.textContent.trim() !== e.dataset.t)
        .map((e) => e.dataset.t);
      const shown = Array.from(document.body.children).filter((e) => !e.hidden && e.tagName !== "SCRIPT" && e.tagName !== "DIALOG")
        .map((e) => e.id);
      return { ids: ids.length, unique: new Set(ids).size, untranslated, shown, violations: window.__violations || [],
        scripts: document.scripts.length, dialogs: document.querySelectorAll("dialog").length,
        popovers: Array.from(document.querySelectorAll("[popover=manual]"), (e) => e.id) };
    });
    assert.equal(facts.ids, 219);
    assert.equal(facts.unique, 219);
    assert.deepEqual(facts.untranslated, []);
    assert.deepEqual(facts.shown, ["notices"]);
    assert.equal(facts.scripts, 22);
    assert.equal(facts.dialogs, 11);
    assert.deepEqual(facts.popovers, ["toast", "exitfull", "menu", "pop", "recovery"]);
    assert.deepEqual(facts.violations, []);
    assert.deepEqual(opened.problems, []);
  });

  test("invoke, dialog, run and quiet", async () => {
    const r = await page.evaluate(async () => {
      const out = {};
      const from = window.__calls.length;
      out.value = await invoke("echo", { since: 3 });
      out.refused = await invoke("nope").then(() => "resolved", (e) => e);
      out.command = await dialog("pick_folder");
      let got = null;
      out.run = await run("echo", { a: 1 }, (v) => { got = v; return "then ran"; });
      out.got = got;
      out.quiet = await quiet("fails");
      // Without the page's own background commands (its self-report and visibility).
      out.calls = window.__calls.slice(from).filter(([c]) => c !== "ui_report" && c !== "window_shown");
      out.board = boardWindow;
      return out;
    });
    assert.deepEqual(r.value, { echoed: { name: "echo", args: { since: 3 } } });
    assert.equal(r.refused, "No such operation.");
    assert.equal(r.command, null);
    assert.deepEqual(r.got, { echoed: { name: "echo", args: { a: 1 } } });
    assert.equal(r.quiet, undefined);
    assert.deepEqual(r.calls.slice(0, 3), [["call", { name: "echo", args: { since: 3 } }], ["call", { name: "nope", args: {} }],
      ["pick_folder", {}]]);
    assert.equal(r.board, false);
  });

  test("cleanText", async () => {
    const cases = [
      ["  a\tb\n", 24, "a b"],
      ["\u0000\u0007\u001f", 24, ""],
      ["e" + "\u0301".repeat(6), 24, "e\u0301\u0301\u0301"],
      ["😀".repeat(30), 24, "😀".repeat(24)],
      ["a\u200bb\u202ec\ufeffd", 24, "abcd"],
      ["  spaced  out  ", 6, "spaced"],
      ["abc   def", 4, "abc"],
    ];
    const got = await page.evaluate((cs) => cs.map(([raw, max]) => cleanText(raw, max)), cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
  });

  test("formatting", async () => {
    const got = await page.evaluate(() => ({
      fmt: [-3, 0, 59.99, 75, 3600, 3725].map(fmt),
      bytes: [0, 999, 1000, 1500, 15000, 2500000, 1e15].map(bytes),
      longId: longId("0123456789abcdef".repeat(4)),
      title: [windowTitle("Qo", null, null), windowTitle("Qo", "Scrims", "Game 2"), windowTitle("Qo", "Scrims", "")],
      notices: [sessionNotice("start", "Ann", false), sessionNotice("end", "", true), sessionNotice("x", "Bo", true)],
      when: formatWhen(new Date(2025, 9, 19, 8, 5), new Date(2026, 0, 1), "en"),
      whenNow: formatWhen(new Date(2026, 9, 19, 18, 30), new Date(2026, 0, 1), "ja"),
      start: sessionStart("2026-03-02 09-05-07").getTime() === new Date(2026, 2, 2, 9, 5, 7).getTime(),
      day: sessionDay("2026-03-02 09-05-07"),
      color: colorOf(9),
    }));
    assert.deepEqual(got.fmt, ["0:00", "0:00", "0:59", "1:15", "1:00:00", "1:02:05"]);
    assert.deepEqual(got.bytes, ["0 B", "999 B", "1.0 KB", "1.5 KB", "15 KB", "2.5 MB", "1000 TB"]);
    assert.equal(got.longId, "0123·4567·89ab");
    assert.deepEqual(got.title, ["Qo", "Scrims - Game 2", "Scrims"]);
    assert.deepEqual(got.notices, ["Ann started recording", "Debrief recording stopped", "Bo stopped recording the debrief"]);
    assert.equal(got.when, "Oct 19, 2025 08:05");
    assert.equal(got.whenNow, "10/19 18:30");
    assert.equal(got.start, true);
    assert.equal(got.day, "2026-03-02");
    assert.equal(got.color, "var(--member-sky)");
  });

  test("keys, lists and Escape", async () => {
    const got = await page.evaluate(() => {
      const key = (init) => keysOf(new KeyboardEvent("keydown", init));
      return {
        keys: [key({ code: "F8", key: "F8", ctrlKey: true, altKey: true }), key({ code: "KeyA", key: "A", shiftKey: true }),
          key({ code: "Space", key: " ", ctrlKey: true }), key({ code: "Digit3", key: "#", altKey: true, shiftKey: true }),
          key({ code: "ArrowLeft", key: "ArrowLeft", ctrlKey: true }), key({ code: "Tab", key: "Tab", ctrlKey: true })],
        moves: [listMove("ArrowDown", 4, 5), listMove("ArrowUp", 0, 5), listMove("Home", 3, 5), listMove("End", 0, 5),
          listMove("x", 1, 5), listMove("ArrowDown", 0, 0)],
        esc: [escapeStep({ dialog: true, full: true }), escapeStep({ pop: true, typing: true }), escapeStep({ typing: true }),
          escapeStep({ full: true, window: true }), escapeStep({ window: true }), escapeStep({ panel: true }), escapeStep({})],
        rows: hotkeyRows([{ action: "mark", keys: "Ctrl+Alt+F9", default: "Ctrl+Alt+F8", taken: true }]),
        edit: [editKey(new KeyboardEvent("keydown", { key: "Enter" }), false),
          editKey(new KeyboardEvent("keydown", { key: "Enter" }), true),
          editKey(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true }), true),
          editKey(new KeyboardEvent("keydown", { key: "Escape", isComposing: true }), false)],
      };
    });
    assert.deepEqual(got.keys, ["Ctrl+Alt+F8", null, "Ctrl+Space", "Alt+Shift+3", "Ctrl+Left", null]);
    assert.deepEqual(got.moves, [4, 0, 0, 4, null, null]);
    assert.deepEqual(got.esc, ["none", "pop", "blur", "full", "close", "panel", "none"]);
    assert.deepEqual(got.rows, [{ action: "mark", keys: "Ctrl+Alt+F9", default: "Ctrl+Alt+F8", taken: true,
      label: "Mark this moment", changed: true, warning: "In use by another app" }]);
    assert.deepEqual(got.edit, ["save", null, "save", null]);
  });

  test("popup placement", async () => {
    const got = await page.evaluate(() => [
      popupSpot({ left: 10, right: 60, top: 700, bottom: 720 }, 100, 200, 1000, 768, false),  // no room below
      popupSpot({ left: 950, right: 990, top: 100, bottom: 120 }, 100, 50, 1000, 768, false),  // right edge
      popupSpot({ left: 10, right: 60, top: 100, bottom: 120 }, 100, 50, 1000, 768, true),
      popupSpot({ left: 10, right: 60, top: 100, bottom: 120 }, 100, 2000, 1000, 768, false),
    ]);
    assert.deepEqual(got.map((s) => [s.left, s.top]), [[10, 496], [890, 124], [10, 46], [10, 8]]);
  });

  test("change lists of the window state", async () => {
    const got = await page.evaluate(() => {
      const base = { sets: [{ id: "a", n: 1 }, { id: "b", n: 1 }, { id: "c", n: 1 }], events: [{ key: "x/1" }], room: "r" };
      return [
        applyState(base, { sets: { upsert: [{ id: "b", n: 2 }] } }).sets,
        applyState(base, { sets: { upsert: [{ id: "d", n: 1 }], order: ["d", "a", "c"] } }).sets,
        applyState(base, { room: null, events: { upsert: [], order: [] } }),
        base.sets[1].n,
      ];
    });
    assert.deepEqual(got[0], [{ id: "a", n: 1 }, { id: "b", n: 2 }, { id: "c", n: 1 }]);
    assert.deepEqual(got[1], [{ id: "d", n: 1 }, { id: "a", n: 1 }, { id: "c", n: 1 }]);
    assert.deepEqual(got[2], { sets: [{ id: "a", n: 1 }, { id: "b", n: 1 }, { id: "c", n: 1 }], events: [], room: null });
    assert.equal(got[3], 1);
  });

  test("stored preferences, signatures, single and ink", async () => {
    const got = await page.evaluate(async () => {
      localStorage.setItem("n", "null");
      localStorage.setItem("bad", "{not json");
      store("ok", { a: 1 });
      let runs = 0;
      let release;
      const once = single(() => { runs += 1; return new Promise((r) => { release = r; }); });
      const first = once();
      const second = once();
      release();
      await first;
      once();
      return {
        stored: [stored("n", "fb"), stored("bad", "fb"), stored("missing", 7), stored("ok", null)],
        changed: [changed("x", { a: 1 }), changed("x", { a: 1 }), changed("x", { a: 2 })],
        single: [second, runs],
        ink: [inkAlpha({ m: 10, at: 0 }, true, 50, true, 99999), inkAlpha({ m: 10, at: 0 }, false, 10.5, false, 99999),
          inkAlpha({ m: 10, at: 1000 }, false, 30, true, 1750), inkAlpha({ m: 10, at: 0 }, false, 30, true, 5000)],
      };
    });
    assert.deepEqual(got.stored, ["fb", "fb", 7, { a: 1 }]);
    assert.deepEqual(got.changed, [true, false, true]);
    assert.deepEqual(got.single, [undefined, 2]);
    assert.deepEqual(got.ink, [1, 1, 0.5, 0]);
  });

  test("the log budget sends 20 lines a minute and then tells how many it skipped", async () => {
    await page.evaluate(() => { window.__calls.length = 0; });
    await page.evaluate(() => { for (let i = 0; i < 30; i++) appLog("warn", `w${i}`); appLog("info", "i0"); });
    const sent = () => page.evaluate(() => window.__calls.filter(([c, a]) => a.name === "ui_log").map(([, a]) => a.args));
    let lines = await sent();
    assert.equal(lines.filter((l) => l.level === "warn").length, 20);
    assert.equal(lines.filter((l) => l.level === "info").length, 1);
    await page.clock.fastForward(60000);
    await page.evaluate(() => appLog("error", "later"));
    // The calls leave the page on their own turn: wait for both lines.
    await until(async () => (await sent()).length >= 23, "the skipped count and the later line");
    lines = (await sent()).slice(21);
    assert.deepEqual(lines, [{ level: "error", text: "10 lines like this skipped in the last minute" },
      { level: "error", text: "later" }]);
  });
});
