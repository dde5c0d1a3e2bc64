"use strict";
// The Watch Party's shared view and the ink strokes of other members. The party box, the pen and
// the drawing of the ink layers are not built here yet: no tools are drawn.

const COORD_STEP = 10000;
const STROKE_POINTS_MAX = 4000;

let partyQueue = Promise.resolve();
let partyRoomOf = null;
const ink = { on: true, live: new Map(), press: null, sentAt: 0, sendTimer: null, frame: 0 };

function inParty() {
  return watchParty && !!(st && st.party && st.party.on);
}

function view() {
  const s = selected ? setById(selected) : null;
  return { set: s ? s.id : null, playing: !!clock.playing, live: !!followingLive(), pos_s: Number(clock.pos) || 0,
    at_us: Math.round(nowUs()), rate, focus: null, mode: null, slots: null, order: null };
}

// Party operations run one after another; a failure shows and the queue goes on.
function partyQueued(name, args) {
  const next = partyQueue.then(() => invoke(name, args)).catch((e) => fail(e));
  partyQueue = next;
  return next;
}

function share() {
  if (!inParty()) return Promise.resolve();
  return partyQueued("party_act", { view: view() });
}

// A party belongs to the room it was joined in: another room's party is never joined unasked.
function joinParty() {
  const room = st && st.room ? st.room.id : null;
  if (watchParty && partyRoomOf !== room) watchParty = false;
  partyLast = null;
  partyLayout = null;
  return partyQueued("party_on", { on: watchParty, view: view() });
}

function setParty(on) {
  watchParty = !!on;
  partyRoomOf = watchParty && st && st.room ? st.room.id : null;
  return joinParty().then(() => refresh()).catch(warn);
}

function sameParty(a, b) {
  return !!b && !!a && a.seq === b.seq && a.stamp === b.stamp && a.origin === b.origin;
}

// What a shared view does to this player: `here` is {playing, pos, rate, now_us, quiet}.
// Gives {kind: "play" | "pause" | "seek" | "sync" | null, to, playing}.
function partyMove(p, here) {
  let to = Number(p.pos_s);
  if (p.playing) to += ((here.now_us - Number(p.at_us)) / 1e6) * here.rate;
  to = Math.max(0, to);
  const playing = !!p.playing;
  if (playing !== !!here.playing) return { kind: playing ? "play" : "pause", to, playing };
  if (Math.abs(to - here.pos) > JUMP_MIN) return { kind: "seek", to, playing };
  return { kind: here.quiet ? null : "sync", to, playing };
}

function applyParty(p) {
  if (!p) return;
  const first = !partyLast;
  partyLast = p;
  const mine = st && p.origin === st.id;
  if (mine && Number(p.at_us) < actedAt) return;
  if (quick && !mine) quick.moved = true;
  const s = selected ? setById(selected) : null;
  if (!s || p.set !== s.id) return;
  partyLayout = { set: p.set, mode: p.mode, slots: p.slots, order: p.order, focus: p.focus };
  if (SPEEDS.includes(Number(p.rate)) && Number(p.rate) !== rate) setRate(p.rate);
  if (typeof p.pos_s !== "number" || !Number.isFinite(p.pos_s)) return;
  const move = partyMove(p, { playing: clock.playing, pos: Number(clock.pos) || 0, rate, now_us: nowUs(),
    quiet: mine || first || p.seq === 0 });
  if (!move.kind || move.kind === "sync" || mine || first || p.seq === 0) {
    seekTo(move.to);
    clock.playing = move.playing;
    return;
  }
  const name = nameOf(p.origin);
  seekTo(move.to);
  clock.playing = move.playing;
  flash(move.kind === "play" ? tx("{name} played", { name }) : move.kind === "pause" ? tx("{name} paused", { name })
    : tx("{name} moved to {time}", { name, time: fmt(move.to) }));
}

// --- Strokes from other members

// A peer's point list kept to finite fractions 0..1 on the coordinate grid and a capped length, so
// a hostile stroke can neither stall the page nor draw outside the picture.
function peerPoints(points) {
  if (!Array.isArray(points)) return null;
  const out = [];
  const n = Math.min(points.length - (points.length % 2), STROKE_POINTS_MAX * 2);
  for (let k = 0; k < n; k += 2) {
    const x = points[k];
    const y = points[k + 1];
    if (!Number.isFinite(x) || !Number.isFinite(y)) continue;
    const fit = (v) => Math.round(Math.min(1, Math.max(0, v)) * COORD_STEP) / COORD_STEP;
    out.push(fit(x), fit(y));
  }
  return out;
}

function receiveStroke(from, stroke) {
  if (!watchParty || !stroke || typeof stroke !== "object" || typeof from !== "string") return false;
  const s = selected ? setById(selected) : null;
  if (!s || stroke.set !== s.id) return false;
  const points = peerPoints(stroke.points);
  if (!points) return false;
  const key = `${from}/${String(stroke.id).slice(0, 64)}`;
  const before = ink.live.get(key);
  ink.live.set(key, { id: String(stroke.id), member: String(stroke.member || ""), color: colorIndex(from), points,
    at: performance.now(), m: before ? before.m : Number(clock.pos) || 0, done: !!stroke.done });
  renderInk();
  return true;
}

listenMain("draw", (e) => {
  const p = (e && e.payload) || {};
  receiveStroke(p.from, p.stroke);
});

function renderInk() {}

function renderParty() {}

// Leaving a room ends this window's part in its party.
function renderTools() {
  if (!inRoom() && watchParty) {
    watchParty = false;
    partyRoomOf = null;
  }
}
