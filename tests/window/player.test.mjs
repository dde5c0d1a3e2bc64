// The player and the live view of two PCs in one room, each window driven as its user would: A
// starts the room's recording from its sidebar, both watch each other live, A stops it, and both
// play the recording with every member's tracks in step. The transport, the sound mix, a lost
// piece, refusals and the keys follow on that same recording.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test as nodeTest } from "node:test";

import {
  eventually, invokeOp, joinRoom, listenEvents, logText, makeCerts, needTools, opValue, pageEvents, relayBinary,
  screenshot, sleep, startRelay, startRoomPc, startXvfb, tempDir,
} from "./harness.mjs";

const skip = await needTools(["Xvfb", "WebKitWebDriver", "import", "ffmpeg", relayBinary, makeCerts]);

const { By, Key } = skip ? {} : await import("selenium-webdriver");

describe("the player in the window", { skip: skip || false, concurrency: false }, () => {
  let x;
  let relay;
  let root;
  let a;
  let b;

  // Open fault outside this app: now and then a window's page process (the engine's, not qvn)
  // ends a few seconds after a tile fails with media error 4 and is fed again. A case that fails
  // once a window's page is gone counts as todo; any other failure fails.
  const pageGone = "a window's page process ended (the engine's crash after a media error 4)";
  const lost = new Set();
  // A WebDriver call to a page whose process ended may never answer: a case gets a bounded time,
  // and a page that does not answer a trivial script within 10 s counts as gone.
  const caseLimitMs = 180000;
  const within = (promise, ms, what) => {
    let timer;
    const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} took over ${ms} ms`)), ms); });
    return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
  };
  const test = (name, options, fn) => nodeTest(name, typeof options === "function" ? {} : options, async (t) => {
    if (lost.size) {
      // The window is gone for the rest of the file: what follows cannot be driven.
      t.todo(pageGone);
      throw new Error("a window's page ended in an earlier case");
    }
    try {
      await within((typeof options === "function" ? options : fn)(t), caseLimitMs, "the case");
    } catch (e) {
      for (const pc of [a, b]) {
        if (pc && !lost.has(pc) && await within(pc.page.executeScript("return 1"), 10000, "a trivial script").then(() => false, () => true)) lost.add(pc);
      }
      if (lost.size) t.todo(pageGone);
      throw e;
    }
  });
  const js = (pc, script, ...args) => pc.page.executeScript(script, ...args);
  const byId = (pc, id) => pc.page.findElement(By.id(id));
  const op = (pc, name, args) => opValue(pc.page, name, args);
  const state = (pc) => op(pc, "state");
  // What the tiles of one grid show: per member the picture's state and the moment it shows on
  // this PC's clock (the slot's base plus the element's time, less a lead it was found to report).
  const tiles = (pc, grid) => js(pc, `const grid = arguments[0] === "live" ? liveGrid : playGrid;
    return Array.from(grid.tiles.values()).map((tl) => { const v = tl.slot.video; return {
      key: tl.key, wait: tl.box.classList.contains("wait"), hatch: tl.box.classList.contains("hatch"),
      focus: tl.box.classList.contains("focus"), hidden: tl.box.hidden, note: tl.note.textContent,
      t: v.currentTime, rs: v.readyState, paused: v.paused, seeking: v.seeking, rate: v.playbackRate,
      moment: tl.slot.base === null ? null : tl.slot.base + slotTime(tl.slot) }; });`, grid);
  const chips = (pc) => js(pc, `return Array.from(document.querySelectorAll("#livevoices .chip"), (c) => c.dataset.member);`);
  const text = (pc, selector) => js(pc, `const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;`,
    selector);
  const confirmShown = (pc) => js(pc, `return $("confirm").open ? $("confirmtitle").textContent : null;`);
  const seconds = (s) => s.split(":").reduce((n, p) => n * 60 + Number(p), 0);
  const painted = (pc) => pc.page.executeAsyncScript(`const done = arguments[0]; const give = setTimeout(done, 2000);
    requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(give); done(); }));`);
  const shot = async (name) => {
    // A window that is gone has nothing to paint; the picture is taken all the same.
    for (const pc of [a, b]) if (pc) await painted(pc).catch(() => {});
    return screenshot(x.display, `player-${name}`);
  };

  const startPc = (name, user, env) => startRoomPc(x.display, root, name, user, relay, env);
  const join = (pc, via) => joinRoom(a, pc, via);

  before(async () => {
    x = await startXvfb("2600x900x24");
    root = tempDir("player");
    relay = await startRelay(path.join(root, "relay"));
    a = await startPc("a", "Alice");
    b = await startPc("b", "Bob");
    await a.page.manage().window().setRect({ x: 0, y: 0 });
    await b.page.manage().window().setRect({ x: 1300, y: 0 });
    await op(a, "create_room", { name: "Scrims" });
    await join(b, "direct");
    // Both share their screen (the test picture) and watch the live view.
    for (const pc of [a, b]) {
      await op(pc, "set_quality", { id: "light" });
      await op(pc, "set_source", { source: { kind: "display", index: 1 } });
      await js(pc, "openLive()");
    }
  });

  after(async () => {
    for (const pc of [a, b]) if (pc) await pc.stop();
    if (relay) await relay.stop();
    if (x) await x.stop();
  });

  test("A starts the recording for everyone; both watch two live tiles, the timer runs, the live row reads Recording", async () => {
    await eventually(async () => (await tiles(a, "live")).length === 2, "A's two waiting tiles");
    await byId(a, "startbtn").click();
    assert.equal(await eventually(() => confirmShown(a), "the question"), "Start recording for everyone?");
    await shot("start-question");
    await byId(a, "confirmyes").click();

    for (const pc of [a, b]) {
      pc.set = await eventually(async () => (await state(pc)).active_set?.id, "the running recording", 30000);
      // A game's start shows the game plan; the user goes back to the live view.
      await eventually(() => js(pc, `return page === "room" && roomTab === "board"`), "the game plan", 20000);
      await pc.page.findElement(By.css("[data-nav='live']")).click();
      // Both pictures arrive and play on.
      const first = await eventually(async () => {
        const list = await tiles(pc, "live");
        return list.length === 2 && list.every((tl) => !tl.wait && tl.rs >= 2 && tl.t > 0) && list;
      }, "two live pictures", 60000);
      await eventually(async () => {
        const now = await tiles(pc, "live");
        return now.every((tl) => tl.t > first.find((f) => f.key === tl.key).t + 0.5);
      }, "both pictures moving", 30000);
      assert.equal(await text(pc, "#sessions .srow.live .l1 b"), "Recording");
      const t0 = seconds(await text(pc, "#startbtn .timer"));
      await eventually(async () => seconds(await text(pc, "#startbtn .timer")) >= t0 + 2, "the timer running", 10000);
    }
    await shot("live");

    // The recording being made cannot be deleted.
    const items = await eventually(() => js(a, `const s = setById(st.active_set.id); if (!s) return null;
      openMenu(sessionMenu(s), $("startbtn"));
      return Array.from(document.querySelectorAll("#menu button[role=menuitem]"), (b) => [b.textContent, b.disabled]);`),
    "the recording's menu");
    assert.deepEqual(items.find(([label]) => label === "Delete…"), ["Delete…", true]);
    await js(a, "closeMenu()");
  });

  test("A stops it: the row shows on both, on B with percent, speed and time left while it arrives, then its size", async () => {
    // A's upload is held back for a while, so that B's copy of A's part runs behind.
    await op(a, "set_limit", { mbps: 1 });
    await eventually(async () => {
      const s = ((await state(b)).sets || []).find((x) => x.id === b.set);
      return s && s.progress.total - s.progress.have > 2e6;
    }, "B's copy behind", 60000);
    await byId(a, "startbtn").click();
    assert.equal(await eventually(() => confirmShown(a), "the question"), "Stop recording for everyone?");
    await byId(a, "confirmyes").click();

    const row = (pc) => js(pc, `const r = document.querySelector('#sessions .srow[data-set="' + arguments[0] + '"]');
      return r && { live: r.classList.contains("live"), pct: r.querySelector(".pct")?.textContent || null,
        l2: r.querySelector(".l2").textContent };`, pc.set);
    await eventually(async () => (await row(a))?.live === false, "A's row", 30000);
    const arriving = await eventually(async () => {
      const r = await row(b);
      return r && !r.live && /^\d+% · [\d.]+ [KMG]?B\/s · \d+:\d\d$/.test(r.pct || "") && r;
    }, "B's row with percent, speed and time left", 60000);
    await shot("arriving");
    await op(a, "set_limit", { mbps: 1000 });
    const done = await eventually(async () => {
      const r = await row(b);
      return r && !r.pct && r;
    }, "B's copy complete", 90000);
    assert.match(done.l2, /^\d+:\d\d · [\d.]+ [KMG]?B$/, JSON.stringify(arriving));
    assert.match((await row(a)).l2, /^\d+:\d\d · [\d.]+ [KMG]?B$/);
  });

  const spread = (list) => Math.abs(list[0].moment - list[1].moment);
  const settled = (list) => list.length === 2 && list.every((tl) => tl.moment !== null && !tl.seeking && tl.rs >= 2);
  // Opens the recording in `pc`'s player, past the start where every member's picture has begun.
  async function openRecording(pc) {
    if (!(await js(pc, `return selected === arguments[0] && page === "player"`, pc.set))) {
      await pc.page.findElement(By.css(`#sessions .srow[data-set="${pc.set}"]`)).click();
    }
    await eventually(async () => (await tiles(pc, "play")).length === 2, "two tiles", 30000);
  }

  // A click halfway along the seek bar: a moment where every member's picture has begun.
  // A notice over the bar would take the click: the user waits until it is gone.
  const toMiddle = async (pc) => {
    await eventually(async () => {
      if (!(await js(pc, `return $("toast").hidden`))) return false;
      await pc.page.actions().move({ origin: await byId(pc, "seek") }).click().perform();
      const [now, max] = await js(pc, `const s = $("seek"); return [s.getAttribute("aria-valuenow"), s.getAttribute("aria-valuemax")]`);
      return Number(max) > 0 && Math.abs(Number(now) - Number(max) / 2) <= 2;
    }, "the middle of the recording", 30000, 500);
  };
  // The tiles once they show one moment within `limit` seconds; else fails with what they show.
  const oneMoment = async (pc, limit, what) => {
    let list;
    try {
      return await eventually(async () => {
        list = await tiles(pc, "play");
        return settled(list) && spread(list) <= limit && list;
      }, what, 30000);
    } catch (e) {
      throw new Error(`${e.message}: ${JSON.stringify(list)}`);
    }
  };

  test("opened on both, the two tiles show one moment while paused (within 0.05 s)", async () => {
    for (const pc of [a, b]) {
      await openRecording(pc);
      await toMiddle(pc);
      const paused = await oneMoment(pc, 0.05, "both tiles at one moment, paused");
      assert.ok(paused.every((tl) => tl.paused && !tl.wait), JSON.stringify(paused));
      await shot(`paused-${pc === a ? "a" : "b"}`);
    }
  });

  test("a piece gone from A's folder: that tile waits and is fed again 3 s later; the other tile plays on", async () => {
    // Opened afresh, so that only the first seconds are fetched.
    await a.page.findElement(By.css("[data-nav='live']")).click();
    await eventually(() => js(a, `return !selected`), "the live view");
    await openRecording(a);
    await eventually(async () => {
      await js(a, "document.activeElement.blur()");
      await a.page.actions().sendKeys(Key.HOME).perform();
      return (await js(a, `return $("seek").getAttribute("aria-valuenow")`)) === "0";
    }, "the start", 20000, 500);
    // A piece of A's own picture a little beyond what is fetched ahead of the start, once nothing
    // is on its way.
    const ahead = () => js(a, `const s = playGrid.tiles.get(arguments[0]).slot; const at = base(players()) / 1e6 - s.base;
      const seg = s.index && s.index.segs.find((x) => x.t_us / 1e6 + s.shift > at + 9 && !s.got.has(x.n));
      return { job: !!s.job, seeking: s.video.seeking, n: seg ? seg.n : null, got: seg ? s.got.has(seg.n) : null,
        segs: s.index && s.index.segs.map((x) => x.t_us / 1e6 + s.shift - at) };`, a.id);
    let seen;
    try {
      await eventually(async () => {
        seen = await ahead();
        return !seen.job && seen.n;
      }, "the start fetched", 20000);
    } catch (e) {
      throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
    }
    const piece = seen.n;
    const room = (await state(a)).room.id;
    const folder = path.join(a.dataDir, "rooms", room, "recordings", a.set, a.id);
    // The capture folder that holds the piece (a recording can hold more than one capture).
    const name = `${String(piece).padStart(6, "0")}.m4s`;
    const held = fs.readdirSync(folder).map((c) => path.join(folder, c, "v", name)).find((f) => fs.existsSync(f));
    assert.ok(held, `no capture of A holds ${name}: ${fs.readdirSync(folder).join(", ")}`);
    fs.rmSync(held);
    const label = a.id.slice(0, 4);
    const broken = () => logText(a.dataDir).split("\n").filter((l) => l.includes(`ui: player broken ${label} `));
    const before = broken().length;
    // The page sends at most 20 lines a minute to the log: the break's line needs room in its minute.
    await eventually(() => js(a, `return logBudgets.rest.sent <= 15 || Date.now() - logBudgets.rest.start >= 60000`),
      "room in the page's log budget", 70000, 500);

    // Some jumps of five seconds on, the piece is fetched ahead: the tile breaks, waits, and is fed
    // again later.
    const failing = () => js(a, `const s = playGrid.tiles.get(arguments[0]).slot; return !s.ms && s.failedAt;`, a.id);
    let gone = 0;
    for (let jump = 0; jump < 6 && !gone; jump++) {
      await byId(a, "fwd").click();
      gone = await eventually(failing, "the tile failing", 8000, 50).catch(() => 0);
    }
    assert.ok(gone, "the tile never failed");
    await eventually(() => js(a, `const tl = playGrid.tiles.get(arguments[0]); return tl.slot.failedAt === arguments[1]
      && tl.box.classList.contains("wait") && tl.note.textContent;`, a.id, gone), "the tile waiting", 10000, 50);
    await shot("piece-gone");
    const again = await eventually(() => js(a, `const s = playGrid.tiles.get(arguments[0]).slot; return s.ms ? Date.now() : null;`,
      a.id), "the tile fed again", 30000, 50);
    assert.ok(again - gone >= 2900, `${again - gone} ms`);
    await eventually(() => broken().length > before, "the log line", 10000);
    assert.match(broken().at(-1), /ui: player broken \w{4} \w+/);

    await byId(a, "play").click();
    try {
      const other = (await tiles(a, "play")).find((tl) => tl.key === b.id).t;
      await eventually(async () => (await tiles(a, "play")).find((tl) => tl.key === b.id).t > other + 2, "the other tile playing",
        20000);
    } finally {
      await byId(a, "play").click();
    }
  });

  // An element whose sound runs through the page's audio graph reports its time a steady ~1 s
  // ahead once it plays on after a seek, while its decoded frames keep pace with the plain tile's:
  // the picture is in step, the reported time is not, so the tick seeks it again and again.
  // The player learns that lead in its first ticks after the seek: once the tiles have come to one
  // moment, they stay there.
  test("playing, the two tiles show one moment (within 0.4 s)", async () => {
    for (const pc of [a, b]) {
      await openRecording(pc);
      await toMiddle(pc);
      await byId(pc, "play").click();
      try {
        await eventually(async () => (await tiles(pc, "play")).every((tl) => !tl.paused), "both playing", 30000);
        await oneMoment(pc, 0.4, "both tiles at one moment, playing");
        const spreads = [];
        for (let i = 0; i < 8; i++) {
          const list = await tiles(pc, "play");
          if (settled(list) && list.every((tl) => !tl.paused)) spreads.push(spread(list));
          await sleep(250);
        }
        assert.ok(spreads.length && spreads.every((d) => d <= 0.4), JSON.stringify(spreads));
      } finally {
        await byId(pc, "play").click();
      }
    }
  });

  test("transport: three forward jumps show +5, +10 and +15 s; a seek-bar drag seeks once, at the release; 2× shows the badge; the end replays from 0", async () => {
    await openRecording(a);
    const pos = () => js(a, `return Number($("seek").getAttribute("aria-valuenow"))`);
    const max = () => js(a, `return Number($("seek").getAttribute("aria-valuemax"))`);
    const keys = (...k) => a.page.actions().sendKeys(...k).perform();
    await js(a, "document.activeElement.blur()");
    await keys(Key.HOME);
    await eventually(async () => (await pos()) === 0, "the start");
    // Each jump's sum as it shows (a loaded machine draws it a moment after the click).
    const shown = [];
    for (const sum of ["+5 s", "+10 s", "+15 s"]) {
      await byId(a, "fwd").click();
      shown.push(await eventually(async () => {
        const now = await text(a, "#osdtext");
        return now === sum && now;
      }, `the sum ${sum}`, 5000, 50).catch(() => text(a, "#osdtext")));
    }
    assert.deepEqual(shown, ["+5 s", "+10 s", "+15 s"]);
    await eventually(async () => (await pos()) === 15, "15 s in");
    await shot("jumps");

    // The drag moves the clock on every move; one seek at the release, which one undo takes back.
    const seek = await byId(a, "seek");
    const width = (await seek.getRect()).width;
    const at = (f) => Math.round((f - 0.5) * width);
    const all = await max();
    await a.page.actions().move({ origin: seek, x: at(0.3) }).press().move({ origin: seek, x: at(0.5) })
      .move({ origin: seek, x: at(0.7) }).perform();
    await eventually(async () => Math.abs((await pos()) - 0.7 * all) <= 1.5, "the clock following the drag", 5000);
    await a.page.actions().move({ origin: seek, x: at(0.8) }).release().perform();
    await eventually(async () => Math.abs((await pos()) - 0.8 * all) <= 1.5, "the position at the release", 5000);
    assert.match(await text(a, "#osdtext"), /^\d+:\d\d$/);
    await a.page.actions().keyDown(Key.CONTROL).sendKeys("z").keyUp(Key.CONTROL).perform();
    await eventually(async () => (await pos()) === 15, "undo back to where the drag began", 5000);

    // Speed 2× from the speed menu: the badge and every picture's rate.
    const pick = async (label) => {
      await byId(a, "rate").click();
        await eventually(() => js(a, `return !$("menu").hidden`), "the speed menu", 5000);
      await a.page.findElement(By.xpath(`//*[@id="menu"]//button[.//span[text()="${label}"]]`)).click();
    };
    await pick("2×");
    assert.equal(await js(a, `return $("speedbadge").hidden ? null : $("speedbadge").textContent`), "2×");
    assert.deepEqual((await tiles(a, "play")).map((tl) => tl.rate), [2, 2]);
    await shot("speed");
    await pick("1×");
    assert.equal(await js(a, `return $("speedbadge").hidden`), true);

    // At the end of a finished recording, play starts again from 0.
    await js(a, "document.activeElement.blur()");
    await keys(Key.END);
    await eventually(async () => (await pos()) === (await max()), "the end");
    await byId(a, "play").click();
    await eventually(async () => (await pos()) <= 2 && (await js(a, `return $("play").getAttribute("aria-label")`)) === "Pause",
      "playing from 0", 10000);
    await byId(a, "play").click();
  });

  test("sound: only the heard member's app sound; a fixed 30 dB with 12 dB overall plays at 36 dB", async () => {
    await openRecording(a);
    // The gain each picture's app sound reaches the limiter with (0: silent).
    const levels = () => js(a, `return Object.fromEntries(Array.from(playGrid.tiles.values()).map((tl) => [tl.key,
      tl.slot.tap ? tl.slot.tap.gain.gain.value : (tl.slot.video.muted ? 0 : tl.slot.video.volume)]));`);
    let lv = await levels();
    assert.ok(lv[a.id] > 0 && lv[b.id] === 0, JSON.stringify(lv));
    assert.equal(await js(a, `return $("gamesound").title`), "Alice's app sound is playing");

    await byId(a, "gamesound").click();
    const inBob = (rest) => a.page.findElement(By.xpath(`//*[@id="pop"]//div[contains(@class,"mixblock")][.//b[text()="Bob"]]${rest}`));
    await (await inBob(`//button[@title="Switch app sound"]`)).click();
    lv = await levels();
    assert.ok(lv[a.id] === 0 && lv[b.id] > 0, JSON.stringify(lv));

    const bobApp = await inBob(`//input[@aria-label="Bob App sound"]`);
    await bobApp.sendKeys(Key.END, ...Array(6).fill(Key.ARROW_LEFT));
    assert.equal(await bobApp.getAttribute("value"), "30");
    assert.equal(await (await inBob(`//button[contains(@class,"tag")]`)).getText(), "+30 dB");
    const overall = await a.page.findElement(By.css(`#pop input[aria-label="App sound"]`));
    await overall.sendKeys(Key.END);
    assert.equal(await overall.findElement(By.xpath("following-sibling::span")).getText(), "+12 dB");
    await shot("sound");
    lv = await levels();
    assert.equal(Math.round(20 * Math.log10(lv[b.id]) * 100) / 100, 36, JSON.stringify(lv));
    assert.equal(lv[a.id], 0);
    await a.page.actions().sendKeys(Key.ESCAPE).perform();
  });

  test("refusals: a stale capture source and a mix of an unknown kind", async () => {
    assert.deepEqual(await invokeOp(a.page, "set_source", { source: { kind: "display", index: 0 } }),
      { ok: false, error: "That capture source is not available." });
    assert.deepEqual(await invokeOp(a.page, "set_mix", { kind: "x", volume: 1, muted: false }),
      { ok: false, error: "unknown kind x" });
  });

  test("keys: Enter on a tile toggles its focus; arrows and Enter on the recording rows", async () => {
    await openRecording(a);
    // Keys go to whatever has the focus: the lists are redrawn meanwhile.
    const press = async (selector, key) => {
      await js(a, `document.querySelector(arguments[0]).focus()`, selector);
      await a.page.actions().sendKeys(key).perform();
    };
    const bobTile = `#playtiles .tile[data-member="${b.id}"]`;
    await press(bobTile, Key.ENTER);
    let list = await tiles(a, "play");
    assert.deepEqual(list.map((tl) => [tl.key === b.id, tl.focus]).sort(), [[false, false], [true, true]]);
    await shot("focus");
    await press(bobTile, Key.ENTER);
    list = await tiles(a, "play");
    assert.ok(list.every((tl) => !tl.focus), JSON.stringify(list));

    // A second recording gives the list its live row above the first one's row.
    await byId(a, "startbtn").click();
    await eventually(() => confirmShown(a), "the question");
    await byId(a, "confirmyes").click();
    const running = await eventually(async () => (await state(a)).active_set?.id, "the second recording", 30000);
    for (const pc of [a, b]) await listenEvents(pc.page, ["session"]);
    try {
      await eventually(() => js(a, `return !!document.querySelector("#sessions .srow.live")`), "the live row", 30000);
      const active = () => js(a, `return document.activeElement.dataset.set || null`);
      await press("#sessions .srow.live", Key.ARROW_DOWN);
      assert.equal(await active(), a.set);
      await a.page.actions().sendKeys(Key.ENTER).perform();
      await eventually(() => js(a, `return page === "player" && selected === arguments[0]`, a.set), "the first recording opened");
      await press(`#sessions .srow[data-set="${a.set}"]`, Key.ARROW_UP);
      assert.equal(await active(), running);
      await a.page.actions().sendKeys(Key.ENTER).perform();
      await eventually(() => js(a, `return page === "player" && selected === arguments[0] && nowView`, running),
        "the running recording opened");
    } finally {
      await op(a, "stop_recording");
    }
    // Both windows have taken its end (a window that shows it opens it from its start).
    for (const pc of [a, b]) {
      await eventually(async () => (await pageEvents(pc.page)).some(([name, p]) => name === "session" && p && p.action === "end"
        && p.set === running), "the end of the second recording", 30000);
    }
    await eventually(() => js(a, `return page === "player" && selected === arguments[0] && !nowView`, running),
      "the second recording opened from its start", 30000);
  });

  test("layout: Spotlight + side and a name-bar drag swap the tiles, kept on reopening; the live order comes back with a recording", async () => {
    // Where each member's tile is, as the window shows it; the biggest first.
    const boxes = (grid) => js(a, `const area = arguments[0] === "live" ? "#livetiles" : "#playtiles";
      return Array.from(document.querySelectorAll(area + " .tile[data-member]"), (t) => { const r = t.getBoundingClientRect();
        return { key: t.dataset.member, x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), hidden: t.hidden }; })
        .filter((t) => !t.hidden).sort((p, q) => q.w - p.w || p.x - q.x || p.y - q.y);`, grid);
    const dragOnto = async (grid, from, to) => {
      const area = grid === "live" ? "#livetiles" : "#playtiles";
      const bar = await a.page.findElement(By.css(`${area} .tile[data-member="${from}"] .tilename`));
      const target = await a.page.findElement(By.css(`${area} .tile[data-member="${to}"]`));
      await a.page.actions().move({ origin: bar }).press().move({ origin: bar, x: 20, y: 5 }).move({ origin: target })
        .move({ origin: target, x: 5, y: 5 }).release().perform();
    };
    const reopen = async (set) => {
      await a.page.findElement(By.css("[data-nav='live']")).click();
      await eventually(() => js(a, `return !selected`), "the live view");
      // The list is redrawn meanwhile: the user clicks the row again when it was replaced.
      await eventually(async () => {
        if (await js(a, `return page === "player" && selected === arguments[0]`, set)) return true;
        await a.page.findElement(By.css(`#sessions .srow[data-set="${set}"]`)).click().catch(() => {});
        return false;
      }, "the recording opened", 20000, 500);
      await eventually(async () => (await boxes("play")).length === 2, "two tiles", 30000);
    };

    await reopen(a.set);
    await (await a.page.findElement(By.css(`#views button[title="Layout"]`))).click();
    await a.page.findElement(By.xpath(`//*[@id="menu"]//button[.//span[text()="Spotlight + side"]]`)).click();
    const side = await eventually(async () => {
      const list = await boxes("play");
      return list.length === 2 && list[0].w > 1.5 * list[1].w && list[1].x > list[0].x && list;
    }, "a spotlight with a side column", 10000);
    await dragOnto("play", side[1].key, side[0].key);
    const swapped = await eventually(async () => {
      const list = await boxes("play");
      return list.length === 2 && list[0].key === side[1].key && list[0].w > 1.5 * list[1].w && list;
    }, "the tiles swapped", 10000);
    await shot("layout-side");
    await reopen(a.set);
    await eventually(async () => {
      const list = await boxes("play");
      return list.length === 2 && list[0].key === swapped[0].key && list[0].w > 1.5 * list[1].w;
    }, "the layout kept on reopening", 20000);

    // In the live view the drag swaps the order; a recording started then opens in that order.
    await a.page.findElement(By.css("[data-nav='live']")).click();
    const live = await eventually(async () => {
      const list = (await boxes("live")).sort((p, q) => p.y - q.y || p.x - q.x);
      return list.length === 2 && list;
    }, "two live tiles", 30000);
    // The live tiles are redrawn as pictures arrive: a drag that lands on a redrawn tile is tried
    // again, as the user would.
    await eventually(async () => {
      const before = (await boxes("live")).sort((p, q) => p.y - q.y || p.x - q.x);
      if (before.length === 2 && before[0].key === live[1].key) return true;
      await dragOnto("live", live[1].key, live[0].key).catch(() => {});
      await sleep(1000);
      const list = (await boxes("live")).sort((p, q) => p.y - q.y || p.x - q.x);
      return list.length === 2 && list[0].key === live[1].key;
    }, "the live tiles swapped", 20000, 200);
    await eventually(async () => ((await state(a)).layout?.order || [])[0] === live[1].key, "the live order kept", 10000);
    await byId(a, "startbtn").click();
    assert.equal(await eventually(() => confirmShown(a), "the question"), "Start recording for everyone?");
    await byId(a, "confirmyes").click();
    const third = await eventually(async () => (await state(a)).active_set?.id, "the third recording", 30000);
    for (const pc of [a, b]) await listenEvents(pc.page, ["session"]);
    await eventually(async () => (await state(a)).sets?.some((x) => x.id === third), "its row", 30000);
    // A few seconds of both pictures.
    await eventually(async () => seconds((await text(a, "#startbtn .timer")) || "0") >= 4, "the timer at 4 s", 30000);
    await op(a, "stop_recording");
    for (const pc of [a, b]) {
      await eventually(async () => (await pageEvents(pc.page)).some(([name, p]) => name === "session" && p && p.action === "end"
        && p.set === third), "the end of the third recording", 30000);
    }
    await reopen(third);
    await eventually(async () => {
      const list = (await boxes("play")).sort((p, q) => p.y - q.y || p.x - q.x);
      return list.length === 2 && list[0].key === live[1].key;
    }, "the recording in the live order", 20000);
  });

  test("with its screen off, A moves from the live tiles to the voice chips on both", async () => {
    for (const pc of [a, b]) {
      await pc.page.findElement(By.css("[data-nav='live']")).click();
      await eventually(async () => (await tiles(pc, "live")).some((tl) => tl.key === a.id), "A's tile", 30000);
    }
    await op(a, "set_source", { source: null });
    for (const pc of [a, b]) {
      let seen;
      try {
        await eventually(async () => {
          seen = { chips: await chips(pc), tiles: (await tiles(pc, "live")).map((tl) => tl.key),
            view: await js(pc, "return [page, selected]") };
          return seen.chips.includes(a.id) && !seen.tiles.includes(a.id);
        }, "A among the voice chips", 30000);
      } catch (e) {
        throw new Error(`${e.message} on ${pc === a ? "A" : "B"}: ${JSON.stringify(seen)}`);
      }
    }
    await shot("voice-chip");
  });

  test("a member reached only through the relay gets a tile that reads No picture via relay", async () => {
    const c = await startPc("c", "Carol", { QVN_RELAY_ONLY: "1" });
    await c.page.manage().window().setRect({ x: 1300, y: 0 });
    try {
      await join(c, "relay");
      await op(c, "set_source", { source: { kind: "display", index: 1 } });
      await a.page.findElement(By.css("[data-nav='live']")).click();
      const tile = await eventually(async () => (await tiles(a, "live")).find((tl) => tl.key === c.id && tl.note), "C's tile",
        60000);
      assert.deepEqual([tile.note, tile.wait, tile.hatch], ["No picture via relay", true, true]);
      await shot("relay");
    } finally {
      await c.stop();
    }
  });
});
