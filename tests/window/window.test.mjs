// The main window of a test-mode qvn: its frame and page, the page bridge, the menu bar in both
// languages, About, the board window, full screen, the folder picker, links and the mark hotkey.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  endPid, eventually, grabKeyBinary, invokeCommand, invokeOp, listenEvents, logText, needTools, pageCall,
  pageEvents, run, screenshot, sleep, startDrivenQvn, startXvfb, tempDir, windowsNamed, windowsOf, xdotool,
} from "./harness.mjs";

const skip = await needTools(["Xvfb", "WebKitWebDriver", "xdotool", "import", "convert", "xprop", "ffmpeg", grabKeyBinary]);

describe("the main window", { skip: skip || false, concurrency: false }, () => {
  let x;
  let qvn;
  let dir;
  let opened;  // the xdg-open stand-in writes each target it gets, one a line
  let mainWindow;

  const focusMain = () => xdotool(x.display, "windowfocus", "--sync", mainWindow);
  // The other windows titled like the product: the main window takes that title from its page too.
  const othersNamed = async (title) => (await windowsNamed(x.display, title)).filter((w) => w !== mainWindow);
  // Opens the n-th menu of the bar (0 = File) and leaves it open.
  const openMenu = async (n) => {
    await focusMain();
    await xdotool(x.display, "key", "F10");
    for (let i = 0; i < n; i++) await xdotool(x.display, "key", "Right");
    await sleep(400);
  };
  const closeMenus = () => xdotool(x.display, "key", "Escape", "Escape", "Escape");
  const chooseItem = async (menu, item) => {
    await openMenu(menu);
    for (let i = 0; i <= item; i++) await xdotool(x.display, "key", "Down");
    await xdotool(x.display, "key", "Return");
  };

  before(async () => {
    x = await startXvfb();
    dir = tempDir("window");
    const stand = path.join(dir, "bin");
    fs.mkdirSync(stand);
    opened = path.join(dir, "opened.txt");
    fs.writeFileSync(path.join(stand, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
    qvn = await startDrivenQvn(x.display, path.join(dir, "data"), { PATH: `${stand}:${process.env.PATH}` });
    mainWindow = await eventually(async () => (await windowsOf(x.display, qvn.pid))[0], "the main window");
    await eventually(() => qvn.page.executeScript("return document.readyState === 'complete'"), "the page");
  });

  after(async () => {
    if (qvn) await qvn.stop();
    if (x) await x.stop();
  });

  test("opens 1280 × 800, at least 960 × 600, with the page and no policy violation", async () => {
    const rect = await qvn.page.manage().window().getRect();
    assert.equal(rect.width, 1280);
    assert.equal(rect.height, 800);
    const hints = (await run("xprop", ["-id", mainWindow, "WM_NORMAL_HINTS"], { ...process.env, DISPLAY: x.display })).stdout;
    assert.match(hints, /minimum size: 960 by 600/);
    const page = await qvn.page.executeScript(`
      const ids = Array.from(document.querySelectorAll("[id]"), (e) => e.id);
      return { url: location.href, ids: ids.length, unique: new Set(ids).size, scripts: document.scripts.length,
               bridge: typeof qvnBridge, util: typeof invoke, lang: document.documentElement.lang };`);
    assert.deepEqual(page, { url: "app://localhost/index.html", ids: 219, unique: 219, scripts: 22, bridge: "object",
      util: "function", lang: "en" });
    assert.doesNotMatch(qvn.consoleText(), /SECURITY ERROR|Refused to/);
    await screenshot(x.display, "main-window");
  });

  test("a fetch to any other origin is refused; the qvn scheme is reachable", async () => {
    const outside = await pageCall(qvn.page, () => fetch("http://127.0.0.1:9/").then(() => "fetched"));
    assert.equal(outside.ok, false);
    await eventually(() => /Refused to connect to http:\/\/127\.0\.0\.1:9\//.test(qvn.consoleText()), "the refusal");
    const media = await pageCall(qvn.page, () => fetch(qvnBridge.convertFileSrc("set/x/y")).then((r) => r.status));
    assert.deepEqual(media, { ok: true, value: 404 });
  });

  test("an unknown operation is refused with the dispatcher's text", async () => {
    assert.deepEqual(await invokeOp(qvn.page, "nope"), { ok: false, error: "No such operation." });
    const state = await invokeOp(qvn.page, "state");
    assert.equal(state.value.app, "Qo Mirrowen");
    assert.equal(state.value.version, "0.65.0");
  });

  test("View › Members and Ctrl+3 send the page the menu event page-members", async () => {
    await listenEvents(qvn.page, ["menu", "shown"]);
    await focusMain();
    await xdotool(x.display, "key", "ctrl+3");
    await eventually(async () => (await pageEvents(qvn.page)).some(([e, p]) => e === "menu" && p === "page-members"),
      "the accelerator's menu event");
    await qvn.page.executeScript("window.__seen = [];");
    await openMenu(3);
    for (let i = 0; i < 3; i++) await xdotool(x.display, "key", "Down");
    await sleep(300);
    await screenshot(x.display, "menu-view-en");
    await xdotool(x.display, "key", "Return");
    const seen = await eventually(async () => {
      const events = await pageEvents(qvn.page);
      return events.some(([e]) => e === "menu") && events;
    }, "the menu item's event");
    assert.deepEqual(seen.filter(([e]) => e === "menu"), [["menu", "page-members"]]);
    assert.ok(seen.some(([e]) => e === "shown"), "the main window is shown before the event");
  });

  test("Help › About shows the version", async () => {
    await chooseItem(4, 6);
    const dialogs = await eventually(async () => {
      const found = await othersNamed("Qo Mirrowen");
      return found.length === 1 && found;
    }, "the About dialog");
    await eventually(() => /message: Version 0\.65\.0 \| Icons: game-icons\.net, CC BY 3\.0/.test(logText(qvn.dataDir)),
      "the About text");
    await sleep(300);
    await screenshot(x.display, "about");
    await xdotool(x.display, "windowfocus", "--sync", dialogs[0]);
    await xdotool(x.display, "key", "Return");
    await eventually(async () => (await othersNamed("Qo Mirrowen")).length === 0, "About to close");
  });

  test("the menu bar follows the language", async () => {
    assert.deepEqual(await invokeOp(qvn.page, "set_language", { language: "ja" }), { ok: true, value: null });
    await openMenu(0);
    await screenshot(x.display, "menu-file-ja");
    await xdotool(x.display, "key", "Right", "Right", "Right");
    await sleep(400);
    await screenshot(x.display, "menu-view-ja");
    await closeMenus();
    const state = await invokeOp(qvn.page, "state");
    assert.equal(state.value.app, "Qoミロウェン");
    assert.deepEqual(await invokeOp(qvn.page, "set_language", { language: "en" }), { ok: true, value: null });
  });

  test("the board window opens once and, once closed, has no full screen", async () => {
    assert.equal((await invokeOp(qvn.page, "open_board_window")).ok, true);
    assert.equal((await invokeOp(qvn.page, "open_board_window")).ok, true);
    const boards = await eventually(async () => {
      const found = await othersNamed("Qo Mirrowen");
      return found.length >= 1 && found;
    }, "the board window");
    await sleep(1000);
    assert.equal((await othersNamed("Qo Mirrowen")).length, 1, "one board window");
    const handles = await qvn.page.getAllWindowHandles();
    const main = await qvn.page.getWindowHandle();
    const board = handles.find((h) => h !== main);
    if (board) {
      await qvn.page.switchTo().window(board);
      assert.equal(await qvn.page.getCurrentUrl(), "app://localhost/index.html?board");
      await qvn.page.switchTo().window(main);
    }
    await screenshot(x.display, "board-window");
    assert.ok(boards.length === 1);
    assert.deepEqual(await invokeOp(qvn.page, "close_board_window"), { ok: true, value: null });
    await eventually(async () => (await othersNamed("Qo Mirrowen")).length === 0, "the board to close");
    assert.deepEqual(await invokeOp(qvn.page, "set_fullscreen", { window: "board", on: true }),
      { ok: false, error: "No such window." });
  });

  test("full screen hides the menu bar and leaving it shows it again", async () => {
    const height = () => qvn.page.executeScript("return window.innerHeight;");
    const before = await height();
    assert.deepEqual(await invokeOp(qvn.page, "set_fullscreen", { window: "main", on: true }), { ok: true, value: null });
    const during = await eventually(async () => { const h = await height(); return h > before && h; }, "a taller page");
    await screenshot(x.display, "fullscreen");
    assert.deepEqual(await invokeOp(qvn.page, "set_fullscreen", { window: "main", on: false }), { ok: true, value: null });
    await eventually(async () => (await height()) === before, "the menu bar back");
    assert.ok(during > before);
  });

  test("the folder picker answers a typed path, and null for Escape", async () => {
    const chosen = path.join(dir, "picked folder");
    fs.mkdirSync(chosen);
    const start = () => qvn.page.executeScript(
      "window.__picked = undefined; dialog('pick_folder').then((v) => { window.__picked = { v }; }, (e) => { window.__picked = { e: String(e) }; });");
    const pickerWindow = async () => eventually(async () => {
      const all = await windowsOf(x.display, qvn.pid);
      return all.find((w) => w !== mainWindow);
    }, "the folder picker");

    await start();
    const picker = await pickerWindow();
    await xdotool(x.display, "windowfocus", "--sync", picker);
    await sleep(500);
    await xdotool(x.display, "key", "ctrl+l");
    await xdotool(x.display, "type", "--delay", "20", chosen);
    await sleep(500);
    await screenshot(x.display, "folder-picker");
    await xdotool(x.display, "key", "Return");
    // The location entry may end in "/" (its completion): Return then opens the folder, and the
    // picker's Open button chooses it.
    await sleep(700);
    if (!(await qvn.page.executeScript("return window.__picked;"))) await xdotool(x.display, "key", "alt+o");
    const picked = await eventually(() => qvn.page.executeScript("return window.__picked;"), "the picked folder");
    assert.deepEqual(picked, { v: chosen });

    await start();
    const again = await pickerWindow();
    await xdotool(x.display, "windowfocus", "--sync", again);
    await sleep(300);
    await xdotool(x.display, "key", "Escape");
    assert.deepEqual(await eventually(() => qvn.page.executeScript("return window.__picked;"), "the cancel"), { v: null });
  });

  test("open_link hands only plain http and https links of at most 2048 bytes to the opener", async () => {
    const bad = ["HTTPS://example.com/upper", `https://example.com/${"a".repeat(2049 - 20)}`, "https://exa mple.com/",
      "file:///etc/passwd", "https://example.com/\"quote", "https://example.com/ü"];
    assert.equal(bad[1].length, 2049);
    for (const url of bad) assert.deepEqual(await invokeCommand(qvn.page, "open_link", { url }), { ok: true, value: null });
    const good = `https://example.com/${"b".repeat(2048 - 20)}`;
    assert.equal(good.length, 2048);
    assert.deepEqual(await invokeCommand(qvn.page, "open_link", { url: good }), { ok: true, value: null });
    const text = await eventually(() => fs.existsSync(opened) && fs.readFileSync(opened, "utf8"), "the opener");
    await sleep(500);  // a link given earlier would have arrived by now
    assert.deepEqual(fs.readFileSync(opened, "utf8").trim().split("\n"), [good]);
    assert.ok(text);
  });

  test("convert_picture takes the picture's bytes and answers a PNG", async () => {
    const png = (await run("convert", ["-size", "40x20", "xc:red", "png:-"], process.env, { encoding: "buffer" })).stdout;
    const convert = (bytes) => pageCall(qvn.page, (b) => qvnBridge.invoke("convert_picture", {}, new Uint8Array(b))
      .then((out) => Array.from(new Uint8Array(out).slice(0, 24))), bytes);
    const got = await convert(Array.from(png));
    assert.equal(got.ok, true, got.error);
    assert.deepEqual(got.value.slice(0, 8), [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    const side = (at) => got.value.slice(at, at + 4).reduce((a, b) => a * 256 + b, 0);
    assert.deepEqual([side(16), side(20)], [256, 256]);
    assert.deepEqual(await convert([1, 2, 3, 4]), { ok: false, error: "This file is not a picture the app can open." });
  });

  test("set_hotkey refuses what cannot work and keeps what can", async () => {
    const set = (keys) => invokeOp(qvn.page, "set_hotkey", { action: "mark", keys });
    assert.deepEqual(await set("Shift+F8"), { ok: false, error: "Use Ctrl or Alt with a key." });
    assert.deepEqual(await set("ctrl+alt+k"), { ok: false, error: "That shortcut is reserved. Choose another one." });

    const grab = spawn(grabKeyBinary, ["F9", "ctrl", "alt"], { env: { ...process.env, DISPLAY: x.display } });
    try {
      await new Promise((resolve, reject) => {
        grab.stdout.on("data", (d) => String(d).includes("grabbed") && resolve());
        grab.on("exit", (code) => reject(new Error(`the grab helper ended with ${code}`)));
      });
      assert.deepEqual(await set("Ctrl+Alt+F9"), { ok: false, error: "Another app uses that shortcut." });
    } finally {
      await endPid(grab.pid);
    }
    assert.match(logText(qvn.dataDir), /the mark shortcut Ctrl\+Alt\+F9 is already registered by another app: HotKey/);

    assert.deepEqual(await set("Super+F9"), { ok: true, value: null });
    const settings = JSON.parse(fs.readFileSync(path.join(qvn.dataDir, "settings.json"), "utf8"));
    assert.equal(settings.hotkeys.mark, "Super+F9");
    const state = await invokeOp(qvn.page, "state");
    assert.deepEqual(state.value.hotkeys, [{ action: "mark", keys: "Super+F9", default: "Ctrl+Alt+F8", taken: false }]);
    await openMenu(2);
    await screenshot(x.display, "menu-recording-super-f9");
    await closeMenus();
  });
});
