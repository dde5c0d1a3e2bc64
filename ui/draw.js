"use strict";
// The Watch Party: this window's view, the shared view applied to the player, the party box with
// its debrief button; and the ink: strokes drawn on a member's picture, sent while they grow,
// received from the others and faded out once the player moves on.

const COORD_STEP = 10000;
const STROKE_POINTS_MAX = 4000;
const DRAW_START_PX = 4;
const DRAW_STEP_PX = 2;
const DRAW_SEND_MS = 50;
const INK_DBLCLICK_MS = 400;

let partyQueue = Promise.resolve();
let partyRoomOf = null;
const ink = { on: true, live: new Map(), press: null, sentAt: 0, sendTimer: null, frame: 0 };

function inParty() {
  return watchParty && !!(st && st.party && st.party.on);
}

function view() {
  const s = selected ? setById(selected) : null;
  return { set: s ? s.id : null, playing: !!clock.playing, live: !!followingLive(), pos_s: nowM(),
    at_us: Math.round(nowUs()), rate, focus: viewKey(playGrid), mode: playGrid.mode, slots: playGrid.slots,
    order: playGrid.keys.slice() };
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
  const s = playSet();
  if (!on && s && inParty()) store(`layout/${s.id}`, { mode: playGrid.mode, slots: playGrid.slots, order: playGrid.keys.slice() });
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
  partyLayout = { set: p.set, mode: p.mode, slots: p.slots, order: p.order, focus: p.focus, fresh: true };
  takePartyLayout();
  if (SPEEDS.includes(Number(p.rate)) && Number(p.rate) !== rate) setRate(p.rate);
  if (typeof p.pos_s !== "number" || !Number.isFinite(p.pos_s)) return;
  if (p.live && s.live) {
    if (!followingLive()) goLive();
    renderInk();
    return;
  }
  const move = partyMove(p, { playing: clock.playing, pos: nowM(), rate, now_us: nowUs(),
    quiet: mine || first || p.seq === 0 });
  // Applied without sharing again: a received view sent back would bounce between the members.
  if (!move.kind || move.kind === "sync" || mine || first || p.seq === 0) setClock(move.playing, move.to);
  else apply(move.kind, move.to, p.origin);
  renderInk();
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
    at: performance.now(), m: before ? before.m : nowM(), done: !!stroke.done });
  renderInk();
  return true;
}

listenMain("draw", (e) => {
  const p = (e && e.payload) || {};
  receiveStroke(p.from, p.stroke);
});

// --- The pen

function toggleInk() {
  ink.on = !ink.on;
  if (!ink.on) ink.press = null;
  delete sigs.inktool;
  renderTools();
}

$("tool").addEventListener("click", () => toggleInk());

// The part of a tile its picture fills: the video's aspect ratio (16:9 when unknown), fitted and
// centred; offsets from the tile's corner.
function contentRect(tile) {
  tile = picOf(tile);
  const w = tile.clientWidth;
  const h = tile.clientHeight;
  const v = tile.querySelector("video");
  const aspect = v && v.videoWidth && v.videoHeight ? v.videoWidth / v.videoHeight : 16 / 9;
  if (!w || !h) return { x: 0, y: 0, w: 0, h: 0 };
  const fitW = Math.min(w, h * aspect);
  const fitH = fitW / aspect;
  return { x: (w - fitW) / 2, y: (h - fitH) / 2, w: fitW, h: fitH };
}

// The picture area of a tile, under its name bar: what the ink covers.
function picOf(tile) {
  return tile.querySelector(":scope > .pic") || tile;
}

function inkLayer(tile) {
  tile = picOf(tile);
  let layer = tile.querySelector(":scope > svg.ink");
  if (!layer) {
    layer = svg("svg", { class: "ink", viewBox: "0 0 1 1", preserveAspectRatio: "none" });
    tile.append(layer);
  }
  const r = contentRect(tile);
  Object.assign(layer.style, { left: `${r.x}px`, top: `${r.y}px`, width: `${r.w}px`, height: `${r.h}px` });
  return layer;
}

// The pointer as a fraction of the tile's picture, kept to 0..1 on the coordinate grid.
function inkPoint(tile, e) {
  const box = picOf(tile).getBoundingClientRect();
  const r = contentRect(tile);
  const fit = (v) => Math.round(Math.min(1, Math.max(0, v)) * COORD_STEP) / COORD_STEP;
  return [fit(r.w ? (e.clientX - box.left - r.x) / r.w : 0), fit(r.h ? (e.clientY - box.top - r.y) / r.h : 0)];
}

function inkDown(tile, e) {
  if (!ink.on || e.button !== 0 || e.target.closest(".tilename")) return;
  ink.press = { tile, pointer: e.pointerId, x: e.clientX, y: e.clientY, stroke: null, lastX: e.clientX, lastY: e.clientY };
}

function inkMove(e) {
  const p = ink.press;
  if (!p || e.pointerId !== p.pointer) return;
  if (!(e.buttons & 1)) {
    ink.press = null;
    return;
  }
  if (!p.stroke) {
    if (Math.hypot(e.clientX - p.x, e.clientY - p.y) < DRAW_START_PX) return;
    try { p.tile.setPointerCapture(e.pointerId); } catch (x) { /* the pointer may be gone */ }
    const id = Math.random().toString(36).slice(2, 12);
    p.stroke = { id, member: p.tile.dataset.member || "", color: colorIndex(st && st.id), points: inkPoint(p.tile, { clientX: p.x, clientY: p.y }),
      at: performance.now(), m: nowM(), done: false };
    ink.live.set(`me/${id}`, p.stroke);
  }
  if (Math.hypot(e.clientX - p.lastX, e.clientY - p.lastY) < DRAW_STEP_PX) return;
  p.lastX = e.clientX;
  p.lastY = e.clientY;
  if (p.stroke.points.length < STROKE_POINTS_MAX * 2) p.stroke.points.push(...inkPoint(p.tile, e));
  p.stroke.at = performance.now();
  sendStroke(p.stroke);
  renderInk();
}

// Ends the press; answers whether a stroke ended with it.
function inkUp(e) {
  const p = ink.press;
  if (!p || (e && e.pointerId !== p.pointer)) return false;
  ink.press = null;
  if (!p.stroke) return false;
  try { p.tile.releasePointerCapture(p.pointer); } catch (x) { /* already released */ }
  p.stroke.done = true;
  p.stroke.at = performance.now();
  sendStroke(p.stroke);
  ink.strokeEndedAt = performance.now();
  renderInk();
  return true;
}

// The whole stroke so far; a growing one at most every 50 ms and always in its latest form.
function sendStroke(stroke) {
  const s = selected ? setById(selected) : null;
  const send = () => {
    ink.sendTimer = null;
    ink.sentAt = performance.now();
    invoke("draw", { stroke: { id: stroke.id, set: s ? s.id : null, member: stroke.member, color: stroke.color,
      points: stroke.points.slice(), done: !!stroke.done } }).catch((e) => console.warn(e));
  };
  clearTimeout(ink.sendTimer);
  ink.sendTimer = null;
  const since = performance.now() - ink.sentAt;
  if (stroke.done || since >= DRAW_SEND_MS) send();
  else ink.sendTimer = setTimeout(send, DRAW_SEND_MS - since);
}

const tilesArea = $("playtiles");
tilesArea.addEventListener("pointerdown", (e) => {
  const tile = e.target.closest(".tile:not(.mini):not(.blank)");
  if (tile) inkDown(tile, e);
});
tilesArea.addEventListener("pointermove", (e) => inkMove(e));
tilesArea.addEventListener("pointerup", (e) => inkUp(e));
tilesArea.addEventListener("pointercancel", (e) => inkUp(e));
// A double click that ends a stroke does not change the focus.
tilesArea.addEventListener("dblclick", (e) => {
  if (ink.strokeEndedAt && performance.now() - ink.strokeEndedAt < INK_DBLCLICK_MS) e.stopPropagation();
}, true);

// --- Drawing the ink

function renderInk() {
  cancelAnimationFrame(ink.frame);
  ink.frame = 0;
  if (page !== "player") return;
  const now = performance.now();
  const pos = nowM();
  let fading = false;
  const byMember = new Map();
  for (const [key, s] of ink.live) {
    const drawing = !!ink.press && ink.press.stroke === s;
    const alpha = inkAlpha(s, drawing, pos, !!clock.playing, now);
    if (alpha <= 0) {
      ink.live.delete(key);
      continue;
    }
    if (alpha < 1) fading = true;
    if (s.points.length < 4) continue;
    if (!byMember.has(s.member)) byMember.set(s.member, []);
    byMember.get(s.member).push([s, alpha]);
  }
  for (const tl of playGrid.tiles.values()) {
    const strokes = byMember.get(tl.key) || [];
    if (!strokes.length && !picOf(tl.box).querySelector(":scope > svg.ink")) continue;
    const layer = inkLayer(tl.box);
    layer.replaceChildren(...strokes.map(([s, alpha]) => {
      const pts = [];
      for (let k = 0; k + 1 < s.points.length; k += 2) pts.push(`${s.points[k]},${s.points[k + 1]}`);
      const line = svg("polyline", { class: "stroke", points: pts.join(" ") });
      line.style.stroke = colorOf(s.color);
      if (alpha < 1) line.style.opacity = String(alpha);
      return line;
    }));
  }
  if (fading && ink.live.size) ink.frame = requestAnimationFrame(() => renderInk());
}

// --- The party box

function debriefButton(state) {
  if (state === "none") return null;
  const b = el("button", { type: "button", className: "wpdebrief", disabled: state === "off" },
    el("span", { className: state === "stop" ? "recdot" : "rd" }), t(state === "stop" ? "Stop debrief" : "Record debrief"));
  if (state === "stop") b.append(el("span", { className: "timer" }, recTimer()));
  b.addEventListener("click", () => toggleRecording(true));
  return b;
}

function renderParty(set) {
  const box = $("wpbox");
  const taking = !!set && inParty();
  $("shared").classList.toggle("wp", taking);
  if (!set) {
    if (changed("party", null)) box.replaceChildren();
    box.hidden = true;
    return;
  }
  box.hidden = false;
  const party = (st && st.party) || {};
  const me = st ? st.id : "";
  const watching = (party.watching && Array.isArray(party.watching[set.id]) ? party.watching[set.id] : []).filter((id) => id !== me);
  const status = Array.isArray(party.status) ? party.status.filter((s) => s && s.kind === "catching") : [];
  const debrief = recordButtons(st).debrief;
  if (!changed("party", [taking, watching, status, debrief, st.names, language])) return;
  if (!taking) {
    const join = el("button", { type: "button", className: "wpoff" }, icon("users"), el("span", null, t("Watch Party")),
      watching.map((id) => avatar(id, 20)), el("b", null, t("Join")));
    join.addEventListener("click", () => setParty(true));
    box.replaceChildren(join);
    return;
  }
  const leave = el("button", { type: "button", className: "wpleave" }, icon("logout"), el("span", null, t("Leave")));
  leave.addEventListener("click", () => setParty(false));
  box.replaceChildren(el("div", { className: "wpbar" }, icon("users"), el("span", null, t("Watch Party")),
    status.map((s) => el("span", { className: "pill grey" }, withClass(icon("spinner"), "spin"), tx("Catching up with {name}", { name: nameOf(s.who) }))),
    el("span", { className: "wpfaces" }, [me, ...watching].map((id) => avatar(id, 20))),
    debriefButton(debrief), leave));
}

// Leaving a room ends this window's part in its party. The pen button shows its state, and
// another recording drops every stroke and any press.
function renderTools() {
  if (!inRoom() && watchParty) {
    watchParty = false;
    partyRoomOf = null;
  }
  const showing = selected || null;
  if (ink.set !== showing) {
    ink.set = showing;
    ink.live.clear();
    ink.press = null;
  }
  if (changed("inktool", [ink.on, language])) {
    const b = $("tool");
    const label = `${t(ink.on ? "Pen" : "Pen off")} (P)`;
    b.replaceChildren(icon(ink.on ? "pen" : "x"));
    b.title = label;
    b.setAttribute("aria-label", label);
    b.setAttribute("aria-pressed", String(ink.on));
  }
  renderInk();
}
