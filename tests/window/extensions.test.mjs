// The Extensions page in the real window: turning an extension on asks first and a declined
// question leaves it off; dragging a row reorders the room's extensions, and a row dropped on its
// own place sends nothing; the player's Analysis row of a recording whose analysis failed retries it.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  eventually, invokeOp, needTools, qvnBinary, screenshot, startDrivenQvn, startXvfb, tempDir, windowsOf, xdotool,
} from "./harness.mjs";

const skip = await needTools(["Xvfb", "WebKitWebDriver", "xdotool", "import", "ffmpeg"]);
const { By, Origin } = skip ? {} : await import("selenium-webdriver");

describe("the Extensions page", { skip: skip || false, concurrency: false }, () => {
  let x;
  let qvn;
  let mainWindow;
  let dir;

  const js = (script, ...args) => qvn.page.executeScript(script, ...args);
  const roomPlugins = async () => (await invokeOp(qvn.page, "room_plugins")).value;
  const shownIds = () => js(`return Array.from(document.querySelectorAll("#roomtab .extrow"), (r) => r.dataset.ext)`);
  // What the page asks of the native side from now on.
  const spyCalls = () => js(`window.__calls = []; if (!window.__spied) { window.__spied = true; const real = invoke;
    invoke = (name, args) => { window.__calls.push(name); return real(name, args); }; }`);
  const calls = () => js(`return window.__calls`);

  before(async () => {
    x = await startXvfb();
    dir = tempDir("extensions");
    // The workers go through a script whose first excitement job ends without a result; every
    // other job is the real worker's.
    const script = path.join(dir, "worker.sh");
    fs.writeFileSync(script, `#!/bin/sh
job=$(cat)
case "$job" in
*'"extension":"excitement"'*)
  if [ ! -e '${dir}/failed-once' ]; then : > '${dir}/failed-once'; exit 1; fi ;;
esac
printf '%s' "$job" | exec '${qvnBinary}' --extension run
`, { mode: 0o700 });
    qvn = await startDrivenQvn(x.display, path.join(dir, "data"), { QVN_TEST_WORKER: script });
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

  test("the player's Analysis row: a failed analysis retried from its Retry button ends done", async () => {
    // The analysis reads the picture: the test display, not the voice alone.
    assert.equal((await invokeOp(qvn.page, "set_source", { source: { kind: "display", index: 1 } })).ok, true);
    assert.equal((await invokeOp(qvn.page, "start_recording")).ok, true);
    const stateOf = async () => (await invokeOp(qvn.page, "state")).value;
    // Four seconds, and a picture piece written: a loaded machine may take longer for its first one.
    await eventually(async () => {
      const s = await stateOf();
      const r = s.active_set && (s.sets || []).find((x) => x.id === s.active_set.id);
      return r && s.now_us - s.active_set.start_us >= 4e6 &&
        (r.players || []).some((p) => (p.parts || []).some((part) => part.v && part.v.size > 0));
    }, "four seconds recorded with a picture piece", 90000, 250);
    const set = (await stateOf()).active_set.id;
    assert.equal((await invokeOp(qvn.page, "stop_recording")).ok, true);
    await eventually(async () => { const s = await stateOf(); const r = s.sets.find((x) => x.id === set); return !s.recording && r && r.end_us; },
      "the recording ended", 60000);
    assert.equal((await invokeOp(qvn.page, "set_room_plugin", { id: "excitement", on: true })).ok, true);

    // The lists are rebuilt as the state changes: what is clicked is looked up again until it takes.
    const click = (css) => eventually(async () => {
      const found = await qvn.page.findElements(By.css(css));
      if (!found.length) return false;
      await found[0].click();
      return true;
    }, `a click on ${css}`);
    await click(`#sessions .srow[data-set="${set}"]`);
    await eventually(() => js(`return page === "player" && selected === arguments[0]`, set), "the recording in the player");
    if (!(await js(`return panelShown()`))) await click("#panelbtn");
    const row = "#analysis .prow";
    const rowText = async () => [await js(`return Array.from(document.querySelectorAll(arguments[0]), (r) => r.textContent)`, row),
      (await stateOf()).sets.find((x) => x.id === set).analysis];
    await eventually(() => js(`const b = document.querySelector(arguments[0]); return !!b && b.textContent === "Retry"`,
      `${row}.failed button`), "the failed row with Retry", 120000, 250)
      .catch(async (e) => { throw new Error(`${e.message}; rows: ${JSON.stringify(await rowText())}`); });
    assert.equal(await js(`return document.querySelector(arguments[0]).title.includes("The extension stopped without a result.")`,
      `${row}.failed`), true);
    await screenshot(x.display, "extensions-analysis-failed");
    await click(`${row}.failed button`);
    await eventually(() => js(`return !!document.querySelector(arguments[0])`, `${row}.done`), "the row done after Retry", 120000, 250)
      .catch(async (e) => { throw new Error(`${e.message}; rows: ${JSON.stringify(await rowText())}`); });
    assert.deepEqual((await stateOf()).sets.find((x) => x.id === set).analysis.map((a) => [a.plugin, a.state]), [["excitement", "done"]]);
    await screenshot(x.display, "extensions-analysis-retried");
  });
});
