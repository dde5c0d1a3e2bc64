// Two PCs and a relay on one display, each window driven as its user would: A names itself and
// makes a room, B pastes A's invite code and is approved, then both see each other on the
// Members page. Room settings, pictures, the language, the menus and the keys of the start
// page and the sidebar follow on the same room.

import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  dataFolder, eventually, invokeOp, makeCerts, needTools, relayBinary, run, screenshot, sleep, startDrivenQvn, startRelay,
  startXvfb, tempDir, windowsOf, xdotool,
} from "./harness.mjs";

const skip = await needTools(["Xvfb", "WebKitWebDriver", "xdotool", "xclip", "import", "convert", relayBinary, makeCerts]);
const { By, Key } = skip ? {} : await import("selenium-webdriver");

// A PC started on a fresh data folder, told the relay as its settings would.
async function startPc(display, root, name, relay, env = {}) {
  const pc = await startDrivenQvn(display, dataFolder(root, name, relay), env);
  await eventually(() => pc.page.executeScript("return ready"), `${name}'s first state`);
  assert.deepEqual(await invokeOp(pc.page, "set_relays", { urls: [relay.url] }), { ok: true, value: null });
  return pc;
}

describe("rooms in the window", { skip: skip || false, concurrency: false }, () => {
  let x;
  let relay;
  let root;
  let a;
  let b;
  let aId;
  let bId;

  const js = (pc, script, ...args) => pc.page.executeScript(script, ...args);
  const byId = (pc, id) => pc.page.findElement(By.id(id));
  const text = (pc, selector) => js(pc, `const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;`,
    selector);
  const visible = (pc, id) => js(pc, `const e = document.getElementById(arguments[0]); return !!e && !e.hidden &&
    !!e.getClientRects().length;`, id);
  const toast = (pc) => js(pc, `return $("toast").hidden ? null : { text: $("toasttext").textContent,
    action: $("toastaction").hidden ? null : $("toastaction").textContent };`);
  const hideToast = (pc) => js(pc, `$("toast").hidden = true;`);
  const refreshed = (pc) => pc.page.executeAsyncScript(`const done = arguments[0]; refresh().then(() => done(true), () => done(false));`);
  const memberRow = (pc, id) => js(pc, `const r = document.querySelector('#roomtab tr[data-member="' + arguments[0] + '"]');
    if (!r) return null; const c = Array.from(r.cells, (td) => td.textContent.trim());
    return { on: !!r.cells[2].querySelector(".sdot.on"), connection: c[5], ping: c[6], dim: r.classList.contains("dim") };`, id);
  const focusWindow = async (pc) => {
    const w = await eventually(async () => (await windowsOf(x.display, pc.pid))[0], "the window");
    await xdotool(x.display, "windowactivate", "--sync", w).catch(() => xdotool(x.display, "windowfocus", "--sync", w));
    return w;
  };
  // A screenshot once both pages have painted what they show now (two animation frames each).
  const painted = (pc) => pc.page.executeAsyncScript(`const done = arguments[0]; const give = setTimeout(done, 2000);
    requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(give); done(); }));`);
  const shot = async (name, ...more) => {
    for (const pc of [a, b, ...more]) if (pc) await painted(pc);
    return screenshot(x.display, `rooms-${name}`);
  };

  before(async () => {
    x = await startXvfb("2600x900x24");
    root = tempDir("rooms");
    relay = await startRelay(path.join(root, "relay"));
    a = await startPc(x.display, root, "a", relay);
    b = await startPc(x.display, root, "b", relay);
    aId = await js(a, "return st.id");
    bId = await js(b, "return st.id");
    // The two windows side by side, so a screenshot shows both.
    await a.page.manage().window().setRect({ x: 0, y: 0 });
    await b.page.manage().window().setRect({ x: 1300, y: 0 });
  });

  after(async () => {
    for (const pc of [a, b]) if (pc) await pc.stop();
    if (relay) await relay.stop();
    if (x) await x.stop();
  });

  test("A's first start asks for a name; Create makes one room and copies its invite code", async () => {
    assert.equal(await js(a, "return document.activeElement.id"), "startname");
    assert.equal(await js(a, `return $("recovery").hidden`), true, "a first start is no recovery");
    const buttons = () => js(a, `return [$("newroom").disabled, $("join").disabled];`);
    assert.deepEqual(await buttons(), [true, true]);
    await byId(a, "joincode").sendKeys("qvn-something");
    assert.deepEqual(await buttons(), [true, true]);
    await byId(a, "joincode").clear();
    await byId(a, "startname").sendKeys("Alice");
    assert.deepEqual(await buttons(), [false, true]);
    await shot("a-named");

    await a.page.actions().doubleClick(byId(a, "newroom")).perform();
    await eventually(async () => (await toast(a))?.text === "Invite code copied", "the invite toast", 20000);
    const clip = await run("xclip", ["-o", "-selection", "clipboard"], { ...process.env, DISPLAY: x.display });
    assert.match(clip.stdout, /^qvn-\S+$/);
    const rooms = await invokeOp(a.page, "state");
    assert.equal(rooms.value.rooms.length, 1);
    assert.equal(rooms.value.name, "Alice");
    assert.equal(await visible(a, "app"), true);
    await shot("a-room");
  });

  test("B pastes the code and waits; A approves; both list the other online and direct with a ping", async () => {
    await byId(b, "startname").sendKeys("Bob");
    const code = byId(b, "joincode");
    await code.click();
    await code.sendKeys(Key.chord(Key.CONTROL, "v"));
    assert.match(await js(b, `return $("joincode").value`), /^qvn-/);
    const seen = new Set();
    await code.sendKeys(Key.ENTER);
    await eventually(async () => {
      if (await visible(b, "startpending")) seen.add(await text(b, "#pendingtext"));
      return seen.has("Waiting for approval");
    }, "B waiting for approval", 30000, 50);
    await shot("b-waiting");
    assert.ok([...seen].every((s) => s === "Connecting…" || s === "Waiting for approval"), [...seen].join());

    await eventually(async () => (await text(a, "#askcount")) === "1", "A's Members badge");
    await byId(a, "askcount").click();
    await eventually(() => js(a, `return !!document.querySelector("#roomtab .askbox")`), "the join request");
    await shot("a-asked");
    await a.page.findElement(By.css("#roomtab .askbox button.primary")).click();

    await eventually(async () => {
      const row = await memberRow(a, bId);
      return row && row.on && row.connection === "Direct" && /^\d+ ms$/.test(row.ping);
    }, "Bob online and direct in A's table", 40000);
    await eventually(() => visible(b, "app"), "B in the room", 20000);
    await js(b, `navigate("members")`);
    const bSees = await eventually(async () => {
      const row = await memberRow(b, aId);
      return row && row.on && row.connection === "Direct" && /^\d+ ms$/.test(row.ping) && row;
    }, "Alice online and direct in B's table", 40000);
    assert.equal(bSees.dim, false);
    await shot("both-members");
  });

  test("Measure speed in a member's profile shows its line", async () => {
    await a.page.findElement(By.css(`#roomtab tr[data-member="${bId}"] td.namecol`)).click();
    await eventually(() => js(a, `return $("profiledlg").open`), "the profile");
    await a.page.findElement(By.css("#profiledlg button.measure")).click();
    const line = await eventually(async () => {
      const dd = await js(a, `const d = Array.from(document.querySelectorAll("#profiledlg dt"))
        .find((e) => e.textContent === "Speed"); return d ? d.nextElementSibling.textContent : null;`);
      return dd && dd;
    }, "the speed line", 40000);
    await shot("a-speed");
    await js(a, `$("profiledlg").close()`);
    // Until the peers run speed tests, the operation answers "No answer" and the line says so.
    assert.match(line, /^(Up \d+\.\d Mbit\/s · Down \d+\.\d Mbit\/s · \d+ ms · Direct|No answer)$/);
  });

  test("a garbled code is refused; a declined join ends the pending box; through the relay only, Relay", async () => {
    // A third PC that reaches the others only through the relay.
    const c = await startPc(x.display, root, "c", relay, { QVN_RELAY_ONLY: "1" });
    try {
      await byId(c, "startname").sendKeys("Carol");
      await byId(c, "joincode").sendKeys("qvn-not-a-code", Key.ENTER);
      const t1 = await eventually(async () => (await toast(c))?.action && toast(c), "the refusal");
      assert.deepEqual(t1, { text: "That invite code is not valid. Ask for a new one.", action: "Report…" });
      await shot("c-garbled", c);

      // A declines C's request: C's pending box ends.
      await hideToast(c);
      const invite = await invokeOp(a.page, "create_invite", { reuse: true });
      await byId(c, "joincode").clear();
      await byId(c, "joincode").sendKeys(invite.value, Key.ENTER);
      await eventually(async () => (await text(c, "#pendingtext")) === "Waiting for approval", "C waiting", 30000);
      await eventually(() => js(a, `return document.querySelectorAll("#roomtab .askbox").length === 1`), "C's request at A");
      await a.page.findElement(By.css("#roomtab .askbox button:not(.primary)")).click();
      await eventually(async () => !(await visible(c, "startpending")) && (await visible(c, "startform")),
        "C's pending box to end", 30000);
      await shot("c-declined", c);

      // With a new code (a declined one is spent), asked again and approved, C shows in A's
      // table as reached through the relay.
      const again = await invokeOp(a.page, "create_invite", { reuse: false });
      await byId(c, "joincode").sendKeys(again.value, Key.ENTER);
      await eventually(() => js(a, `return document.querySelectorAll("#roomtab .askbox").length === 1`), "C's request again",
        30000);
      await a.page.findElement(By.css("#roomtab .askbox button.primary")).click();
      const cId = await js(c, "return st.id");
      await eventually(async () => {
        const row = await memberRow(a, cId);
        return row && row.on && row.connection === "Relay" && /^\d+ ms$/.test(row.ping);
      }, "Carol online through the relay in A's table", 40000);
      await shot("a-relay");
    } finally {
      await c.stop();
    }
  });

  test("a rename reaches B's sidebar and title within 10 s", async () => {
    await js(a, `openRoomSettings()`);
    const name = byId(a, "roomnameinput");
    await name.clear();
    await name.sendKeys("Scrims");
    // A dirty dialog stays open on a click on its backdrop.
    await a.page.actions().move({ x: 5, y: 5 }).click().perform();
    assert.equal(await js(a, `return $("roomdlg").open`), true);
    await byId(a, "roomsave").click();
    const started = Date.now();
    await eventually(async () => (await text(b, "#roomname .nm")) === "Scrims", "B's sidebar", 10000);
    await eventually(async () => /Scrims/.test(await b.page.getTitle()), "B's title", Math.max(1000, 10000 - (Date.now() - started)));
    await shot("b-renamed");
  });

  test("a picture file becomes a 96 × 96 icon; what is no picture or too large is refused", async () => {
    const photo = path.join(root, "photo.jpg");
    await run("convert", ["-size", "4000x3000", "plasma:", "-quality", "85", photo], process.env, { timeout: 120000 });
    const noise = path.join(root, "noise.jpg");
    fs.writeFileSync(noise, crypto.randomBytes(200000));
    const huge = path.join(root, "huge.png");
    fs.writeFileSync(huge, Buffer.alloc(50 * 1024 * 1024 + 1, 7));

    await js(a, `openRoomSettings()`);
    const choose = async (file) => {
      await hideToast(a);
      await js(a, `imageTaker = (url) => { window.__picked = url; iconDraft = url; showIconDraft(); };
        window.__picked = null; $("imagefile").hidden = false;`);
      await byId(a, "imagefile").sendKeys(file);
    };
    await choose(photo);
    const url = await eventually(() => js(a, "return window.__picked"), "the picture", 60000);
    assert.match(url, /^data:image\/(webp|jpeg);base64,/);
    assert.ok(url.length <= 16384, `${url.length} characters`);
    const side = await a.page.executeAsyncScript(`const done = arguments[1]; const i = new Image();
      i.onload = () => done([i.naturalWidth, i.naturalHeight]); i.onerror = () => done(null); i.src = arguments[0];`, url);
    assert.deepEqual(side, [96, 96]);
    assert.equal(await js(a, `return $("roomsave").disabled`), false);
    await shot("a-picture");

    await choose(noise);
    assert.equal((await eventually(() => toast(a), "the refusal", 30000)).text, "This file is not a picture the app can open.");
    await choose(huge);
    assert.equal((await eventually(() => toast(a), "the refusal", 60000)).text, "That picture file is too large.");
    await js(a, `$("imagefile").hidden = true; $("roomdlg").close();`);
  });

  test("Japanese turns the page and menus; the Room menu copies the invite; Ctrl+3 and ui_do open Members", async () => {
    assert.deepEqual(await invokeOp(a.page, "set_language", { language: "ja" }), { ok: true, value: null });
    await eventually(async () => (await js(a, "return document.documentElement.lang")) === "ja", "the page in Japanese");
    assert.equal(await text(a, "[data-nav='members'] [data-t]"), "メンバー");
    await js(a, `openLive()`);
    await hideToast(a);
    await focusWindow(a);
    await xdotool(x.display, "key", "F10", "Right");
    await sleep(400);
    await shot("a-room-menu-ja");
    await xdotool(x.display, "key", "Down", "Down", "Return");
    await eventually(async () => (await toast(a))?.text === "招待コードをコピーしました", "the Japanese invite toast", 20000);
    await shot("a-japanese");

    await js(a, `openLive()`);
    await focusWindow(a);
    await xdotool(x.display, "key", "ctrl+3");
    await eventually(async () => (await js(a, "return page === 'room' && roomTab === 'members'")), "Members by Ctrl+3");

    await js(a, `openLive()`);
    assert.deepEqual(await invokeOp(a.page, "ui_do", { cmd: "navigate", args: { page: "members" } }), { ok: true, value: null });
    await eventually(async () => (await js(a, "return page === 'room' && roomTab === 'members'")), "Members by ui_do");
    const refused = await invokeOp(a.page, "ui_do", { cmd: "navigate", args: { page: "nope" } });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /page is missing or not valid\./);
    assert.deepEqual(await invokeOp(a.page, "set_language", { language: "en" }), { ok: true, value: null });
  });

  test("keys: Escape keeps the stored name, arrows move between room rows, the splitter steps 16 px", async () => {
    // On B's sidebar: the splitter.
    const width = () => js(b, `return Number($("splitter").getAttribute("aria-valuenow"))`);
    const splitter = byId(b, "splitter");
    await js(b, `setSideWidth(228)`);
    await splitter.sendKeys(Key.ARROW_LEFT);
    assert.equal(await width(), 220);
    for (let i = 0; i < 3; i++) await splitter.sendKeys(Key.ARROW_RIGHT);
    assert.equal(await width(), 268);
    await js(b, `setSideWidth(410)`);
    await splitter.sendKeys(Key.ARROW_RIGHT);
    assert.equal(await width(), 420);
    await js(b, `setSideWidth(300)`);
    await splitter.sendKeys(Key.ARROW_RIGHT);
    assert.equal(await width(), 316);

    // A leaves the room for the start page: Escape in the name field restores the stored name.
    await js(a, `closeRoom()`);
    await eventually(() => visible(a, "start"), "A's start page");
    await js(a, `$("nameedit").click()`);
    const field = byId(a, "startname");
    await field.clear();
    await field.sendKeys("Someone else");
    await field.sendKeys(Key.ESCAPE);
    assert.equal(await js(a, `return $("startname").value`), "Alice");
    assert.equal(await visible(a, "nameshow"), true,
      JSON.stringify(await js(a, `return [askName, $("nameshow").hidden, $("namefield").hidden, st.name, $("start").hidden]`)));

    // A second room makes two rows; the arrows move between them.
    const made = await invokeOp(a.page, "create_room", { name: "Second" });
    assert.equal(made.ok, true, made.error);
    const room = (await invokeOp(a.page, "state")).value.room;
    const closed = await invokeOp(a.page, "close_room", { id: room.id });
    assert.equal(closed.ok, true, closed.error);
    await refreshed(a);
    await eventually(() => js(a, `return document.querySelectorAll("#roomlist .roomrow").length === 2`), "two rooms");
    await js(a, `document.querySelector("#roomlist .roomrow").focus()`);
    const focused = () => js(a, `return document.activeElement.dataset.room || null`);
    const first = await focused();
    await a.page.switchTo().activeElement().then((e) => e.sendKeys(Key.ARROW_DOWN));
    const second = await focused();
    assert.notEqual(second, first);
    assert.ok(second);
    await a.page.switchTo().activeElement().then((e) => e.sendKeys(Key.ARROW_UP));
    assert.equal(await focused(), first);
    await shot("a-rooms");

    // The width is kept over a restart.
    const bDir = b.dataDir;
    await b.stop();
    b = await startDrivenQvn(x.display, bDir);
    await eventually(() => js(b, "return ready"), "B again");
    assert.equal(await width(), 316);
  });

  test("a deleted key.bin shows its notice; closed, it stays closed", async () => {
    const key = path.join(b.dataDir, "key.bin");
    assert.ok(fs.existsSync(key));
    fs.rmSync(key);
    const notice = await eventually(async () => {
      const n = await js(b, `const n = document.querySelector("#notices .notice"); return n ? n.textContent : null;`);
      return n;
    }, "the notice", 30000);
    assert.equal(notice.trim(),
      "key.bin was deleted. The app keeps your ID until it restarts; put key.bin back before then to keep it.");
    await shot("b-key-notice");
    await b.page.findElement(By.css("#notices .notice button.icon")).click();
    await refreshed(b);
    await sleep(1500);
    await refreshed(b);
    assert.equal(await js(b, `return document.querySelectorAll("#notices .notice").length`), 0);
  });
});
