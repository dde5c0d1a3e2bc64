"use strict";
// The sidebar's recordings list, start button, capture dock and the user's own row: the live row,
// one row per recording with its state (export or receive bar, analysis, Watch Party), its menu,
// and the capture dock with the source and microphone pop-ups and their meters.

const PEAK_HOLD_MS = 1500;
const rates = {};

function renderStartButton() {
  const b = $("startbtn");
  const state = recordButtons(st).game;
  const voice = !!(st.active_set && st.active_set.voice);
  if (changed("startbtn", [state, voice, language])) {
    const text = state === "stop" ? (voice ? "Stop debrief" : "Stop recording") : "Start recording";
    const parts = [el("span", { className: "dot" }), el("span", {}, t(text))];
    if (state === "stop") parts.push(el("span", { className: "timer" }, recTimer()));
    b.replaceChildren(...parts);
    b.classList.toggle("on", state === "stop");
  }
  b.disabled = state !== "start" && state !== "stop";
}
$("startbtn").addEventListener("click", () => toggleRecording(false));

function recTimer() {
  const a = st && st.active_set;
  return a ? fmt((nowUs() - Number(a.start_us)) / 1e6) : "";
}

// Every running timer of the page follows the corrected clock.
function tickSide() {
  const text = recTimer();
  for (const e of document.querySelectorAll(".timer")) if (e.textContent !== text) e.textContent = text;
}

function receiving(s) {
  const have = Number(s.progress && s.progress.have) || 0;
  const totalBytes = Number(s.progress && s.progress.total) || 0;
  if (!onThisPc(s) || s.declined || !totalBytes || have >= totalBytes) {
    delete rates[s.id];
    return null;
  }
  const now = Date.now();
  const list = rates[s.id] || (rates[s.id] = []);
  const last = list[list.length - 1];
  if (!last || last.have !== have || now - last.t > REFRESH_MS) list.push({ t: now, have });
  while (list.length && now - list[0].t > RATE_WINDOW_MS) list.shift();
  const speed = rateOf(list, now);
  return { n: Math.floor((have / totalBytes) * 100), stuck: !!s.progress.stuck, speed,
    left: speed ? (totalBytes - have) / speed : null, have, total: totalBytes };
}

function receiveText(r) {
  let text = `${r.n}%`;
  if (r.speed) text += ` · ${bytes(r.speed)}/s · ${fmt(r.left)}`;
  return text;
}

// The bar of a row: its export while one runs, else its download while it is received.
function sessionState(s) {
  const x = exportState(s.id);
  const r = receiving(s);
  let parts = null;
  if (x && x.kind === "running") parts = ["film", x.text, x.fraction, x.folder || ""];
  else if (r && !r.stuck) parts = ["download", receiveText(r), r.n / 100, ""];
  if (!parts) return null;
  const [name, text, fraction, tip] = parts;
  const bar = el("i", { className: "bar" }, el("b"));
  bar.firstChild.style.width = `${Math.min(100, Math.max(0, fraction * 100))}%`;
  return el("div", { className: "state", title: tip }, icon(name, "sm"), el("span", { className: "pct" }, text), bar);
}

// --- Watch Party marks of a row

function watchersOf(id) {
  const w = st && st.party && st.party.watching;
  return w && Array.isArray(w[id]) ? w[id].filter((x) => typeof x === "string") : [];
}

function watchWith(id) {
  return openSession(id).then(() => setParty(true));
}

function wpPill(s) {
  const who = watchersOf(s.id);
  if (!who.length) return null;
  const faces = avatars(who.slice(0, 2), "xs");
  const title = who.map((id) => nameOf(id)).join(", ");
  if (who.includes(st.id) || !onThisPc(s)) return el("span", { className: "wppill", title }, faces);
  const b = el("button", { type: "button", className: "wppill", title }, faces, icon("users", "sm"), t("Join"));
  b.addEventListener("click", (e) => { e.stopPropagation(); watchWith(s.id); });
  return b;
}

function wtButton(s) {
  const mine = watchersOf(s.id).includes(st.id);
  const b = el("button", { type: "button", className: "icon sm wt", title: t(mine ? "Leave the Watch Party" : "Watch Party") }, icon("users", "sm"));
  b.setAttribute("aria-pressed", String(mine));
  b.addEventListener("click", (e) => {
    e.stopPropagation();
    if (mine) setParty(false);
    else watchWith(s.id);
  });
  return b;
}

function missingText(code) {
  return { screen: "Screen off", muted: "Muted", no_mic: "No microphone" }[code] || "No sound";
}

function missingPills() {
  return ((st.capture && st.capture.missing) || []).map((code) =>
    el("span", { className: "pill warn" }, icon(code === "screen" ? "monitor-off" : "mic-off", "sm"), t(missingText(code))));
}

function liveRow() {
  const a = st.active_set;
  const s = setById(a.id) || { id: a.id };
  const by = recordingMatch() || (a.by ? t("by {name}", { name: nameOf(a.by) }) : "");
  const row = el("div", { className: "srow live" },
    thumbBox(s, true),
    el("div", { className: "body" },
      el("div", { className: "l1" }, icon("rec", "sm"), el("b", {}, t("Recording")), el("span", { className: "timer" }, recTimer()), wpPill(s)),
      el("div", { className: "l2" }, ...missingPills(), by)));
  row.dataset.set = a.id;
  row.classList.toggle("on", selected === a.id && nowView);
  clickable(row, () => openNow());
  return row;
}

function sessionRow(s) {
  const row = el("div", { className: "srow" });
  row.dataset.set = s.id;
  row.classList.toggle("on", selected === s.id);
  row.classList.toggle("gone", !onThisPc(s));
  const analysis = runningMark(s);
  const watchers = watchersOf(s.id);
  row.classList.toggle("run", !!analysis);
  row.classList.toggle("wp", watchParty && watchers.includes(st.id));
  const debriefing = st.active_set && st.active_set.voice && st.active_set.of === s.id;
  const l1 = el("div", { className: "l1" }, el("b", { title: s.title ? "" : sessionName(s.id) }, sessionName(s.id)), debriefPill(s));
  if (debriefing) l1.append(el("span", { className: "dot rec", title: t("Recording audio") }), ...missingPills());
  const pill = wpPill(s);
  if (pill) l1.append(pill);
  const bar = sessionState(s);
  const l2 = el("div", { className: "l2" });
  if (bar) l2.append(bar);
  else {
    const length = s.end_us && s.start_us ? fmt((Number(s.end_us) - Number(s.start_us)) / 1e6) : "";
    const start = s.title ? new Date(Number(s.start_us) / 1000).toLocaleTimeString(lang || undefined, { hour: "2-digit", minute: "2-digit" }) : "";
    l2.append([length, onThisPc(s) ? bytes(sizeOf(s)) : "", start].filter(Boolean).join(" · "));
    if (s.imported_by) l2.append(importedPill(s));
    if (onThisPc(s) && (watchers.includes(st.id) || !watchers.length)) l2.append(wtButton(s));
  }
  const body = el("div", { className: "body" }, l1, l2);
  if (!onThisPc(s) || bar) body.append(whereLine(s));
  row.append(thumbBox(s, false), body);
  if (analysis) row.append(el("span", { className: "runmark", title: analysis }, icon("cpu", "sm")));
  clickable(row, () => openSession(s.id));
  row.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    openMenu(sessionMenu(s), e);
  });
  return row;
}

function whereLine(s) {
  const line = el("div", { className: "l3" }, bytes(sizeOf(s)));
  const r = receiving(s);
  let b = null;
  if (r) b = el("button", { type: "button", className: "icon", title: t("Cancel download") }, icon("x", "sm"));
  else if (canDownload(s)) b = el("button", { type: "button", className: "icon", title: t("Download") }, icon("download", "sm"));
  if (b) {
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      run(r ? "cancel_download" : "download_set", { room: s.room, set: s.id });
    });
    line.append(b);
  }
  return line;
}

function sessionMenu(s) {
  const here = onThisPc(s);
  const items = [
    { label: t("Export…"), icon: "upload", disabled: s.live || !here, run: () => exportSet(s.id) },
    { label: t("Open folder"), icon: "folder", disabled: s.live || !(Number(s.progress && s.progress.have) > 0),
      run: () => dialog("open_set_folder", { room: s.room, set: s.id }).catch(fail) },
  ];
  if (s.declined && canDownload(s)) items.push({ label: t("Download"), icon: "download", run: () => run("download_set", { room: s.room, set: s.id }) });
  items.push({ label: t("Copy link"), icon: "link", run: () => copyText(momentLink(s.id, 0), "Link copied") });
  const ai = eventsOf(s).some((e) => e.source === "ai");
  items.push({ label: t("Delete AI notes"), icon: "trash", disabled: !ai, run: () => deleteAiNotes(s) });
  items.push({ separator: true });
  items.push({ label: t("Delete…"), icon: "trash", danger: true, disabled: !canDelete(s), run: () => confirmDelete([s.id]) });
  items.push(roomDeleteItem(s, () => confirmDeleteEverywhere(s.id)));
  return items;
}

async function deleteAiNotes(s) {
  if (!(await ask(t("Delete AI notes?"), t("Delete"), true))) return;
  await run("delete_ai_notes", { room: s.room, set: s.id });
}

function renderSessions() {
  if (!inRoom()) return;
  const rows = recordingRows();
  const sig = [rows.map(rowSignature), watchParty, st.active_set && watchersOf(st.active_set.id), recordingMatch(),
    page, selected, nowView, st.active_set, (st.peers || []).map((p) => p.connected), language, st.names, st.colors, st.avatars,
    st.capture && st.capture.missing];
  if (!changed("sessions", sig)) return;
  const box = $("sessions");
  const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.set : null;
  const list = [];
  if (st.active_set && !st.active_set.voice) list.push(liveRow());
  for (const s of rows) list.push(sessionRow(s));
  if (!list.length) list.push(el("p", { className: "empty" }, t("No recordings yet")));
  box.replaceChildren(...list);
  if (focused) {
    const again = box.querySelector(`.srow[data-set="${CSS.escape(focused)}"]`);
    if (again) again.focus();
  }
}
arrowList($("sessions"), ".srow");

// --- The capture dock: what this PC sends and its microphone

const meters = { app: { v: 0, peak: 0, at: 0 }, mic: { v: 0, peak: 0, at: 0 } };
const METER_MIN_DB = -60;
const METER_TICKS = [-60, -40, -20, -10, 0];
const METER_YELLOW_DB = -20;
const METER_RED_DB = -9;
let micClipping = false;

const toDb = (v) => (v > 0 ? 20 * Math.log10(v) : -Infinity);
const meterPos = (d) => Math.min(1, Math.max(0, (d - METER_MIN_DB) / -METER_MIN_DB));
const micLevel = (v, muted) => (muted ? 0 : Math.round(meterPos(toDb(v)) * 100) / 100);

function showPop(children, anchor, cls) {
  if (popBox.hidden) popReturn = document.activeElement;
  popBox.className = cls ? `pop ${cls}` : "pop";
  popBox.replaceChildren(...children);
  popBox.hidden = false;
  openPopup(popBox, anchor, true);
}

function sourceLabel(source) {
  if (!source) return t("Screen off");
  if (source.kind === "display") return t("Display {n}", { n: source.index });
  return source.title || "";
}

function captureStates() {
  const c = (st && st.capture) || {};
  const problem = captureProblem(c);
  const screen = !c.source ? "off" : problem ? "warn" : "on";
  let sub = "";
  if (screen === "off") sub = t("Click to choose");
  else if (screen === "warn") sub = t(problem);
  else if (!st.recording) sub = c.sharing && !c.live ? t("Starting…") : t("Standby");
  const muted = !!(c.mix && c.mix.mic && c.mix.mic.muted);
  return { c, screen, sub, muted };
}

function micTitle(muted) {
  if (micClipping) return t("Microphone input is too loud and distorting");
  return `${t(muted ? "Unmute microphone" : "Mute microphone")} (M)`;
}

function renderCapture() {
  const { c, screen, sub, muted } = captureStates();
  const label = sourceLabel(c.source);
  if (changed("screencap", [screen, label, sub, language])) {
    $("screencap").className = `cap ${screen}`;
    $("screenicon").replaceChildren(icon(!c.source ? "monitor-off" : c.source.kind === "window" ? "window" : "monitor"));
    $("screentitle").textContent = label;
    $("screensub").textContent = sub;
    $("screenbtn").title = `${t(c.source && !c.source_lost ? "Turn screen off" : "Choose what to send")} (V)`;
  }
  if (changed("miccap", [muted, language, micClipping])) {
    $("miccap").className = `cap mic ${muted ? "off" : "on"}`;
    const b = $("micbtn");
    b.querySelector(".slot").replaceChildren(icon(muted ? "mic-off" : "mic"));
    b.setAttribute("aria-pressed", String(!muted));
    b.title = micTitle(muted);
  }
}

async function stopScreen() {
  if (st && st.recording && !(await ask(t("Turn screen off?"), t("Turn off"), false))) return;
  return run("set_source", { source: null });
}

async function openSource(anchor) {
  let list = [];
  try {
    list = (await invoke("list_sources")) || [];
  } catch (e) {
    fail(e);
  }
  const current = JSON.stringify(st && st.capture ? st.capture.source : null);
  const entry = (x) => {
    const size = x.width && x.height ? `${x.width}×${x.height}` : "";
    const b = el("button", { type: "button", className: "src" }, el("span", {}, sourceLabel(x.id)),
      el("small", {}, size), JSON.stringify(x.id) === current ? icon("check", "sm") : null);
    b.addEventListener("click", () => { closePop(); run("set_source", { source: x.id }); });
    return b;
  };
  const kindOf = (x) => (x && x.id && x.id.kind) || "";
  const windows = list.filter((x) => kindOf(x) === "window");
  const displays = list.filter((x) => kindOf(x) === "display");
  const parts = [el("b", {}, t("Windows")), ...(windows.length ? windows.map(entry) : [el("p", { className: "empty" }, t("No windows"))]),
    el("hr"), el("b", {}, t("Displays")), ...displays.map(entry)];
  if (st && st.capture && st.capture.source) {
    const off = el("button", { type: "button" }, icon("monitor-off", "sm"), t("Turn screen off"));
    off.addEventListener("click", () => { closePop(); stopScreen(); });
    parts.push(off);
  }
  parts.push(el("hr"), el("b", {}, t("App sound")), meterBox("app"));
  showPop(parts, anchor);
  drawMeter("app");
}

async function openMic(anchor) {
  let list = [];
  try {
    list = await invoke("list_mics");
  } catch (e) {
    list = [];
  }
  if (!Array.isArray(list)) list = [];
  const mics = list.filter((m) => m && typeof m.id === "string");
  const sel = el("select", {}, el("option", { value: "" }, t("Default microphone")),
    ...mics.map((m) => el("option", { value: m.id }, String(m.name || m.id))));
  sel.setAttribute("aria-label", t("Microphone"));
  const current = st && st.capture ? st.capture.mic : null;
  sel.value = mics.some((m) => m.id === current) ? current : "";
  sel.addEventListener("change", () => run("set_mic", { id: sel.value }));
  showPop([el("b", {}, t("Microphone")), sel, meterBox("mic")], anchor);
  drawMeter("mic");
}

function mixOf(kind) {
  const m = st && st.capture && st.capture.mix && st.capture.mix[kind];
  return { volume: m && Number.isFinite(Number(m.volume)) ? Number(m.volume) : 1, muted: !!(m && m.muted) };
}

// A volume slider, a mute button and a level bar with its peak mark and dB scale.
function meterBox(kind) {
  const mix = mixOf(kind);
  const label = t(kind === "app" ? "App sound" : "Microphone");
  const range = el("input", { type: "range", min: "0", max: "1", step: String(VOLUME_STEP), value: String(mix.volume) });
  range.setAttribute("aria-label", label);
  const icons = kind === "app" ? ["volume-2", "volume-x"] : ["mic", "mic-off"];
  const mute = el("button", { type: "button", className: "icon sm", title: t("Mute") });
  const fill = el("b", { className: "fill" });
  const peak = el("i", { className: "peak" });
  const db = el("span", { className: "db" });
  const bar = el("div", { className: "mbar" }, fill, peak);
  bar.style.setProperty("--yellow", String(meterPos(METER_YELLOW_DB)));
  bar.style.setProperty("--red", String(meterPos(METER_RED_DB)));
  const scale = el("div", { className: "mscale" }, ...METER_TICKS.map((d) => {
    const tick = el("span", {}, d < 0 ? `\u2212${-d}` : String(d));
    tick.style.left = `${meterPos(d) * 100}%`;
    return tick;
  }));
  const show = (m) => {
    mute.replaceChildren(icon(m.muted ? icons[1] : icons[0], "sm"));
    mute.classList.toggle("warn", m.muted);
    bar.classList.toggle("muted", m.muted);
  };
  show(mix);
  const send = (muted) => run("set_mix", { kind, volume: Number(range.value), muted }, null)
    .then(() => refresh()).then(() => show(mixOf(kind))).catch(warn);
  range.addEventListener("input", () => send(mixOf(kind).muted));
  mute.addEventListener("click", () => send(!mixOf(kind).muted));
  const box = el("div", { className: "meterbox" }, el("div", { className: "row" }, mute, range, db), bar, scale);
  box.dataset.kind = kind;
  return box;
}

// Keeps the level and its held peak; moves the meter of that kind when it is on screen.
function drawMeter(kind, v, clip) {
  const m = meters[kind];
  const now = performance.now();
  if (v !== undefined) {
    m.v = v;
    if (v >= m.peak || now - m.at > PEAK_HOLD_MS) { m.peak = v; m.at = now; }
  }
  const box = popBox.hidden ? null : popBox.querySelector(`.meterbox[data-kind="${kind}"]`);
  if (!box) return;
  box.querySelector(".fill").style.width = `${meterPos(toDb(m.v)) * 100}%`;
  box.querySelector(".peak").style.left = `${meterPos(toDb(m.peak)) * 100}%`;
  const bar = box.querySelector(".mbar");
  bar.classList.toggle("clip", !!clip);
  bar.classList.toggle("quiet", m.peak === 0);
  const d = toDb(m.peak);
  box.querySelector(".db").textContent = d > METER_MIN_DB ? `${Math.round(d) < 0 ? "\u2212" : ""}${Math.abs(Math.round(d))} dB` : "";
}

$("screenbtn").addEventListener("click", (e) => {
  const c = (st && st.capture) || {};
  if (c.source && !c.source_lost) stopScreen();
  else openSource($("screenmore"));
  e.stopPropagation();
});
$("screenmore").addEventListener("click", () => openSource($("screenmore")));
$("micmore").addEventListener("click", () => openMic($("micmore")));
$("micbtn").addEventListener("click", () => {
  const mix = (st && st.capture && st.capture.mix && st.capture.mix.mic) || {};
  const v = Number.isFinite(mix.volume) ? mix.volume : 1;
  run("set_mix", { kind: "mic", volume: v, muted: !mix.muted }).then(() => refresh()).catch(warn);
});

pageBridge.listen("levels", (e) => {
  if (document.hidden || !st) return;
  const p = e.payload || {};
  const clip = p.clip || {};
  for (const kind of ["app", "mic"]) drawMeter(kind, Number(p[kind]) > 0 ? Number(p[kind]) : 0, !!clip[kind]);
  micClipping = !!clip.mic;
  const { muted } = captureStates();
  const bar = $("miclvl").firstChild;
  if (bar) bar.style.width = `${micLevel(meters.mic.v, muted) * 100}%`;
  $("miccap").classList.toggle("clip", micClipping);
  $("micbtn").title = micTitle(muted);
});

// The user's row: avatar, name and short id, the API and relay badges.
function renderDock() {
  renderCapture();
  if (changed("me", [st.name, st.id, look(st.id), language])) {
    $("meav").replaceChildren(avatar(st.id, "lg", "on"));
    $("mename").textContent = st.name || t("You");
    $("meid").textContent = longId(st.id);
    $("meid").title = st.id;
  }
  $("apibadge").hidden = !(st.api && st.api.on);
  const relayed = (st.peers || []).some((p) => p.connected && p.path === "relay");
  const badge = $("netbadge");
  badge.hidden = !relayed;
  if (relayed && changed("netbadge", language)) {
    badge.replaceChildren(icon("relay", "sm"), el("span", {}, t("Via relay")));
  }
}

$("meav").addEventListener("click", () => { if (st) openProfile(st.id); });
$("apibadge").addEventListener("click", () => openSettings("api"));
$("netbadge").addEventListener("click", () => openDiagnostics());
$("gear").addEventListener("click", () => openSettings());
