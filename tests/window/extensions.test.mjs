// The Extensions page in the real window: turning an extension on asks first and a declined
// question leaves it off; dragging a row reorders the room's extensions, and a row dropped on its
// own place sends nothing.

import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { eventually, invokeOp, needTools, screenshot, startDrivenQvn, startXvfb, tempDir, windowsOf, xdotool } from "./harness.mjs";

const skip = await needTools(["Xvfb", "WebKitWebDriver", "xdotool", "import"]);
const { By, Origin } = skip ? {} : await import("selenium-webdriver");

describe("the Extensions page", { skip: skip || false, concurrency: false }, () => {
  let x;
  let qvn;
  let mainWindow;

  const js = (script, ...args) => qvn.page.executeScript(script, ...args);
  const roomPlugins = async () => (await invokeOp(qvn.page, "room_plugins")).value;
  const shownIds = () => js(`return Array.from(document.querySelectorAll("#roomtab .extrow"), (r) => r.dataset.ext)`);
  // What the page asks of the native side from now on.
  const spyCalls = () => js(`window.__calls = []; if (!window.__spied) { window.__spied = true; const real = invoke;
    invoke = (name, args) => { window.__calls.push(name); return real(name, args); }; }`);
  const calls = () => js(`return window.__calls`);

  before(async () => {
    x = await startXvfb();
    qvn = await startDrivenQvn(x.display, path.join(tempDir("extensions"), "data"));
    mainWindow = await eventually(async () => (await windowsOf(x.display, qvn.pid))[0], "the main window");
    await eventually(() => js("return typeof ready !== 'undefined' && ready === true"), "the first state");
    await invokeOp(qvn.page, "set_name", { name: "Alice" });
    assert.equal((await invokeOp(qvn.page, "create_room", { name: "Team" })).ok, true);
    await eventually(() => js(`return inRoom()`), "the room");
    await xdotool(x.display, "windowfocus", "--sync", mainWindow);
    await xdotool(x.display, "key", "--clearmodifiers", "ctrl+4");
    await eventually(() => js(`return page === "room" && roomTab === "extensions"`), "the Extensions page by Ctrl+4");
    await eventually(async () => (await shownIds()).length >= 2, "the extension rows", 30000);
  });

  after(async () => {
    if (qvn) await qvn.stop();
    if (x) await x.stop();
  });

  test("turning one on asks; declined, it stays off", async () => {
    const off = (await roomPlugins()).find((p) => !p.on);
    assert.ok(off, "an extension that is off");
    await qvn.page.findElement(By.css(`#roomtab .extrow[data-ext="${off.id}"] label.switch`)).click();
    await eventually(() => js(`return $("confirm").open`), "the question");
    const name = await js(`return document.querySelector(arguments[0]).textContent.trim()`, `#roomtab .extrow[data-ext="${off.id}"] b`);
    assert.equal(await js(`return $("confirmtitle").textContent`), `Turn on ${name} for the room?`);
    await screenshot(x.display, "extensions-ask");
    await qvn.page.findElement(By.id("confirmno")).click();
    await eventually(async () => !(await js(`return $("confirm").open`)), "the question closed");
    assert.equal(await js(`return document.querySelector(arguments[0]).checked`, `#roomtab .extrow[data-ext="${off.id}"] input`), false);
    assert.equal((await roomPlugins()).find((p) => p.id === off.id).on, false);
  });

  test("a drag reorders the extensions; dropped on its own place it sends nothing", async () => {
    const head = (id) => qvn.page.findElement(By.css(`#roomtab .extrow[data-ext="${id}"] .exthead`));
    const box = (id) => js(`const b = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: b.left, y: b.top, h: b.height };`,
      `#roomtab .extrow[data-ext="${id}"]`);
    const before = (await roomPlugins()).map((p) => p.id);
    assert.deepEqual(await shownIds(), before);

    // A small move within its own place.
    await spyCalls();
    await qvn.page.actions().move({ origin: await head(before[0]), x: 0, y: 0 }).press()
      .move({ origin: Origin.POINTER, x: 0, y: 8 }).move({ origin: Origin.POINTER, x: 0, y: 4 }).release().perform();
    assert.deepEqual(await shownIds(), before);
    assert.ok(!(await calls()).includes("set_plugin_order"), (await calls()).join());

    // The first row dragged below the second.
    const second = await box(before[1]);
    const first = await box(before[0]);
    await qvn.page.actions().move({ origin: await head(before[0]), x: 0, y: 0 }).press()
      .move({ origin: Origin.POINTER, x: 0, y: 10 })
      .move({ origin: Origin.POINTER, x: 0, y: Math.round(second.y + second.h * 0.75 - first.y - 10) }).release().perform();
    const moved = [before[1], before[0], ...before.slice(2)];
    await eventually(async () => JSON.stringify((await roomPlugins()).map((p) => p.id)) === JSON.stringify(moved),
      "the new order in the room");
    assert.ok((await calls()).includes("set_plugin_order"));
    await eventually(async () => JSON.stringify(await shownIds()) === JSON.stringify(moved), "the rows in the new order");
    await screenshot(x.display, "extensions-moved");
  });
});
