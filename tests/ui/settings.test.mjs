// The settings dialog against a fake native side: how it opens, the controls that write at once,
// the hotkey capture, the recordings on this PC with their deletion, the local API pane and the
// reset dialog.

import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import { needBrowser, openPage, PAGE_OWN_CALLS, pageState, StandIn, until } from "./harness.mjs";

const { playwright, skip } = await needBrowser();

const me = "a".repeat(64);
const bob = "b".repeat(64);

function setOf(id, extra = {}) {
  return {
    id, room: "1234abcd", live: false, start_us: 1, end_us: 61e6 + 1, progress: { have: 1000, total: 1000 }, wanted: true,
    shared: false, players: [{ owner: me, have: 1000, parts: [{ v: true }] }], events: [], ...extra,
  };
}

const baseState = () => pageState(me, {
  language: "", names: { [me]: "Alice", [bob]: "Bob" }, disk: { total: 1e12, free: 4e11, hours_left: 12.7 },
  capture: { quality: { id: "standard" } }, limit_mbps: 20, relays: [], relay_defaults: ["https://relay.example:4433"],
  notify_joins: true, hotkeys: [{ action: "mark", keys: "Ctrl+Alt+M", default: "Ctrl+Alt+M", taken: false }],
});

// The operations the dialog sent, without the page's own reads and reports.
class Native extends StandIn {
  constructor() { super(baseState(), { direct: false }); }

  ops(from = 0) {
    return this.calls.slice(from).filter((c) => !PAGE_OWN_CALLS.includes(c.name));
  }
}

describe("the settings dialog", { skip: skip || false }, () => {
  let opened;
  let page;
  let native;

  before(async () => {
    native = new Native();
    opened = await openPage(playwright, { answer: (c, a) => native.answer(c, a) });
    page = opened.page;
    await until(() => page.evaluate(() => ready), "the first state");
  });
  after(async () => { if (opened) await opened.close(); });
  beforeEach(async () => {
    native.state = baseState();
    native.handlers = { data_info: () => ({ dir: "/home/alice/.local/share/qvn", used_bytes: 3e9, free_bytes: 4e11 }) };
    await page.evaluate(() => { for (const d of document.querySelectorAll("dialog[open]")) d.close(); $("toast").hidden = true; return refresh(); });
  });

  const shownPane = () => page.evaluate(() => ($("settings").open
    ? Array.from(document.querySelectorAll("#settings section[data-pane]")).filter((e) => !e.hidden).map((e) => e.dataset.pane).join()
    : null));

  test("Ctrl+, opens it at the last pane, also over a dialog; ? opens the shortcut list", async () => {
    await page.evaluate(() => openSettings("capture"));
    await page.evaluate(() => $("settings").close());
    await page.evaluate(() => $("resetdlg").showModal());
    await page.keyboard.press("Control+Comma");
    assert.equal(await shownPane(), "capture");
    await page.evaluate(() => { for (const d of document.querySelectorAll("dialog[open]")) d.close(); });
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.keyboard.press("Shift+Slash");
    assert.equal(await shownPane(), "shortcuts");
    const list = await page.evaluate(() => Array.from(document.querySelectorAll("#keylist dt")).map((d) => d.textContent));
    assert.equal(list.length, 22);
    assert.equal(list[0], "Live / Game plan / Members / Extensions");
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll("#keylist dd")[2].querySelectorAll("kbd"), (k) => k.textContent)), ["Ctrl+,"]);
  });

  test("the General and Quality controls: stored name for an empty one, limit 0 restores, relay lines", async () => {
    await page.evaluate(() => openSettings("general"));
    const from = native.calls.length;
    await page.fill("#name", "   ");
    await page.evaluate(() => $("name").blur());
    await page.selectOption("#language", "ja");
    // "Custom" with nothing stored shows the defaults and saves nothing; "Default" again sends nothing.
    await page.click("#relaymode [data-v=custom]");
    assert.equal(await page.inputValue("#relayurl"), "https://relay.example:4433");
    await page.click("#relaymode [data-v=default]");
    assert.equal(await page.evaluate(() => $("relayurl").hidden), true);
    await page.click("#relaymode [data-v=custom]");
    await page.fill("#relayurl", "https://a.example:1\n\n  https://b.example:2  \n");
    await page.evaluate(() => $("relayurl").blur());
    await page.evaluate(() => openSettings("capture"));
    for (const v of ["0", "-3", ""]) {
      await page.fill("#limit", v);
      await page.evaluate(() => $("limit").blur());
      assert.equal(await page.inputValue("#limit"), "20");
    }
    await page.fill("#limit", "100000");
    await page.evaluate(() => $("limit").blur());
    await page.click("#quality [data-v=high]");
    await until(() => native.ops(from).length >= 5, "the operations");
    assert.deepEqual(native.ops(from), [
      { name: "set_name", args: { name: "Alice" } },
      { name: "set_language", args: { language: "ja" } },
      { name: "set_relays", args: { urls: ["https://a.example:1", "https://b.example:2"] } },
      { name: "set_limit", args: { mbps: 100000 } },
      { name: "set_quality", args: { id: "high" } },
    ]);
  });

  test("a refused relay line shows the native refusal and changes nothing", async () => {
    native.handlers.set_relays = ({ urls }) => { throw `Not a relay URL: ${urls[0]}`; };
    await page.evaluate(() => openSettings("general"));
    await page.click("#relaymode [data-v=custom]");
    await page.fill("#relayurl", "ftp://x");
    await page.evaluate(() => $("relayurl").blur());
    await until(() => page.evaluate(() => !$("toast").hidden && $("toasttext").textContent === "Not a relay URL: ftp://x"), "the notice");
    assert.deepEqual(native.state.relays, []);
  });

  test("the hotkey capture: keys without Ctrl or Alt keep listening, Escape restores, a taken key shows in the row", async () => {
    await page.evaluate(() => openSettings("shortcuts"));
    const button = "#hotkeys .hotkey button.keys";
    const from = native.calls.length;
    await page.click(button);
    assert.equal(await page.textContent(button), "Press the keys…");
    await page.keyboard.press("Shift+F8");
    assert.equal(await page.evaluate(() => listening), true);
    // The page's own keys stay quiet while listening.
    await page.keyboard.press("Shift+Slash");
    await page.keyboard.press("Escape");
    assert.equal(await page.textContent(button), "Ctrl+Alt+M");
    assert.equal(await page.evaluate(() => listening), false);
    assert.equal(await shownPane(), "shortcuts");

    native.handlers.set_hotkey = ({ keys }) => {
      if (keys === "Ctrl+Alt+F10") throw "Another app uses that shortcut.";
      native.state.hotkeys[0].keys = keys;
      return null;
    };
    await page.click(button);
    await page.keyboard.press("Control+Alt+F9");
    await until(() => page.evaluate(() => document.querySelector("#hotkeys button.keys").textContent === "Ctrl+Alt+F9"
      && !document.querySelector("#hotkeys .hotkey button:not(.keys)").disabled), "the saved keys");
    await page.click(button);
    await page.keyboard.press("Control+Alt+F10");
    await until(() => page.evaluate(() => !document.querySelector("#hotkeys .err").hidden), "the row's error");
    const row = await page.evaluate(() => ({ keys: document.querySelector("#hotkeys button.keys").textContent,
      err: document.querySelector("#hotkeys .err").textContent, toast: $("toast").hidden || $("toasttext").textContent }));
    assert.deepEqual(row, { keys: "Ctrl+Alt+F9", err: "Another app uses that shortcut.", toast: true });
    await page.click("#hotkeys .hotkey button:not(.keys)");
    await until(() => native.ops(from).length === 3, "the reset");
    assert.deepEqual(native.ops(from).map((c) => c.args.keys), ["Ctrl+Alt+F9", "Ctrl+Alt+F10", "Ctrl+Alt+M"]);
  });

  test("Shift-ticking three recordings and deleting them: one refused, the others go, no Deleted", async () => {
    native.state.sets = [setOf("2026-03-01 10-00-00"), setOf("2026-03-01 11-00-00", { progress: { have: 2000, total: 2000 } }),
      setOf("2026-03-01 12-00-00"), setOf("2026-03-01 13-00-00", { live: true }),
      setOf("2026-03-01 09-00-00", { progress: { have: 0, total: 500 }, wanted: false, shared: true })];
    const deleted = [];
    native.handlers.delete_set = ({ set }) => {
      if (set === "2026-03-01 11-00-00") throw "This recording is being exported. Try again when it finishes.";
      deleted.push(set);
      native.state.sets = native.state.sets.filter((s) => s.id !== set);
      return null;
    };
    await page.evaluate(() => openSettings("storage"));
    await until(() => page.evaluate(() => document.querySelectorAll("#storetable tbody tr").length === 3), "three rows");
    const boxes = "#storetable tbody input[type=checkbox]";
    await page.locator(boxes).nth(2).click();
    await page.locator(boxes).nth(0).click({ modifiers: ["Shift"] });
    const shown = await page.evaluate(() => ({ sum: $("selsum").textContent, head: document.querySelector("#storetable thead input").checked,
      legend: $("legend").textContent }));
    assert.equal(shown.sum, "3 selected · 4.0 KB");
    const first = await page.evaluate(() => document.querySelector("#storetable tbody tr td:nth-child(2)").textContent);
    assert.equal(first, "Mar 1 12:000 notes");
    assert.equal(shown.head, true);
    assert.match(shown.legend, /Qo Mirrowen 3\.0 GB/);
    assert.match(shown.legend, /Free 400 GB · about 12 h of recording/);
    await page.click("#deletesel");
    assert.equal(await page.textContent("#deltitle"), "Delete 3 recordings?");
    assert.equal(await page.textContent("#delyes"), "Delete 4.0 KB");
    await page.click("#delyes");
    await until(() => deleted.length === 2, "two deletions");
    await until(() => page.evaluate(() => document.querySelectorAll("#storetable tbody tr").length === 1), "one row left");
    assert.deepEqual(deleted.sort(), ["2026-03-01 10-00-00", "2026-03-01 12-00-00"]);
    assert.equal(await page.textContent("#toasttext"), "This recording is being exported. Try again when it finishes.");
  });

  test("Keep only the newest 10 picks the recordings with bytes here past the newest ten", async () => {
    const sets = [];
    for (let h = 10; h < 22; h++) sets.push(setOf(`2026-03-01 ${h}-00-00`));
    sets.push(setOf("2026-03-01 05-00-00", { progress: { have: 0, total: 9 }, wanted: false }));
    native.state.sets = sets;
    await page.evaluate(() => openSettings("storage"));
    await until(() => page.evaluate(() => !$("selold").disabled), "the button");
    await page.click("#selold");
    const cards = await page.evaluate(() => document.querySelectorAll("#dellist .card").length);
    assert.equal(cards, 2);
    assert.equal(await page.textContent("#deltitle"), "Delete 2 recordings?");
  });

  test("the API pane: a LAN code is shown as a picture, never as markup; Copy token copies the token", async () => {
    native.state.api = { on: true, lan: true, address: "0.0.0.0:7010" };
    native.handlers.api_info = () => ({ addresses: ["192.168.1.4:7010"], token: "tok-123",
      qr: "<svg xmlns='http://www.w3.org/2000/svg'><script>window.__pwned=1</script><rect width='9' height='9'/></svg>" });
    native.handlers.api_reference = () => [{ title: "Recordings", lines: ["GET /recordings", "{\"a\":[1]}"] }];
    await page.evaluate(() => refresh());
    await page.evaluate(() => openSettings("api"));
    await until(() => page.evaluate(() => !$("apiqrrow").hidden), "the code");
    const got = await page.evaluate(() => ({ addr: $("apiaddr").textContent, svg: $("apiqr").querySelectorAll("svg").length,
      src: $("apiqr").querySelector("img").src.slice(0, 24), pwned: window.__pwned || 0, mode: $("apimode").value,
      ref: Array.from($("apiref").querySelectorAll("p, pre"), (e) => e.textContent) }));
    assert.deepEqual(got, { addr: "http://192.168.1.4:7010", svg: 0, src: "data:image/svg+xml;chars", pwned: 0, mode: "lan",
      ref: ["GET /recordings", "{\n  \"a\": [\n    1\n  ]\n}"] });
    await page.evaluate(() => { window.__copied = []; navigator.clipboard.writeText = (t) => { window.__copied.push(t); return Promise.resolve(); }; });
    await page.click("#apicopy");
    await until(() => page.evaluate(() => window.__copied.length), "the copy");
    assert.deepEqual(await page.evaluate(() => window.__copied), ["tok-123"]);
    const from = native.calls.length;
    await page.selectOption("#apimode", "off");
    await until(() => native.ops(from).length, "set_api");
    assert.deepEqual(native.ops(from)[0], { name: "set_api", args: { on: false } });
  });

  test("the reset dialog ticks its box on every opening and sends the choice", async () => {
    await page.evaluate(() => { openReset(); $("keeprooms").checked = false; $("resetdlg").close(); openReset(); });
    assert.equal(await page.evaluate(() => $("keeprooms").checked), true);
    await page.evaluate(() => { $("keeprooms").checked = false; });
    const from = native.calls.length;
    await page.click("#resetyes");
    await until(() => native.ops(from).length, "reset");
    assert.deepEqual(native.ops(from), [{ name: "reset", args: { keep_rooms: false } }]);
    assert.deepEqual(opened.problems, []);
  });
});
