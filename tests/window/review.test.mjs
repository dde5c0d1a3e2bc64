// Reviewing together in the real windows of two PCs and a relay on one display: A records a test
// picture, both open the recording and join the Watch Party; pauses, seeks and ink reach the other
// window; notes with tags and mentions, their editing, deletion and moment links; the game plan's
// cards, their moving, resizing and deleting, and the board window; hostile input and the keys of
// the quick note and the card editor. Each step acts on what that user's own window shows.

import assert from "node:assert/strict";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";

import {
  apiOp, clipboardText, eventually, freePort, invokeOp, makeCerts, needTools, relayBinary, screenshot, setClipboard, sleep,
  startDrivenQvn, startRelay, startXvfb, tempDir, windowsOf, xdotool,
} from "./harness.mjs";
import fs from "node:fs";

const skip = await needTools(["Xvfb", "WebKitWebDriver", "xclip", "xdotool", "import", "ffmpeg", relayBinary, makeCerts]);
const { By, Key, Origin } = skip ? {} : await import("selenium-webdriver");

// How long the test picture is recorded: the party seeks to 0:30 in it.
const RECORD_S = 40;

describe("reviewing together", { skip: skip || false, concurrency: false }, () => {
  let x;
  let relay;
  let root;
  let a;
  let b;
  let aId;
  let bId;

  const js = (pc, script, ...args) => pc.page.executeScript(script, ...args);
  const text = (pc, css) => js(pc, `const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;`, css);
  const shown = (pc, css) => js(pc, `const e = document.querySelector(arguments[0]);
    return !!e && !e.hidden && !!e.getClientRects().length;`, css);
  const toast = (pc) => js(pc, `return $("toast").hidden ? null : { text: $("toasttext").textContent,
    action: $("toastaction").hidden ? null : $("toastaction").textContent };`);
  const hideToast = (pc) => js(pc, `$("toast").hidden = true;`);
  const toastSays = (pc, want, what) => eventually(async () => (await toast(pc))?.text === want, what || want);
  // The notices the page showed since `watchToasts`, with their time in ms from then.
  const watchToasts = (pc) => js(pc, `window.__toasts = []; const from = window.__toastFrom = performance.now();
    const note = () => window.__toasts.push({ at: Math.round(performance.now() - from), shown: !$("toast").hidden,
      text: $("toasttext").textContent, action: $("toastaction").hidden ? null : $("toastaction").textContent });
    if (window.__toastSpy) window.__toastSpy.disconnect();
    window.__toastSpy = new MutationObserver(note);
    window.__toastSpy.observe($("toast"), { attributes: true, childList: true, characterData: true, subtree: true });`);
  // The notice shows once the operation has answered, which may be after the list changed.
  const same = (value, want) => { try { assert.deepEqual(value, want); return true; } catch (e) { return false; } };
  const toastIs = (pc, want) => eventually(async () => same(await toast(pc), want), want.text)
    .catch(async (e) => {
      assert.deepEqual(await toast(pc), want, `notices: ${JSON.stringify(await js(pc, "return window.__toasts"))}`);
      throw e;
    });
  const position = (pc) => js(pc, "return nowM()");
  const playing = (pc) => js(pc, "return !!clock.playing");
  // What holds the player's clock, for the message of a failed wait on it.
  const playerState = (pc) => js(pc, `const slots = [];
    for (const [key, tl] of playGrid.tiles) for (const s of [tl.slot, tl.mic]) if (s) slots.push({ key: s.label, t: s.video.currentTime,
      rs: s.video.readyState, seeking: s.video.seeking, paused: s.video.paused, wait: s.waitSince, drift: s.drift,
      got: Array.from({ length: s.video.buffered.length }, (_, k) => [s.video.buffered.start(k), s.video.buffered.end(k)]) });
    return JSON.stringify({ hidden: document.hidden, held, clock, now: performance.now(), nowUs: nowUs(), actedAt, party: partyLast, slots });`).catch((e) => e.message);
  // Keys to the page (its body). Chords with a modifier come from the X keyboard to the window
  // with the focus: the driver's own modifiers stay down for the keys typed after them.
  // Text comes from the X keyboard into the focused field, keys (Enter, Tab…) from the driver:
  // the driver's typing loses Shift in this window once it has sent a shifted character.
  const focusX = async (pc) => {
    const w = await eventually(async () => (await windowsOf(x.display, pc.pid))[0], "the window");
    await xdotool(x.display, "windowfocus", "--sync", w);
  };
  // Finds what the selectors `css` name and hands the elements to `use`; when the page rebuilt one
  // before `use` reached it, all are found again. Any other error ends the wait.
  const fresh = (pc, css, use) => eventually(async () => {
    try {
      const found = [];
      for (const one of [].concat(css)) found.push(await pc.page.findElement(By.css(one)));
      await use(...found);
      return { done: true };
    } catch (e) {
      if (e.name === "StaleElementReferenceError" || e.name === "NoSuchElementError") throw e;
      return { error: e };
    }
  }, `the page's ${css}`).then((r) => { if (r.error) throw r.error; });
  // `field` is a css selector, looked up again before each part: the page may rebuild the box.
  const type = async (pc, field, ...k) => {
    for (const part of k) {
      if (/^[\uE000-\uF8FF]+$/.test(part)) {
        await fresh(pc, field, (e) => e.sendKeys(part));
      } else {
        await fresh(pc, field, (e) => pc.page.executeScript("arguments[0].focus()", e));
        await focusX(pc);
        await xdotool(x.display, "type", "--delay", "15", "--", part);
      }
    }
  };
  const keys = async (pc, ...k) => type(pc, "body", ...k);
  const chord = async (pc, combo) => {
    await focusX(pc);
    await xdotool(x.display, "key", combo);
  };
  const shift = (pc, key) => chord(pc, `shift+${key}`);
  const ctrl = (pc, key) => chord(pc, `ctrl+${key}`);
  const blurAll = (pc) => js(pc, "if (document.activeElement) document.activeElement.blur();");
  // The on-picture notices the page showed since `watchOsd`, in order.
  const watchOsd = (pc) => js(pc, `window.__osd = [];
    new MutationObserver(() => window.__osd.push($("osdtext").textContent)).observe($("osdtext"), { childList: true, characterData: true, subtree: true });`);
  const osdSeen = (pc) => js(pc, "return window.__osd");
  // The operations the page sends from now on, as [name, args].
  const watchCalls = (pc) => js(pc, `window.__calls = [];
    if (!window.__spied) { window.__spied = invoke; invoke = (n, a) => { window.__calls.push([n, a]); return window.__spied(n, a); }; }`);
  const calls = async (pc, name) => (await js(pc, "return window.__calls")).filter(([n]) => n === name).map(([, args]) => args);
  const painted = (pc) => pc.page.executeAsyncScript(`const done = arguments[0]; const give = setTimeout(done, 2000);
    requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(give); done(); }));`);
  const shot = async (name) => {
    for (const pc of [a, b]) await painted(pc);
    return screenshot(x.display, `review-${name}`);
  };
  // The Timeline rows of this window, with their notes' text and chips.
  const rows = (pc) => js(pc, `return Array.from(document.querySelectorAll("#reviewlist .ev")).map((r) => ({
    key: r.dataset.key, at: r.querySelector(".at").textContent, body: (r.querySelector(".body") || { textContent: "" }).textContent,
    chips: Array.from(r.querySelectorAll("button.tag")).map((c) => c.dataset.kind + ":" + c.textContent),
    img: !!r.querySelector("img") }));`);
  const rowWith = async (pc, body) => (await rows(pc)).find((r) => r.body === body);
  const rowCss = (key) => `#reviewlist .ev[data-key="${key}"]`;
  const openPanel = async (pc) => {
    if (!(await js(pc, "return panelShown()"))) await click(pc, "#panelbtn");
    await eventually(() => shown(pc, "#reviewlist"), "the Timeline");
  };
  // Clicks what `css` (a selector or a locator; `nth` of its matches) finds once the page holds
  // still long enough: a list rebuilt between the find and the click is looked up again.
  const click = (pc, css, nth = 0) => eventually(async () => {
    const found = await pc.page.findElements(typeof css === "string" ? By.css(css) : css);
    if (found.length <= nth) return false;
    await found[nth].click();
    return true;
  }, `a click on ${css}`);
  // Pointer actions from the elements `css` names; a button left down by a failed try is let go.
  const act = (pc, css, build) => fresh(pc, css, async (...origins) => {
    try {
      await build(pc.page.actions(), ...origins).perform();
    } finally {
      await pc.page.actions().clear();
    }
  });
  const board = (pc) => js(pc, "return st.board || []");
  const goBoard = async (pc) => {
    await click(pc, "[data-nav='board']");
    await eventually(() => shown(pc, "#boardpane"), "the game plan");
  };
  const openRecording = async (pc) => {
    await pc.page.actions().clear();
    await click(pc, "#sessions .srow");
    await eventually(async () => (await shown(pc, "#play")) && (await js(pc, "return page === 'player' && !!selected")),
      "the player");
  };

  before(async () => {
    x = await startXvfb("2600x900x24");
    root = tempDir("review");
    relay = await startRelay(path.join(root, "relay"));
    const startPc = async (name, who) => {
      const dir = path.join(root, name);
      fs.mkdirSync(dir, { recursive: true });
      fs.copyFileSync(relay.ca, path.join(dir, "relay-ca.pem"));
      // A local API port of its own: another qvn on this machine may hold the usual one.
      const pc = await startDrivenQvn(x.display, dir, { QVN_API_PORT: String(await freePort()) });
      await eventually(() => pc.page.executeScript("return ready"), `${name}'s first state`);
      for (const [op, args] of [["set_relays", { urls: [relay.url] }], ["set_name", { name: who }]]) {
        const r = await invokeOp(pc.page, op, args);
        assert.equal(r.ok, true, `${op}: ${r.error}`);
      }
      return pc;
    };
    a = await startPc("a", "Alice");
    b = await startPc("b", "Bob");
    aId = await js(a, "return st.id");
    bId = await js(b, "return st.id");
    await a.page.manage().window().setRect({ x: 0, y: 0, width: 1280, height: 860 });
    await b.page.manage().window().setRect({ x: 1300, y: 0, width: 1280, height: 860 });

    // A's room, joined by B with A's code and approved by A.
    assert.equal((await invokeOp(a.page, "create_room", { name: "Review" })).ok, true);
    const code = await invokeOp(a.page, "create_invite", { reuse: false });
    assert.equal((await invokeOp(b.page, "join_room", { code: code.value })).ok, true);
    const ask = await eventually(async () => {
      const asks = await js(a, "return st.asks || []");
      return asks.length === 1 && asks[0].id;
    }, "B's request at A", 30000);
    assert.equal((await invokeOp(a.page, "answer_ask", { id: ask, approve: true })).ok, true);
    const joined = (pc, other) => js(pc, `const p = (st.peers || []).find((p) => p.id === arguments[0]);
      return !!p && !!p.connected && !!st.room && !st.room.pending;`, other);
    await eventually(async () => (await joined(a, bId)) && (await joined(b, aId)), "both in the room", 40000);

    // A and B record the test picture (a member with only a voice would be a chip, not a tile); B
    // holds all of A's part afterwards.
    for (const pc of [a, b]) assert.equal((await invokeOp(pc.page, "set_source", { source: { kind: "display", index: 1 } })).ok, true);
    const started = await invokeOp(a.page, "start_recording");
    assert.equal(started.ok, true, started.error);
    await eventually(() => js(a, "return !!st.active_set"), "the recording", 30000);
    const from = Date.now();
    await eventually(() => Date.now() - from > RECORD_S * 1000, "the recording's length", RECORD_S * 1000 + 5000, 500);
    assert.equal((await invokeOp(a.page, "stop_recording")).ok, true);
    for (const pc of [a, b]) {
      await eventually(() => js(pc, `const s = (st.sets || [])[0]; return !st.active_set && !!s && !s.live &&
        s.progress && s.progress.total > 0 && s.progress.have >= s.progress.total;`), "the whole recording", 120000, 500);
    }
  });

  // What both windows showed when a case ended, failed or not.
  let cases = 0;
  afterEach(async () => {
    cases += 1;
    if (a && b) await shot(`end-${cases}`).catch(() => {});
  });

  after(async () => {
    for (const pc of [a, b]) if (pc) await pc.stop();
    if (relay) await relay.stop();
    if (x) await x.stop();
  });

  test("in the Watch Party A's pause and seek move B's player; B's ink shows on A's tile and fades once playing", async () => {
    for (const pc of [a, b]) {
      await openRecording(pc);
      await eventually(() => shown(pc, "#wpbox .wpoff"), "the Join button");
      await click(pc, "#wpbox .wpoff");
      await eventually(() => shown(pc, "#wpbox .wpbar"), "the party bar", 20000);
      await watchOsd(pc);
    }
    await eventually(() => shown(a, `#playtiles .tile[data-member="${aId}"]`), "A's own tile");
    await shot("party-joined");

    // A plays, then pauses: B stops where A's window stopped.
    await click(a, "#play");
    await eventually(() => playing(b), "B playing with A", 20000);
    await eventually(async () => (await position(a)) > 3, "three seconds of play", 30000)
      .catch(async (e) => { throw new Error(`${e.message}; A's player: ${await playerState(a)}`); });
    await click(a, "#play");
    const paused = await position(a);
    assert.equal(await playing(a), false);
    await eventually(async () => (await osdSeen(b)).includes("Alice paused"), "B's notice of A's pause", 20000);
    assert.equal(await playing(b), false);
    assert.ok(Math.abs((await position(b)) - paused) < 0.05, `B at ${await position(b)}, A at ${paused}`);
    assert.equal(await shown(b, "#seekwho"), true);
    assert.equal(await js(b, `return $("seekwho").firstElementChild.title`), "Alice");
    await shot("party-paused");

    // A goes to the start and three times 10 s on: B shows the move to 0:30.
    await blurAll(a);
    await keys(a, Key.HOME, "l", "l", "l");
    await eventually(async () => (await text(a, "#clocknow")) === "0:30", "A at 0:30");
    await eventually(async () => (await osdSeen(b)).includes("Alice moved to 0:30"), "B's notice of A's seek", 20000);
    await eventually(async () => Math.abs((await position(b)) - 30) < 0.05, "B at 0:30");

    // B draws on A's tile.
    await act(b, `#playtiles .tile[data-member="${aId}"]`, (go, tile) => go.move({ origin: tile, x: -120, y: -40 }).press()
      .move({ origin: tile, x: -60, y: 0, duration: 150 }).move({ origin: tile, x: 0, y: 30, duration: 150 })
      .move({ origin: tile, x: 80, y: 10, duration: 150 }).release());
    const line = `#playtiles .tile[data-member="${aId}"] svg.ink polyline.stroke`;
    await eventually(() => shown(a, line), "B's stroke on A's tile", 20000);
    const colour = await js(a, `return [document.querySelector(arguments[0]).style.stroke, colorOf(colorIndex(arguments[1])),
      colorOf(colorIndex(st.id))]`, line, bId);
    assert.equal(colour[0], colour[1], "the stroke takes B's colour");
    await shot("ink");
    // Paused at the stroke's moment it stays whole past its fading time; once A plays it goes.
    await sleep(2000);
    assert.equal(await js(a, `return document.querySelector(arguments[0]).style.opacity`, line), "");
    await click(a, "#play");
    await eventually(async () => !(await shown(a, line)), "the stroke to fade out", 10000);
  });

  test("game plan: a card by Ctrl+Enter, moved before the first, resized to its limits, deleted and undone; the board window's chip", async () => {
    await watchCalls(a);
    await a.page.actions().clear();
    await goBoard(a);
    await click(a, "#boardadd");
    const box = "#canvas .cardedit textarea";
    await eventually(() => shown(a, box), "the card editor");
    await type(a, box, "Drill", Key.ARROW_DOWN, Key.END, "rotate on #push");
    await ctrl(a, "Return");
    const card = await eventually(async () => (await board(a)).find((c) => /^Drill/.test(c.text)), "the new card", 20000);
    assert.equal(card.text, "Drill\n- rotate on #push");
    const cardCss = `#canvas .bcard[data-card="${card.card}"]`;
    await eventually(() => shown(a, `${cardCss} .grip`), "the saved card");

    // Dragged by its head onto the left half of the first card.
    const first = (await board(a))[0];
    assert.notEqual(first.card, card.card);
    const targetCss = `#canvas .bcard[data-card="${first.card}"]`;
    const width = await js(a, `return document.querySelector(arguments[0]).getBoundingClientRect().width`, targetCss);
    await act(a, [`${cardCss} .cardhead strong`, targetCss], (go, head, target) => go.move({ origin: head }).press()
      .move({ origin: head, x: 8, y: 4, duration: 100 })
      .move({ origin: target, x: -Math.floor(width / 2) + 10, y: 0, duration: 300 }).release());
    await eventually(async () => (await board(a))[0].card === card.card, "the card first", 20000);
    assert.equal((await board(a))[0].pos, first.pos - 1);
    await shot("board-moved");

    // The grip, pulled far up and left, then far down and right.
    const size = async () => {
      const c = (await board(a)).find((x) => x.card === card.card);
      return c && [c.w, c.h];
    };
    const view = await js(a, "return [window.innerWidth, window.innerHeight]");
    for (const [to, want] of [[[2, 2], [2, 2]], [[view[0] - 2, view[1] - 2], [12, 16]]]) {
      await act(a, `${cardCss} .grip`, (go, grip) => go.move({ origin: grip }).press()
        .move({ origin: Origin.VIEWPORT, x: to[0], y: to[1], duration: 400 }).release());
      await eventually(async () => JSON.stringify(await size()) === JSON.stringify(want), `the card at ${want}`, 20000);
    }
    await shot("board-resized");

    // Deleted from its menu, and back with Undo at the same place and size.
    const kept = (await board(a)).find((c) => c.card === card.card);
    await watchToasts(a);
    await click(a, `${cardCss} .cardhead button[title="More"]`);
    await click(a, By.xpath(`//div[@id="menu"]//button[.//span[text()="Delete…"]]`));
    await eventually(() => js(a, `return $("confirm").open`), "the confirmation");
    assert.equal(await text(a, "#confirmtitle"), "Delete Drill?");
    await click(a, "#confirmyes");
    await eventually(async () => !(await board(a)).some((c) => c.card === card.card), "the card gone", 20000);
    await js(a, `window.__toasts.push({ gone: Math.round(performance.now() - window.__toastFrom) })`);
    await toastIs(a, { text: "Deleted", action: "Undo" });
    await click(a, "#toastaction");
    const back = await eventually(async () => (await board(a)).find((c) => c.card === card.card), "the card back", 20000);
    assert.deepEqual([back.pos, back.w, back.h, back.text], [kept.pos, kept.w, kept.h, kept.text]);

    // The board window: its tag chip filters A's Timeline.
    const main = await a.page.getWindowHandle();
    await click(a, "#boardwin");
    const boardWin = await eventually(async () => (await a.page.getAllWindowHandles()).find((h) => h !== main),
      "the board window", 20000);
    try {
      await a.page.switchTo().window(boardWin);
      assert.match(await a.page.getCurrentUrl(), /\?board$/);
      const chipCss = `${cardCss} button.tag[data-kind="tag"]`;
      await eventually(() => shown(a, chipCss), "the card's chip in the board window");
      await shot("board-window");
      await click(a, chipCss);
      await a.page.switchTo().window(main);
      await eventually(async () => (await text(a, "#reviewlist .chipbar .tag.on")) === "#push ×", "A's Timeline filtered", 20000);
      assert.equal(await js(a, "return page"), "player");
      assert.ok((await rows(a)).every((row) => row.chips.includes("tag:#push")));
      await shot("board-chip");
      await a.page.switchTo().window(boardWin);
      // The window may close while the driver still answers the key.
      await keys(a, Key.ESCAPE).catch((e) => { if (e.name !== "NoSuchWindowError") throw e; });
      await a.page.switchTo().window(main);
      await eventually(async () => (await a.page.getAllWindowHandles()).length === 1, "the board window closed by Escape");
    } finally {
      await a.page.switchTo().window(main);
      await invokeOp(a.page, "close_board_window");
    }
    await click(a, "#reviewlist .chipbar .tag.on");
    // The later cases read A's whole Timeline.
    await eventually(async () => !(await shown(a, "#reviewlist .chipbar")), "A's Timeline without the filter");
  });

  test("A's note with a tag and a mention: typing shows at B, the row has chips, the tag filters, the overlay spans 8 s", async () => {
    await openRecording(a);
    await openPanel(a);
    await openPanel(b);
    await watchCalls(a);
    // From the start, so that the 8 s after the note lie in the recording.
    await blurAll(a);
    await keys(a, Key.HOME);
    if (!(await playing(a))) await click(a, "#play");
    await eventually(async () => (await playing(a)) && (await position(a)) > 2, "A playing from the start", 20000);
    await click(a, "#addnote");
    await eventually(() => shown(a, "#quick"), "the quick note");
    assert.equal(await playing(a), false, "the note pauses");
    const at = await text(a, "#quicktime");
    assert.equal(at, await text(a, "#clocknow"), "the note is at the paused position");
    const field = "#quicktext";
    await type(a, field, "#push @B");
    await eventually(async () => (await text(a, "#quick .hints")) === "@Bob", "the mention hint");
    await eventually(async () => /Alice is typing…/.test(await text(b, "#overlay")), "B seeing A type", 20000);
    await shot("typing");
    await type(a, field, Key.TAB);
    assert.equal(await js(a, `return $("quicktext").value`), "#push @Bob ");
    await type(a, field, Key.ENTER);
    await toastSays(a, `Note added at ${at}`);
    assert.deepEqual((await calls(a, "add_event")).map((c) => c.text), ["#push @Bob"]);

    // B sees the row with its chips; B's own note is another row.
    const row = await eventually(() => rowWith(b, "#push @Bob"), "the note at B", 20000);
    assert.deepEqual(row.chips, ["tag:#push", "mention:@Bob"]);
    assert.equal(row.at, at);
    await eventually(async () => !/typing/.test(await text(b, "#overlay")), "B's typing line to go");
    // A's note played on; A pauses the party before B writes.
    await eventually(() => playing(a), "A playing on after the note");
    await click(a, "#play");
    await eventually(async () => !(await playing(b)), "B paused with A", 20000);
    await click(b, "#addnote");
    await eventually(() => shown(b, "#quick"), "B's quick note");
    await type(b, "#quicktext", "smoke late", Key.ENTER);
    await eventually(() => rowWith(b, "smoke late"), "B's own note");
    await click(b, `${rowCss(row.key)} button.tag[data-kind="tag"]`);
    await eventually(async () => (await rows(b)).map((r) => r.body).join("|") === "#push @Bob", "the list filtered by #push");
    assert.equal(await text(b, "#reviewlist .chipbar .tag.on"), "#push ×");
    await shot("filtered");
    await click(b, `${rowCss(row.key)} button.tag[data-kind="tag"]`);
    await eventually(async () => (await rows(b)).length === 2, "the filter cleared by the same chip");

    // The overlay holds the note from its moment to 8 s after.
    await eventually(() => rowWith(a, "#push @Bob"), "the note at A");
    const inOverlay = async () => /#push/.test(await text(a, "#overlay"));
    const goNote = async () => {
      await click(a, `${rowCss(row.key)} .at`);
      await eventually(async () => (await text(a, "#clocknow")) === at, "A at the note");
      await blurAll(a);
    };
    await goNote();
    await eventually(inOverlay, "the note in the overlay at its moment");
    await shot("overlay");
    for (const [move, want] of [[() => keys(a, Key.ARROW_RIGHT), true], [() => shift(a, "Right"), true],
      [() => shift(a, "Right"), true], [async () => { await shift(a, "Right"); await shift(a, "Right"); }, false], [goNote, true],
      [() => shift(a, "Left"), false]]) {
      const was = await position(a);
      await move();
      await eventually(async () => (await position(a)) !== was, "A's move");
      await eventually(async () => (await inOverlay()) === want, `the overlay ${want ? "with" : "without"} the note at ${await position(a)}`);
    }
  });

  test("editing with the same or no text sends nothing; delete and Undo; a copied moment link opens from a card", async () => {
    await watchCalls(a);
    const row = await eventually(() => rowWith(a, "#push @Bob"), "the note's row");
    const editField = `${rowCss(row.key)} input.edit`;
    for (const change of [null, "clear"]) {
      await click(a, `${rowCss(row.key)} .own button[title="Edit"]`);
      await eventually(() => shown(a, editField), "the edit field");
      if (change) await js(a, `document.querySelector(arguments[0]).select()`, editField);
      if (change) await type(a, editField, Key.BACK_SPACE);
      await type(a, editField, Key.ENTER);
      await eventually(async () => !(await shown(a, editField)), "the row back");
      assert.equal((await rowWith(a, "#push @Bob"))?.key, row.key);
    }
    await sleep(1500);
    assert.deepEqual(await calls(a, "event_action"), []);
    assert.equal((await rowWith(a, "#push @Bob"))?.key, row.key);

    await watchToasts(a);
    await click(a, `${rowCss(row.key)} .own button[title="Delete"]`);
    await eventually(async () => !(await rowWith(a, "#push @Bob")), "the row gone");
    await toastIs(a, { text: "Deleted", action: "Undo" });
    await click(a, "#toastaction");
    await eventually(async () => (await rowWith(a, "#push @Bob"))?.key === row.key, "the row back after Undo");

    // The row's menu copies its moment link.
    await act(a, rowCss(row.key), (go, r) => go.contextClick(r));
    await eventually(() => shown(a, "#menu"), "the row menu");
    const items = await js(a, `return Array.from(document.querySelectorAll("#menu button[role=menuitem] .lbl"), (e) => e.textContent)`);
    assert.deepEqual(items, ["Go to this moment", "Copy text", "Copy link to this moment", "Edit", "Delete"]);
    await click(a, By.xpath(`//div[@id="menu"]//button[.//span[text()="Copy link to this moment"]]`));
    await toastSays(a, "Link copied");
    const link = (await clipboardText(x.display)).trim();
    const set = await js(a, "return selected");
    const m = await js(a, "return items.find((i) => i.key === arguments[0]).m", row.key);
    assert.equal(link, `qvn://moment/${encodeURIComponent(set)}/${Math.round(m * 10) / 10}/all`);
    assert.match(link, /^qvn:\/\/moment\/.+\/all$/);

    // Pasted into a card, with one to a recording this PC does not hold.
    if (await playing(a)) await click(a, "#play");
    await blurAll(a);
    await keys(a, Key.HOME);
    await goBoard(a);
    await click(a, "#boardadd");
    const box = "#canvas .cardedit textarea";
    await eventually(() => shown(a, box), "the card editor");
    await type(a, box, "Links", Key.ARROW_DOWN, Key.END, "here ");
    await ctrl(a, "v");
    await type(a, box, Key.ENTER, "- gone qvn://moment/2001-01-01%2000-00-00/5/all");
    await ctrl(a, "Return");
    const card = await eventually(async () => (await board(a)).find((c) => /^Links/.test(c.text)), "the card", 20000);
    assert.equal(card.text, `Links\n- here ${link}\n- gone qvn://moment/2001-01-01%2000-00-00/5/all`);
    const links = `#canvas .bcard[data-card="${card.card}"] button.link`;
    await eventually(async () => (await js(a, `return document.querySelectorAll(arguments[0]).length`, links)) === 2, "two link buttons");
    await shot("card-links");
    await hideToast(a);
    await click(a, links, 1);
    await toastSays(a, "That recording is not on this PC.");
    await click(a, links, 0);
    await eventually(() => js(a, "return page === 'player' && selected === arguments[0]", set), "the player on the recording");
    await eventually(async () => Math.abs((await position(a)) - m) < 0.1, `A at the link's ${m} s`);
  });

  test("a moment link naming a member, clicked in a card, shows that member's tile alone", async () => {
    const set = await js(a, "return (st.sets || [])[0].id");
    const owners = await js(a, "return ((st.sets || [])[0].players || []).map((p) => p.owner)");
    // Another member's tile when the recording has one: then the focus is not just the only tile.
    const member = owners.find((id) => id !== aId) || aId;
    await openRecording(a);
    await blurAll(a);
    await keys(a, "0");
    await eventually(async () => (await js(a, "return playGrid.focus")) === null, "all tiles shown");
    const link = `qvn://moment/${encodeURIComponent(set)}/6/${member}`;
    setClipboard(x.display, link);
    await goBoard(a);
    await click(a, "#boardadd");
    const box = "#canvas .cardedit textarea";
    await eventually(() => shown(a, box), "the card editor");
    await type(a, box, "Watch", Key.ARROW_DOWN, Key.END);
    await ctrl(a, "v");
    await ctrl(a, "Return");
    const card = await eventually(async () => (await board(a)).find((c) => /^Watch/.test(c.text)), "the card", 20000);
    assert.equal(card.text, `Watch\n- ${link}`);
    await click(a, `#canvas .bcard[data-card="${card.card}"] button.link`);
    await eventually(() => js(a, "return page === 'player' && selected === arguments[0]", set), "the player on the recording");
    const tile = `#playtiles .tile[data-member="${member}"]`;
    await eventually(async () => (await js(a, "return playGrid.focus")) === member &&
      (await js(a, `const e = document.querySelector(arguments[0]); return !!e && e.classList.contains("focus")`, tile)),
    "the member's tile in focus", 20000);
    await eventually(async () => Math.abs((await position(a)) - 6) < 0.1, "A at the link's 6 s");
    await shot("link-view");
    // Still in focus after the next refreshes of the window.
    await sleep(2500);
    assert.equal(await js(a, "return playGrid.focus"), member);
    await blurAll(a);
    await keys(a, "0");
    await eventually(async () => (await js(a, "return playGrid.focus")) === null, "all tiles again");
  });

  test("hostile input: a blank note, a 600-character paste, an image form, a forged stroke, a card id that is none", async () => {
    await openRecording(a);
    await openPanel(a);
    await watchCalls(a);
    const openNote = async () => {
      await click(a, "#addnote");
      await eventually(() => shown(a, "#quick"), "the quick note");
      return "#quicktext";
    };
    const keysBefore = (await rows(a)).map((r) => r.key);
    await type(a, (await openNote()), "      ", Key.ENTER);
    await eventually(async () => !(await shown(a, "#quick")), "the box closed");
    await sleep(1500);
    assert.deepEqual(await calls(a, "add_event"), []);
    assert.deepEqual((await rows(a)).map((r) => r.key), keysBefore);

    // A paste of 600 characters with a line break is sent as its first 500, the break a space.
    const long = `${"a".repeat(299)}\n${"b".repeat(300)}`;
    const cut = `${"a".repeat(299)} ${"b".repeat(200)}`;
    setClipboard(x.display, long);
    await openNote();
    await ctrl(a, "v");
    await type(a, "#quicktext", Key.ENTER);
    await eventually(async () => (await calls(a, "add_event")).length === 1, "the long note sent");
    assert.equal((await calls(a, "add_event"))[0].text, cut);
    await eventually(() => rowWith(a, cut), "the cut note's row", 20000);

    // The image form stays text and nothing is fetched.
    const image = "![x](https://example.com/x.png)";
    await type(a, (await openNote()), image, Key.ENTER);
    const row = await eventually(() => rowWith(a, image), "the image note's row", 20000);
    assert.equal(row.img, false);
    assert.equal(await js(a, `return document.querySelectorAll("img[src*='example.com']").length +
      performance.getEntriesByType("resource").filter((e) => /example\.com/.test(e.name)).length`), 0);
    await shot("hostile-notes");

    // A stroke of 100,000 points with broken numbers, sent through B's local API, for the tile of
    // the other member B's window shows.
    const [set, member] = await js(b, `return [selected, Array.from(document.querySelectorAll("#playtiles .tile"),
      (t) => t.dataset.member).find((m) => m && m !== st.id)]`);
    const forged = (n) => {
      const points = [];
      for (let k = 0; k < n; k++) points.push(k % 97 === 0 ? "NaN" : k % 89 === 0 ? null : (k % 1000) / 1000, k % 2 ? 7 : -3);
      return JSON.stringify({ stroke: { id: "forged", set, member, color: 99, points, done: true } });
    };
    await js(a, `window.__gap = 0; let last = performance.now(); clearInterval(window.__gapTimer);
      window.__gapTimer = setInterval(() => { const n = performance.now(); window.__gap = Math.max(window.__gap, n - last); last = n; }, 50);`);
    // B turns its local API on, as in its settings.
    assert.equal((await invokeOp(b.page, "set_api", { on: true })).ok, true);
    await eventually(() => fs.existsSync(path.join(b.dataDir, "api.json")), "B's api.json");
    // 100,000 points do not fit in a local API request; what fits still carries the broken numbers.
    const huge = await apiOp(b.dataDir, "draw", forged(100000));
    assert.equal(huge.status, 413, huge.text);
    const sent = await apiOp(b.dataDir, "draw", forged(4000));
    assert.equal(sent.status, 200, sent.text);
    const got = await eventually(() => js(a, `const s = ink.live.get(arguments[0] + "/forged");
      return s && { n: s.points.length, fine: s.points.every((v) => Number.isFinite(v) && v >= 0 && v <= 1) };`, bId),
    "the forged stroke at A", 20000);
    assert.ok(got.n <= 8000 && got.fine, JSON.stringify(got));
    await sleep(1000);
    const gap = await js(a, "clearInterval(window.__gapTimer); return window.__gap");
    assert.ok(gap < 1000, `A's page stood still for ${gap} ms`);

    // A card id that is no card.
    const refused = await invokeOp(a.page, "put_board_card", { room: await js(a, "return st.room.id"), card: "bad id", text: "x" });
    assert.deepEqual(refused, { ok: false, error: "That is not a card." });
    await hideToast(a);
    await js(a, `putCard({ card: "bad id", text: "x" })`);
    await toastSays(a, "That is not a card.");
  });

  test("keys: Escape in the quick note cancels and plays on, Tab flips the whole recording; Escape leaves the card editor", async () => {
    await openRecording(a);
    await watchCalls(a);
    await blurAll(a);
    await keys(a, Key.HOME);
    if (!(await playing(a))) await click(a, "#play");
    await eventually(() => playing(a), "A playing");
    await blurAll(a);
    await keys(a, "c");
    await eventually(() => shown(a, "#quick"), "the quick note by C");
    assert.equal(await playing(a), false);
    const field = "#quicktext";
    const at = await text(a, "#quicktime");
    assert.match(at, /^\d+:\d\d$/);
    await type(a, field, "draft", Key.TAB);
    assert.equal(await text(a, "#quicktime"), "Whole recording");
    await type(a, field, Key.TAB);
    assert.equal(await text(a, "#quicktime"), at);
    await type(a, field, Key.ESCAPE);
    await eventually(async () => !(await shown(a, "#quick")), "the box closed by Escape");
    assert.equal(await js(a, `return $("quicktext").value`), "");
    await eventually(() => playing(a), "playing on");
    assert.deepEqual(await calls(a, "add_event"), []);

    await goBoard(a);
    const card = await eventually(async () => (await board(a)).find((c) => /^Drill/.test(c.text)), "the Drill card");
    const cardCss = `#canvas .bcard[data-card="${card.card}"]`;
    await click(a, By.xpath(`//div[@id="canvas"]/div[@data-card="${card.card}"]//button[text()="Edit"]`));
    const box = `${cardCss} .cardedit textarea`;
    await eventually(() => shown(a, box), "the card editor");
    await type(a, box, "zzz", Key.ESCAPE);
    await eventually(async () => !(await shown(a, `${cardCss} .cardedit`)), "the editor closed by Escape");
    await sleep(1500);
    assert.equal((await board(a)).find((c) => c.card === card.card).text, card.text);
    assert.deepEqual(await calls(a, "put_board_card"), []);
  });
});
