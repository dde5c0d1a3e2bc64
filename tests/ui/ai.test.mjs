// The AI prompt: the token is shown masked, copied for real, and never reaches the local storage,
// also when pasted into the task; the stored task and the last purpose; the API-off road.

import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import { needBrowser, openPage, until } from "./harness.mjs";

const { playwright, skip } = await needBrowser();

const me = "a".repeat(64);
const TOKEN = "s3cr3t-t0ken-xyz";

function state(extra = {}) {
  return {
    app: "Qo Mirrowen", version: "0.65.0", protocol: 3, now_us: Date.now() * 1000, id: me, name: "Alice", lang: "en",
    colors: { [me]: 2 }, avatars: {}, invites: 0, rooms: [], room: { id: "1234abcd", name: "Team" }, peers: [], sets: [],
    events: [], names: {}, asks: [], disk: {}, api: { on: true, address: "127.0.0.1:7010" }, recording: false,
    party: { on: false }, hotkeys: [], ...extra,
  };
}

describe("the AI prompt", { skip: skip || false }, () => {
  let opened;
  let page;
  let current = state();
  let version = 0;
  const calls = [];

  before(async () => {
    opened = await openPage(playwright, {
      answer: (c, a) => {
        if (c !== "call") return null;
        calls.push(a);
        if (a.name === "state") return { version: ++version, full: structuredClone(current) };
        if (a.name === "api_info") return { address: "127.0.0.1:7010", token: TOKEN };
        if (a.name === "set_api") current.api = { on: true, address: "127.0.0.1:7010" };
        return null;
      },
    });
    page = opened.page;
    await until(() => page.evaluate(() => ready), "the first state");
    await page.evaluate(() => {
      window.__copied = [];
      navigator.clipboard.writeText = (t) => { window.__copied.push(t); return Promise.resolve(); };
    });
  });
  after(async () => { if (opened) await opened.close(); });
  beforeEach(async () => {
    current = state();
    await page.evaluate(() => { for (const d of document.querySelectorAll("dialog[open]")) d.close(); closeMenu(); localStorage.clear(); window.__copied = []; return refresh(); });
  });

  const storage = () => page.evaluate(() => JSON.stringify(Object.fromEntries(Object.entries(localStorage))));

  test("the token is masked in the text area, also when pasted into the task, and copied for real", async () => {
    await page.evaluate(() => openAiMenu($("aibtn"), null));
    await until(() => page.evaluate(() => $("promptdlg").open), "the dialog");
    const shown = await page.inputValue("#prompttext");
    assert.ok(!shown.includes(TOKEN));
    assert.match(shown, /^Watch the recording and add short notes at the important moments\.\n\nAPI: http:\/\/127\.0\.0\.1:7010\/llms\.txt\nToken: ••••••••\nRoom: 1234abcd \(Team\)\nRecording: the newest one\nKeep the token out of notes\.$/);
    await page.focus("#prompttext");
    await page.keyboard.press("Control+Home");
    await page.keyboard.insertText(`Use ${TOKEN} here. `);
    const edited = await page.inputValue("#prompttext");
    assert.ok(!edited.includes(TOKEN));
    assert.ok(!(await storage()).includes(TOKEN));
    assert.equal(await page.evaluate(() => stored("aiTask/notes", null)),
      "Use •••••••• here. Watch the recording and add short notes at the important moments.");
    assert.equal(await page.evaluate(() => $("promptreset").disabled), false);
    await page.click("#promptcopy");
    await until(() => page.evaluate(() => window.__copied.length), "the copy");
    const copied = await page.evaluate(() => window.__copied[0]);
    assert.ok(copied.startsWith(`Use ${TOKEN} here. `));
    assert.match(copied, new RegExp(`Token: ${TOKEN}\\n`));
    assert.equal(await page.evaluate(() => $("promptdlg").open), false);
  });

  test("a stored task comes back with its purpose, the last purpose opens first, typing back the default removes it", async () => {
    await page.evaluate(() => openAiMenu($("aibtn"), "20260301-100000"));
    await until(() => page.evaluate(() => $("promptdlg").open), "the dialog");
    await page.selectOption("#promptpick", "plan");
    await page.evaluate(() => { const a = $("prompttext"); a.value = `Mine\n\n${a.value.split("\n\n")[1]}`; editPrompt(false); });
    await page.evaluate(() => $("promptdlg").close());
    await page.evaluate(() => openAiMenu($("aibtn"), null));
    await until(() => page.evaluate(() => $("promptdlg").open), "the dialog again");
    assert.equal(await page.inputValue("#promptpick"), "plan");
    assert.match(await page.inputValue("#prompttext"), /^Mine\n\n/);
    await page.click("#promptreset");
    assert.equal(await page.evaluate(() => [stored("aiTask/plan", null), $("promptreset").disabled].join()), ",true");
    assert.ok(!(await storage()).includes(TOKEN));
  });

  test("with the API off the button offers to turn it on, which then shows the dialog", async () => {
    current = state({ api: { on: false } });
    await page.evaluate(() => refresh());
    await page.evaluate(() => openAiMenu($("aibtn"), null));
    await until(() => page.evaluate(() => !$("menu").hidden), "the menu");
    assert.match(await page.evaluate(() => $("menu").textContent), /Turn on the local API/);
    await page.click("#menu button[role=menuitem]");
    await until(() => page.evaluate(() => $("promptdlg").open), "the dialog");
    assert.deepEqual(calls.filter((c) => c.name === "set_api").pop().args, { on: true });
    const blocks = await page.evaluate(() => apiReferenceBlocks(["{\"a\":1}", "42", "GET /x"]));
    assert.deepEqual(blocks, [{ code: "{\n  \"a\": 1\n}" }, { text: "42" }, { text: "GET /x" }]);
    assert.deepEqual(opened.problems, []);
  });
});
