"use strict";
// Playback of recorded and live tracks: every media element is a slot fed piece by piece over the
// "qvn" scheme into a Media Source, and kept on the shared timeline by the clock that owns it.

const AHEAD_S = 8;
const FRAGMENT_S = 1;
const PROBE_S = 0.01;
const HOLE_S = 0.5;
const RETRY_MS = 3000;
const HOLD_MAX_MS = 1000;
const SEEK_TOLERANCE = 0.05;
const DRIFT_MAX = 0.4;
const JUMP_MIN = 1;
// Media whose sound goes through Web Audio may report its time a steady lead ahead of its pictures
// after a seek; a lead up to LEAD_MAX, the same within LEAD_STEADY on two settled ticks, is learned.
const LEAD_MAX = 1.5;
const LEAD_STEADY = 0.1;
const LEAD_TICKS = 6;
const LEAD_WAITS = 24;
const HAVE_FUTURE_DATA = 3;
const LONG_TASK_MS = 100;
const PROBE_MS = 1000;
const CODECS = [["avc1", "avc1.640028"], ["hvc1", "hvc1.1.6.L93.B0"], ["hev1", "hev1.1.6.L93.B0"],
  ["av01", "av01.0.08M.08"], ["vp09", "vp09.00.10.08"], ["mp4a", "mp4a.40.2"], ["Opus", "opus"], ["fLaC", "flac"]];
const probed = new Set();

let sharedAudio = null;

function audioContext() {
  if (!sharedAudio) sharedAudio = new AudioContext();
  if (sharedAudio.state === "suspended") sharedAudio.resume().catch(warn);
  return sharedAudio;
}

function playerLog(text, level) {
  appLog(level || "debug", `player ${text}`);
}

// --- Slots

function slot(video, label) {
  const s = {
    video, label, seekedAt: 0, ms: null, sb: null, url: null, part: null, index: null, size: -1,
    base: null, shift: 0, got: new Map(), tail: 0, init: null, want: null, job: null, failedAt: 0, waitSince: 0, drift: false, aimedAt: null,
    lead: 0, learn: null, tap: null, autoDb: 0, boost: 1, lost: new Map(), brokeOn: null,
  };
  video.addEventListener("error", () => {
    const code = video.error && video.error.code;
    if (s.ms) broken(s, code ? `media error ${code}` : "media error");
  });
  for (const name of ["waiting", "stalled", "seeking"]) video.addEventListener(name, () => videoEvent(s, name));
  return s;
}

function videoEvent(s, name) {
  if (name === "seeking" && Date.now() - s.seekedAt < 200) return;
  const v = s.video;
  playerLog(`${s.label} ${name} t=${v.currentTime.toFixed(2)} ahead=${aheadOf(v)} rs=${v.readyState}`,
    name === "seeking" ? "debug" : "info");
}

function detach(s) {
  s.job = null;
  if (s.url) URL.revokeObjectURL(s.url);
  s.url = null;
  if (s.ms) {
    s.video.removeAttribute("src");
    s.video.load();
  }
  s.ms = null;
  s.sb = null;
  s.part = null;
  s.index = null;
  s.size = -1;
  s.base = null;
  s.got = new Map();
  s.tail = 0;
  s.init = null;
  s.lead = 0;
  s.learn = null;
}

// A slot that keeps failing on the same thing logs it once, until a piece arrives again.
function broken(s, why, on) {
  const key = on || why;
  if (s.brokeOn !== key) playerLog(`broken ${s.label} ${why}`, "info");
  s.brokeOn = key;
  detach(s);
  s.failedAt = Date.now();
}

function drop(s) {
  detach(s);
  if (s.tap) {
    for (const node of Object.values(s.tap)) if (node && node.disconnect) node.disconnect();
    s.tap = null;
  }
  s.video.remove();
}

// --- Addresses, types and timelines

function trackUrl(path, what, from) {
  const url = pageBridge.convertFileSrc(`${path}/${what}`, "qvn");
  return from ? `${url}?from=${from}` : url;
}

async function fetchPart(path, what, from) {
  const answer = await fetch(trackUrl(path, what, from));
  if (answer.status < 200 || answer.status > 299) throw new Error(`${what}: ${answer.status}`);
  return answer;
}

function mediaType(bytes, isVideo) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  const codecs = CODECS.filter(([tag]) => text.includes(tag)).map(([, codec]) => codec);
  return `${isVideo ? "video/mp4" : "audio/mp4"}; codecs="${codecs.join(",")}"`;
}

function relOf(part, off) {
  if (!part || !Number.isFinite(Number(part.start_us)) || part.start_us === null) return null;
  return (Number(part.start_us) - (Number(off) || 0)) / 1e6;
}

function cueOf(part) {
  return `${part.size}${part.open ? "+" : ""}`;
}

function endOf(index) {
  const segs = (index && index.segs) || [];
  if (!segs.length) return 0;
  const last = segs[segs.length - 1].t_us / 1e6;
  if (index.open) return last;
  if (segs.length === 1) return last + FRAGMENT_S;
  return last + (last - segs[segs.length - 2].t_us / 1e6);
}

function covers(index, t) {
  const segs = (index && index.segs) || [];
  return segs.length > 0 && t >= segs[0].t_us / 1e6 && t < endOf(index);
}

function wallEnd(s) {
  if (!s.index || s.base === null) return null;
  return s.base + s.shift + endOf(s.index);
}

function bufferedEnd(v) {
  const b = v && v.buffered;
  return b && b.length ? b.end(b.length - 1) : 0;
}

function rangesOf(buffered) {
  const list = [];
  if (!buffered) return list;
  for (let i = 0; i < buffered.length; i++) list.push([buffered.start(i), buffered.end(i)]);
  return list;
}

function aheadOf(v) {
  const t = v.currentTime;
  for (const [a, b] of rangesOf(v.buffered)) if (t >= a && t <= b) return Math.round((b - t) * 10) / 10;
  return 0;
}

// What to fetch next for wanted element time t: {n, from} or null. `got` maps piece numbers to the
// bytes appended; `tail` is the piece appended last; `ranges` the buffered ranges.
function plan(index, shift, t, ranges, got, tail) {
  const segs = (index && index.segs) || [];
  if (!segs.length) return null;
  const startOf = (i) => segs[i].t_us / 1e6 + shift;
  let hold = 0;
  for (let i = 0; i < segs.length; i++) if (startOf(i) <= t) hold = i;
  const whole = (i) => (got.get(segs[i].n) || 0) === segs[i].len;
  let from = hold;
  if (hold > 0 && segs[hold - 1].n === tail && !whole(hold - 1)) from = hold - 1;
  for (let i = from; i < segs.length && startOf(i) < t + AHEAD_S; i++) {
    const last = i === segs.length - 1;
    // Before a hole in the numbering the piece's end is unknown: like the last, its start counts.
    const open = last || segs[i + 1].n !== segs[i].n + 1;
    const end = last ? Infinity : startOf(i + 1);
    const point = Math.max(startOf(i), t);
    const need = open ? startOf(i) + PROBE_S : end - HOLE_S;
    const buffered = ranges.some(([a, b]) => a < point + HOLE_S && b > need);
    if (buffered && whole(i)) continue;
    const have = got.get(segs[i].n) || 0;
    return { n: segs[i].n, from: buffered && segs[i].n === tail && have > 0 && have < segs[i].len ? have : 0 };
  }
  return null;
}

// --- Feeding

function feed(s, part, off, wall, first) {
  first = first || part;
  if (!part || !part.size) {
    s.want = null;
    return;
  }
  s.want = { part, rel: relOf(part, off), first: relOf(first, off), wall };
  if (s.job || Date.now() - s.failedAt < RETRY_MS) return;
  if (!s.ms) {
    s.ms = new MediaSource();
    s.url = URL.createObjectURL(s.ms);
    s.video.src = s.url;
  }
  const job = {};
  s.job = job;
  (async () => {
    while (s.want && s.ms && s.ms.readyState !== "closed" && s.job === job) {
      if (!(await advance(s))) break;
    }
  })().catch((e) => {
    if (s.job !== job) return;
    console.warn(e);
    broken(s, (e && e.name) || "error", e && e.piece);
  }).finally(() => {
    if (s.job === job) s.job = null;
  });
}

function whenOpen(ms) {
  if (ms.readyState === "open") return Promise.resolve();
  return new Promise((resolve) => ms.addEventListener("sourceopen", resolve, { once: true }));
}

function appended(sb, bytes) {
  return new Promise((resolve, reject) => {
    const done = () => { sb.removeEventListener("error", failed); resolve(); };
    const failed = () => { sb.removeEventListener("updateend", done); reject(new Error("append failed")); };
    sb.addEventListener("updateend", done, { once: true });
    sb.addEventListener("error", failed, { once: true });
    sb.appendBuffer(bytes);
  });
}

// One step of the feeding loop; answers whether to go on.
async function advance(s) {
  const ms = s.ms;
  const gone = () => s.ms !== ms;
  const want = s.want;
  if (s.base === null) s.base = want.first !== null ? want.first : want.rel;
  if (!s.part || s.part.path !== want.part.path) {
    const bytes = new Uint8Array(await (await fetchPart(want.part.path, "init")).arrayBuffer());
    if (gone()) return false;
    await whenOpen(ms);
    if (gone()) return false;
    const type = mediaType(bytes, s.video instanceof HTMLVideoElement);
    if (s.sb) s.sb.changeType(type);
    else s.sb = ms.addSourceBuffer(type);
    probeDecode(s, type);
    const shift = want.rel !== null && s.base !== null ? want.rel - s.base : 0;
    s.sb.timestampOffset = shift;
    await appended(s.sb, bytes);
    if (gone()) return false;
    s.init = bytes;
    s.part = want.part;
    s.shift = shift;
    s.lead = 0;
    s.learn = null;
    s.index = null;
    s.size = -1;
    s.got = new Map();
    s.tail = 0;
    return true;
  }
  s.part = want.part;
  const cue = cueOf(want.part);
  if (!s.index || cue !== s.size) {
    const segs = (s.index && s.index.segs) || [];
    const last = segs.length ? segs[segs.length - 1] : null;
    const answer = await (await fetchPart(want.part.path, "index", last ? last.n : 0)).json();
    if (gone()) return false;
    const fresh = (answer && Array.isArray(answer.segs)) ? answer.segs : [];
    if (!last) s.index = { segs: fresh, open: !!answer.open };
    else if (fresh.length && fresh[0].n === last.n) s.index = { segs: segs.slice(0, -1).concat(fresh), open: !!answer.open };
    else s.index = null;
    s.index = withLost(s.lost.get(want.part.path), s.index);
    s.size = cue;
    return true;
  }
  const t = want.rel === null || !Number.isFinite(want.wall) ? Infinity : want.wall / 1e6 - s.base;
  const target = t === Infinity ? lastStart(s) : t;
  const next = plan(s.index, s.shift, target, rangesOf(s.sb.buffered), s.got, s.tail);
  if (!next) {
    const segs = s.index.segs;
    const last = segs[segs.length - 1];
    if (last && !s.index.open && s.got.get(last.n) === last.len && ms.readyState === "open" && !s.sb.updating) ms.endOfStream();
    return false;
  }
  const seg = s.index.segs.find((x) => x.n === next.n);
  let answer;
  try {
    answer = await fetchPart(want.part.path, String(next.n), next.from);
  } catch (e) {
    if (!gone() && seg) {
      if (!s.lost.has(want.part.path)) s.lost.set(want.part.path, new Map());
      s.lost.get(want.part.path).set(seg.n, seg);
      if (e && typeof e === "object") e.piece = `${want.part.path}/${seg.n}`;
    }
    throw e;
  }
  const bytes = new Uint8Array(await answer.arrayBuffer());
  if (gone()) return false;
  // A new piece always starts a fresh parse. WebKitGTK's demuxer drops everything that follows an
  // abort until it is given the initialisation segment again.
  if (next.from === 0 && ms.readyState === "open") {
    s.sb.abort();
    await appended(s.sb, s.init);
    if (gone()) return false;
  }
  s.sb.timestampOffset = s.shift;
  await appended(s.sb, bytes);
  if (gone()) return false;
  s.got.set(next.n, next.from + bytes.length);
  s.tail = next.n;
  s.brokeOn = null;
  const lost = s.lost.get(want.part.path);
  // A piece that comes back whole may differ from the one that went missing.
  if (lost && lost.delete(next.n) && next.from === 0 && seg) seg.len = bytes.length;
  return true;
}

// A piece that a request found missing stays in the slot's index, so that every retry asks for it
// again: the folder's listing leaves it out, and planning would pass over it for good.
function withLost(lost, index) {
  if (!index || !lost || !lost.size) return index;
  const listed = new Set(index.segs.map((x) => x.n));
  const extra = Array.from(lost.values()).filter((x) => !listed.has(x.n));
  if (!extra.length) return index;
  return { segs: index.segs.concat(extra).sort((a, b) => a.n - b.n), open: index.open };
}

// Without a wanted moment only the newest piece is fetched.
function lastStart(s) {
  const segs = s.index.segs;
  return segs.length ? segs[segs.length - 1].t_us / 1e6 + s.shift : 0;
}

function probeDecode(s, type) {
  if (!(s.video instanceof HTMLVideoElement) || probed.has(type)) return;
  if (!navigator.mediaCapabilities || !navigator.mediaCapabilities.decodingInfo) return;
  probed.add(type);
  const codec = (type.match(/codecs="([^",]*)/) || [])[1] || "";
  navigator.mediaCapabilities.decodingInfo({
    type: "media-source", video: { contentType: `video/mp4; codecs="${codec}"`, ...CODEC_PROBE },
  }).then((info) => {
    playerLog(`decode "${codec}" supported=${!!info.supported} smooth=${!!info.smooth} powerEfficient=${!!info.powerEfficient}`, "info");
  }).catch((e) => console.warn(e));
}

// --- Choosing tracks

function partFor(p, series, wall) {
  const list = ((p.file && p.file.parts) || []).map((x) => x[series]).filter(Boolean);
  if (!list.length) return null;
  let found = null;
  for (const part of list) if (Number(part.start_us) - p.off <= wall) found = part;
  return found || list[0];
}

function partAt(p, wall) {
  const list = (p.file && p.file.parts) || [];
  let found = null;
  for (const part of list) {
    const track = part.v || part.m;
    if (track && Number(track.start_us) - p.off <= wall) found = part;
  }
  return found || list[0] || null;
}

function feedSeries(s, p, series, wall) {
  const list = ((p.file && p.file.parts) || []).map((x) => x[series]).filter(Boolean);
  feed(s, partFor(p, series, wall), p.off, wall, list[0]);
}

function feedParts(tl, p, m, b) {
  const wall = b + m * 1e6;
  const part = partAt(p, wall);
  if (part && part.m && !tl.mic) {
    const audio = el("audio", { preload: "auto" });
    tl.box.append(audio);
    tl.mic = slot(audio, `${String(p.key).slice(0, 4)}/m`);
    tl.mic.tap = voiceTap(audio);
  }
  const gains = (p.file && p.file.gain_db) || {};
  let again = false;
  for (const [series, s] of [["v", tl.slot], ["m", tl.mic]]) {
    if (!s) continue;
    const db = Number.isFinite(gains[series]) ? gains[series] : 0;
    if (s.autoDb !== db) {
      s.autoDb = db;
      s.boost = Math.pow(10, db / 20);
      again = true;
    }
  }
  if (again) applyAudio();
  if (tl.slot) feedSeries(tl.slot, p, "v", wall);
  if (tl.mic) feedSeries(tl.mic, p, "m", wall);
}

// --- Keeping to the clock

function aim(s, t, playing) {
  const v = s.video;
  let target = t;
  if (Number.isFinite(v.duration)) target = Math.min(target, v.duration);
  if (Number.isFinite(target) && target >= 0) {
    const ahead = v.currentTime - s.lead - target;
    const off = Math.abs(ahead);
    const left = playing && !!s.learn && learning(s, ahead);
    if (off > (playing ? DRIFT_MAX : SEEK_TOLERANCE) && !left) {
      if (playing) playerLog(`${s.label} seek ${ahead.toFixed(2)} s ahead=${aheadOf(v)} rs=${v.readyState}`);
      s.seekedAt = Date.now();
      v.currentTime = target;
      s.lead = 0;
      s.learn = s.tap ? { ticks: 0, waits: 0, seen: null } : null;
      if (playing && off <= JUMP_MIN) s.drift = true;
      // Only a new target starts a new wait: an element that has not reached the last one yet is
      // sought again each tick, and restarting the wait then would hold the clock for good.
      if (off > JUMP_MIN && (s.aimedAt === null || Math.abs(target - s.aimedAt) > JUMP_MIN)) s.waitSince = 0;
      s.aimedAt = target;
    }
  }
  return !v.seeking && v.readyState >= HAVE_FUTURE_DATA;
}

// After a seek of a slot heard through Web Audio, the drift check leaves it alone for its first few
// settled ticks while a steady lead is learned; the lead holds until the next seek, so a drift that
// comes later is still sought away. Tells whether the check is to leave the slot alone this tick.
function learning(s, ahead) {
  const l = s.learn;
  const v = s.video;
  const fits = ahead > DRIFT_MAX && ahead <= LEAD_MAX;
  if (v.paused || v.seeking || v.readyState < HAVE_FUTURE_DATA) {
    // Not learned while it waits, and not for good: a slot that never settles is sought as before.
    l.seen = null;
    if (++l.waits > LEAD_WAITS) s.learn = null;
    return fits && !!s.learn;
  }
  if (++l.ticks > LEAD_TICKS || (!fits && Math.abs(ahead) > DRIFT_MAX)) {
    s.learn = null;
    return false;
  }
  if (!fits) {
    l.seen = null;
    return false;
  }
  if (l.seen !== null && Math.abs(ahead - l.seen) <= LEAD_STEADY) {
    s.lead = ahead;
    s.learn = null;
    playerLog(`${s.label} lead ${ahead.toFixed(2)} s`);
    return true;
  }
  l.seen = ahead;
  return true;
}

// Where the slot's element is on its own track, its learned lead taken off.
function slotTime(s) {
  return s.video.currentTime - s.lead;
}

function drained(s, t) {
  const segs = (s.index && s.index.segs) || [];
  const last = segs[segs.length - 1];
  return !!s.index && !s.index.open && !!last && s.got.get(last.n) === last.len && t >= bufferedEnd(s.video);
}

function waiting(s, ready, t, now) {
  if (s.drift) {
    if (ready) s.drift = false;
    s.waitSince = 0;
    return false;
  }
  const v = s.video;
  const stale = !s.part || !s.want || s.part.path !== s.want.part.path || !s.index;
  const blocked = !ready && (v.paused || v.seeking) && !!s.want
    && (stale || (covers(s.index, t - s.shift) && !drained(s, t)))
    && !v.error && now - s.failedAt >= RETRY_MS;
  if (!blocked) {
    s.waitSince = 0;
    return false;
  }
  if (!s.waitSince) s.waitSince = now;
  return now - s.waitSince < HOLD_MAX_MS;
}

function pace(s, t, playing) {
  const v = s.video;
  if (playing && inRanges(t, rangesOf(v.buffered))) {
    if (v.paused) {
      v.play().catch((e) => {
        if (e && (e.name === "AbortError" || e.name === "NotAllowedError")) return;
        console.warn(e);
      });
    }
  } else if (!playing && !v.paused) {
    v.pause();
  }
}

// --- Probes

// Takes slots or their elements: the dropped count of each element is kept beside it.
const droppedSeen = new WeakMap();

function playerProbe(slots, tiles, minimap) {
  const notes = [];
  for (const s of slots || []) {
    const v = s.video || s;
    if (!v.getVideoPlaybackQuality) continue;
    const label = s.label || ((v.closest && v.closest(".tile") && v.closest(".tile").dataset.member) || "").slice(0, 4);
    const n = v.getVideoPlaybackQuality().droppedVideoFrames;
    const before = droppedSeen.get(v) || 0;
    if (n > before) notes.push(`${label}+${n - before}`);
    droppedSeen.set(v, n);
  }
  if (notes.length) playerLog(`dropped ${notes.join(" ")} tiles=${tiles} minimap=${minimap ? "on" : "off"}`);
}

function longTaskWatch() {
  if (typeof PerformanceObserver === "undefined") return;
  const types = PerformanceObserver.supportedEntryTypes || [];
  for (const type of ["longtask", "long-animation-frame"]) {
    if (!types.includes(type)) continue;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.duration > LONG_TASK_MS) playerLog(`${e.entryType} ${Math.round(e.duration)} ms`);
    }).observe({ type, buffered: false });
  }
}

// --- The sound mix: one limiter; the heard member's app sound and every recorded voice

const GAIN_MIN_DB = -30;
const GAIN_MAX_DB = 36;
const OVERALL_MAX_DB = 12;
const VOICE_WINDOW = 8192;
const SPEAK_LEVEL = 0.02;
const SPEAK_HANG_MS = 300;
const VOICE_FILTER_Q = Math.SQRT1_2;
const VOICE_SIDES = { auto: null, left: -1, right: 1, center: 0 };
const VOICE_SIDE_PARTY = "left";
const VOICE_SIDE_LABELS = { auto: "Auto", left: "Left", right: "Right", center: "Center" };
const VOICE_TONES = {
  clear: { width: 0.6 },
  mild: { lowpass: 900, width: 0.6 },
  strong: { highpass: 600, lowpass: 2600, peak: { f: 1600, db: 9 }, drive: 4, width: 0.8 },
};
const VOICE_TONE_LABELS = { clear: "Clear", mild: "Muffled", strong: "Radio" };

let limiter = null;

function audio() {
  return audioContext();
}

function master() {
  if (!limiter) {
    const ctx = audio();
    limiter = ctx.createDynamicsCompressor();
    limiter.threshold.value = -1;
    limiter.ratio.value = 20;
    limiter.knee.value = 0;
    limiter.attack.value = 0.003;
    limiter.connect(ctx.destination);
  }
  return limiter;
}

function makeTap(video) {
  const ctx = audio();
  const out = ctx.createMediaElementSource(video);
  const an = ctx.createAnalyser();
  an.fftSize = VOICE_WINDOW;
  const gain = ctx.createGain();
  out.connect(an);
  out.connect(gain);
  gain.connect(master());
  return { out, an, gain, buf: new Float32Array(VOICE_WINDOW), tone: "", nodes: [] };
}

function voiceTap(video) {
  return makeTap(video);
}

function pictureTap(video) {
  const tap = makeTap(video);
  video.muted = false;
  video.volume = 1;
  return tap;
}

function dbGain(db) {
  return Math.pow(10, db / 20);
}

function known(value, table, fallback) {
  return Object.prototype.hasOwnProperty.call(table, value) ? value : fallback;
}

function overallDb() {
  const o = stored("overall", null) || {};
  const clamp = (v) => (Number.isFinite(v) ? Math.max(-OVERALL_MAX_DB, Math.min(OVERALL_MAX_DB, Math.round(v))) : 0);
  return { app: clamp(o.app), voice: clamp(o.voice) };
}

// The member's choices for both kinds, missing values automatic and not muted.
function recv(key) {
  const all = receive && typeof receive === "object" ? receive : {};
  const one = all[key] || {};
  const fill = (x) => ({ db: x && Number.isFinite(x.db) ? x.db : null, muted: !!(x && x.muted) });
  return { app: fill(one.app), voice: fill(one.voice) };
}

function trackDb(mix, autoDb) {
  return mix.db === null ? autoDb : mix.db;
}

// The gain that reaches the limiter is volume x 10^(min(36, d + overall) / 20); `setLevel` adds
// the track's boost, so the level itself leaves the automatic gain out.
function levelOf(mix, autoDb, overall) {
  return volume * dbGain(Math.min(GAIN_MAX_DB, trackDb(mix, autoDb) + overall) - autoDb);
}

function setLevel(s, level) {
  const value = level * s.boost;
  if (!s.tap && value > 0 && s.video instanceof HTMLVideoElement) s.tap = pictureTap(s.video);
  if (s.tap) s.tap.gain.gain.value = value;
  else {
    s.video.muted = value === 0;
    s.video.volume = Math.min(1, value);
  }
}

function dbText(db) {
  const n = Math.round(Math.abs(db));
  return `${db > 0 ? "+" : db < 0 ? "\u2212" : "±"}${n} dB`;
}

function heardKey(grid) {
  const keys = Array.from(grid.tiles.keys()).filter((k) => grid.tiles.get(k).slot);
  if (grid.focus && keys.includes(grid.focus)) return grid.focus;
  if (gameSound && keys.includes(gameSound)) return gameSound;
  if (st && keys.includes(st.id)) return st.id;
  return keys[0] || null;
}

function voiceTone(side, tone, party) {
  const dir = known(side, VOICE_SIDES, "auto") === "auto" ? (party ? VOICE_SIDE_PARTY : "center") : side;
  const chosen = VOICE_TONES[known(tone, VOICE_TONES, "clear")];
  const pan = VOICE_SIDES[dir] * chosen.width;
  const out = { ...chosen, pan };
  delete out.width;
  if (!pan && !chosen.lowpass && !chosen.highpass && !chosen.peak && !chosen.drive) return null;
  return out;
}

function setTone(tap, tone) {
  const text = tone ? JSON.stringify(tone) : "";
  if (tap.tone === text) return;
  const ctx = audio();
  tap.gain.disconnect();
  for (const n of tap.nodes) n.disconnect();
  const nodes = [];
  if (tone) {
    for (const type of ["highpass", "lowpass"]) {
      if (!tone[type]) continue;
      const f = Object.assign(ctx.createBiquadFilter(), { type });
      f.frequency.value = tone[type];
      f.Q.value = VOICE_FILTER_Q;
      nodes.push(f);
    }
    if (tone.peak) {
      const f = Object.assign(ctx.createBiquadFilter(), { type: "peaking" });
      f.frequency.value = tone.peak.f;
      f.gain.value = tone.peak.db;
      f.Q.value = 1;
      nodes.push(f);
    }
    if (tone.drive) {
      const curve = new Float32Array(1025);
      for (let i = 0; i < 1025; i++) curve[i] = Math.tanh(tone.drive * (i / 512 - 1)) / Math.tanh(tone.drive);
      const shaper = ctx.createWaveShaper();
      shaper.curve = curve;
      nodes.push(shaper);
    }
    if (tone.pan) {
      const p = ctx.createStereoPanner();
      p.pan.value = tone.pan;
      nodes.push(p);
    }
  }
  let from = tap.gain;
  for (const n of nodes) { from.connect(n); from = n; }
  from.connect(master());
  tap.nodes = nodes;
  tap.tone = text;
}

function peakOf(tap) {
  if (!tap) return 0;
  tap.an.getFloatTimeDomainData(tap.buf);
  let peak = 0;
  for (const v of tap.buf) if (Math.abs(v) > peak) peak = Math.abs(v);
  return peak;
}

function applyAudio() {
  const grid = playGrid;
  const heard = heardKey(grid);
  const overall = overallDb();
  const silent = page !== "player" || muted;
  const speed = livePinned() && liveClock ? liveClock.rate : rate;
  const tone = voiceTone(voiceSide, voiceToneChoice, watchParty && !!selected);
  for (const tl of [...grid.tiles.values(), ...grid.chips.values()]) {
    const mix = recv(tl.key);
    if (tl.sound) tl.sound.hidden = !(tl.key === heard && grid.tiles.size > 1);
    if (tl.slot) {
      const on = tl.key === heard && !silent && !mix.app.muted;
      setLevel(tl.slot, on ? levelOf(mix.app, tl.slot.autoDb, overall.app) : 0);
      tl.slot.video.playbackRate = speed;
    }
    if (tl.mic) {
      const on = !silent && !mix.voice.muted;
      setLevel(tl.mic, on ? levelOf(mix.voice, tl.mic.autoDb, overall.voice) : 0);
      tl.mic.video.playbackRate = speed;
      if (tl.mic.tap) setTone(tl.mic.tap, tone);
    }
  }
}

function chooseSound(key) {
  gameSound = key;
  store("gameSound", key);
  applyAudio();
  place(playGrid);
}

function setMix(key, kind, patch) {
  const all = receive && typeof receive === "object" ? { ...receive } : {};
  const one = recv(key);
  one[kind] = { ...one[kind], ...patch };
  all[key] = one;
  receive = all;
  store("receive", all);
  applyAudio();
}

function setVoiceSide(v) {
  voiceSide = known(v, VOICE_SIDES, "auto");
  store("voiceSide", voiceSide);
  applyAudio();
}

function setVoiceTone(v) {
  voiceToneChoice = known(v, VOICE_TONES, "clear");
  store("voiceTone", voiceToneChoice);
  applyAudio();
}

function talking(last, peak, now) {
  return peak >= SPEAK_LEVEL ? now : last;
}

function stillTalking(last, now) {
  return now - last < SPEAK_HANG_MS;
}

// --- The Sound pop-up

let mixAnchor = null;
let meterLoop = 0;

function rangeFill(range) {
  const min = Number(range.min) || 0;
  const max = Number(range.max) || 1;
  range.style.setProperty("--v", `${((Number(range.value) - min) / (max - min || 1)) * 100}%`);
}

function slider(min, max, value, label, onInput) {
  const r = el("input", { type: "range", min: String(min), max: String(max), step: "1", value: String(value) });
  r.setAttribute("aria-label", label);
  rangeFill(r);
  r.addEventListener("input", () => { rangeFill(r); onInput(Number(r.value)); });
  return r;
}

function mixRow(tl, kind) {
  const slotOf = kind === "app" ? tl.slot : tl.mic;
  const autoDb = slotOf ? slotOf.autoDb : 0;
  const mix = recv(tl.key)[kind];
  const label = t(kind === "app" ? "App sound" : "Recorded voice");
  const gain = Math.round(trackDb(mix, autoDb));
  const mute = el("button", { type: "button", className: mix.muted ? "warn" : "",
    title: `${label} · ${t(mix.muted ? "Unmute" : "Mute")}` },
  icon(kind === "app" ? (mix.muted ? "volume-x" : "window") : (mix.muted ? "mic-off" : "mic"), "sm"));
  mute.addEventListener("click", () => { setMix(tl.key, kind, { muted: !mix.muted }); openMix(mixAnchor); });
  const tag = el("button", { type: "button", className: mix.db === null ? "tag auto" : "tag",
    title: mix.db === null ? t("Auto-adjust {db}", { db: dbText(autoDb) }) : t("Back to auto-adjust") },
  mix.db === null ? t("Auto") : dbText(mix.db));
  tag.addEventListener("click", () => { if (mix.db !== null) { setMix(tl.key, kind, { db: null }); openMix(mixAnchor); } });
  const range = slider(GAIN_MIN_DB, GAIN_MAX_DB, gain, `${nameOf(tl.key)} ${label}`, (v) => {
    setMix(tl.key, kind, { db: v, muted: false });
    tag.className = "tag";
    tag.textContent = dbText(v);
  });
  const meter = el("i", { className: "meter" }, el("b"));
  meter._tap = () => (slotOf && slotOf.tap ? [peakOf(slotOf.tap), slotOf.tap.gain.gain.value] : [0, 0]);
  return el("div", { className: "mixrow" }, mute, el("span", {}, label), range, meter, tag);
}

function openMix(anchor) {
  mixAnchor = anchor;
  const overall = overallDb();
  const overallRow = (kind, label) => {
    const value = el("span", {}, dbText(overall[kind]));
    const set = (v) => {
      store("overall", { ...overallDb(), [kind]: v });
      value.textContent = dbText(v);
      applyAudio();
    };
    const range = slider(-OVERALL_MAX_DB, OVERALL_MAX_DB, overall[kind], t(label), set);
    range.addEventListener("dblclick", () => {
      range.value = "0";
      rangeFill(range);
      set(0);
    });
    return el("div", { className: "mixrow" }, el("span", {}, t(label)), range, value);
  };
  const tiles = Array.from(playGrid.tiles.values()).concat(Array.from(playGrid.chips.values()));
  const heard = heardKey(playGrid);
  const allAuto = tiles.every((tl) => recv(tl.key).app.db === null && recv(tl.key).voice.db === null);
  const auto = el("input", { type: "checkbox", checked: allAuto });
  auto.setAttribute("role", "switch");
  auto.addEventListener("change", () => {
    for (const tl of tiles) {
      for (const kind of ["app", "voice"]) {
        const s = kind === "app" ? tl.slot : tl.mic;
        const mix = recv(tl.key)[kind];
        setMix(tl.key, kind, { db: auto.checked ? null : Math.round(trackDb(mix, s ? s.autoDb : 0)) });
      }
    }
    openMix(mixAnchor);
  });
  const blocks = tiles.map((tl) => {
    const head = el("div", { className: "mixwho" }, avatar(tl.key, "sm"), el("b", {}, nameOf(tl.key)));
    if (playGrid.tiles.size > 1 && !playGrid.focus && tl.slot) {
      const b = el("button", { type: "button", className: tl.key === heard ? "on" : "", title: t("Switch app sound") }, icon("volume-2", "sm"));
      b.setAttribute("aria-pressed", String(tl.key === heard));
      b.addEventListener("click", () => { chooseSound(tl.key); openMix(mixAnchor); });
      head.append(b);
    }
    return el("div", { className: "mixblock" }, head, tl.slot ? mixRow(tl, "app") : null, mixRow(tl, "voice"));
  });
  const side = (v) => {
    const b = el("button", { type: "button", className: voiceSide === v ? "on" : "",
      title: v === "auto" ? t("Left in a Watch Party, center otherwise") : "" }, t(VOICE_SIDE_LABELS[v]));
    b.addEventListener("click", () => { setVoiceSide(v); openMix(mixAnchor); });
    return b;
  };
  const tone = (v) => {
    const b = el("button", { type: "button", className: voiceToneChoice === v ? "on" : "" }, t(VOICE_TONE_LABELS[v]));
    b.addEventListener("click", () => { setVoiceTone(v); openMix(mixAnchor); });
    return b;
  };
  showPop([
    el("b", {}, t("Sound")),
    overallRow("app", "App sound"), overallRow("voice", "Recorded voice"),
    el("div", { className: "mixhead" }, t("Per member"), el("label", { className: "switch" }, auto, el("span", {}, t("Auto-adjust")),
      helpMark(t("Matches each recording's average loudness")))),
    ...blocks,
    el("div", { className: "mixhead" }, el("span", {}, t("How recorded voices sound"), " ",
      helpMark(t("Changes direction and tone so recorded voices stand apart from people talking now")))),
    el("div", { className: "row" }, t("Direction"), el("div", { className: "seg" }, ...Object.keys(VOICE_SIDES).map(side))),
    el("div", { className: "row" }, t("Tone"), el("div", { className: "seg" }, ...Object.keys(VOICE_TONES).map(tone))),
  ], anchor, tiles.length > 2 ? "wide" : "");
  cancelAnimationFrame(meterLoop);
  const frame = () => {
    const list = popBox.hidden ? [] : Array.from(popBox.querySelectorAll(".meter"));
    if (!list.length) return;
    for (const m of list) {
      const [peak, gain] = m._tap();
      const v = peak * gain;
      m.firstChild.style.width = `${v > 0 ? Math.min(1, Math.max(0, 1 + Math.log10(v) / 2.5)) * 100 : 0}%`;
    }
    meterLoop = requestAnimationFrame(frame);
  };
  meterLoop = requestAnimationFrame(frame);
}
