// One instance per user, and the ordinary exit: a second start (no QVN_DIR) hands over to the
// running one, which brings its window forward; File › Exit while nothing is under way ends the
// app with 0 and leaves neither app.lock nor api.json.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  endPid, eventually, listenEvents, needTools, pageEvents, qvnBinary, qvnEnv, screenshot, sleep, startDrivenQvn,
  startXvfb, tempDir, windowsOf, xdotool,
} from "./harness.mjs";

const skip = await needTools(["Xvfb", "WebKitWebDriver", "xdotool", "import"]);

function exitOf(child) {
  return new Promise((resolve) => child.on("exit", (code, signal) => resolve(signal ? signal : code)));
}

describe("instances and the exit", { skip: skip || false, concurrency: false }, () => {
  let x;
  before(async () => { x = await startXvfb(); });
  after(async () => { if (x) await x.stop(); });

  test("a second start raises the first and ends with 0", async () => {
    const dir = tempDir("instance");
    const runtime = path.join(dir, "run");
    fs.mkdirSync(runtime, { mode: 0o700 });
    // No QVN_DIR: the data folder comes from XDG_DATA_HOME and the hand-over goes through the
    // runtime folder.
    const extra = { QVN_DIR: null, XDG_DATA_HOME: path.join(dir, "share"), XDG_RUNTIME_DIR: runtime };
    const first = await startDrivenQvn(x.display, path.join(dir, "first"), extra);
    try {
      await eventually(() => first.page.executeScript("return document.readyState === 'complete'"), "the page");
      await listenEvents(first.page, ["shown"]);
      const second = spawn(qvnBinary, [], { env: qvnEnv(x.display, null, extra), stdio: "ignore" });
      const code = await Promise.race([exitOf(second), sleep(20000).then(() => "still running")]);
      if (code === "still running") await endPid(second.pid);
      assert.equal(code, 0);
      await eventually(async () => (await pageEvents(first.page)).some(([e]) => e === "shown"), "the first to show");
      assert.ok(fs.existsSync(path.join(dir, "share", "dev.qo-mirrowen.app", "app.lock")), "the first still runs");
    } finally {
      await first.stop();
    }
  });

  test("File › Exit with nothing under way exits 0 and releases the data folder", async () => {
    const dir = tempDir("exit");
    const data = path.join(dir, "data");
    const child = spawn(qvnBinary, ["--api"], {
      env: qvnEnv(x.display, data, { QVN_API_PORT: "0" }),
      stdio: "ignore",
    });
    const ended = exitOf(child);
    try {
      await eventually(() => fs.existsSync(path.join(data, "api.json")), "api.json");
      assert.ok(fs.existsSync(path.join(data, "app.lock")));
      const win = await eventually(async () => (await windowsOf(x.display, child.pid))[0], "the window");
      await sleep(500);
      await xdotool(x.display, "windowfocus", "--sync", win);
      await xdotool(x.display, "key", "F10");
      await sleep(300);
      await xdotool(x.display, "key", "Down", "Down", "Down");
      await sleep(300);
      await screenshot(x.display, "menu-file-exit");
      await xdotool(x.display, "key", "Return");
      const code = await Promise.race([ended, sleep(20000).then(() => "still running")]);
      assert.equal(code, 0);
      assert.equal(fs.existsSync(path.join(data, "app.lock")), false);
      assert.equal(fs.existsSync(path.join(data, "api.json")), false);
      assert.match(fs.readFileSync(path.join(data, "log.txt"), "utf8"), /INFO qo_mirrowen::app: exiting/);
    } finally {
      await endPid(child.pid);
    }
  });
});
