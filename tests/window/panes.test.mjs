// The Settings panes and the dialogs around recordings in the real windows of two PCs in one room
// over a relay: the gear and the language, the API pane and the AI prompt, Diagnostics, feedback,
// the export dialog with the native folder picker and its progress, and deleting ticked
// recordings into the freedesktop trash.
// Every check reads what A's own window (or its own state) shows.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  dataFolder, eventually, invokeOp, makeCerts, needTools, relayBinary, run, screenshot, sleep, startDrivenQvn, startRelay,
  startXvfb, tempDir, windowsOf, xdotool,
} from "./harness.mjs";

const skip = await needTools(["Xvfb", "WebKitWebDriver", "xdotool", "xclip", "import", "convert", "ffmpeg", relayBinary, makeCerts]);
const { By, Key } = skip ? {} : await import("selenium-webdriver");

describe("settings panes and recording dialogs", { skip: skip || false, concurrency: false }, () => {
  let x;
  let relay;
  let root;
  let trash;  // A's freedesktop trash
  let a;
  let b;
  let bId;
  let reports;  // the loopback report server and the bodies it got

  const js = (script, ...args) => a.page.executeScript(script, ...args);
  const stateOf = async (pc) => (await invokeOp(pc.page, "state")).value;
  const toast = () => js(`return $("toast").hidden ? null : { text: $("toasttext").textContent,
    action: $("toastaction").hidden ? null : $("toastaction").textContent };`);
  const hideToast = () => js(`$("toast").hidden = true;`);
  const clipboard = async () => (await run("xclip", ["-o", "-selection", "clipboard"], { ...process.env, DISPLAY: x.display })).stdout;
  const click = (css) => a.page.findElement(By.css(css)).click();
  const closeDialogs = () => js(`for (const d of document.querySelectorAll("dialog[open]")) d.close(); closeMenu();
    document.activeElement && document.activeElement.blur();`);
  const change = (id, value) => js(`const e = document.getElementById(arguments[0]); e.focus(); e.value = arguments[1];
    e.dispatchEvent(new Event("change")); e.blur();`, id, value);
  const focusA = async () => {
    const w = await eventually(async () => (await windowsOf(x.display, a.pid))[0], "A's window");
    await xdotool(x.display, "windowactivate", "--sync", w).catch(() => xdotool(x.display, "windowfocus", "--sync", w));
  };
  const painted = () => a.page.executeAsyncScript(`const done = arguments[0]; const give = setTimeout(done, 2000);
    requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(give); done(); }));`);
  const shot = async (name) => {
    await painted();
    return screenshot(x.display, `panes-${name}`);
  };
  const recordingIds = async () => (await stateOf(a)).sets.filter((s) => !s.live && !s.of).map((s) => s.id);

  // A records for everyone until its own part holds some sound, then stops.
  const startRecording = async () => {
    const started = await invokeOp(a.page, "start_recording");
    assert.equal(started.ok, true, started.error);
    await eventually(async () => {
      const s = await stateOf(a);
      const set = s.active_set && s.sets.find((r) => r.id === s.active_set.id);
      return set && set.players.some((p) => Number(p.have) > 0);
    }, "A's part of the recording", 60000);
  };
  const stopRecording = async () => {
    const before = (await recordingIds()).length;
    const stopped = await invokeOp(a.page, "stop_recording");
    assert.equal(stopped.ok, true, stopped.error);
    await eventually(async () => !(await stateOf(a)).recording && (await recordingIds()).length > before, "the recording ended", 60000);
  };

  before(async () => {
    x = await startXvfb("2600x900x24");
    root = tempDir("panes");
    trash = path.join(root, "xdg", "Trash");
    relay = await startRelay(path.join(root, "relay"));
    const startPc = async (name, env) => {
      const pc = await startDrivenQvn(x.display, dataFolder(root, name, relay), env);
      await eventually(() => pc.page.executeScript("return ready"), `${name}'s first state`);
      assert.deepEqual(await invokeOp(pc.page, "set_relays", { urls: [relay.url] }), { ok: true, value: null });
      return pc;
    };
    const got = [];
    const server = http.createServer((req, res) => {
      let body = "";
      req.on("data", (d) => { body += d; });
      req.on("end", () => {
        got.push({ url: req.url, body });
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ id: `20261216-120000-${got.length}` }));
      });
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    reports = { server, got, url: `http://127.0.0.1:${server.address().port}` };
    a = await startPc("a", { XDG_DATA_HOME: path.join(root, "xdg"), QVN_REPORT_URL: reports.url });
    b = await startPc("b");
    await a.page.manage().window().setRect({ x: 0, y: 0 });
    await b.page.manage().window().setRect({ x: 1300, y: 0 });
    bId = await b.page.executeScript("return st.id");
    await invokeOp(a.page, "set_name", { name: "Alice" });
    await invokeOp(b.page, "set_name", { name: "Bob" });
    assert.equal((await invokeOp(a.page, "create_room", { name: "Team" })).ok, true);
    const invite = await invokeOp(a.page, "create_invite", { reuse: true });
    const joining = invokeOp(b.page, "join_room", { code: invite.value });
    await eventually(async () => (await stateOf(a)).asks.some((q) => q.id === bId), "B's request at A", 40000);
    assert.equal((await invokeOp(a.page, "answer_ask", { id: bId, approve: true })).ok, true);
    assert.equal((await joining).ok, true);
    await eventually(async () => (await stateOf(a)).peers.some((p) => p.id === bId && p.connected), "B online at A", 40000);
    for (let i = 0; i < 3; i++) {
      await startRecording();
      await stopRecording();
    }
  });

  after(async () => {
    for (const pc of [a, b]) if (pc) await pc.stop();
    if (relay) await relay.stop();
    if (x) await x.stop();
    if (reports) reports.server.close();
  });

  test("the gear opens the last pane; 日本語 turns the page and the menus Japanese", async () => {
    await js(`openSettings("api"); $("settings").close();`);
    await click("#gear");
    await eventually(() => js(`return $("settings").open && !document.querySelector('#settings section[data-pane="api"]').hidden`),
      "Settings at the API pane");
    await js(`showPane(settingsPane = "general");`);
    await change("language", "ja");
    await eventually(() => js(`return document.documentElement.lang === "ja"`), "the page in Japanese");
    assert.equal(await js(`return document.querySelector('#setnav [data-pane="storage"]').textContent.trim()`), "録画");
    await closeDialogs();
    await focusA();
    await xdotool(x.display, "key", "F10");
    await sleep(400);
    await shot("menu-ja");
    await xdotool(x.display, "key", "Escape", "Escape");
    assert.deepEqual(await invokeOp(a.page, "set_language", { language: "en" }), { ok: true, value: null });
    await eventually(() => js(`return document.documentElement.lang === "en"`), "English again");
  });

  test("API pane: This PC shows the address, Copy token fills the clipboard", async () => {
    await js(`openSettings("api");`);
    await change("apimode", "pc");
    const address = await eventually(async () => (await stateOf(a)).api.address, "the API address");
    await eventually(async () => (await js(`return !$("apirows").hidden && $("apiaddr").textContent`)) === `http://${address}`,
      "the address row");
    await hideToast();
    await click("#apicopy");
    await eventually(async () => (await toast())?.text === "Token copied", "the notice");
    const token = (await invokeOp(a.page, "api_info")).value.token;
    assert.ok(token.length >= 16, token);
    assert.equal(await clipboard(), token);
    await shot("api");
    await change("apimode", "off");
    await eventually(async () => !(await stateOf(a)).api.on, "the API off");
    await closeDialogs();
  });

  test("AI prompt: with the API off it offers to turn it on; the token is masked and stays out of localStorage", async () => {
    await hideToast();
    await click("#aibtn");
    const item = await eventually(() => js(`const b = Array.from(document.querySelectorAll("#menu button[role=menuitem]"));
      return !$("menu").hidden && b.map((e) => e.textContent.trim()).join("|");`), "the AI menu");
    assert.equal(item, "Turn on the local API");
    await shot("ai-off");
    await click("#menu button[role=menuitem]");
    await eventually(() => js(`return $("promptdlg").open`), "the prompt", 30000);
    const token = (await invokeOp(a.page, "api_info")).value.token;
    const text = await js(`return $("prompttext").value`);
    assert.ok(text.includes("••••••••"), text);
    assert.ok(!text.includes(token));
    await shot("ai-prompt");

    await hideToast();
    await click("#promptcopy");
    await eventually(async () => (await clipboard()).includes(token), "the real token in the clipboard");
    assert.ok(!(await clipboard()).includes("••••••••"));
    await eventually(async () => (await toast())?.text === "Prompt copied" && !(await js(`return $("promptdlg").open`)), "the prompt closed");

    // With the API on the button opens the prompt at once; the token pasted into the task is
    // masked at once and never stored.
    await click("#aibtn");
    await eventually(() => js(`return $("promptdlg").open`), "the prompt again", 30000);
    await a.page.executeAsyncScript(`const done = arguments[1]; navigator.clipboard.writeText(arguments[0]).then(done, done);`,
      `Use ${token} well. `);
    await eventually(async () => (await clipboard()).startsWith("Use "), "the task in the clipboard");
    // Pasted with the real keys at the start of the task (the driver's keys would go to the end).
    await focusA();
    await js(`const e = $("prompttext"); e.focus(); e.setSelectionRange(0, 0);`);
    await xdotool(x.display, "key", "--clearmodifiers", "ctrl+v");
    let pasted = "";
    await eventually(async () => (pasted = await js(`return $("prompttext").value`)).includes("Use •••••••• well. "),
      "the pasted task masked").catch((e) => { throw new Error(`${e.message}: ${pasted.slice(-60)}`); });
    const stored = await js(`return Object.keys(localStorage).map((k) => k + "=" + localStorage.getItem(k)).join("\\n");`);
    assert.ok(stored.includes("Use •••••••• well."), stored);
    assert.ok(!stored.includes(token), stored);
    await closeDialogs();
    assert.equal((await invokeOp(a.page, "set_api", { on: false })).ok, true);
  });

  test("Diagnostics shows the checks, B and the upload rows; while recording it does not measure and export is refused", async () => {
    await js(`openDiagnostics();`);
    const seen = await eventually(async () => {
      const v = await js(`const b = $("diagbody"); return { text: b.textContent, checks: b.querySelectorAll(".checks .checkbox > *").length };`);
      return v.checks > 0 && /Upload needed/.test(v.text) && /Upload measured/.test(v.text) && /(Direct|Relay)/.test(v.text) && v;
    }, "the checks, B's link and the upload rows", 40000);
    assert.match(seen.text, /Bob/);
    await shot("diagnostics");
    await closeDialogs();

    await startRecording();
    try {
      await js(`openDiagnostics();`);
      await eventually(async () => /Not measured while recording/.test(await js(`return $("diagbody").textContent`)),
        "the upload row while recording");
      await shot("diagnostics-recording");
      await closeDialogs();
      await hideToast();
      const done = await recordingIds();
      await js(`exportSet(arguments[0]);`, done[0]);
      await eventually(async () => (await toast())?.text === "Stop recording before exporting.", "the refusal");
      assert.equal(await js(`return $("exportdlg").open`), false);
    } finally {
      await stopRecording();
    }
  });

  test("feedback: Send stays disabled without a comment and without diagnostics", async () => {
    await js(`openFeedback("bug", "");`);
    await eventually(() => js(`return $("feedbackdlg").open && $("fbto").textContent !== ""`), "the feedback dialog");
    const send = () => js(`return $("fbsend").disabled`);
    assert.equal(await send(), false, "diagnostics alone can be sent");
    await click("#fbdiag");
    assert.equal(await send(), true);
    await a.page.findElement(By.id("fbcomment")).sendKeys("The mic cut out");
    assert.equal(await send(), false);
    await a.page.findElement(By.id("fbcomment")).clear();
    await js(`$("fbcomment").dispatchEvent(new Event("input"));`);
    assert.equal(await send(), true);
    await shot("feedback");

    // Sent to the loopback report server, which answers with the report's id.
    await a.page.findElement(By.id("fbcomment")).sendKeys("The mic cut out");
    await hideToast();
    await click("#fbsend");
    let shown = null;
    await eventually(async () => (shown = await toast())?.text === "Thanks, sent as 20261216-120000-1", "the thanks", 60000)
      .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(shown)} ${reports.got.length}`); });
    assert.equal(reports.got.length, 1);
    assert.equal(reports.got[0].url, "/v1/report");
    assert.match(reports.got[0].body, /The mic cut out/);
    assert.equal(await js(`return $("feedbackdlg").open`), false);
  });

  test("Export…: Escape exports nothing; Export shows its progress on the row and then Export finished", async () => {
    const target = path.join(root, "exports");
    fs.mkdirSync(target);
    assert.equal((await invokeOp(a.page, "set_export_base", { path: target })).ok, true);
    const [id] = await recordingIds();
    const row = `#sessions .srow[data-set="${id}"]`;
    await eventually(() => js(`return !!document.querySelector(arguments[0])`, row), "the recording's row");

    const openMenu = async () => {
      // The driver's right click never reaches the page as a context menu event here.
      await js(`const r = document.querySelector(arguments[0]); const b = r.getBoundingClientRect();
        r.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: b.left + 20, clientY: b.top + 10 }));`, row);
      const item = await eventually(() => js(`return $("menu").hidden ? null : Array.from(document.querySelectorAll("#menu button[role=menuitem]"))
        .find((b) => b.textContent.trim() === "Export…")`), "the row's menu");
      await item.click();
      await eventually(() => js(`return $("exportdlg").open && !$("exportyes").disabled`), "the export dialog with its target");
    };
    await openMenu();
    assert.match(await js(`return $("exportpath").textContent`), new RegExp(`^${target}`));
    await a.page.findElement(By.id("exportyes")).sendKeys(Key.ESCAPE);
    await eventually(async () => !(await js(`return $("exportdlg").open`)), "the dialog closed");
    assert.deepEqual(fs.readdirSync(target), []);
    assert.equal(await js(`return exporting`), null);

    await openMenu();
    // Change… through the native folder picker: a typed path in its location field.
    const chosen = path.join(root, "exports here");
    fs.mkdirSync(chosen);
    const mainWindows = await windowsOf(x.display, a.pid);
    await click("#exportpick");
    const picker = await eventually(async () => (await windowsOf(x.display, a.pid)).find((w) => !mainWindows.includes(w)),
      "the folder picker");
    await xdotool(x.display, "windowfocus", "--sync", picker);
    await sleep(500);
    await xdotool(x.display, "key", "ctrl+l");
    await xdotool(x.display, "type", "--delay", "20", chosen);
    await sleep(500);
    await shot("export-picker");
    await xdotool(x.display, "key", "Return");
    // The location field may complete to the folder with a "/": Return then opens it, and the
    // picker's Open button chooses it.
    await sleep(700);
    if ((await windowsOf(x.display, a.pid)).includes(picker)) await xdotool(x.display, "key", "alt+o");
    await eventually(async () => (await js(`return $("exportpath").textContent`)).startsWith(chosen), "the chosen folder in Save to");
    await shot("export-dialog");
    // Every text the row shows while the export runs.
    await js(`window.__rowTexts = []; const o = new MutationObserver(() => {
        const e = document.querySelector(arguments[0] + " .state .pct"); if (e) window.__rowTexts.push(e.textContent); });
      o.observe($("sessions"), { subtree: true, childList: true, characterData: true });`, row);
    await hideToast();
    await click("#exportyes");
    const done = await eventually(toast, "the end notice", 120000);
    assert.deepEqual(done, { text: "Export finished", action: "Open folder" });
    const texts = await js(`return window.__rowTexts`);
    assert.ok(texts.length && texts.every((s) => /^Exporting \d+%$/.test(s)), texts.join());
    assert.ok(fs.readdirSync(chosen).length > 0);
    assert.deepEqual(fs.readdirSync(target), []);
    await shot("export-finished");
  });

  test("Recordings pane: Shift-tick three rows and Delete {size}; one the trash refuses stays, the others go, no Deleted", async () => {
    await closeDialogs();
    await hideToast();
    const ids = await recordingIds();
    assert.ok(ids.length >= 3, ids.join());
    await js(`openSettings("storage");`);
    const boxes = () => a.page.findElements(By.css("#storetable tbody input[type=checkbox]"));
    await eventually(async () => (await boxes()).length === ids.length, "a row per recording");
    // The second row is refused: its name is taken a thousand times over in the trash.
    const rowsOrder = await js(`return storageRows().map((s) => s.id)`);
    const refused = rowsOrder[1];
    fs.mkdirSync(path.join(trash, "info"), { recursive: true });
    fs.mkdirSync(path.join(trash, "files"), { recursive: true });
    for (let i = 1; i <= 1000; i++) fs.writeFileSync(path.join(trash, "info", `${i === 1 ? refused : `${refused}.${i}`}.trashinfo`), "");

    await (await boxes())[0].click();
    // A tick redraws the table.
    await eventually(async () => (await js(`return picked.size`)) === 1, "the first tick");
    await a.page.actions().keyDown(Key.SHIFT).click((await boxes())[2]).keyUp(Key.SHIFT).perform();
    const ticked = await js(`return Array.from(picked)`);
    assert.deepEqual(new Set(ticked), new Set(rowsOrder.slice(0, 3)));
    assert.match(await js(`return $("selsum").textContent`), /^3 selected · /);
    await shot("storage-ticked");
    await click("#deletesel");
    await eventually(() => js(`return $("deletedlg").open`), "the delete dialog");
    assert.equal(await js(`return $("deltitle").textContent`), "Delete 3 recordings?");
    assert.match(await js(`return $("delyes").textContent`), /^Delete \d+(\.\d)? (KB|MB)$/);
    await shot("storage-delete");
    await click("#delyes");

    // Others still have them, so the room keeps listing them: what left this PC is in the trash.
    const gone = rowsOrder.slice(0, 3).filter((id) => id !== refused);
    const files = path.join(trash, "files");
    await eventually(() => gone.every((id) => fs.readdirSync(files).includes(id)), "two recordings in the trash", 60000);
    const here = async (id) => Number((await stateOf(a)).sets.find((r) => r.id === id)?.progress?.have) || 0;
    await eventually(async () => (await here(gone[0])) === 0 && (await here(gone[1])) === 0, "nothing of them left here");
    assert.ok((await here(refused)) > 0, "the refused recording stays");
    assert.ok(!fs.readdirSync(files).some((f) => f.startsWith(refused)));
    // The refused one stays ticked once every deletion was tried; a "Deleted" would show by then.
    await eventually(async () => (await js(`return Array.from(picked).join()`)) === refused, "every deletion tried");
    const notice = await toast();
    assert.ok(notice && notice.text !== "Deleted", JSON.stringify(notice));
    await shot("storage-after");
  });
});
