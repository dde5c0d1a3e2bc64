// The export of a recording or a debrief: the stored choice with its fallbacks, the dialog's
// arguments, Escape, a refused check, progress and the end; and the Analysis section's retry.

import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import { needBrowser, openPage, until } from "./harness.mjs";

const { playwright, skip } = await needBrowser();

const me = "a".repeat(64);
const bob = "b".repeat(64);
const GAME = "2026-03-01 10-00-00";
const VOICE = "2026-03-01 11-00-00";
const DEBRIEF = "2026-03-01 12-00-00";

function state(extra = {}) {
  const player = (owner, v) => ({ owner, have: 10, parts: [{ v }] });
  return {
    app: "Qo Mirrowen", version: "0.65.0", protocol: 3, now_us: Date.now() * 1000, id: me, name: "Alice", lang: "en",
    colors: { [me]: 2 }, avatars: {}, invites: 0, rooms: [], room: { id: "1234abcd", name: "Team" },
    peers: [{ id: bob, connected: true, path: "direct" }], names: { [bob]: "Bob" }, events: [], asks: [], disk: {},
    api: { on: false }, recording: false, party: { on: false }, hotkeys: [],
    sets: [
      { id: GAME, room: "1234abcd", players: [player(me, true), player(bob, true)], events: [], progress: { have: 20, total: 20 },
        analysis: [{ plugin: "chapters", state: "failed", reason: "x", error: "Boom" }, { plugin: "voice", state: "running", progress: 0.5 }] },
      { id: VOICE, room: "1234abcd", players: [player(me, false)], events: [], progress: { have: 10, total: 10 } },
      { id: DEBRIEF, room: "1234abcd", of: GAME, start_us: 1e12, end_us: 1e12 + 90e6, players: [player(me, false)], events: [],
        progress: { have: 10, total: 10 } },
    ],
    ...extra,
  };
}

describe("export and analysis", { skip: skip || false }, () => {
  let opened;
  let page;
  let version = 0;
  let current = state();
  let calls = [];
  let handlers = {};

  before(async () => {
    opened = await openPage(playwright, {
      answer: (c, a) => {
        const name = c === "call" ? a.name : c;
        const args = c === "call" ? a.args : a;
        calls.push({ name, args });
        if (name === "state") return { version: ++version, full: structuredClone(current) };
        return handlers[name] ? handlers[name](args || {}) : null;
      },
    });
    page = opened.page;
    await until(() => page.evaluate(() => ready), "the first state");
  });
  after(async () => { if (opened) await opened.close(); });
  beforeEach(async () => {
    current = state();
    handlers = { export_target: () => "/home/alice/Videos/Qo Mirrowen", export_folder: () => ({ skipped: [] }) };
    await page.evaluate(() => { for (const d of document.querySelectorAll("dialog[open]")) d.close(); localStorage.clear();
      exporting = null; exported = null; $("toast").hidden = true; return refresh(); });
    calls = [];
  });

  const exported = () => calls.filter((c) => c.name === "export_folder").map((c) => c.args);

  test("the stored choice falls back per field", async () => {
    const got = await page.evaluate(() => [
      exportChoice(null, ["m"]),
      exportChoice({ quality: "ultra", member: "gone", notes: false, marks: 0, matches: false, format: "files" }, ["m"]),
      exportChoice({ quality: "light", member: "m", format: "mp4" }, ["m"]),
      exportArgs({ quality: "light", member: "", notes: true, marks: false, matches: true }, true),
      exportArgs({ quality: "original", member: "m" }, false),
    ]);
    assert.deepEqual(got, [
      { quality: "standard", member: "", notes: true, marks: true, matches: true, format: "video" },
      { quality: "standard", member: "", notes: false, marks: true, matches: false, format: "files" },
      { quality: "light", member: "m", notes: true, marks: true, matches: true, format: "video" },
      { kind: "debrief_video", quality: "light", member: null, notes: true, marks: false, matches: true },
      { quality: "original", member: "m" },
    ]);
  });

  test("a voice-only recording exports with the folder alone; Escape exports nothing and stores nothing", async () => {
    await page.evaluate((id) => { exportSet(id); }, VOICE);
    await until(() => page.evaluate(() => $("exportdlg").open && !$("exportyes").disabled), "the dialog with its folder");
    assert.deepEqual(await page.evaluate(() => [$("exportopts").hidden, $("exportformat").hidden]), [true, true]);
    await page.keyboard.press("Escape");
    await until(() => page.evaluate(() => !$("exportdlg").open), "the closed dialog");
    assert.deepEqual(exported(), []);
    assert.equal(await page.evaluate(() => localStorage.getItem("exportOptions")), null);
    await page.evaluate((id) => { exportSet(id); }, VOICE);
    await until(() => page.evaluate(() => $("exportdlg").open && !$("exportyes").disabled), "the dialog again");
    await page.click("#exportyes");
    await until(() => exported().length, "the export");
    assert.deepEqual(exported(), [{ room: "1234abcd", set: VOICE, folder: "/home/alice/Videos/Qo Mirrowen" }]);
  });

  test("a debrief as video sends the burn-in choices; progress and the end with Open folder", async () => {
    await page.evaluate((id) => { exportSet(id); }, DEBRIEF);
    await until(() => page.evaluate(() => $("exportdlg").open && !$("exportyes").disabled), "the dialog");
    assert.equal(await page.evaluate(() => $("exportformat").hidden), false);
    await page.selectOption("#exportmember", bob);
    await page.click("#exportmarks");
    await page.click("#exportyes");
    await until(() => exported().length, "the export");
    assert.deepEqual(exported()[0], { room: "1234abcd", set: DEBRIEF, folder: "/home/alice/Videos/Qo Mirrowen",
      kind: "debrief_video", quality: "standard", member: bob, notes: true, marks: false, matches: true });
    await page.evaluate((id) => { page = "player"; selected = id; return refresh(); }, GAME);
    await page.evaluate(() => window.__emit("export", { percent: 42.7, done: false, error: null }));
    await until(() => page.evaluate(() => $("debriefs").textContent.includes("Exporting 42%")), "the progress");
    assert.match(await page.evaluate(() => $("debriefs").textContent), /2 min/);
    await page.evaluate(() => window.__emit("export", { percent: 100, done: true, error: null, folder: "/home/alice/Videos/x" }));
    await until(() => page.evaluate(() => $("toasttext").textContent === "Export finished"), "the end");
    assert.equal(await page.evaluate(() => [$("toastaction").hidden, $("toastaction").textContent].join()), "false,Open folder");
    await page.click("#toastaction");
    await until(() => calls.some((c) => c.name === "open_folder"), "the folder");
    assert.deepEqual(calls.find((c) => c.name === "open_folder").args, { path: "/home/alice/Videos/x" });
    await until(() => page.evaluate(() => $("debriefs").textContent.includes("Open folder")), "the row's Open folder");
  });

  test("while recording the check's refusal shows and no dialog opens; the Analysis row retries", async () => {
    handlers.export_check = () => { throw "Stop recording before exporting."; };
    await page.evaluate((id) => exportSet(id), GAME);
    assert.equal(await page.textContent("#toasttext"), "Stop recording before exporting.");
    assert.equal(await page.evaluate(() => $("exportdlg").open), false);
    await page.evaluate((id) => { page = "player"; selected = id; return refresh(); }, GAME);
    const rows = await page.evaluate(() => Array.from(document.querySelectorAll("#analysis .prow"), (r) => r.textContent));
    assert.deepEqual(rows, ["chaptersFailedRetry", "voiceAnalyzing 50%"]);
    await page.click("#analysis .prow button");
    await until(() => calls.some((c) => c.name === "retry_job"), "the retry");
    assert.deepEqual(calls.find((c) => c.name === "retry_job").args, { room: "1234abcd", set: GAME, plugin: "chapters" });
    assert.deepEqual(opened.problems, []);
  });
});
