// Settings in the real window of a test-mode qvn: the keys that open it, the language, a refused
// relay line, the upload limit, and the mark hotkey captured from real key presses, also when
// another X client holds the keys.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  endPid, eventually, grabKeyBinary, invokeCommand, invokeOp, needTools, run, screenshot, sleep, startDrivenQvn, startXvfb, tempDir,
  windowsOf, xdotool,
} from "./harness.mjs";

const skip = await needTools(["Xvfb", "WebKitWebDriver", "xdotool", "setxkbmap", "import", "convert", grabKeyBinary]);
const { Key } = skip ? {} : await import("selenium-webdriver");

describe("the settings dialog in the window", { skip: skip || false, concurrency: false }, () => {
  let x;
  let qvn;
  let mainWindow;

  const js = (script, ...args) => qvn.page.executeScript(script, ...args);
  const keys = async (...k) => {
    await xdotool(x.display, "windowfocus", "--sync", mainWindow);
    await xdotool(x.display, "key", "--clearmodifiers", ...k);
  };
  const shownPane = () => js(`return document.getElementById("settings").open
    ? Array.from(document.querySelectorAll("#settings section[data-pane]")).filter((e) => !e.hidden).map((e) => e.dataset.pane).join()
    : null;`);
  const closeDialogs = () => js(`for (const d of document.querySelectorAll("dialog[open]")) d.close(); document.activeElement && document.activeElement.blur();`);
  const change = (id, value) => js(`const e = document.getElementById(arguments[0]); e.focus(); e.value = arguments[1];
    e.dispatchEvent(new Event("change")); e.blur();`, id, value);

  before(async () => {
    x = await startXvfb();
    // The stock keymap turns Ctrl+Alt+F1…F12 into a console switch that the X server takes for
    // itself, so no client ever sees them; desktops that keep those keys for apps drop that part.
    await run("setxkbmap", ["-option", "srvrkeys:none"], { ...process.env, DISPLAY: x.display });
    const dir = tempDir("settings");
    qvn = await startDrivenQvn(x.display, path.join(dir, "data"));
    mainWindow = await eventually(async () => (await windowsOf(x.display, qvn.pid))[0], "the main window");
    await eventually(() => js("return typeof ready !== 'undefined' && ready === true"), "the first state");
  });

  after(async () => {
    if (qvn) await qvn.stop();
    if (x) await x.stop();
  });

  test("Ctrl+, opens Settings also over a dialog, ? opens Shortcuts, 日本語 turns the page Japanese", async () => {
    await js(`openSettings("capture"); document.getElementById("settings").close(); document.getElementById("resetdlg").showModal();`);
    await keys("ctrl+comma");
    await eventually(async () => (await shownPane()) === "capture", "Settings at the last pane");
    await closeDialogs();
    await keys("question");
    await eventually(async () => (await shownPane()) === "shortcuts", "the Shortcuts pane");
    await screenshot(x.display, "settings-shortcuts");
    await js(`showPane(settingsPane = "general");`);
    await change("language", "ja");
    await eventually(() => js(`return document.documentElement.lang === "ja" && document.querySelector('#setnav [data-pane="general"]').textContent.trim() !== "General";`),
      "the Japanese page");
    await screenshot(x.display, "settings-japanese");
    await change("language", "en");
    await eventually(() => js(`return document.documentElement.lang === "en";`), "English again");
  });

  test("a relay line ftp://x is refused and nothing is saved; an upload limit of 0 restores the stored one", async () => {
    await js(`openSettings("general");`);
    await js(`document.querySelector('#relaymode [data-v="custom"]').click();`);
    await change("relayurl", "ftp://x");
    await eventually(() => js(`return !document.getElementById("toast").hidden && document.getElementById("toasttext").textContent;`), "the notice")
      .then((text) => assert.equal(text, "Not a relay URL: ftp://x"));
    const state = await invokeOp(qvn.page, "state");
    assert.deepEqual(state.value.relays, []);
    await js(`openSettings("capture");`);
    const stored = String(state.value.limit_mbps ?? "");
    await change("limit", "0");
    assert.equal(await js(`return document.getElementById("limit").value;`), stored);
    await closeDialogs();
  });

  test("the feedback pictures are the window and its monitor, shrunk to at most 1600 wide", async () => {
    const snap = await invokeCommand(qvn.page, "feedback_snap");
    assert.equal(snap.ok, true, JSON.stringify(snap).slice(0, 200));
    // A PNG's size is in its IHDR chunk: width at byte 16, height at byte 20.
    const size = (url) => {
      assert.match(url, /^data:image\/png;base64,/);
      const png = Buffer.from(url.slice(url.indexOf(",") + 1), "base64");
      return [png.readUInt32BE(16), png.readUInt32BE(20)];
    };
    const geometry = await xdotool(x.display, "getwindowgeometry", "--shell", mainWindow);
    const w = Number(/WIDTH=(\d+)/.exec(geometry)[1]);
    const h = Number(/HEIGHT=(\d+)/.exec(geometry)[1]);
    const [appW, appH] = size(snap.value.app);
    const [screenW, screenH] = size(snap.value.screen);
    // Shrunk by a whole step: each side is the original divided by the step, rounded up.
    const step = Math.ceil(1600 / screenW);
    assert.deepEqual([screenW, screenH], [Math.ceil(1600 / step), Math.ceil(1000 / step)]);
    const appStep = Math.ceil(w / appW);
    assert.deepEqual([appW, appH], [Math.ceil(w / appStep), Math.ceil(h / appStep)], geometry);
  });

  test("the mark hotkey: Shift+F8 keeps listening, Escape restores, Ctrl+Alt+F9 is saved, a held key shows in the row", async () => {
    await js(`openSettings("shortcuts");`);
    const before = await js(`return document.querySelector("#hotkeys button.keys").textContent;`);
    await js(`document.querySelector("#hotkeys button.keys").click();`);
    await keys("shift+F8");
    assert.equal(await js(`return listening;`), true);
    await keys("Escape");
    await eventually(async () => (await js(`return !listening && document.querySelector("#hotkeys button.keys").textContent;`)) === before, "the old keys");
    await js(`document.querySelector("#hotkeys button.keys").click();`);
    await keys("ctrl+alt+F9");
    await eventually(async () => (await invokeOp(qvn.page, "state")).value.hotkeys[0].keys === "Ctrl+Alt+F9", "the saved keys");
    await eventually(() => js(`return document.querySelector("#hotkeys button.keys").textContent === "Ctrl+Alt+F9";`), "the row");

    const grab = spawn(grabKeyBinary, ["F10", "ctrl", "alt"], { env: { ...process.env, DISPLAY: x.display } });
    try {
      await new Promise((resolve, reject) => {
        grab.stdout.on("data", (d) => String(d).includes("grabbed") && resolve());
        grab.on("exit", (code) => reject(new Error(`the grab helper ended with ${code}`)));
      });
      // The grab sends the real keys to the other client, so the page gets them from the driver.
      await js(`document.querySelector("#hotkeys button.keys").click();`);
      await qvn.page.actions().keyDown(Key.CONTROL).keyDown(Key.ALT).sendKeys(Key.F10).keyUp(Key.ALT).keyUp(Key.CONTROL).perform();
      await eventually(() => js(`const e = document.querySelector("#hotkeys .err"); return !e.hidden && e.textContent;`), "the row's error")
        .then((text) => assert.equal(text, "Another app uses that shortcut."));
      assert.equal(await js(`return document.querySelector("#hotkeys button.keys").textContent;`), "Ctrl+Alt+F9");
      await screenshot(x.display, "settings-hotkey-taken");
    } finally {
      await endPid(grab.pid);
    }
    // The Recording menu shows the saved keys at its mark item.
    await closeDialogs();
    await xdotool(x.display, "windowfocus", "--sync", mainWindow);
    await xdotool(x.display, "key", "F10", "Right", "Right");
    await sleep(400);
    await screenshot(x.display, "settings-menu-ctrl-alt-f9");
    await xdotool(x.display, "key", "Escape", "Escape");
  });
});
