// The player's keys in the real window, typed as X key presses on a recording of a little over a
// minute: play held down, the seek steps with and without Shift, a full-width letter, Ctrl+R,
// Escape's steps and M, which mutes the player but toggles the microphone on the live view while
// this PC records; and the digits on a recording of three members' tiles. Each check reads the
// window's own player clock or state.

import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  eventually, freePort, invokeOp, joinRoom, makeCerts, needTools, opValue, relayBinary, screenshot, startDrivenQvn, startRelay,
  startRoomPc, startXvfb, tempDir, windowsOf, xdotool,
} from "./harness.mjs";

const skip = await needTools(["Xvfb", "WebKitWebDriver", "xdotool", "import", "ffmpeg", relayBinary, makeCerts]);
const { By } = skip ? {} : await import("selenium-webdriver");

describe("the player's keys", { skip: skip || false, concurrency: false }, () => {
  let x;
  let qvn;
  let mainWindow;
  let recording;

  const js = (script, ...args) => qvn.page.executeScript(script, ...args);
  const stateOf = async () => (await invokeOp(qvn.page, "state")).value;
  const press = async (...keys) => {
    await xdotool(x.display, "windowfocus", "--sync", mainWindow);
    await xdotool(x.display, "key", "--clearmodifiers", ...keys);
  };
  const at = () => js(`return nowM()`);
  // Paused at `m` seconds, with nothing focused.
  const pausedAt = async (m) => {
    await js(`if (clock.playing) togglePlay(); seekTo(arguments[0]); document.activeElement && document.activeElement.blur();`, m);
    await eventually(async () => Math.abs((await at()) - m) < 0.01, `the clock at ${m} s`);
  };
  const movesTo = (m, what) => eventually(async () => Math.abs((await at()) - m) < 0.01, what, 10000)
    .catch(async (e) => { throw new Error(`${e.message}: at ${await at()}`); });

  before(async () => {
    x = await startXvfb();
    qvn = await startDrivenQvn(x.display, path.join(tempDir("keys"), "data"));
    mainWindow = await eventually(async () => (await windowsOf(x.display, qvn.pid))[0], "the main window");
    await eventually(() => js("return typeof ready !== 'undefined' && ready === true"), "the first state");
    await invokeOp(qvn.page, "set_name", { name: "Alice" });
    assert.equal((await invokeOp(qvn.page, "create_room", { name: "Keys" })).ok, true);
    assert.equal((await invokeOp(qvn.page, "start_recording")).ok, true);
    // Long enough for a 60 s step back from past the first minute.
    await eventually(async () => {
      const s = await stateOf();
      return s.active_set && (s.now_us - s.active_set.start_us) >= 64e6;
    }, "a recording of 64 s", 180000, 500);
    recording = (await stateOf()).active_set.id;
    assert.equal((await invokeOp(qvn.page, "stop_recording")).ok, true);
    await eventually(async () => {
      const s = await stateOf();
      const set = s.sets.find((r) => r.id === recording);
      return !s.recording && set && set.end_us;
    }, "the recording ended", 60000);
    await js(`openSession(arguments[0]);`, recording);
    await eventually(() => js(`return page === "player" && selected === arguments[0] && total(players()) > 63`, recording),
      "the recording open in the player", 30000);
  });

  after(async () => {
    if (qvn) await qvn.stop();
    if (x) await x.stop();
  });

  test("seek steps: Shift+← 1 s, ← 5 s, Shift+J 60 s, a full-width Ｊ 10 s; Ctrl+R does nothing", async () => {
    const steps = [
      [["shift+Left"], 30, 29],
      [["Left"], 30, 25],
      [["shift+j"], 62, 2],
      [["j"], 30, 20],
      [["ctrl+Left"], 62, 2],
      [["shift+Right"], 30, 31],
    ];
    for (const [keys, from, to] of steps) {
      await pausedAt(from);
      await press(...keys);
      await movesTo(to, `${keys} from ${from} s`);
    }
    // The full-width letter a Japanese layout gives. xdotool would map it to a spare key code just
    // for the press, which the window may read before it learns the new map; the driver types the
    // letter itself.
    await pausedAt(30);
    await qvn.page.actions().sendKeys("Ｊ").perform();
    await movesTo(20, "Ｊ from 30 s");

    // Ctrl+R is no page switch and no reload: the next key still finds the same page.
    await pausedAt(30);
    await js(`window.__same = true;`);
    await press("ctrl+r", "shift+Left");
    await movesTo(29, "the key after Ctrl+R");
    assert.equal(await js(`return window.__same === true && page === "player"`), true);
    await screenshot(x.display, "keys-player");
  });

  test("Space held down toggles play once; M mutes and unmutes the player", async () => {
    await pausedAt(10);
    await js(`window.__repeats = 0; document.addEventListener("keydown", (e) => { if (e.key === " " && e.repeat) window.__repeats++; });`);
    await xdotool(x.display, "windowfocus", "--sync", mainWindow);
    await xdotool(x.display, "keydown", "space");
    try {
      await eventually(() => js(`return window.__repeats >= 5`), "the key's repeats", 10000);
    } finally {
      await xdotool(x.display, "keyup", "space");
    }
    assert.equal(await js(`return clock.playing`), true);
    await press("space");
    await eventually(async () => !(await js(`return clock.playing`)), "paused again");

    assert.equal(await js(`return muted`), false);
    await press("m");
    await eventually(() => js(`return muted`), "the player muted");
    await press("m");
    await eventually(async () => !(await js(`return muted`)), "the player unmuted");
  });

  test("Escape: out of a field first, then out of full screen", async () => {
    await pausedAt(10);
    await press("f");
    await eventually(() => js(`return full`), "full screen");
    await js(`openQuick();`);
    await eventually(() => js(`return typing()`), "typing in the quick note");
    await press("Escape");
    await eventually(async () => !(await js(`return typing()`)), "the field left");
    assert.equal(await js(`return full`), true);
    await screenshot(x.display, "keys-full");
    await press("Escape");
    await eventually(async () => !(await js(`return full`)), "full screen left");
  });

  test("Escape in the board window with nothing else open closes it", async () => {
    await press("ctrl+2");
    await eventually(() => js(`return page === "room" && roomTab === "board"`), "the game plan by Ctrl+2");
    const main = await qvn.page.getWindowHandle();
    await qvn.page.findElement(By.id("boardwin")).click();
    try {
      const page = await eventually(async () => (await qvn.page.getAllWindowHandles()).find((h) => h !== main), "the board window", 20000);
      await qvn.page.switchTo().window(page);
      await eventually(() => js(`return boardWindow && !!st`), "the board page's first state");
      await qvn.page.executeAsyncScript(`const done = arguments[0]; const give = setTimeout(done, 2000);
        requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(give); done(); }));`);
      await qvn.page.switchTo().window(main);
      const board = await eventually(async () => (await windowsOf(x.display, qvn.pid)).find((w) => w !== mainWindow),
        "the board window on the display");
      await xdotool(x.display, "windowfocus", "--sync", board);
      await screenshot(x.display, "keys-board-window");
      await xdotool(x.display, "key", "--clearmodifiers", "Escape");
      await eventually(async () => !(await windowsOf(x.display, qvn.pid)).includes(board), "the board window closed by Escape");
      await eventually(async () => (await qvn.page.getAllWindowHandles()).length === 1, "one page left");
    } finally {
      await qvn.page.switchTo().window(main);
      await invokeOp(qvn.page, "close_board_window");
    }
    await js(`openSession(arguments[0]);`, recording);
    await eventually(() => js(`return page === "player" && selected === arguments[0]`, recording), "the recording again");
  });

  test("while recording, M toggles the microphone on the live view and mutes the player on a recording", async () => {
    assert.equal((await invokeOp(qvn.page, "start_recording")).ok, true);
    try {
      await eventually(async () => (await stateOf()).recording, "recording");
      // The window's own state, which the dock's button reads when M clicks it.
      const micMuted = () => js(`return !!st.capture.mix.mic.muted`);
      await js(`openLive();`);
      await eventually(() => js(`return page === "player" && !selected`), "the live view");
      const before = await micMuted();
      await press("m");
      await eventually(async () => (await micMuted()) !== before, "the microphone toggled");
      assert.equal(await js(`return muted`), false);
      await press("m");
      await eventually(async () => (await micMuted()) === before, "the microphone back");

      await js(`openSession(arguments[0]);`, recording);
      await eventually(() => js(`return selected === arguments[0]`, recording), "the recording open");
      await press("m");
      await eventually(() => js(`return muted`), "the player muted");
      assert.equal(await micMuted(), before);
      await press("m");
      await eventually(async () => !(await js(`return muted`)), "the player unmuted");
    } finally {
      await invokeOp(qvn.page, "stop_recording");
      await eventually(async () => !(await stateOf()).recording, "the recording stopped", 60000);
    }
  });
});

// Three PCs in one room through a relay: A's recording holds three tiles, so 3 shows the third
// alone and 4 does nothing.
describe("the digits on three tiles", { skip: skip || false, concurrency: false }, () => {
  let x;
  let relay;
  let pcs = [];

  before(async () => {
    x = await startXvfb("1600x1000x24");
    const root = tempDir("keys-three");
    relay = await startRelay(path.join(root, "relay"));
    for (const [name, user] of [["a", "Alice"], ["b", "Bob"], ["c", "Cleo"]]) {
      pcs.push(await startRoomPc(x.display, root, name, user, relay, { QVN_API_PORT: String(await freePort()) }));
    }
    const [a, b, c] = pcs;
    await opValue(a.page, "create_room", { name: "Three" });
    await joinRoom(a, b);
    await joinRoom(a, c);
    await eventually(async () => ((await opValue(b.page, "state")).peers || []).some((p) => p.id === c.id && p.connected),
      "B and C online to each other", 60000);
  });

  after(async () => {
    for (const pc of pcs) await pc.stop();
    pcs = [];
    if (relay) await relay.stop();
    if (x) await x.stop();
  });

  test("3 shows the third tile alone, 4 then does nothing, 0 shows all", async () => {
    const a = pcs[0];
    const js = (script, ...args) => a.page.executeScript(script, ...args);
    const stateOf = () => opValue(a.page, "state");
    // Each shares the test picture: a member who records only a voice is a chip, not a tile.
    for (const pc of pcs) await opValue(pc.page, "set_source", { source: { kind: "display", index: 1 } });
    await opValue(a.page, "start_recording");
    const set = await eventually(async () => {
      const s = await stateOf();
      const r = s.active_set && (s.sets || []).find((x) => x.id === s.active_set.id);
      return r && (r.players || []).length === 3 && r.players.every((p) => (p.parts || []).some((part) => part.v)) &&
        s.now_us - s.active_set.start_us >= 3e6 && r.id;
    }, "a recording of all three", 60000, 250)
      .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify((await stateOf()).sets)}`); });
    await opValue(a.page, "stop_recording");
    await eventually(async () => !(await stateOf()).recording, "the recording stopped", 60000);
    await js(`openSession(arguments[0]);`, set);
    await eventually(() => js(`return page === "player" && selected === arguments[0] && playGrid.keys.length === 3`, set),
      "three tiles in A's player", 30000);
    const mainWindow = await eventually(async () => (await windowsOf(x.display, a.pid))[0], "A's window");
    const press = async (key) => {
      await js(`document.activeElement && document.activeElement.blur();`);
      await xdotool(x.display, "windowraise", mainWindow);
      await xdotool(x.display, "windowfocus", "--sync", mainWindow);
      await xdotool(x.display, "key", "--clearmodifiers", key);
    };
    const view = () => js(`return [playGrid.view, playGrid.focus, playGrid.focus === playGrid.keys[2]]`);
    await press("3");
    await eventually(async () => (await view())[2] === true, "the third tile alone");
    const third = await view();
    await a.page.executeAsyncScript(`const done = arguments[0]; const give = setTimeout(done, 2000);
      requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(give); done(); }));`);
    await screenshot(x.display, "keys-three-tiles");
    // The key after 4 shows that 4 was read and left the view as it was.
    await js(`window.__digits = []; document.addEventListener("keydown", (e) => window.__digits.push(e.key));`);
    await press("4");
    await eventually(() => js(`return window.__digits.includes("4")`), "the 4 read");
    assert.deepEqual(await view(), third);
    await press("0");
    await eventually(async () => JSON.stringify(await view()) === JSON.stringify([0, null, false]), "all tiles again");
  });
});
