// Playback and the player clock in the real page: recorded tracks (H.264 and AAC pieces made by
// ffmpeg) served as the "qvn" scheme serves them, the feeding plan on a growing track, and the
// transport's clock, jumps and holding.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { needBrowser, openPage } from "./harness.mjs";

const { playwright, skip: noBrowser } = await needBrowser();
const haveFfmpeg = spawnSync("ffmpeg", ["-version"]).status === 0;
if (!haveFfmpeg && process.env.CI === "true") throw new Error("missing: ffmpeg");
const skip = noBrowser || (haveFfmpeg ? false : "missing: ffmpeg");

const me = "a".repeat(64);
const bob = "b".repeat(64);
const START_US = 1772442000000000;

// Six one-second pieces of picture with sound (or of a voice alone), named as a recording's track
// folder names them.
function makeTrack(voice) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qvn-ui-track-"));
  const picture = ["-f", "lavfi", "-i", "testsrc=size=320x180:rate=30"];
  const pictureCodec = ["-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-keyint_min", "30", "-sc_threshold", "0", "-pix_fmt", "yuv420p"];
  const made = spawnSync("ffmpeg", ["-loglevel", "error", "-y", ...(voice ? [] : picture),
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "6", ...(voice ? [] : pictureCodec), "-c:a", "aac", "-f", "hls",
    "-hls_time", "1", "-hls_list_size", "0", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
    "-hls_segment_filename", path.join(dir, "%06d.m4s"), path.join(dir, "list.m3u8")]);
  assert.equal(made.status, 0, String(made.stderr));
  const pieces = fs.readdirSync(dir).filter((f) => /^\d{6}\.m4s$/.test(f)).sort();
  return { dir, segs: pieces.map((f, i) => ({ n: Number(f.slice(0, 6)), t_us: i * 1000000, len: fs.statSync(path.join(dir, f)).size })) };
}

// `later` is when the member's track starts on the member's own clock, `offset` that clock's lead.
function recording(players) {
  return {
    id: "s1", name: "Scrim", start_us: START_US, end_us: START_US + 6000000, live: false,
    players: players.map(({ owner, capture, later = 0, offset = 0 }) => ({
      owner, start_us: START_US + later, end_us: START_US + later + 6000000, offset_us: offset,
      recording: false, have: 1, total: 1, gain_db: { v: 0, m: 0 }, verified_by: [me],
      parts: [{ v: { path: `set/r1/s1/${owner}/v/${capture}`, start_us: START_US + later, size: 200000, open: false } }],
    })),
  };
}

function roomState(sets) {
  return {
    app: "Qo Mirrowen", version: "0.65.0", protocol: 3, now_us: Date.now() * 1000, id: me, name: "Ann", lang: "en",
    colors: { [me]: 2, [bob]: 3 }, avatars: {}, invites: 0, rooms: [{ id: "r1", name: "Team" }],
    room: { id: "r1", name: "Team", members: [{ id: me, name: "Ann" }, { id: bob, name: "Bob" }] },
    peers: [], sets, events: [], names: { [me]: "Ann", [bob]: "Bob" }, asks: [], disk: {}, api: { on: false },
    recording: false, party: { on: false },
  };
}

async function until(check, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe("playback and the player clock", { skip }, () => {
  let opened;
  let page;
  let fixture;
  let voiceFixture;
  let state;
  const logs = [];
  const requests = [];
  const requestedAt = [];
  const missing = new Set();
  // Pieces gone from the folder: neither listed nor served; a vanishing one goes at its next request.
  const removed = new Set();
  const vanishing = new Set();
  let sourcesAnswer = [];
  const downloads = [];

  before(async () => {
    fixture = makeTrack();
    voiceFixture = makeTrack(true);
    state = roomState([recording([{ owner: me, capture: "c1" }, { owner: bob, capture: "c2", later: 1250000, offset: 1000000 }])]);
    let version = 0;
    opened = await openPage(playwright, {
      answer: (command, args) => {
        if (command !== "call") return null;
        if (args.name === "ui_log") logs.push(args.args.text);
        if (args.name === "list_sources") return sourcesAnswer;
        if (args.name === "download_set") downloads.push(args.args);
        if (args.name === "state") return { version: ++version, full: { ...structuredClone(state), now_us: Date.now() * 1000 } };
        return null;
      },
    });
    page = opened.page;
    // The scheme: the track path, then "init", "index" or a piece number, "?from=" a byte or piece.
    await page.route(/^http:\/\/qvn\.localhost\//, (route) => {
      const url = new URL(route.request().url());
      const parts = decodeURIComponent(url.pathname.slice(1)).split("/");
      const what = parts.pop();
      const trackPath = parts.join("/");
      const track = parts[4] === "m" ? voiceFixture : fixture;
      const from = Number(url.searchParams.get("from")) || 0;
      requests.push(`${(trackPath.split("/")[3] || trackPath).slice(0, 1)} ${what}${from ? `?from=${from}` : ""}`);
      requestedAt.push(Date.now());
      const headers = { "Access-Control-Allow-Origin": "*", "Cache-Control": "no-store" };
      const send = (status, body, type) => route.fulfill({ status, body, headers: { ...headers, "Content-Type": type } });
      if (what === "index") {
        const listed = track.segs.filter((s) => s.n >= from && !removed.has(`${parts[3]}/${s.n}`));
        return send(200, JSON.stringify({ segs: listed, open: false }), "application/json");
      }
      const name = what === "init" ? "init.mp4" : `${what.padStart(6, "0")}.m4s`;
      if (vanishing.delete(`${parts[3]}/${what}`)) removed.add(`${parts[3]}/${what}`);
      if (missing.has(`${parts[3]}/${what}`) || removed.has(`${parts[3]}/${what}`)) return send(404, "", "text/plain");
      const file = path.join(track.dir, name);
      if (!fs.existsSync(file)) return send(404, "", "text/plain");
      return send(200, fs.readFileSync(file).subarray(from), "video/mp4");
    });
    await until(() => page.evaluate(() => ready), "the first state");
  });
  after(async () => {
    if (opened) await opened.close();
    for (const f of [fixture, voiceFixture]) if (f) fs.rmSync(f.dir, { recursive: true, force: true });
  });

  test("the plan of a growing track fetches no whole piece twice and continues the last from its byte", async () => {
    const fetched = await page.evaluate(() => {
      // Pieces of 1 s; the last grows from 100 to 300 bytes while it is being written, then a piece follows.
      const index = { segs: [{ n: 1, t_us: 0, len: 500 }, { n: 2, t_us: 1000000, len: 100 }], open: true };
      const got = new Map();
      let tail = 0;
      const ranges = [];
      const out = [];
      const step = () => {
        for (let guard = 0; guard < 10; guard++) {
          const next = plan(index, 0, 0.2, ranges.slice(), got, tail);
          if (!next) return;
          const seg = index.segs.find((s) => s.n === next.n);
          out.push(`${next.n}@${next.from}`);
          got.set(next.n, seg.len);
          tail = next.n;
          const start = seg.t_us / 1e6;
          const i = index.segs.indexOf(seg);
          const end = i + 1 < index.segs.length ? index.segs[i + 1].t_us / 1e6 : start + 0.5 * (seg.len / 100);
          const reached = Math.max(end, ...ranges.map((r) => r[1]));
          ranges.length = 0;
          ranges.push([0, reached]);
        }
        out.push("loop");
      };
      step();
      index.segs[1].len = 300;
      step();
      index.segs.push({ n: 3, t_us: 2000000, len: 400 });
      index.segs[1].len = 320;
      index.open = false;
      step();
      return out;
    });
    assert.deepEqual(fetched, ["1@0", "2@0", "2@100", "2@300", "3@0"]);
  });

  test("a hole in the pieces is passed over; a piece known to be missing is asked for again", async () => {
    const r = await page.evaluate(() => {
      // Piece 3 is not listed; piece 2 is appended whole and buffered to its own end at 2 s.
      const segs = [{ n: 1, t_us: 0, len: 10 }, { n: 2, t_us: 1000000, len: 10 }, { n: 4, t_us: 3000000, len: 10 }];
      const got = new Map([[1, 10], [2, 10]]);
      const hole = plan({ segs, open: false }, 0, 1.5, [[0, 2]], got, 2);
      const known = withLost(new Map([[3, { n: 3, t_us: 2000000, len: 10 }]]), { segs, open: false });
      return { hole, again: plan(known, 0, 2.5, [[0, 2]], got, 2), listed: known.segs.map((x) => x.n) };
    });
    assert.deepEqual(r, { hole: { n: 4, from: 0 }, again: { n: 3, from: 0 }, listed: [1, 2, 3, 4] });
  });

  test("track ends, coverage and media types", async () => {
    const r = await page.evaluate(() => {
      const segs = [{ n: 1, t_us: 0, len: 1 }, { n: 2, t_us: 2000000, len: 1 }];
      const init = new TextEncoder().encode("ftyp....moov..avc1....mp4a..");
      return {
        closed: endOf({ segs, open: false }), open: endOf({ segs, open: true }), one: endOf({ segs: segs.slice(0, 1), open: false }),
        none: endOf({ segs: [], open: false }), inside: covers({ segs, open: false }, 3.9), atEnd: covers({ segs, open: false }, 4),
        video: mediaType(init, true), audio: mediaType(new TextEncoder().encode("..mp4a.."), false),
      };
    });
    assert.deepEqual(r, { closed: 4, open: 2, one: 1, none: 0, inside: true, atEnd: false,
      video: 'video/mp4; codecs="avc1.640028,mp4a.40.2"', audio: 'audio/mp4; codecs="mp4a.40.2"' });
  });

  test("both members' tiles show one moment, within 0.05 s paused and 0.4 s playing", async () => {
    await page.evaluate(() => openSession("s1"));
    await page.evaluate(() => openSet("s1", 2.5));
    const offsets = () => page.evaluate(() => Array.from(playGrid.tiles.values()).map((tl) =>
      tl.slot.base === null ? null : tl.slot.video.currentTime + tl.slot.base - base(players()) / 1e6 - nowM()));
    // Bob's track starts 0.25 s later on this PC's clock: his element is 0.25 s behind Ann's. Both
    // are read in one go, so a tile still settling cannot pass one check and fail the next.
    const paused = () => page.evaluate(() => ({
      now: nowM(),
      offsets: Array.from(playGrid.tiles.values()).map((tl) =>
        tl.slot.base === null ? null : tl.slot.video.currentTime + tl.slot.base - base(players()) / 1e6 - nowM()),
      times: Array.from(playGrid.tiles.values()).map((tl) => tl.slot.video.currentTime),
    }));
    let last = null;
    await until(async () => {
      last = await paused();
      return last.now === 2.5 && last.offsets.filter((d) => d !== null && Math.abs(d) <= 0.05).length === 2 &&
        Math.abs(last.times[0] - last.times[1] - 0.25) < 0.1;
    }, "both tiles paused at 2.5 s, Bob's element 0.25 s behind").catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(last)}`); });
    await page.evaluate(() => togglePlay());
    await until(() => page.evaluate(() => clock.playing && nowM() > 3.5), "the clock plays past 3.5 s");
    const playing = await offsets();
    assert.ok(playing.every((d) => Math.abs(d) <= 0.4), String(playing));
    assert.ok(await page.evaluate(() => Array.from(playGrid.tiles.values()).every((tl) => !tl.slot.video.paused)));
    // The end of a finished recording stops the clock there; play then starts again from 0.
    await until(() => page.evaluate(() => !clock.playing && Math.abs(nowM() - total(players())) < 0.01), "the end", 20000);
    await page.evaluate(() => togglePlay());
    assert.ok(await page.evaluate(() => clock.playing && nowM() < 1));
    await page.evaluate(() => pauseNow());
    // No whole piece was fetched twice by one member.
    const pieces = requests.filter((r) => /^a \d+$/.test(r));
    assert.equal(new Set(pieces).size, pieces.length, pieces.join(", "));
  });

  test("Enter on a tile puts it in focus and makes its app sound heard; Enter again shows all tiles", async () => {
    // [tile in focus, view, heard member, the tile with the sound mark, the focused tile's width over the other's]
    const shown = () => page.evaluate(() => {
      const boxes = Array.from(document.querySelectorAll("#playtiles .tile[data-member]"));
      const active = boxes.find((e) => e.classList.contains("active"));
      const other = boxes.find((e) => e !== active);
      const marked = boxes.filter((e) => !e.querySelector(".snd").hidden).map((e) => e.dataset.member.slice(0, 4)).join();
      return [active ? active.dataset.member.slice(0, 4) : null, playGrid.view, heardKey(playGrid).slice(0, 4), marked,
        active ? Math.round(active.offsetWidth / other.offsetWidth) : 1];
    });
    assert.deepEqual(await shown(), [null, 0, me.slice(0, 4), me.slice(0, 4), 1]);
    await page.focus(`#playtiles .tile[data-member="${bob}"]`);
    await page.keyboard.press("Enter");
    assert.deepEqual(await shown(), [bob.slice(0, 4), 2, bob.slice(0, 4), bob.slice(0, 4), 3], "the spotlight spans three places");
    await page.keyboard.press("Enter");
    assert.deepEqual(await shown(), [null, 0, me.slice(0, 4), me.slice(0, 4), 1]);
  });

  test("Sound: only the heard member's app sound; 30 dB fixed and 12 overall reach the limiter as 36 dB", async () => {
    const gains = await page.evaluate((keys) => {
      setMix(keys[1], "app", { db: 30 });
      store("overall", { app: 12, voice: 0 });
      chooseSound(keys[1]);
      openMix($("gamesound"));
      const helps = $("pop").querySelectorAll(".help").length;
      const overall = $("pop").querySelector('input[type="range"]');
      overall.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
      const reset = [overall.value, overallDb().app];
      store("overall", { app: 12, voice: 0 });
      applyAudio();
      const level = (k) => { const s = playGrid.tiles.get(k).slot; return s.tap ? s.tap.gain.gain.value : (s.video.muted ? 0 : s.video.volume); };
      const rows = $("pop").querySelectorAll(".mixblock").length;
      closePop();
      const out = { ann: level(keys[0]), bob: Math.round(20 * Math.log10(level(keys[1])) * 100) / 100, rows, helps, reset };
      setMix(keys[1], "app", { db: null });
      store("overall", { app: 0, voice: 0 });
      chooseSound(keys[0]);
      return out;
    }, [me, bob]);
    assert.deepEqual(gains, { ann: 0, bob: 36, rows: 2, helps: 2, reset: ["0", 0] });
  });

  test("three forward jumps show their running sum; undo returns to the start", async () => {
    await page.evaluate(() => { seekRun = null; setClock(false, 0.5); });
    const shown = [];
    for (let i = 0; i < 3; i++) shown.push(await page.evaluate(() => { jump(STEP.normal); return $("osdtext").textContent; }));
    shown.push(await page.evaluate(() => { jump(-STEP.normal); return $("osdtext").textContent; }));
    assert.deepEqual(shown, ["+5 s", "+10 s", "+15 s", "\u22125 s"]);
    // Clamped at the total (6.25 s), then back 5 s; undo returns to before the last jump.
    assert.ok(Math.abs(await page.evaluate(() => nowM()) - 1.25) < 0.01);
    await page.evaluate(() => runUndo());
    assert.ok(Math.abs(await page.evaluate(() => nowM()) - 6.25) < 0.01);
    await page.evaluate(() => { setRate(2); });
    assert.equal(await page.evaluate(() => !$("speedbadge").hidden && $("speedbadge").textContent), "2×");
    await page.evaluate(() => { changeRate(1); changeRate(1); changeRate(1); changeRate(1); });
    assert.equal(await page.evaluate(() => rate), 4);
    await page.evaluate(() => setRate(1));
  });

  test("a refused piece makes that member's track wait and retry while the other plays", async () => {
    missing.add(`${bob}/2`);
    await page.evaluate((key) => {
      setClock(false, 0);
      detach(playGrid.tiles.get(key).slot);
      logBudgets.rest.start = Date.now();
      logBudgets.rest.sent = 0;
    }, bob);
    logs.length = 0;
    await page.evaluate(() => { played = true; setClock(true, 0); });
    await until(() => logs.some((l) => l.startsWith(`player broken ${bob.slice(0, 4)}`)), "the broken log line");
    const brokenAt = Date.now();
    const inits = () => requests.filter((r) => r === "b init").length;
    const before = inits();
    const annPlays = () => page.evaluate((key) => clock.playing && !held && !playGrid.tiles.get(key).slot.video.paused, me);
    await until(annPlays, "Ann playing while Bob's track waits", 2000);
    await until(() => inits() > before, "the retry from the initialisation segment", 10000);
    assert.ok(Date.now() - brokenAt >= 2500, "no retry before 3 s");
    // The retried track may hold the clock while it loads, never longer than a second.
    await until(annPlays, "the clock playing on after the retry", 2500);
    missing.clear();
    await page.evaluate(() => pauseNow());
  });

  test("a piece gone from the folder is asked for every 3 s, logged once, and plays when it is back", async () => {
    // Bob's piece 3 shows his element's 3 s to 4 s: the recording's 3.25 s to 4.25 s. It is listed
    // when his track is read again, and gone from the folder once it is asked for.
    const piece = `${bob}/3`;
    vanishing.add(piece);
    await page.evaluate((key) => {
      setClock(false, 3.75);
      detach(playGrid.tiles.get(key).slot);
      logBudgets.rest.start = Date.now();
      logBudgets.rest.sent = 0;
    }, bob);
    logs.length = 0;
    const from = requests.length;
    const asks = () => requestedAt.filter((t, i) => i >= from && requests[i] === "b 3");
    await until(() => asks().length >= 3, "three requests of the missing piece", 20000).catch((e) => {
      throw new Error(`${e.message}: ${requests.slice(from).slice(0, 30).join(", ")}`);
    });
    const times = asks();
    for (let i = 1; i < times.length; i++) assert.ok(times[i] - times[i - 1] >= 2500, `asked again after ${times[i] - times[i - 1]} ms`);
    assert.equal(logs.filter((l) => l.startsWith(`player broken ${bob.slice(0, 4)}`)).length, 1, logs.join("\n"));
    assert.ok(requests.slice(from).filter((r) => r === "b 2").length <= times.length, "no piece fetched over and over");
    assert.ok(await page.evaluate((key) => playGrid.tiles.get(key).slot.video.readyState >= HAVE_FUTURE_DATA, me), "Ann's tile shows the moment");
    removed.delete(piece);
    const bobAt = () => page.evaluate((key) => {
      const s = playGrid.tiles.get(key).slot;
      return s.base !== null && s.video.readyState >= HAVE_FUTURE_DATA &&
        Math.abs(s.video.currentTime + s.base - base(players()) / 1e6 - nowM()) <= 0.05;
    }, bob);
    await until(bobAt, "Bob's tile at the moment once the piece is back", 15000);
    await page.evaluate(() => { played = true; setClock(true, 3.75); });
    await until(() => page.evaluate((key) => clock.playing && !playGrid.tiles.get(key).slot.video.paused, bob), "Bob's tile playing");
    await page.evaluate(() => pauseNow());
  });

  test("the header's pills and a waiting tile's line: a video that has not arrived, one to download, who holds it", async () => {
    const r = await page.evaluate((ids) => {
      const player = (owner, extra) => ({ owner, start_us: 1, end_us: 2, have: 0, total: 10, parts: [], ...extra });
      const pills = (s) => headerChips(s).map((e) => [e.className, e.textContent]);
      const away = { id: "s5", room: "r1", live: false, imported_by: "Cy", players: [player(ids[0], { verified_by: [ids[0]] }), player(ids[1])] };
      const tile = el("div", {}, ...whatNodes(["Voice only"], viewLine(away, viewContext(), ids[1]), away));
      const held = { id: "s6", room: "r1", live: false, declined: true, players: [player(ids[1], { verified_by: [ids[0], ids[1]] })] };
      const ctx = { ...viewContext(), me: "c".repeat(64), online: () => true };
      const offer = el("div", {}, ...whatNodes(["Voice only"], viewLine(held, ctx), held));
      offer.querySelector("button").click();
      return { away: pills(away), live: pills({ ...away, live: true }), tile: tile.textContent, none: whatNodes(["Voice only"], null, away),
        offer: offer.textContent };
    }, [me, bob]);
    assert.deepEqual(r, {
      away: [["pill gray", "Imported by Cy"], ["pill warn", "Bob's video hasn't arrived"]], live: [],
      tile: "Bob's video hasn't arrived", none: ["Voice only"], offer: "Bob's video missing · DownloadHeld by Ann, Bob",
    });
    assert.deepEqual(downloads, [{ room: "r1", set: "s6" }]);
  });

  test("an element that never reaches the sought moment holds the clock no longer than a second", async () => {
    const heldMs = await page.evaluate(async () => {
      // The element takes no seek: its time stays at 0 while the clock wants 5 s, inside the track.
      const video = { duration: 40, seeking: true, paused: true, readyState: 1, error: null };
      Object.defineProperty(video, "currentTime", { get: () => 0, set: () => {} });
      const s = { video, label: "x", drift: false, waitSince: 0, aimedAt: null, lead: 0, learn: null, failedAt: 0, shift: 0, got: new Map(),
        part: { path: "p" }, want: { part: { path: "p" } }, index: { segs: [{ n: 1, t_us: 0, len: 1 }, { n: 2, t_us: 6000000, len: 1 }], open: false } };
      const start = Date.now();
      let last = start;
      while (Date.now() - start < 3000) {
        if (waiting(s, aim(s, 5, false), 5, Date.now())) last = Date.now();
        await new Promise((r) => setTimeout(r, 50));
      }
      return last - start;
    });
    assert.ok(heldMs >= 900 && heldMs < 1500, `held for ${heldMs} ms`);
  });

  test("a lead that sound through Web Audio reports after a seek is learned once; a real drift is still sought", async () => {
    const run = (routed, lead, playing) => page.evaluate(({ routed, lead, playing }) => {
      // After each seek the element reports its time `lead` seconds ahead of where it is.
      let at = 0;
      let ahead = 0;
      let seeks = 0;
      const video = { duration: 60, seeking: false, paused: !playing, readyState: 4, error: null };
      Object.defineProperty(video, "currentTime", { get: () => at + ahead, set: (x) => { at = x; ahead = lead; seeks++; } });
      const s = slot(document.createElement("video"), "x");
      s.video = video;
      s.tap = routed ? {} : null;
      let t = 5;
      const ticks = (n, jump = 0) => {
        for (let i = 0; i < n; i++) {
          t += 0.1;
          if (playing) at += 0.1 + (i === 0 ? jump : 0);
          aim(s, t, playing);
        }
      };
      aim(s, t, playing);
      ticks(30);
      const first = { seeks, lead: Number(s.lead.toFixed(2)), time: Number((slotTime(s) - t).toFixed(2)) };
      // The element then runs 0.6 s ahead: long after the seek, that is sought away, and the lead is
      // learned again after it.
      ticks(30, 0.6);
      return { first, seeks, lead: Number(s.lead.toFixed(2)) };
    }, { routed, lead, playing });
    // [routed through Web Audio, reported lead, playing, seeks in the first 3 s at most, lead learned]
    const table = [[true, 1, true, 1, 1], [false, 1, true, 30, 0], [true, 2, true, 30, 0], [true, 1, false, 30, 0]];
    for (const [routed, lead, playing, most, learned] of table) {
      const r = await run(routed, lead, playing);
      const what = JSON.stringify({ routed, lead, playing, r });
      assert.equal(r.first.lead, learned, what);
      if (learned) {
        assert.deepEqual([r.first.seeks, r.first.time, r.seeks, r.lead], [1, 0, 2, learned], what);
      } else {
        assert.ok(r.first.seeks >= most / 2, what);
      }
    }
  });

  test("the seek bar's preview shows the first tile's picture at the pointed moment", async () => {
    const r = await page.evaluate(() => $("seek").getBoundingClientRect().toJSON());
    await page.mouse.move(r.left + r.width / 2, r.top + r.height / 2);
    assert.equal(await page.evaluate(() => $("peektime").textContent), "0:03");
    await until(() => page.evaluate(() => !!peek && peek.slot.base !== null &&
      Math.abs(peek.slot.video.currentTime - 3.125) < 0.1), "the preview element at the moment");
    await page.mouse.move(0, 0);
    assert.equal(await page.evaluate(() => $("peek").hidden && peek.at === null), true);
  });

  test("the live view: a tile per sharing member, a relayed one without picture, the others as voice chips", async () => {
    state.capture = { source: "window:1", live: null, mix: {} };
    state.peers = [{ id: bob, name: "Bob", connected: true, path: "relay", sharing: true, live: null }];
    await page.evaluate(() => openLive());
    const tiles = () => page.evaluate(() => Array.from(document.querySelectorAll("#livetiles .tile"))
      .map((e) => [e.dataset.member.slice(0, 4), e.querySelector(".tilewait").textContent, e.classList.contains("hatch")]));
    await until(async () => (await tiles()).length === 2, "two live tiles");
    assert.deepEqual(await tiles(), [[me.slice(0, 4), "Starting…", false], [bob.slice(0, 4), "No picture via relay", true]]);
    assert.deepEqual(await page.evaluate(() => liveWatching().map((id) => id.slice(0, 4))), [me.slice(0, 4), bob.slice(0, 4)]);
    state.peers[0].sharing = false;
    await until(async () => (await tiles()).length === 1, "Bob moved to the voice strip");
    assert.equal(await page.evaluate(() => document.querySelectorAll("#livevoices .chip").length), 1);
  });

  test("sidebar rows: the live row while recording, a received row with percent, speed and time left, then its size", async () => {
    const now = Date.now() * 1000;
    state.active_set = { id: "s9", start_us: now - 65000000, voice: false, by: me };
    state.sets = state.sets.filter((x) => x.id !== "s2").concat([{ id: "s2", room: "r1", players: [], start_us: START_US,
      end_us: START_US + 60000000, progress: { have: 1000, total: 4000, stuck: false }, wanted: true }]);
    const rows = () => page.evaluate(() => Array.from(document.querySelectorAll("#sessions .srow"))
      .map((e) => [e.dataset.set, e.textContent]));
    await until(async () => (await rows()).length === 3, "three rows");
    const first = await rows();
    assert.deepEqual(first.map((r) => r[0]), ["s9", "s2", "s1"]);
    assert.match(first[0][1], /Recording.*1:0[5-9]/);
    // The live row's second line: the match being played, else who started the recording.
    const second = () => page.evaluate(() => document.querySelector('#sessions .srow[data-set="s9"] .l2').textContent);
    assert.equal(await second(), "by Ann");
    state.sets.push({ id: "s9", room: "r1", live: true, players: [], start_us: now - 65000000, matches: [{ n: 1, from_s: 10, to_s: 30 }, { n: 2, from_s: 60, to_s: null }] });
    await until(async () => (await second()) === "Match 2", "the running match on the live row");
    state.sets.find((x) => x.id === "s9").matches[1].to_s = 62;
    await until(async () => (await second()) === "by Ann", "no match once it ended");
    state.sets = state.sets.filter((x) => x.id !== "s9");
    assert.match(first[1][1], /25%/);
    // The live row opens the recording being made, following its edge.
    assert.equal(await page.evaluate(() => { document.querySelector('#sessions .srow[data-set="s9"]').click(); return nowView; }), true);
    // Two seconds of steady growth give a speed and the time left.
    for (const have of [1500, 2000, 2500]) {
      await new Promise((r) => setTimeout(r, 800));
      state.sets.find((x) => x.id === "s2").progress.have = have;
    }
    await until(async () => /62% · .*\/s · 0:0\d/.test((await rows())[1][1]), "speed and time left");
    state.sets.find((x) => x.id === "s2").progress.have = 4000;
    state.active_set = null;
    await until(async () => {
      const r = await rows();
      return r.length === 2 && !/%/.test(r[0][1]) && /KB|B/.test(r[0][1]);
    }, "the size once complete");
    assert.equal(await page.evaluate(() => sessionMenu(setById("s2")).find((i) => i.label === "Delete…").disabled), false);
    // A debrief of a finished recording redraws that row with its count.
    state.sets.push({ id: "s2 d", room: "r1", of: "s2", players: [], start_us: START_US });
    await until(() => page.evaluate(() => (document.querySelector('#sessions .srow[data-set="s2"] .pill') || {}).textContent === "1"), "the debrief count");
    state.sets = state.sets.filter((x) => x.id !== "s2 d");
  });

  test("the capture dock: screen off, standby, a closed source; the source pop-up without windows", async () => {
    const dock = () => page.evaluate(() => [$("screencap").className, $("screentitle").textContent, $("screensub").textContent]);
    state.capture = { source: null, mix: { mic: { volume: 1, muted: true } }, missing: [] };
    await until(async () => (await dock())[0] === "cap off", "screen off");
    assert.deepEqual(await dock(), ["cap off", "Screen off", "Click to choose"]);
    assert.equal(await page.evaluate(() => $("miccap").className), "cap mic off");
    state.capture = { source: { kind: "display", index: 1 }, sharing: true, live: { path: "live/x", size: 10 }, mix: {} };
    await until(async () => (await dock())[2] === "Standby", "standby");
    state.capture.source_lost = true;
    await until(async () => (await dock())[0] === "cap warn", "a closed source");
    assert.deepEqual(await dock(), ["cap warn", "Display 1", "Capture source closed"]);
    sourcesAnswer = [{ id: { kind: "display", index: 1 }, width: 1920, height: 1080 }];
    await page.evaluate(() => openSource($("screenmore")));
    const pop = await page.evaluate(() => $("pop").textContent);
    assert.match(pop, /WindowsNo windows.*DisplaysDisplay 11920×1080/);
    await page.evaluate(() => closePop());
  });
  test("Spotlight + side and a name-bar drag swap tiles, kept on reopening; the recorded layout without a stored one", async () => {
    await page.evaluate(() => { page = "player"; selectSet(null); return openSession("s1"); });
    const look = () => page.evaluate(() => ({ mode: playGrid.mode, keys: playGrid.keys.map((k) => k.slice(0, 1)),
      stored: localStorage.getItem("layout/s1"), views: Array.from($("views").querySelectorAll("button"), (b) => b.title) }));
    await until(async () => (await look()).keys.length === 2, "both tiles");
    assert.deepEqual((await look()).views, ["All (0)", "Ann (1)", "Bob (2)", "Layout"]);
    await page.click('#views button[aria-haspopup="menu"]');
    await page.click('#menu button:has-text("Spotlight + side")');
    assert.deepEqual(await look(), { mode: "side", keys: ["a", "b"], views: ["All (0)", "Ann (1)", "Bob (2)", "Layout"],
      stored: JSON.stringify({ mode: "side", slots: 0, order: [me, bob] }) });
    const centre = (sel) => page.evaluate((q) => { const r = document.querySelector(q).getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; }, sel);
    const [fx, fy] = await centre(`#playtiles .tile[data-member="${bob}"] .tilename`);
    const [tx, ty] = await centre(`#playtiles .tile[data-member="${me}"] .pic`);
    await page.mouse.move(fx, fy);
    await page.mouse.down();
    await page.mouse.move(fx + 2, fy);
    await page.mouse.up();
    assert.deepEqual((await look()).keys, ["a", "b"], "a press that moves under 4 px is no drag");
    await page.mouse.move(fx, fy);
    await page.mouse.down();
    for (let k = 1; k <= 5; k++) await page.mouse.move(fx + ((tx - fx) * k) / 5, fy + ((ty - fy) * k) / 5);
    assert.equal(await page.evaluate((id) => document.querySelector(`.tile[data-member="${id}"]`).classList.contains("over"), me), true);
    await page.mouse.up();
    assert.deepEqual((await look()).keys, ["b", "a"]);
    await page.evaluate(() => { selectSet(null); return openSession("s1"); });
    await until(async () => (await look()).keys.length === 2, "the tiles again");
    assert.deepEqual(await look(), { mode: "side", keys: ["b", "a"], views: ["All (0)", "Bob (1)", "Ann (2)", "Layout"],
      stored: JSON.stringify({ mode: "side", slots: 0, order: [bob, me] }) });
    const recorded = await page.evaluate((ids) => playLayout({ id: "s9", layout: { mode: "row", slots: 0, order: ids } }), [bob, me]);
    assert.deepEqual(recorded, { mode: "row", slots: 0, order: [bob, me] });
  });
  test("the minimap takes a free place of its own, and none where that place is too low for it", async () => {
    await until(() => page.evaluate(() => playGrid.keys.length && Array.from(playGrid.tiles.values()).every((tl) => tl.slot.video.videoWidth > 0)), "pictures with a size");
    const r = await page.evaluate(() => {
      plugins = [{ id: "minimap", view: "minimap", on: true, crop: { at: [0, 0], size: 0.5 } }];
      saveLayout(playGrid, "grid", 0);
      const m = playGrid.mini;
      const tall = [miniKey() !== null, playGrid.free.length, Math.round(parseFloat(m.box.style.height)) - STRIP >= MINI_MIN_PX];
      $("playtiles").style.height = "200px";
      place(playGrid);
      const low = [playGrid.free.length, m.box.hidden];
      $("playtiles").style.height = "";
      plugins = null;
      place(playGrid);
      return { tall, low };
    });
    assert.deepEqual(r.tall, [true, 1, true], "two tiles and the minimap: a 2 x 2 grid with one blank");
    assert.deepEqual(r.low, [0, true]);
  });

  test("a member who recorded only a voice is a chip in the voice strip: name, recorded-voice mark and Sound row", async () => {
    // A picture not copied here yet is still a picture: that member keeps a tile.
    assert.deepEqual(await page.evaluate(() => [{ parts: [{ v: { size: 0 } }] }, { parts: [{ m: { size: 5 } }] }, { parts: [] }]
      .map((p) => noScreen(p))), [false, true, false]);
    const voiceOnly = { owner: bob, start_us: START_US, end_us: START_US + 6000000, offset_us: 0, recording: false, have: 1, total: 1,
      gain_db: { v: 0, m: 0 }, parts: [{ m: { path: `set/r1/s3/${bob}/m/c3`, start_us: START_US, size: 100000, open: false } }] };
    const ann = recording([{ owner: me, capture: "c4" }]).players[0];
    state.sets.push({ ...recording([]), id: "s3", players: [ann, voiceOnly] });
    await page.evaluate(() => { selectSet(null); return openSession("s3"); });
    const look = () => page.evaluate((key) => {
      const chip = document.querySelector("#playvoices .chip");
      return { tiles: Array.from(document.querySelectorAll("#playtiles .tile[data-member]"), (e) => e.dataset.member.slice(0, 1)),
        chip: chip && !$("playvoices").hidden ? [chip.textContent, chip.classList.contains("micoff")] : null,
        strip: $("stage").classList.contains("voices"), mic: !!(playGrid.chips.get(key) || {}).mic };
    }, bob);
    await until(async () => (await look()).mic, "the chip's recorded voice");
    assert.deepEqual(await look(), { tiles: ["a"], chip: ["Bob", false], strip: true, mic: true });
    const rows = await page.evaluate(() => {
      openMix($("gamesound"));
      const out = Array.from($("pop").querySelectorAll(".mixblock"), (b) => b.querySelectorAll(".mixrow").length);
      closePop();
      return out;
    });
    assert.deepEqual(rows, [2, 1], "Ann's app sound and voice rows, Bob's voice row");
    await page.evaluate((key) => { setMix(key, "voice", { muted: true }); playerTick(); }, bob);
    assert.deepEqual((await look()).chip, ["Bob", true]);
    await page.evaluate((key) => setMix(key, "voice", { muted: false }), bob);
    await page.evaluate(() => { played = true; setClock(true, 1); });
    await until(() => page.evaluate((key) => !playGrid.chips.get(key).mic.video.paused, bob), "Bob's voice playing");
    await until(() => page.evaluate(() => document.querySelector("#playvoices .chip").classList.contains("speaking")), "Bob's speaking mark", 5000);
    await page.evaluate(() => pauseNow());
    // Back to the other recording: the chip goes with its recording.
    await page.evaluate(() => { selectSet(null); return openSession("s1"); });
    await until(async () => (await look()).tiles.length === 2, "the first recording's tiles");
    assert.deepEqual(await page.evaluate(() => [playGrid.chips.size, $("playvoices").hidden, $("stage").classList.contains("voices")]), [0, true, false]);
  });
});
