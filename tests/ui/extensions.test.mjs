// The Extensions page against a fake native side: polling with generations, the on/off question,
// the runner select, dragging the queue order, the retry of a failed recording, and the status
// and analysis texts.

import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import { needBrowser, openPage, PAGE_OWN_CALLS, pageState, StandIn, until } from "./harness.mjs";

const { playwright, skip } = await needBrowser();

const me = "a".repeat(64);
const bob = "b".repeat(64);
const gone = "e".repeat(64);

const state = () => pageState(me, {
  peers: [{ id: bob, connected: true, path: "direct" }], names: { [bob]: "Bob" },
  sets: [{ id: "2026-03-01 10-00-00", room: "1234abcd", players: [], events: [],
    analysis: [{ plugin: "chapters", state: "failed", reason: "missing", error: "no file" }] }],
});

function pluginList() {
  return [
    { id: "chapters", name: "Chapters", summary: "Finds the matches", sample: "chapters", on: true, runner: gone, left: 0, failed: 1, options: [] },
    { id: "voice", name: "Voice notes", summary: "Transcribes", on: false, runner: "auto", left: 0, failed: 0, options: [] },
    { id: "view", name: "Overlay", summary: "A view", view: true, on: true, options: [] },
  ];
}

describe("the Extensions page", { skip: skip || false }, () => {
  let opened;
  let page;
  const native = new StandIn(state(), { direct: false });
  let list = pluginList();
  let slow = 0;

  before(async () => {
    native.handlers = {
      room_plugins: async () => {
        const answer = structuredClone(list);
        if (slow) await new Promise((r) => setTimeout(r, slow));
        return answer;
      },
    };
    opened = await openPage(playwright, { answer: (c, a) => native.answer(c, a) });
    page = opened.page;
    await until(() => page.evaluate(() => ready), "the first state");
  });
  after(async () => { if (opened) await opened.close(); });
  beforeEach(async () => {
    list = pluginList();
    slow = 0;
    await page.evaluate(async () => {
      for (const d of document.querySelectorAll("dialog[open]")) d.close();
      localStorage.clear();
      openExtensions = new Set(["chapters"]);
      await navigate("extensions");
      await pollPlugins();
    });
    native.calls = [];
  });

  const ops = () => native.calls.filter((c) => !PAGE_OWN_CALLS.includes(c.name));

  test("rows, status lines, a runner that left shows —, a view without options has no line and no chevron", async () => {
    const got = await page.evaluate(() => Array.from(document.querySelectorAll(".extrow"), (r) => ({
      id: r.dataset.ext, text: r.querySelector(".exthead").textContent, open: r.classList.contains("open"),
      runner: r.querySelector(".extbody select") ? r.querySelector(".extbody select").selectedOptions[0].textContent : null,
      recs: r.querySelector(".extrecs") ? r.querySelector(".extrecs").textContent : null })));
    assert.deepEqual(got.map((r) => r.id), ["chapters", "voice", "view"]);
    assert.match(got[0].text, /1 failed/);
    assert.equal(got[0].runner, "—");
    assert.match(got[0].recs, /File missing/);
    assert.equal(got[1].open, false);
    assert.equal(got[2].text, "OverlayA view");
    const lines = await page.evaluate(() => [
      extensionLine({ on: true, runner: "auto", left: 3, failed: 0 }),
      extensionLine({ on: true, runner: "b".repeat(64), left: 2, failed: 0 }),
      extensionLine({ on: true, runner: "auto", left: 2, failed: 0, waiting_for: "b".repeat(64) }),
      extensionLine({ on: true, runner: null }), extensionLine({ on: false }),
      analysisReason({ state: "left", reason: "ffmpeg" }), analysisPill({ state: "running", working: [{ progress: 0.427 }] }).text,
      analysisWork({ state: "running", left: 2, working: [{ file: "b".repeat(64), by: "a".repeat(64), progress: 0.5 }] }),
    ]);
    assert.deepEqual(lines, ["3 left · Automatic", "2 left · Bob's PC", "Waiting for Bob's PC", "No runner", "",
      "Waiting for the video tools", "Analyzing 42%", "2 left · Bob's · Alice's PC · 50%"]);
  });

  test("turning one on asks; declining leaves it off and sends nothing, yes sends it", async () => {
    await page.click(".extrow[data-ext=voice] input[role=switch]");
    await until(() => page.evaluate(() => $("confirm").open), "the question");
    assert.equal(await page.textContent("#confirmtitle"), "Turn on Voice notes for the room?");
    await page.click("#confirmno");
    await until(() => page.evaluate(() => !document.querySelector(".extrow[data-ext=voice] input[role=switch]").checked), "the switch back off");
    assert.deepEqual(ops(), []);
    await page.click(".extrow[data-ext=voice] input[role=switch]");
    await until(() => page.evaluate(() => $("confirm").open), "the question again");
    await page.click("#confirmyes");
    await until(() => ops().length, "the operation");
    assert.deepEqual(ops(), [{ name: "set_room_plugin", args: { id: "voice", on: true } }]);
  });

  test("a drag reorders and sends the order; dropped in place sends nothing and does not expand", async () => {
    const box = async (id) => page.locator(`.extrow[data-ext=${id}] .exthead b`).boundingBox();
    let from = await box("voice");
    await page.mouse.move(from.x + 5, from.y + 5);
    await page.mouse.down();
    await page.mouse.move(from.x + 5, from.y + 12, { steps: 3 });
    await page.mouse.move(from.x + 5, from.y + 5, { steps: 3 });
    await page.mouse.up();
    assert.deepEqual(ops(), []);
    assert.equal(await page.evaluate(() => openExtensions.has("voice")), false);
    from = await box("view");
    const to = await box("chapters");
    await page.mouse.move(from.x + 5, from.y + 5);
    await page.mouse.down();
    await page.mouse.move(to.x + 5, to.y - 20, { steps: 6 });
    await page.mouse.up();
    await until(() => ops().length, "the order");
    assert.deepEqual(ops(), [{ name: "set_plugin_order", args: { order: ["view", "chapters", "voice"] } }]);
    assert.deepEqual(await page.evaluate(() => plugins.map((p) => p.id)), ["view", "chapters", "voice"]);
  });

  test("Retry sends retry_job; an older answer that arrives after a newer one is dropped", async () => {
    await page.click(".extrecs button");
    await until(() => ops().length, "the retry");
    assert.deepEqual(ops()[0], { name: "retry_job", args: { room: "1234abcd", set: "2026-03-01 10-00-00", plugin: "chapters" } });
    await until(() => native.calls.filter((c) => c.name === "room_plugins").length >= 1, "the reload after the retry");
    await new Promise((r) => setTimeout(r, 100));
    const asked = native.calls.filter((c) => c.name === "room_plugins").length;
    slow = 300;
    const older = page.evaluate(() => pollPlugins());
    await until(() => native.calls.filter((c) => c.name === "room_plugins").length > asked, "the slow request");
    slow = 0;
    list = [{ id: "only", name: "Only", summary: "", on: false, options: [] }];
    await page.evaluate(() => pollPlugins());
    await older;
    assert.deepEqual(await page.evaluate(() => plugins.map((p) => p.id)), ["only"]);
    assert.deepEqual(opened.problems, []);
  });
});
