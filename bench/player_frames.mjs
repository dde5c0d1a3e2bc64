// Four members' recorded pictures in the player's 4-tile grid of one real window for 30 s,
// against a plain copy in the same window: the same tracks as <video> files, one blob each. Four
// test-mode qvn in one room record first; then only the first one's window plays. Prints the
// frame interval (p50, p95) over every picture and the share of dropped frames of both runs
// (target: p95 at most 1.25 times the plain copy's, dropped under 1 %).
//
//   node bench/player_frames.mjs      (after `npm ci` in tests/window; the built qvn in build/)

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import * as h from "../tests/window/harness.mjs";

const RECORD_S = 40;
const MEASURE_S = 30;
// Past the start, where every member's picture has begun.
const FROM_S = 5;

const skip = await h.needTools(["Xvfb", "WebKitWebDriver", "ffmpeg", h.relayBinary, h.makeCerts]);
if (skip) {
  console.log(`player frames: skipped (${skip})`);
  process.exit(0);
}

// In the page: frame intervals and dropped frames of `videos` while they play for `seconds`.
const MEASURE = `
async function measure(videos, seconds) {
  const gaps = [];
  const last = new Map();
  const quality = (v) => (v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : { totalVideoFrames: 0, droppedVideoFrames: 0 });
  const first = videos.map(quality);
  const until = performance.now() + seconds * 1000;
  const frames = (v) => {
    if (performance.now() > until) return;
    v.requestVideoFrameCallback((now) => {
      if (last.has(v)) gaps.push(now - last.get(v));
      last.set(v, now);
      frames(v);
    });
  };
  if (HTMLVideoElement.prototype.requestVideoFrameCallback) videos.forEach(frames);
  else {
    // Without frame callbacks: a change of the decoded count seen on an animation frame.
    const seen = new Map(videos.map((v) => [v, quality(v).totalVideoFrames]));
    const step = (now) => {
      if (now > until) return;
      for (const v of videos) {
        const n = quality(v).totalVideoFrames;
        if (n !== seen.get(v)) {
          if (last.has(v)) gaps.push((now - last.get(v)) / (n - seen.get(v)));
          last.set(v, now);
          seen.set(v, n);
        }
      }
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }
  await new Promise((r) => setTimeout(r, seconds * 1000 + 200));
  const end = videos.map(quality);
  const total = end.reduce((n, q, i) => n + q.totalVideoFrames - first[i].totalVideoFrames, 0);
  const dropped = end.reduce((n, q, i) => n + q.droppedVideoFrames - first[i].droppedVideoFrames, 0);
  gaps.sort((x, y) => x - y);
  const at = (p) => (gaps.length ? gaps[Math.min(gaps.length - 1, Math.floor(p * gaps.length))] : null);
  return { p50: at(0.5), p95: at(0.95), frames: total, dropped, callbacks: !!HTMLVideoElement.prototype.requestVideoFrameCallback };
}
const until = (test, ms, what) => new Promise((resolve, reject) => {
  const end = performance.now() + ms;
  const look = () => {
    try {
      if (test()) resolve();
      else if (performance.now() > end) reject(new Error("timed out waiting for " + what));
      else setTimeout(look, 100);
    } catch (e) {
      reject(e);
    }
  };
  look();
});`;

// The player: the recording opened in its grid, played from FROM_S.
const PLAYER = `${MEASURE}
const [id, seconds, from, done] = arguments;
(async () => {
  openSession(id);
  await until(() => playGrid.tiles.size === 4 && Array.from(playGrid.tiles.values()).every((tl) => tl.slot.base !== null), 120000,
    "four tiles");
  seekTo(from);
  await until(() => Array.from(playGrid.tiles.values()).every((tl) => tl.slot.video.readyState >= 3 && !tl.slot.video.seeking), 120000,
    "four pictures ready");
  togglePlay();
  const figures = await measure(Array.from(playGrid.tiles.values(), (tl) => tl.slot.video), seconds);
  togglePlay();
  return figures;
})().then(done, (e) => done({ error: String(e) }));`;

// The plain copy: four <video> over the tile area, each playing one member's picture track as an
// ordinary MP4 file (base64 in `files`).
const PLAIN = `${MEASURE}
const [files, seconds, done] = arguments;
(async () => {
  const area = $("playtiles").getBoundingClientRect();
  // The player's own elements go first: the engine fails new ones (media error 4) while many live.
  openLive();
  await until(() => !document.querySelector("#playtiles video"), 30000, "the player closed");
  const grid = el("div", {});
  Object.assign(grid.style, { position: "fixed", left: area.left + "px", top: area.top + "px", width: area.width + "px",
    height: area.height + "px", display: "grid", gridTemplateColumns: "1fr 1fr", zIndex: 10, background: "#000" });
  document.body.append(grid);
  // One file at a time, each until it can play: WebKitGTK fails some of several blobs that load at
  // once (media error 4), and refuses a blob typed "video/mp4" while it takes the same bytes
  // untyped.
  const videos = [];
  for (const file of files) {
    const bytes = Uint8Array.from(atob(file), (c) => c.charCodeAt(0));
    const url = URL.createObjectURL(new Blob([bytes]));
    let v;
    for (let attempt = 0; ; attempt++) {
      v = el("video", { muted: true, preload: "auto" });
      v.muted = true;
      v.style.width = "100%";
      v.src = url;
      grid.append(v);
      try {
        await until(() => {
          if (v.error) throw new Error("media error " + v.error.code);
          return v.readyState >= 2;
        }, 60000, "a plain file");
        break;
      } catch (e) {
        v.remove();
        if (attempt >= 2) throw e;
      }
    }
    videos.push(v);
  }
  await Promise.all(videos.map((v) => v.play()));
  const figures = await measure(videos, seconds);
  grid.remove();
  return figures;
})().then(done, (e) => done({ error: String(e) }));`;

// Each member's picture track in `pc`'s folder, its pieces put together and rewritten as an
// ordinary MP4 file of the picture alone: base64 texts.
function plainFiles(pc, set) {
  const room = path.join(pc.dataDir, "rooms", set.room, "recordings", set.id);
  return set.players.map((p) => {
    const member = path.join(room, p.owner);
    // The capture with the most pieces: a member's first capture can be a short one that ended
    // when its source changed.
    const piecesOf = (folder) => (fs.existsSync(folder) ? fs.readdirSync(folder).filter((f) => /^\d+\.m4s$/.test(f)).sort() : []);
    const folder = fs.readdirSync(member).map((c) => path.join(member, c, "v"))
      .reduce((best, f) => (piecesOf(f).length > piecesOf(best).length ? f : best));
    const pieces = piecesOf(folder);
    const joined = path.join(root, `${p.owner}.fmp4`);
    fs.writeFileSync(joined, Buffer.concat(["init.mp4", ...pieces].map((f) => fs.readFileSync(path.join(folder, f)))));
    const plain = path.join(root, `${p.owner}.mp4`);
    // A whole-file MP4: the engine plays fragmented pieces only through a Media Source.
    const made = spawnSync("ffmpeg", ["-v", "error", "-y", "-i", joined, "-map", "0:v", "-c", "copy", "-movflags", "+faststart", plain]);
    if (made.status !== 0) throw new Error(`ffmpeg could not rewrite ${joined}: ${made.stderr}`);
    return fs.readFileSync(plain).toString("base64");
  });
}

const x = await h.startXvfb("1600x1000x24");
const root = h.tempDir("player-frames");
const relay = await h.startRelay(path.join(root, "relay"));
const pcs = [];
try {
  for (const [i, name] of ["Ann", "Ben", "Cat", "Dan"].entries()) {
    pcs.push(await h.startRoomPc(x.display, root, `pc${i}`, name, relay));
  }
  const [a, ...others] = pcs;
  await h.opValue(a.page, "create_room", { name: "Bench" });
  for (const pc of others) await h.joinRoom(a, pc);
  for (const pc of pcs) {
    await h.opValue(pc.page, "set_quality", { id: "light" });
    await h.opValue(pc.page, "set_source", { source: { kind: "display", index: 1 } });
  }
  await h.opValue(a.page, "start_recording", {});
  await h.sleep(RECORD_S * 1000);
  await h.opValue(a.page, "stop_recording", {});
  const whole = (s) => !s.live && (s.players || []).length === 4 && s.progress && s.progress.total > 0 &&
    s.progress.have === s.progress.total;
  const set = await h.eventually(async () => ((await h.opValue(a.page, "state")).sets || []).find(whole),
    "every member's part on the first PC", 300000, 1000);
  // Only the first window plays.
  for (const pc of others) {
    await pc.stop();
    pcs.splice(pcs.indexOf(pc), 1);
  }
  await a.page.manage().setTimeouts({ script: (MEASURE_S + 600) * 1000 });
  const player = await a.page.executeAsyncScript(PLAYER, set.id, MEASURE_S, FROM_S);
  const plain = await a.page.executeAsyncScript(PLAIN, plainFiles(a, set), MEASURE_S);
  const line = (name, f) => (f.error ? `  ${name}: ${f.error}` : `  ${name}: p50 ${f.p50?.toFixed(1)} ms, p95 ${f.p95?.toFixed(1)} ms, ` +
    `dropped ${f.frames ? ((100 * f.dropped) / f.frames).toFixed(2) : "?"} % of ${f.frames} frames`);
  console.log(`player frames: 4 tiles for ${MEASURE_S} s (${player.callbacks ? "frame callbacks" : "decoded counts"})`);
  console.log(line("player", player));
  console.log(line("plain ", plain));
  if (!player.error && !plain.error && plain.p95) {
    console.log(`  p95 ratio ${(player.p95 / plain.p95).toFixed(2)} (target at most 1.25), dropped under 1 %: ` +
      `${player.frames && player.dropped / player.frames < 0.01 ? "yes" : "no"}`);
  }
} finally {
  for (const pc of pcs) await pc.stop();
  await relay.stop();
  await x.stop();
}
