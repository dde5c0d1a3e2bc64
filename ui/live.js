"use strict";
// The live view: every sharing member's picture, a few seconds late, all held to one common
// moment. The delay behind real time follows how late the slowest member's pictures arrive; the
// same live clock drives the player while it follows a recording that is still being made.

const LIVE_LAG_START_S = 1;
const LIVE_MARGIN_S = 2;
const LIVE_AVERAGE_S = 30;
const LIVE_LAG_MAX_S = 12;
const LIVE_HEADROOM_S = 0.5;
const LIVE_BAND_S = 1;
const LIVE_CATCH_UP = 1.05;
const LIVE_SLOW_DOWN = 0.95;
const LIVE_LOG_STEP_S = 0.5;
const RATE_WINDOW_MS = 10000;
const RATE_MIN_MS = 1500;

const liveGrid = tileGrid("live");
let liveLogged = null;

function freshLiveClock(lag) {
  return { pos: null, rate: 1, held: false, late: new Set(), at: performance.now(), lag: lag === undefined ? LIVE_LAG_START_S : lag };
}

function offOf(key) {
  if (!st || key === st.id) return 0;
  const p = (st.peers || []).find((x) => x.id === key);
  return (p && Number(p.offset_us)) || 0;
}

function recOf(id) {
  const s = liveSet();
  const p = s && (s.players || []).find((x) => x.owner === id);
  return !!(p && p.recording);
}

function ordered(present, saved) {
  const keep = (saved || []).filter((id) => present.includes(id));
  return keep.concat(present.filter((id) => !keep.includes(id)));
}

function livePlayers(state) {
  if (!state) return [];
  const making = (state.sets || []).find((s) => s.live);
  const playerOf = (id) => making && (making.players || []).find((p) => p.owner === id);
  const capture = state.capture || {};
  const entry = (key, me, online, relayed, sharing, track) => {
    const p = playerOf(key);
    const picture = online && sharing;
    return {
      key, me, online, relayed, sharing, picture,
      file: track && Number(track.size) > 0 && !relayed ? track : null,
      recording: !!(p && p.recording && (!me || capture.working !== false)),
      last: (p && p.last_us) || null,
      start: p && Number.isFinite(Number(p.start_us)) ? Number(p.start_us) - (Number(p.offset_us) || 0) : null,
    };
  };
  const list = [entry(state.id, true, true, false, !!capture.source, capture.live)];
  for (const peer of state.peers || []) {
    const relayed = !!peer.connected && peer.path === "relay";
    list.push(entry(peer.id, false, !!peer.connected, relayed, !!peer.sharing, peer.live));
  }
  const saved = state.layout && Array.isArray(state.layout.order) ? state.layout.order : [];
  const order = ordered(list.map((m) => m.key), saved);
  return order.map((key) => list.find((m) => m.key === key));
}

function captureProblem(capture) {
  if (!capture || !capture.source) return null;
  if (capture.source_lost) return "Capture source closed";
  if (capture.status) return "Capture stopped. Retrying…";
  if (capture.frozen) return "The game picture is not coming through. Restarting the game brings it back";
  if (capture.stalled) return "The captured window is not updating";
  return null;
}

// --- The live clock

function liveAvail(slots) {
  let at = null;
  for (const s of slots) {
    if (!s || s.base === null) continue;
    const end = bufferedEnd(s.video);
    if (!end) continue;
    const avail = s.base + end;
    if (at === null || avail < at) at = avail;
  }
  return at;
}

function liveLearn(lag, sample, dt) {
  return lag + (sample - lag) * (1 - Math.exp(-dt / LIVE_AVERAGE_S));
}

function liveDelay(lag) {
  return lag + LIVE_MARGIN_S;
}

function liveRate(off, was) {
  if (off > LIVE_BAND_S || (was === LIVE_CATCH_UP && off > 0)) return LIVE_CATCH_UP;
  if (off < -LIVE_BAND_S || (was === LIVE_SLOW_DOWN && off < 0)) return LIVE_SLOW_DOWN;
  return 1;
}

// One step of `state` (the live clock) at `now` (seconds on this PC's clock), `dt` seconds later.
function liveStep(state, members, now, dt) {
  const loaded = members.filter((m) => m.avail !== null && m.avail !== undefined && !m.ended);
  const kept = loaded.filter((m) => m.avail > now - LIVE_LAG_MAX_S);
  const edge = kept.length ? Math.min(...kept.map((m) => m.avail)) : null;
  if (edge !== null) state.lag = liveLearn(state.lag, now - edge, dt);
  const aimed = now - liveDelay(state.lag);
  const limit = edge === null ? null : edge - LIVE_HEADROOM_S;
  state.rate = state.pos === null ? 1 : liveRate(aimed - state.pos, state.rate);
  let next;
  if (state.pos === null) next = limit === null ? null : Math.min(aimed, limit);
  else next = state.pos + dt * state.rate;
  state.held = limit !== null && next !== null && next > limit;
  if (state.held) state.pos = state.pos === null ? limit : Math.max(state.pos, limit);
  else state.pos = next;
  state.late = new Set(loaded.filter((m) => !kept.includes(m) && state.pos !== null && m.avail < state.pos).map((m) => m.key));
  return state;
}

function liveFollow(end, at, delay) {
  return { target: end - at > 2 * delay ? end - delay : at, play: end > at };
}

function liveLog(last, lag, rate, behind) {
  if (last && last.rate === rate && Math.abs(last.lag - lag) < LIVE_LOG_STEP_S) return last;
  playerLog(`live delay: target ${liveDelay(lag).toFixed(1)}s, average ${lag.toFixed(1)}s, behind ${behind.toFixed(1)}s, rate ${rate}`, "info");
  return { rate, lag };
}

function liveMembers() {
  if (selected) {
    const out = [];
    for (const p of players()) {
      const tl = playGrid.tiles.get(p.key);
      if (!tl) continue;
      const parts = (p.file && p.file.parts) || [];
      const last = parts[parts.length - 1] || {};
      const holds = (s, track) => !track || (s && s.part && s.part.path === track.path);
      const counts = tl.slot && last.v && holds(tl.slot, last.v);
      const slots = [counts ? tl.slot : null, last.m && holds(tl.mic, last.m) ? tl.mic : null];
      out.push({ key: p.key, avail: counts ? liveAvail(slots) : null, ended: !p.recording });
    }
    return out;
  }
  return Array.from(liveGrid.tiles.values()).map((tl) => ({
    key: tl.key, avail: tl.file ? liveAvail([tl.slot]) : null, ended: false,
  }));
}

function tickLive() {
  if (!liveClock) liveClock = freshLiveClock();
  const on = selected ? followingLive() && !holding() : liveGrid.tiles.size > 0;
  const now = performance.now();
  if (!on) {
    liveClock = freshLiveClock(liveClock.lag);
    liveLogged = null;
    if (holding() && clock.playing) clock = { playing: false, pos: nowM(), at: now };
    return;
  }
  const wasRate = liveClock.rate;
  const wall = nowUs() / 1e6;
  liveStep(liveClock, liveMembers(), wall, Math.max(0, (now - liveClock.at) / 1000));
  liveClock.at = now;
  if (liveClock.pos !== null) liveLogged = liveLog(liveLogged, liveClock.lag, liveClock.rate, wall - liveClock.pos);
  if (wasRate !== liveClock.rate) applyAudio();
  if (selected) {
    if (liveClock.pos !== null) clock = { playing: true, pos: Math.max(0, liveClock.pos - base(players()) / 1e6), at: now };
    return;
  }
  const delay = liveDelay(liveClock.lag);
  for (const tl of liveGrid.tiles.values()) {
    tl.box.classList.toggle("late", liveClock.late.has(tl.key));
    if (!tl.file) continue;
    const s = tl.slot;
    feed(s, tl.file, offOf(tl.key), liveClock.pos === null ? Infinity : liveClock.pos * 1e6);
    if (s.base === null || liveClock.pos === null) {
      const f = liveFollow(bufferedEnd(s.video), slotTime(s), delay);
      s.video.playbackRate = 1;
      const ready = aim(s, f.target, f.play);
      waiting(s, ready, f.target, Date.now());
      pace(s, f.target, f.play);
    } else {
      const target = liveClock.pos - s.base;
      s.video.playbackRate = liveClock.rate;
      aim(s, target, !liveClock.held);
      pace(s, target, !liveClock.held);
    }
  }
}

function goLive() {
  live = true;
  const list = players();
  const delay = liveDelay(liveClock ? liveClock.lag : LIVE_LAG_START_S);
  setClock(true, Math.max(0, total(list) - delay));
}

// --- The live tiles

function liveWhat(p) {
  const problem = p.me && p.file ? captureProblem(st.capture) : null;
  if (p.me && problem) {
    const b = el("button", { type: "button", className: "pick" }, icon("monitor", "sm"), el("span", {}, t(problem)));
    b.addEventListener("mousedown", (e) => e.preventDefault());
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      openSource(b);
    });
    return [b];
  }
  return [t(p.relayed ? "No picture via relay" : "Starting…")];
}

function renderLive() {
  const area = $("livetiles");
  const show = page === "player" && !selected && inRoom();
  const list = show ? livePlayers(st) : [];
  const tiles = list.filter((p) => p.picture);
  useLayout(liveGrid, st && st.layout);
  placeTiles(liveGrid, tiles, area);
  placeVoices(liveGrid, list.filter((p) => !p.picture), $("livevoices"), show);
  if (!show) $("stage").classList.remove("voices", "onlyvoice");
  for (const p of tiles) {
    const tl = liveGrid.tiles.get(p.key);
    tl.file = p.file;
    const problem = p.me && p.file ? captureProblem(st.capture) : null;
    const line = problem ? t(problem) : memberProblem(p.key);
    if (tl.problem.textContent !== (line || "")) tl.problem.textContent = line || "";
    tl.problem.hidden = !line;
    if (changed(`livewhat${p.key}`, [!!p.file, p.relayed, problem, nameOf(p.key), language])) tl.note.replaceChildren(...liveWhat(p));
    tl.box.classList.toggle("wait", !p.file);
    tl.box.classList.toggle("hatch", !p.file && p.relayed);
  }
}

// The problem of a member's part of the game being recorded, while this PC records one.
function memberProblem(key) {
  const making = liveSet();
  if (!making || !st.recording || (st.active_set && st.active_set.voice)) return null;
  const p = (making.players || []).find((x) => x.owner === key);
  return p ? tileProblem(p, nowUs() / 1e6) : null;
}

function openLive() {
  nowView = false;
  selectSet(null);
  return go("player");
}

function watchLive(id) {
  if (id) {
    liveGrid.focus = id;
    liveGrid.last = Math.max(1, liveGrid.keys.indexOf(id) + 1);
  }
  return openLive();
}

function liveWatching() {
  return Array.from(liveGrid.tiles.keys());
}

// --- Speaking marks

function markVoice(e, on, off) {
  e.classList.toggle("speaking", !!on && !off);
  e.classList.toggle("micoff", !!off);
}

function markSpeak(nodes, speakingIds, selfId, selfMuted) {
  for (const e of nodes) {
    const id = e.dataset.member;
    markVoice(e, speakingIds.has(id), id === selfId && selfMuted);
  }
}

function markLive(id) {
  const sel = id ? `[data-member="${CSS.escape(id)}"]` : "[data-member]";
  const capture = (st && st.capture) || {};
  const muted = !!(capture.mix && capture.mix.mic && capture.mix.mic.muted);
  markSpeak(document.querySelectorAll(`.av${sel}, .tile${sel}, .chip${sel}`), speaking, st && st.id, muted);
}

// --- Transfer rates

function rateOf(samples, now) {
  const list = (samples || []).filter((s) => now - s.t <= RATE_WINDOW_MS);
  if (list.length < 2) return null;
  const first = list[0];
  const last = list[list.length - 1];
  if (last.t - first.t < RATE_MIN_MS) return null;
  return Math.max(0, ((last.have - first.have) * 1000) / (last.t - first.t));
}
