"use strict";
// Shared helpers of both windows: the way to the native side, input limits and text cleaning,
// element builders, formatting, the page's copy of the corrected clock, member colours, keys and
// lists, stored preferences, logging into the application log, the self-report registry, popup
// placement, ink fading and the window state's change lists. Every name here is a page global.

const LIMITS = { name: 24, room: 40, note: 500, board: 4000, code: 1024, relay: 256, feedback: 4000 };
const DRAG_START_PX = 4;
const UI_REPORT_MS = 1000;
const LOG_LINES_PER_MIN = 20;
const POP_GAP = 4;
const POP_EDGE = 8;
const INK_FADE_MS = 1500;
const MEMBER_COLORS = ["orange", "sky", "lime", "magenta", "yellow", "violet", "pink", "blue"];
const STATE_LISTS = { events: "key", sets: "id" };
const HOTKEY_LABELS = { mark: "Mark this moment" };

const sigs = {};
let clockShift = 0;
const titles = {};
const logBudgets = { loud: { start: 0, sent: 0, dropped: 0 }, rest: { start: 0, sent: 0, dropped: 0 } };

// The texts of the page go through `t` once the text tables are loaded; until then they stay
// English with their placeholders filled.
function tx(text, vars) {
  if (typeof t === "function") return t(text, vars);
  return String(text).replace(/\{(\w+)\}/g, (all, key) => (vars && key in vars ? String(vars[key]) : all));
}

// --- The page bridge

const pageBridge = window.qvnBridge;
const boardWindow = location.search === "?board";

function invoke(name, args) {
  return pageBridge.invoke("call", { name, args: args === undefined ? {} : args });
}

function dialog(name, args) {
  return pageBridge.invoke(name, args === undefined ? {} : args);
}

function listenMain(name, fn) {
  if (boardWindow) return;
  pageBridge.listen(name, fn);
}

function setFull(on) {
  return invoke("set_fullscreen", { window: boardWindow ? "board" : "main", on }).catch(warn);
}

// --- Text

const COMBINING = [[0x300, 0x36f], [0x1ab0, 0x1aff], [0x1dc0, 0x1dff], [0x20d0, 0x20ff], [0xfe20, 0xfe2f]];
const UNWANTED = [[0x0, 0x1f], [0x7f, 0x9f], [0xad, 0xad], [0x61c, 0x61c], [0x115f, 0x1160], [0x200b, 0x200b],
  [0x200e, 0x200f], [0x202a, 0x202e], [0x2060, 0x2060], [0x2066, 0x2069], [0x3164, 0x3164], [0xfeff, 0xfeff],
  [0xffa0, 0xffa0]];
const inRanges = (c, ranges) => ranges.some(([a, b]) => c >= a && c <= b);

function cleanText(raw, max) {
  const chars = Array.from(String(raw ?? "").replace(/[\n\r\t]/g, " "));
  const kept = [];
  let run = 0;
  for (const ch of chars) {
    const c = ch.codePointAt(0);
    if (inRanges(c, COMBINING)) {
      run += 1;
      if (run > 3) continue;
    } else {
      run = 0;
    }
    if (inRanges(c, UNWANTED)) continue;
    kept.push(ch);
  }
  const trimmed = Array.from(kept.join("").trim());
  return trimmed.slice(0, max).join("").trim();
}

function single(fn) {
  let busy = false;
  return function (...args) {
    if (busy) return undefined;
    busy = true;
    let result;
    try {
      result = fn.apply(this, args);
    } catch (e) {
      busy = false;
      throw e;
    }
    Promise.resolve(result).then(() => { busy = false; }, () => { busy = false; });
    return result;
  };
}

// --- Elements

function $(id) {
  return document.getElementById(id);
}

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  if (props) Object.assign(e, props);
  for (const child of children.flat(1)) {
    if (child === null || child === undefined || child === false) continue;
    e.append(typeof child === "string" || typeof child === "number" ? document.createTextNode(String(child)) : child);
  }
  return e;
}

function withClass(e, name) {
  e.classList.add(name);
  return e;
}

function svg(tag, attrs, ...children) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  for (const child of children.flat(1)) {
    if (child === null || child === undefined || child === false) continue;
    e.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return e;
}

let pressAt = null;
let pressMoved = false;
document.addEventListener("pointerdown", (e) => { pressAt = { x: e.clientX, y: e.clientY }; pressMoved = false; }, true);
document.addEventListener("pointermove", (e) => {
  if (pressAt && Math.hypot(e.clientX - pressAt.x, e.clientY - pressAt.y) > DRAG_START_PX) pressMoved = true;
}, true);

function rowHit(target, selected, moved) {
  if (moved || selected) return false;
  return !(target && target.closest && target.closest("button, a, input, textarea"));
}

function clickable(node, fn) {
  node.tabIndex = 0;
  node.setAttribute("role", "button");
  node.classList.add("clickable");
  node.addEventListener("click", (e) => {
    const selected = String(window.getSelection ? window.getSelection() : "") !== "";
    if (rowHit(e.target, selected, pressMoved)) fn(e);
  });
  node.addEventListener("keydown", (e) => {
    if (e.target !== node || (e.key !== "Enter" && e.key !== " ")) return;
    e.preventDefault();
    e.stopPropagation();
    fn(e);
  });
  return node;
}

function press(e, on) {
  e.classList.toggle("on", !!on);
  e.setAttribute("aria-pressed", on ? "true" : "false");
}

function pick(box, value, onPick) {
  for (const child of box.children) press(child, child.dataset.v === value);
  if (onPick && !box.dataset.picking) {
    box.dataset.picking = "1";
    box.addEventListener("click", (e) => {
      const child = e.target.closest("[data-v]");
      if (child && box.contains(child)) onPick(child.dataset.v);
    });
  }
}

function cancelButton(onCancel) {
  const b = el("button", { type: "button", className: "icon cancel" });
  b.dataset.icon = "x";
  b.dataset.iconClass = "sm";
  b.dataset.tTitle = "Cancel (Esc)";
  b.dataset.tLabel = "Cancel (Esc)";
  b.title = tx("Cancel (Esc)");
  b.setAttribute("aria-label", tx("Cancel (Esc)"));
  if (typeof icon === "function") b.append(icon("x", "sm"));
  b.addEventListener("mousedown", (e) => e.preventDefault());
  b.addEventListener("click", (e) => onCancel(e));
  return b;
}

function longId(id) {
  const s = String(id || "").slice(0, 12);
  const groups = [];
  for (let i = 0; i < s.length; i += 4) groups.push(s.slice(i, i + 4));
  return groups.join("·");
}

function idText(id, tag) {
  const e = el(tag || "span", { className: "mono", title: String(id || "") }, longId(id));
  return e;
}

function track(grab, down, move, end) {
  try { grab.setPointerCapture(down.pointerId); } catch (e) { /* the pointer may be gone */ }
  const onMove = (e) => move(e);
  const onEnd = (e) => {
    grab.removeEventListener("pointermove", onMove);
    grab.removeEventListener("pointerup", onEnd);
    grab.removeEventListener("pointercancel", onEnd);
    try { grab.releasePointerCapture(down.pointerId); } catch (x) { /* already released */ }
    if (end) end(e);
  };
  grab.addEventListener("pointermove", onMove);
  grab.addEventListener("pointerup", onEnd);
  grab.addEventListener("pointercancel", onEnd);
}

function markDrop(rows, i) {
  rows.forEach((r) => r.classList.remove("dropto", "dropend"));
  if (i === rows.length && rows.length) rows[rows.length - 1].classList.add("dropend");
  else if (rows[i]) rows[i].classList.add("dropto");
}

// --- Formatting

const pad2 = (n) => String(n).padStart(2, "0");

function fmt(sec) {
  let s = Math.floor(Number(sec) || 0);
  if (s < 0) s = 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(r)}` : `${m}:${pad2(r)}`;
}

function bytes(n) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = Number(n) || 0;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u += 1;
  }
  const text = u > 0 && v < 10 ? v.toFixed(1) : String(Math.round(v));
  return `${text} ${units[u]}`;
}

function clockOf(date) {
  return `${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
}

function pageLanguage() {
  return document.documentElement.lang === "ja" ? "ja" : "en";
}

function formatWhen(date, now, lang) {
  now = now || new Date();
  lang = lang || pageLanguage();
  const thisYear = date.getFullYear() === now.getFullYear();
  let day;
  if (lang === "ja") {
    day = `${thisYear ? "" : date.getFullYear() + "/"}${date.getMonth() + 1}/${date.getDate()}`;
  } else {
    const month = date.toLocaleString("en-US", { month: "short" });
    day = `${month} ${date.getDate()}${thisYear ? "" : ", " + date.getFullYear()}`;
  }
  return `${day} ${clockOf(date)}`;
}

function fullWhen(date, lang) {
  return date.toLocaleString((lang || pageLanguage()) === "ja" ? "ja-JP" : "en-US", {
    year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit",
    hour12: false,
  });
}

function sessionDay(id) {
  return String(id || "").slice(0, 10);
}

function sessionStart(id) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?: (\d{2})(?:-(\d{2})(?:-(\d{2}))?)?)?/.exec(String(id || ""));
  if (!m) return new Date(NaN);
  return new Date(+m[1], +m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0));
}

function sessionWhen(id, now) {
  return formatWhen(sessionStart(id), now, pageLanguage());
}

function sessionName(id, now) {
  return titles[id] || sessionWhen(id, now);
}

function windowTitle(app, room, recording) {
  if (!room) return app;
  return recording ? `${room} - ${recording}` : room;
}

function sessionNotice(action, by, voice) {
  const start = action === "start";
  let text;
  if (voice) {
    text = by ? (start ? "{by} started recording the debrief" : "{by} stopped recording the debrief")
      : (start ? "Debrief recording started" : "Debrief recording stopped");
  } else {
    text = by ? (start ? "{by} started recording" : "{by} stopped recording")
      : (start ? "Recording started" : "Recording stopped");
  }
  return tx(text, { by });
}

// --- The clock and colours

function nowUs() {
  return Date.now() * 1000 + clockShift;
}

function colorOf(index) {
  const i = ((Number(index) || 0) % 8 + 8) % 8;
  return `var(--member-${MEMBER_COLORS[i]})`;
}

// --- Signatures

function changed(name, value, store) {
  const s = store || sigs;
  const text = JSON.stringify(value === undefined ? null : value);
  if (s[name] === text) return false;
  s[name] = text;
  return true;
}

// --- Keys and focus

function composing(e) {
  return !!(e.isComposing || e.keyCode === 229);
}

function enterKey(run) {
  return (e) => {
    if (e.key === "Enter" && e.target === e.currentTarget && !composing(e)) run(e);
  };
}

function editKey(e, multiline) {
  if (composing(e)) return null;
  if (e.key === "Escape") return "cancel";
  if (e.key === "Enter" && (!multiline || e.ctrlKey)) return "save";
  return null;
}

function typing() {
  const a = document.activeElement;
  if (!a) return false;
  if (a.isContentEditable) return true;
  const tag = a.tagName;
  if (tag === "SELECT" || tag === "TEXTAREA") return true;
  return tag === "INPUT" && a.type !== "range" && a.type !== "checkbox";
}

function nativeKey(e) {
  const a = document.activeElement;
  if (!a) return false;
  const k = e.key;
  if ((a.tagName === "INPUT" && a.type === "range") || a.getAttribute("role") === "separator") {
    return k.startsWith("Arrow") || k.startsWith("Page") || k === "Home" || k === "End";
  }
  const button = a.tagName === "BUTTON" || a.tagName === "SUMMARY" || (a.tagName === "INPUT" && a.type === "checkbox");
  return button && (k === " " || k === "Enter");
}

function listMove(key, i, n) {
  if (!n) return null;
  let next;
  if (key === "Home") next = 0;
  else if (key === "End") next = n - 1;
  else if (key === "ArrowDown") next = i + 1;
  else if (key === "ArrowUp") next = i - 1;
  else return null;
  return Math.max(0, Math.min(n - 1, next));
}

function arrowList(box, selector) {
  box.addEventListener("keydown", (e) => {
    if (e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
    const rows = Array.from(box.querySelectorAll(selector));
    const i = rows.indexOf(document.activeElement);
    if (i < 0) return;
    const next = listMove(e.key, i, rows.length);
    if (next === null) return;
    e.preventDefault();
    e.stopPropagation();
    rows[next].focus();
  });
}

function escapeStep(s) {
  if (s.menu || s.dialog) return "none";
  if (s.pop) return "pop";
  if (s.typing) return "blur";
  if (s.full) return "full";
  if (s.window) return "close";
  if (s.panel) return "panel";
  return "none";
}

function keysOf(e) {
  let key = null;
  const code = e.code || "";
  if (/^Key[A-Z]$/.test(code)) key = code.slice(3);
  else if (/^Digit[0-9]$/.test(code)) key = code.slice(5);
  else if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) key = code;
  else if (e.key === " ") key = "Space";
  else if (e.key === "ArrowLeft") key = "Left";
  else if (e.key === "ArrowRight") key = "Right";
  else if (e.key === "ArrowUp") key = "Up";
  else if (e.key === "ArrowDown") key = "Down";
  if (!key || (!e.ctrlKey && !e.altKey)) return null;
  const parts = [];
  if (e.ctrlKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  parts.push(key);
  return parts.join("+");
}

function hotkeyRows(hotkeys) {
  return (Array.isArray(hotkeys) ? hotkeys : []).map((h) => ({
    ...h,
    label: HOTKEY_LABELS[h.action] || h.action,
    changed: h.keys !== h.default,
    warning: h.taken ? "In use by another app" : "",
  }));
}

// --- Stored preferences

function stored(key, fallback) {
  try {
    const text = localStorage.getItem(key);
    if (text === null) return fallback;
    const value = JSON.parse(text);
    return value === null ? fallback : value;
  } catch (e) {
    return fallback;
  }
}

function store(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch (e) {
    warn(e);
  }
}

// --- Logging

function warn(e) {
  console.warn(e);
}

function appLog(level, text) {
  const budget = level === "error" || level === "warn" ? logBudgets.loud : logBudgets.rest;
  const now = Date.now();
  if (now - budget.start >= 60000) {
    const dropped = budget.dropped;
    budget.start = now;
    budget.sent = 0;
    budget.dropped = 0;
    if (dropped > 0) appLog(level, `${dropped} lines like this skipped in the last minute`);
  }
  if (budget.sent >= LOG_LINES_PER_MIN) {
    budget.dropped += 1;
    return;
  }
  budget.sent += 1;
  invoke("ui_log", { level, text: String(text) }).catch((e) => console.warn(e));
}

function errorLine(e) {
  if (e && typeof e === "object" && typeof e.stack === "string" && e.stack) {
    return e.stack.split("\n").map((l) => l.trim()).filter((l) => l).slice(0, 3).join(" | ");
  }
  if (e && typeof e === "object" && "message" in e) return String(e.message);
  return String(e);
}

function logError(e, where) {
  console.error(e);
  appLog("error", `${where}: ${errorLine(e)}`);
}

function playFailed(e) {
  if (e && (e.name === "AbortError" || e.name === "NotAllowedError")) return;
  console.warn(e);
}

window.addEventListener("error", (ev) => {
  const what = ev.error ? errorLine(ev.error) : String(ev.message);
  const file = String(ev.filename || "").split("/").pop();
  appLog("error", `uncaught: ${what} (${file}:${ev.lineno})`);
});
window.addEventListener("unhandledrejection", (ev) => {
  appLog("warn", `unhandled rejection: ${errorLine(ev.reason)}`);
});

// --- Self-report

function uiCommands(registry) {
  const out = {};
  for (const [name, c] of Object.entries(registry)) {
    const args = {};
    for (const [arg, kind] of Object.entries(c.args || {})) args[arg] = typeof kind === "function" ? kind() : kind;
    out[name] = { about: c.about, args };
  }
  return out;
}

function uiState(registry, readers) {
  const all = {};
  for (const c of Object.values(registry)) Object.assign(all, c.reads || {});
  Object.assign(all, readers || {});
  const out = {};
  for (const [name, read] of Object.entries(all)) out[name] = read();
  return out;
}

function uiRun(registry, cmd, args) {
  const c = Object.prototype.hasOwnProperty.call(registry, cmd) ? registry[cmd] : null;
  if (!c) return false;
  c.run(args === undefined ? {} : args);
  return true;
}

// --- Popups

function popupSpot(at, w, h, vw, vh, above) {
  const roomAbove = at.top - POP_GAP - POP_EDGE;
  const roomBelow = vh - POP_EDGE - POP_GAP - at.bottom;
  const preferred = above ? roomAbove : roomBelow;
  const other = above ? roomBelow : roomAbove;
  const goAbove = (preferred >= h || preferred >= other) ? above : !above;
  let left = at.left + w <= vw - POP_EDGE ? at.left : at.right - w;
  let top = goAbove ? at.top - POP_GAP - h : at.bottom + POP_GAP;
  const keep = (v, size, view) => Math.max(POP_EDGE, Math.min(v, view - POP_EDGE - size));
  left = keep(left, w, vw);
  top = keep(top, h, vh);
  return { left, top, above: goAbove };
}

const displayed = (e) => !!(e && e.getClientRects && e.getClientRects().length);

function placePopup(box) {
  if (box.hidden || !box._anchor) return;
  const { at, above } = box._anchor;
  if (at instanceof Element && !displayed(at)) return;
  const r = at instanceof Element ? at.getBoundingClientRect() : at;
  const b = box.getBoundingClientRect();
  const spot = popupSpot(r, b.width, b.height, window.innerWidth, window.innerHeight, above);
  box.style.left = `${spot.left}px`;
  box.style.top = `${spot.top}px`;
}

function openPopup(box, at, above) {
  box._anchor = { at, above: !!above };
  if (at instanceof Element && !displayed(at)) {
    box.hidden = true;
    return;
  }
  placePopup(box);
}

const placeAll = () => document.querySelectorAll("[popover]").forEach((p) => placePopup(p));
window.addEventListener("resize", placeAll);
document.addEventListener("scroll", placeAll, true);

// Popovers are shown and hidden only through `hidden`; an open one is re-opened so that it stays
// in the top layer, also above a modal dialog opened later. It is placed again once shown: while
// it was still closed it had no size, so it may have been put where it does not fit.
function syncPopover(p) {
  try {
    if (p.matches(":popover-open")) p.hidePopover();
    if (!p.hidden) {
      p.showPopover();
      placePopup(p);
    }
  } catch (e) { /* not connected, or the Popover API is missing */ }
}
new MutationObserver((records) => {
  for (const r of records) if (r.target.hasAttribute("popover")) syncPopover(r.target);
}).observe(document.documentElement, { subtree: true, attributes: true, attributeFilter: ["hidden"] });
const openModal = HTMLDialogElement.prototype.showModal;
HTMLDialogElement.prototype.showModal = function (...args) {
  const r = openModal.apply(this, args);
  document.querySelectorAll("[popover]").forEach((p) => { if (!p.hidden) syncPopover(p); });
  return r;
};

// --- Ink

function inkAlpha(s, drawing, m, playing, now) {
  if (drawing) return 1;
  if (!playing && Math.abs(m - s.m) <= 1) return 1;
  return Math.max(0, 1 - (now - s.at) / INK_FADE_MS);
}

// --- Window state change lists

function applyList(list, change, id) {
  const index = new Map();
  for (const item of list || []) index.set(item[id], item);
  for (const item of (change && change.upsert) || []) index.set(item[id], item);
  const order = change && Array.isArray(change.order) ? change.order : (list || []).map((item) => item[id]);
  return order.filter((key) => index.has(key)).map((key) => index.get(key));
}

function applyState(base, changed) {
  const next = Object.assign({}, base);
  for (const [key, value] of Object.entries(changed || {})) {
    next[key] = key in STATE_LISTS ? applyList(base ? base[key] : [], value, STATE_LISTS[key]) : value;
  }
  return next;
}
