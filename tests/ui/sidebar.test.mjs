// The sidebar's recording rows and the capture dock's pop-ups: the recording menu's entries, the
// export bar over the receive bar, the Watch Party and analysis marks, the microphone pop-up and
// the meters, and a watched member's live tile with that member's problem while a game is recorded.

import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import { needBrowser, openPage, pageState, PAGE_OWN_CALLS, StandIn, until } from "./harness.mjs";

const { playwright, skip } = await needBrowser();

const me = "a".repeat(64);
const bob = "b".repeat(64);
const OLD = "2026-03-01 10-00-00";
const NEW = "2026-03-02 10-00-00";
const LIVE = "2026-03-02 11-00-00";

function state(extra = {}) {
  return pageState(me, {
    peers: [{ id: bob, connected: true, path: "direct", sharing: false }], names: { [bob]: "Bob" },
    sets: [
      { id: OLD, room: "1234abcd", players: [{ owner: me, have: 10, parts: [{ v: {} }] }], events: ["n1", "ai1"],
        progress: { have: 10, total: 20 }, analysis: [{ plugin: "chapters", state: "running", progress: 0.5 }] },
      { id: NEW, room: "1234abcd", players: [{ owner: me, have: 10, parts: [{ v: {} }] }], events: ["n2"], progress: { have: 10, total: 10 } },
    ],
    events: [{ key: "n1", kind: "note", source: "me" }, { key: "ai1", kind: "note", source: "ai" }, { key: "n2", kind: "note" }],
    party: { on: true, watching: { [NEW]: [bob] } },
    capture: { source: null, mic: "gone", mix: { mic: { volume: 0.5, muted: false }, app: { volume: 1, muted: false } }, missing: [] },
    ...extra,
  });
}

describe("sidebar rows and capture pop-ups", { skip: skip || false, timeout: 60000 }, () => {
  let opened;
  let page;
  const native = new StandIn(state());
  const sent = () => native.calls.filter((c) => !PAGE_OWN_CALLS.includes(c.name));

  before(async () => {
    opened = await openPage(playwright, { answer: (c, a) => native.answer(c, a) });
    page = opened.page;
    await until(() => page.evaluate(() => ready), "the first state");
  });
  after(async () => { if (opened) await opened.close(); });
  beforeEach(async () => {
    native.state = state();
    native.handlers = { list_mics: () => [{ id: "m1", name: "USB mic", default: false }] };
    await page.evaluate(() => { for (const d of document.querySelectorAll("dialog[open]")) d.close(); closePop(); exporting = null; return refresh(); });
    native.calls = [];
  });

  test("the recording menu: Copy link, Delete AI notes only with AI notes, Delete… and Delete from room… off while live", async () => {
    const menus = await page.evaluate((ids) => ids.map((id) => {
      const s = setById(id) || { id, room: "1234abcd", live: true, events: [] };
      return sessionMenu(s).filter((x) => !x.separator).map((x) => `${x.label}${x.disabled ? " (off)" : ""}`);
    }), [OLD, NEW, LIVE]);
    assert.deepEqual(menus, [
      ["Export…", "Open folder", "Copy link", "Delete AI notes", "Delete…", "Delete from room…"],
      ["Export…", "Open folder", "Copy link", "Delete AI notes (off)", "Delete…", "Delete from room…"],
      ["Export… (off)", "Open folder (off)", "Copy link", "Delete AI notes (off)", "Delete… (off)", "Delete from room… (off)"],
    ]);
    await page.evaluate((id) => { sessionMenu(setById(id)).find((x) => x.label === "Delete…").run(); }, NEW);
    assert.equal(await page.evaluate(() => $("deletedlg").open), true, "Delete… opens the delete dialog for that recording");
    await page.evaluate((id) => { sessionMenu(setById(id)).find((x) => x.label === "Delete AI notes").run(); }, OLD);
    await until(() => page.evaluate(() => $("confirm").open), "the question");
    assert.equal(await page.evaluate(() => $("confirmtitle").textContent), "Delete AI notes?");
    await page.evaluate(() => $("confirmyes").click());
    await until(() => sent().some((c) => c.name === "delete_ai_notes"), "delete_ai_notes");
    assert.deepEqual(sent().find((c) => c.name === "delete_ai_notes").args, { room: "1234abcd", set: OLD });
  });

  test("rows: the export bar over the receive bar, the analysis mark, the Watch Party pill and button", async () => {
    const row = (id) => page.evaluate((x) => {
      const r = document.querySelector(`#sessions .srow[data-set="${x}"]`);
      return r && { text: r.querySelector(".l2").textContent, run: r.classList.contains("run"),
        mark: (r.querySelector(".runmark") || {}).title || null, join: !!r.querySelector("button.wppill"), wt: !!r.querySelector("button.wt") };
    }, id);
    await until(async () => (await row(OLD)) && /50%/.test((await row(OLD)).text), "the receive bar");
    assert.deepEqual(await row(OLD), { text: "50%", run: true, mark: "Analyzing 50%", join: false, wt: false });
    await page.evaluate((id) => { exporting = { set: id, percent: 40, folder: "/x" }; delete sigs.sessions; renderSessions(); }, OLD);
    assert.equal((await row(OLD)).text, "Exporting 40%");
    const fresh = await row(NEW);
    assert.equal(fresh.join, true, "Bob watches it: a Join pill");
    assert.equal(fresh.wt, false, "someone else watches: no Watch Party button");
  });

  test("the microphone pop-up: a vanished choice shows the default, a change sets it; meters hold the peak", async () => {
    await page.evaluate(() => openMic($("micmore")));
    await until(() => page.evaluate(() => !!$("pop").querySelector("select")), "the pop-up");
    const sel = await page.evaluate(() => { const s = $("pop").querySelector("select"); return [s.value, Array.from(s.options, (o) => o.text)]; });
    assert.deepEqual(sel, ["", ["Default microphone", "USB mic"]]);
    await page.selectOption("#pop select", "m1");
    await until(() => sent().some((c) => c.name === "set_mic"), "set_mic");
    assert.deepEqual(sent().find((c) => c.name === "set_mic").args, { id: "m1" });
    const levels = await page.evaluate(() => {
      const text = () => $("pop").querySelector(".db").textContent;
      meters.mic = { v: 0, peak: 0, at: 0 };
      const out = [];
      drawMeter("mic", 0);
      out.push(text());
      drawMeter("mic", 1);
      out.push(text());
      drawMeter("mic", 0.01);
      out.push(text());
      meters.mic.at -= 2000;
      drawMeter("mic", 0.01);
      out.push(text());
      return out;
    });
    assert.deepEqual(levels, ["", "0 dB", "0 dB", "\u221240 dB"]);
    await page.evaluate(() => $("pop").querySelector(".meterbox button").click());
    await until(() => sent().some((c) => c.name === "set_mix"), "set_mix");
    assert.deepEqual(sent().find((c) => c.name === "set_mix").args, { kind: "mic", volume: 0.5, muted: true });
  });

  test("a member watched from the Members page is in focus; while a game is recorded the tile shows the member's problem", async () => {
    const now = Date.now() * 1000;
    native.state = state({
      recording: true, active_set: { id: LIVE, start_us: now - 120e6 },
      peers: [{ id: bob, connected: true, path: "direct", sharing: true, live: { path: "live/b", size: 10 } }],
      sets: [{ id: LIVE, room: "1234abcd", live: true, events: [],
        players: [{ owner: bob, recording: true, start_us: now - 120e6, last_us: { v: now - 1e6, m: now - 90e6 } }] }],
    });
    // Watched from the Members page: the tiles come after the focus was asked for.
    await page.evaluate((id) => { selectSet(null); page = "room"; renderPlayer(); return watchLive(id); }, bob);
    const line = () => page.evaluate((id) => { const p = document.querySelector(`#livetiles .tile[data-member="${id}"] .problem`); return p && !p.hidden && p.textContent; }, bob);
    await until(line, "the problem line");
    assert.equal(await line(), "No voice for 1 min");
    assert.equal(await page.evaluate((id) => document.querySelector(`#livetiles .tile[data-member="${id}"]`).classList.contains("active"), bob), true,
      "the watched member's tile is in focus");
    assert.deepEqual(opened.problems, []);
  });
});
