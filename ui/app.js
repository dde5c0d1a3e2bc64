"use strict";
// The main window controller: the operation runners, the page's copy of the window state and its
// serialised refresh, the render steps in order, the title, the last place, the recovery notice,
// confirmations, page switching, full screen and idling, the side panel and the sidebar, the edit
// menu of text fields; the shared popup menu; the page's keys; the notices, updates, window
// events, chimes, native menu actions and the window's self-report.

// --- Operation runners

// Runs the operation; on success `then` gets the result (the state refresh when `then` is not
// given, nothing when it is null); a failure of either shows the error notice.
function run(cmd, args, then) {
  const next = then === undefined ? refresh : then;
  return invoke(cmd, args)
    .then((result) => (next ? next(result) : undefined))
    .catch((e) => fail(e));
}

// Runs the operation; a failure only goes to the console.
function quiet(cmd, args) {
  return invoke(cmd, args).catch((e) => console.warn(e));
}

// Copies the text and confirms it with a notice; a failure shows the error notice.
function copyText(text, message) {
  return navigator.clipboard.writeText(String(text)).then(() => flash(message), (e) => fail(e));
}

// --- Constants and page state

const TICK_MS = 150;
const REFRESH_MS = 1000;
const PLUGINS_MS = 5000;
const IDLE_MS = 2500;
const UNDO_MS = 8000;
const WIDE_PANEL = 1240;
const STEP = { small: 1, normal: 5, big: 10, huge: 60 };
const VOLUME_STEP = 0.05;
const SPEEDS = [0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4];
const MAX_KEYED = 6;
const OSD_MS = 1200;
const SEEKWHO_MS = 4000;
const DOUBLE_CLICK_MS = 250;
const NOTE_STEP_GAP = 0.5;
const GAP = 6;
const STRIP = 26;
const MINI_MS = 100;
const MINI_MIN_PX = 96;
document.documentElement.style.setProperty("--strip", `${STRIP}px`);

let st = null;
let stBase = null;
let stVersion = null;
let refreshing = null;
let refreshAgain = false;
let idx = null;
let idxPlugins = null;
let ready = false;
let lang = "";
let page = "player";
let nowView = false;
let nowSet = null;
let selected = null;
let importedIds = new Set();
const speaking = new Set();
let full = false;
let boardFull = false;
let idleTimer = null;
let sidebar = stored("sidebar", true) !== false;
let panel = stored("panel", true) !== false;
let panelOpen = false;
let debriefOpen = null;
let partyRoom = null;
let restored = false;
let played = false;
let listening = false;

// The player's, Watch Party's and sound's state (their own parts fill it in).
let clock = { playing: false, pos: 0, at: 0 };
const positions = {};
let liveClock = null;
let rate = 1;
let volume = Math.min(1, Math.max(0, Number(stored("volume", 1)) || 0));
let muted = false;
let live = false;
let watchParty = false;
let partyLast = null;
let partyLayout = null;
let drag = null;
let held = null;
let actedAt = 0;
let seekRun = null;
let gameSound = stored("gameSound", null);
let receive = stored("receive", null);
let voiceSide = stored("voiceSide", "auto");
let voiceToneChoice = stored("voiceTone", "clear");
let quick = null;
let undo = null;
let exporting = null;
let exported = null;
let plugins = null;
let pluginsGen = 0;
let items = [];
let moments = [];
let menuReturn = null;
let popReturn = null;
let menuAnchor = null;

// --- Accessors of the current state

function peerOf(id) {
  return (st && Array.isArray(st.peers) ? st.peers : []).find((p) => p.id === id) || null;
}

function nameOf(id) {
  if (st && id === st.id) return st.name || t("You");
  const named = st && st.names && hasOwn(st.names, id) ? st.names[id] : "";
  return named || longId(id);
}

function people() {
  if (!st) return [];
  return [st.id, ...(Array.isArray(st.peers) ? st.peers.map((p) => p.id) : [])];
}

function liveSet() {
  return (st && Array.isArray(st.sets) ? st.sets : []).find((s) => s.live) || null;
}

function inRoom() {
  return !!(st && st.room && !st.room.pending);
}

function setById(id) {
  return (st && Array.isArray(st.sets) ? st.sets : []).find((s) => s.id === id) || null;
}

function showingNow() {
  return nowView || !selected;
}

function followingLive() {
  return live && !!selected && !!setById(selected) && !!setById(selected).live;
}

function livePinned() {
  return followingLive() && !!liveClock && liveClock.pos !== null;
}

// --- Refreshing

function refresh() {
  if (refreshing) {
    refreshAgain = true;
    return refreshing;
  }
  refreshing = (async () => {
    try {
      do {
        refreshAgain = false;
        await update();
      } while (refreshAgain);
    } finally {
      refreshing = null;
    }
  })();
  return refreshing;
}

// Runs one render step; an error is logged and the next step still runs.
function guarded(where, name, fn) {
  try {
    fn();
  } catch (e) {
    logError(e, `${where} ${name}`);
  }
}

const RENDER_STEPS = [
  ["renderShell", () => renderShell()],
  ["renderTitle", () => renderTitle()],
  ["renderStart", () => renderStart()],
  ["renderSide", () => renderSide()],
  ["renderNotices", () => renderNotices()],
  ["renderPlayer", () => renderPlayer()],
  ["renderEvents", () => renderEvents()],
  ["renderAnalysis", () => renderAnalysis()],
  ["renderDebriefs", () => renderDebriefs()],
  ["renderTools", () => renderTools()],
  ["renderRoom", () => renderRoom()],
  ["renderRecovery", () => renderRecovery()],
  ["renderOpenDialogs", () => renderOpenDialogs()],
];

async function update() {
  const answer = await invoke("state", { watching: liveWatching(), since: stVersion });
  const whole = hasOwn(answer || {}, "full");
  stBase = whole ? answer.full : applyState(stBase, answer.changed);
  stVersion = answer.version;
  st = Object.assign({}, stBase);
  clockShift = Number(st.now_us) - Date.now() * 1000;
  const touched = (key) => whole || hasOwn(answer.changed || {}, key);

  if (!idx || idxPlugins !== plugins || touched("events") || touched("sets") || touched("names") || touched("lang")) {
    idx = indexOf(st);
    idxPlugins = plugins;
  }
  if (touched("sets")) {
    for (const key of Object.keys(titles)) delete titles[key];
    importedIds = new Set();
    for (const s of st.sets || []) {
      if (s.title) titles[s.id] = s.title;
      for (const p of s.players || []) if (p.imported) importedIds.add(p.owner);
    }
  }
  for (const p of st.peers || []) {
    if (p.speaking) speaking.add(p.id);
    else speaking.delete(p.id);
  }
  if (st.lang !== lang) {
    lang = st.lang;
    setLanguage(lang === "ja" ? "ja" : "en");
    for (const key of Object.keys(sigs)) delete sigs[key];
  }

  if (boardWindow) {
    guarded("board", "renderShell", () => renderShell());
    guarded("board", "renderBoard", () => renderBoard());
    return;
  }

  if (!ready) {
    ready = true;
    pollPlugins();
  }
  if (selected && !setById(selected)) selected = null;
  if (!st.recording) played = false;
  if (nowView && !(st.active_set && st.active_set.voice)) followNow();
  if (nowView && !liveSet() && nowSet) {
    const ended = nowSet;
    nowView = false;
    nowSet = null;
    const s = setById(ended);
    if (s && !s.of && page === "player") openFromStart(ended);
  }
  if (st.active_set && st.active_set.voice) debriefOpen = st.active_set.id;

  const roomId = st.room ? st.room.id : "";
  if (roomId !== partyRoom) {
    partyRoom = roomId;
    endCardEdit();
    if (inRoom()) {
      await joinParty();
      st = await invoke("state");
      stVersion = null;
      idx = indexOf(st);
      idxPlugins = plugins;
    }
  }
  if (!drag && watchParty && st.party && st.party.on && changed("partyshared", st.party.shared, partySigs)) {
    applyParty(st.party.shared);
  }

  for (const [name, step] of RENDER_STEPS) guarded("render", name, step);
  markLive();

  if (restored) {
    saveLast();
  } else {
    restored = true;
    if (inRoom()) restoreLast();
  }
}

// The signature of the last shared Watch Party view applied.
const partySigs = {};

// --- Page frame, title, last place and recovery

function panelShown() {
  return window.innerWidth > WIDE_PANEL ? panel : panelOpen;
}

function renderShell() {
  const inside = inRoom();
  if (boardWindow) {
    $("start").hidden = true;
    $("app").hidden = !st;
    $("roompage").hidden = false;
    $("playerpage").hidden = true;
    return;
  }
  $("start").hidden = !st || inside;
  $("app").hidden = !st || !inside;
  $("roompage").hidden = page !== "room";
  $("playerpage").hidden = page !== "player";
  const shown = page === "player" && !!selected;
  const body = document.body.classList;
  body.toggle("noside", !sidebar);
  body.toggle("nopanel", (window.innerWidth > WIDE_PANEL && !panel) || !shown);
  body.toggle("panelopen", window.innerWidth <= WIDE_PANEL && panelOpen && shown);
  body.toggle("full", full);
}

function renderTitle() {
  const room = inRoom() ? st.room.name : "";
  const s = setById(selected);
  const recording = page === "player" && s && !s.live ? sessionName(s.id) : "";
  const title = windowTitle(st.app, room, recording);
  if (!changed("wintitle", title)) return;
  try {
    Promise.resolve(pageBridge.window.setTitle(title)).catch((e) => console.warn(e));
  } catch (e) {
    console.warn(e);
  }
}

function saveLast() {
  if (!inRoom()) return;
  const list = $("reviewlist");
  const last = {
    room: st.room.id,
    page,
    tab: roomTab,
    set: page === "player" && !nowView ? selected : null,
    scroll: Math.round(list ? list.scrollTop : 0),
  };
  if (changed("last", last)) store("last", last);
}

function restoreLast() {
  const last = stored("last", null);
  if (!last || typeof last !== "object" || last.room !== st.room.id) return;
  if (last.set && setById(last.set)) {
    openSession(last.set);
    refresh().then(() => { $("reviewlist").scrollTop = Number(last.scroll) || 0; }, warn);
  } else if (last.page === "room" && last.tab) {
    showRoomTab(last.tab);
  }
}

function renderRecovery() {
  const box = $("recovery");
  if (!st.recovery) {
    box.hidden = true;
    return;
  }
  $("recoverymsg").textContent = t(st.recovery);
  $("rinfo").textContent = st.previous_version
    ? t("Version {version}, previous run {previous}", { version: st.version, previous: st.previous_version })
    : t("Version {version}", { version: st.version });
  box.hidden = false;
}

// --- Confirmation

let confirmAnswer = null;

function ask(title, action, danger) {
  const dlg = $("confirm");
  if (confirmAnswer) confirmAnswer(false);
  $("confirmtitle").textContent = title;
  const yes = $("confirmyes");
  yes.textContent = action;
  yes.classList.toggle("danger", !!danger);
  yes.classList.toggle("primary", !danger);
  return new Promise((resolve) => {
    confirmAnswer = (value) => {
      confirmAnswer = null;
      resolve(value);
    };
    if (!dlg.open) dlg.showModal();
    (danger ? $("confirmno") : yes).focus();
  });
}

$("confirmyes").addEventListener("click", () => {
  const answer = confirmAnswer;
  confirmAnswer = null;
  $("confirm").close();
  if (answer) answer(true);
});
$("confirm").addEventListener("close", () => { if (confirmAnswer) confirmAnswer(false); });

// --- Recording for the room

function toggleRecording(debrief) {
  if (!st) return;
  const buttons = recordButtons(st);
  const state = debrief ? buttons.debrief : buttons.game;
  if (state !== "start" && state !== "stop") return;
  const stopping = state === "stop";
  const voice = stopping ? !!(st.active_set && st.active_set.voice) : debrief;
  const [title, action] = stopping
    ? (voice ? ["Stop the debrief recording?", "Stop debrief"] : ["Stop recording for everyone?", "Stop recording"])
    : (voice ? ["Record the debrief for everyone?", "Record debrief"] : ["Start recording for everyone?", "Start recording"]);
  return ask(t(title), t(action), stopping).then((yes) => {
    if (!yes) return undefined;
    if (stopping) return run("stop_recording");
    return run("start_recording", voice ? { kind: "debrief" } : {});
  });
}

// --- Pages, full screen and idling

function go(p) {
  if (p !== page) closeQuick(false);
  if (p !== "player" && full) toggleFull();
  if (boardFull && !(p === "room" && roomTab === "board")) toggleBoardFull();
  page = p;
  if (p !== "player") nowView = false;
  closeMenu();
  if (st) {
    delete sigs.sessions;
    guarded("render", "renderShell", () => renderShell());
    guarded("render", "renderSide", () => renderSide());
    guarded("render", "placeTiles", () => placeTiles());
  }
  return refresh().catch(warn);
}

function toggleFull() {
  if (page === "room" && roomTab === "board") {
    toggleBoardFull();
    return;
  }
  if (page !== "player" && !full) go("player");
  full = !full;
  $("playerpage").classList.toggle("full", full);
  renderShell();
  delete sigs.fullicon;
  setFull(full);
  wake();
}

function wake() {
  const body = document.body.classList;
  body.remove("still", "idle");
  $("exitfull").hidden = !(full || boardFull);
  clearTimeout(idleTimer);
  idleTimer = null;
  if (!(full || boardFull)) return;
  idleTimer = setTimeout(() => {
    body.add("still");
    if (boardFull || clock.playing) body.add("idle");
  }, IDLE_MS);
}

function showPanel(on) {
  if (window.innerWidth > WIDE_PANEL) {
    panel = !!on;
    store("panel", panel);
  } else {
    panelOpen = !!on;
  }
  renderShell();
  if (st) guarded("render", "renderHeader", () => renderHeader(setById(selected)));
  setTimeout(() => placeTiles(), 0);
}

function togglePanel() {
  showPanel(!panelShown());
}

function toggleSidebar() {
  sidebar = !sidebar;
  store("sidebar", sidebar);
  renderShell();
}

document.addEventListener("mousemove", () => wake());
window.addEventListener("resize", () => { if (st) renderShell(); });
$("full").addEventListener("click", () => toggleFull());
$("exitfull").addEventListener("click", () => toggleFull());
$("panelbtn").addEventListener("click", () => togglePanel());

// --- The edit menu of text fields

function editableField(e) {
  if (!e) return null;
  if (e.tagName === "TEXTAREA") return e;
  if (e.tagName === "INPUT" && !["range", "checkbox", "radio", "button", "submit", "reset", "file"].includes(e.type)) return e;
  return null;
}

document.addEventListener("contextmenu", (e) => {
  if (e.defaultPrevented) return;
  e.preventDefault();
  const field = editableField(e.target);
  const selection = String(window.getSelection ? window.getSelection() : "");
  if (!field && !selection) return;
  const editable = !!field && !field.readOnly && !field.disabled;
  const fieldSelection = !!field && field.selectionStart !== field.selectionEnd;
  const list = [];
  if (field) list.push({ label: t("Cut"), icon: "scissors", disabled: !(editable && fieldSelection), run: () => document.execCommand("cut") });
  list.push({ label: t("Copy"), icon: "copy", disabled: !(field ? fieldSelection : selection), run: () => document.execCommand("copy") });
  if (field) {
    list.push({ label: t("Paste"), icon: "clipboard", disabled: !editable, run: () => pasteInto(field) });
    list.push({ label: t("Select all"), run: () => { field.focus(); field.select(); } });
  }
  openMenu(list, e);
});

function pasteInto(field) {
  navigator.clipboard.readText().then((text) => {
    field.focus();
    const a = field.selectionStart ?? field.value.length;
    const b = field.selectionEnd ?? a;
    field.setRangeText(text, a, b, "end");
    field.dispatchEvent(new Event("input", { bubbles: true }));
  }, (e) => console.warn(e));
}

// --- Probing the playing tiles

function probeTiles() {
  if (document.hidden) return;
  const media = Array.from(document.querySelectorAll("#livetiles video, #playtiles video")).filter((v) => !v.paused);
  playerProbe(media, media.length, !!document.querySelector("#playtiles .mini"));
}

// --- The popup menu

const menuBox = $("menu");
const popBox = $("pop");
let anchorMenu = null;

function openMenu(list, at, keepFocus) {
  const target = at instanceof Element ? at
    : (at && at.currentTarget instanceof Element ? at.currentTarget : at && at.target);
  const refill = keepFocus && !menuBox.hidden;
  if (!refill) {
    menuReturn = document.activeElement;
    if (anchorMenu) anchorMenu.removeAttribute("aria-expanded");
    anchorMenu = target && target.hasAttribute && target.hasAttribute("aria-haspopup") ? target : null;
    if (anchorMenu) anchorMenu.setAttribute("aria-expanded", "true");
  }
  menuAnchor = target;
  menuBox.replaceChildren(...list.map(menuItem));
  menuBox.hidden = false;
  const pointer = at && at.type === "contextmenu" && (at.clientX || at.clientY);
  openPopup(menuBox, pointer ? { left: at.clientX, right: at.clientX, top: at.clientY, bottom: at.clientY } : target, false);
  if (!refill) {
    const first = menuBox.querySelector("button[role=menuitem]:not(:disabled)");
    if (first) first.focus();
  }
}

function menuItem(item) {
  if (item.separator) return el("hr");
  if (item.heading) return el("div", { className: "heading" }, item.heading);
  if (item.element) return item.element;
  const b = el("button", { type: "button", disabled: !item.run || !!item.disabled });
  b.setAttribute("role", "menuitem");
  if (item.danger) b.classList.add("danger");
  if (item.check !== undefined) b.append(el("span", { className: "chk" }, item.check ? icon("check") : null));
  else if (item.icon) b.append(icon(item.icon));
  b.append(el("span", { className: "lbl" }, item.label));
  if (item.right) b.append(el("span", { className: "right" }, item.right));
  b.addEventListener("click", () => {
    closeMenu();
    item.run();
  });
  return b;
}

function closeMenu() {
  if (menuBox.hidden) return;
  menuBox.hidden = true;
  if (anchorMenu) anchorMenu.removeAttribute("aria-expanded");
  anchorMenu = null;
  const back = menuReturn;
  menuReturn = null;
  if (back && back.isConnected && back.focus) back.focus();
}

function closePop() {
  if (popBox.hidden) return;
  popBox.hidden = true;
  const back = popReturn;
  popReturn = null;
  if (back && back.isConnected && back.focus) back.focus();
}

// A press on the button that opened the open menu or panel closes it, and the click after it is
// swallowed so that it does not open it again.
let pressOnOpener = null;
document.addEventListener("mousedown", (e) => {
  pressOnOpener = null;
  const opener = (!menuBox.hidden && menuAnchor) || (!popBox.hidden && popBox._anchor && popBox._anchor.at);
  if (opener instanceof Element && opener.contains(e.target)) pressOnOpener = opener;
  if (!menuBox.hidden && !menuBox.contains(e.target)) closeMenu();
  if (!popBox.hidden && !popBox.contains(e.target)) closePop();
}, true);
document.addEventListener("click", (e) => {
  const opener = pressOnOpener;
  pressOnOpener = null;
  if (opener && opener.contains(e.target)) {
    e.stopPropagation();
    e.preventDefault();
  }
}, true);

// --- Dialogs: a click on the backdrop or on a "close" element closes them

for (const dlg of document.querySelectorAll("dialog")) {
  dlg.addEventListener("click", (e) => {
    if (e.target.closest(".close") && dlg.contains(e.target.closest(".close"))) {
      dlg.close();
      return;
    }
    if (e.target !== dlg) return;
    const r = dlg.getBoundingClientRect();
    const inside = e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
    if (!inside && !(dlg.id === "roomdlg" && roomDirty())) dlg.close();
  });
}

// --- Keys

const CTRL_MENU = { 1: "page-live", 2: "page-board", 3: "page-members", 4: "page-extensions", b: "sidebar", r: null };

const openDialog = () => !!document.querySelector("dialog[open]");

document.addEventListener("keydown", (e) => {
  if (composing(e) || listening) return;
  if (!menuBox.hidden) {
    const commands = Array.from(menuBox.querySelectorAll("button[role=menuitem]:not(:disabled)"));
    if (e.key === "Escape" || e.key === "Tab") {
      e.preventDefault();
      closeMenu();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const i = commands.indexOf(document.activeElement);
      const n = commands.length;
      if (n) commands[i < 0 ? (e.key === "ArrowDown" ? 0 : n - 1) : (i + (e.key === "ArrowDown" ? 1 : n - 1)) % n].focus();
    }
    return;
  }
  const ctrl = e.ctrlKey && !e.altKey && !e.metaKey;
  if (ctrl && e.key === ",") {
    e.preventDefault();
    openSettings();
    return;
  }
  if (ctrl && e.shiftKey && (e.key === "F" || e.key === "f")) {
    e.preventDefault();
    runMenu("feedback");
    return;
  }
  if (openDialog()) return;
  if (e.key === "?" && !e.ctrlKey && !e.altKey && !e.metaKey && !typing()) {
    e.preventDefault();
    openSettings("shortcuts");
    return;
  }
  if (!inRoom()) return;
  const key = e.key.length === 1 ? e.key.normalize("NFKC").toLowerCase() : e.key;
  if (ctrl && !e.shiftKey && hasOwn(CTRL_MENU, key)) {
    e.preventDefault();
    if (CTRL_MENU[key]) runMenu(CTRL_MENU[key]);
    return;
  }
  if (ctrl && key === "z" && !typing()) {
    e.preventDefault();
    runUndo();
    return;
  }
  if (e.key === "Escape") {
    const step = escapeStep({
      menu: false, dialog: false, pop: !popBox.hidden, typing: typing(), full: full || boardFull, window: boardWindow,
      panel: window.innerWidth <= WIDE_PANEL && panelOpen,
    });
    if (step === "pop") closePop();
    else if (step === "blur") document.activeElement.blur();
    else if (step === "full") { if (full) toggleFull(); else toggleBoardFull(); }
    else if (step === "close") quiet("close_board_window");
    else if (step === "panel") showPanel(false);
    return;
  }
  if (e.key === "F11" && !e.ctrlKey && !e.altKey && !e.metaKey && (full || boardFull || page === "player" || onBoard())) {
    e.preventDefault();
    toggleFull();
    return;
  }
  if (typing() || nativeKey(e) || e.metaKey || e.altKey) return;
  const action = pageKey(e, key);
  if (action) {
    e.preventDefault();
    action();
  }
});

// The key's action on the pages.
function pageKey(e, key) {
  const open = page === "player" && !!selected;
  if (e.ctrlKey) {
    if (open && key === "ArrowLeft") return () => playerCall("jump", -STEP.huge);
    if (open && key === "ArrowRight") return () => playerCall("jump", STEP.huge);
    return null;
  }
  if (onBoard() && key === "f") return () => toggleBoardFull();
  if (st && st.recording && !open && (key === "m" || key === "v")) {
    if (e.repeat) return () => {};
    return () => $(key === "m" ? "micbtn" : "screenbtn").click();
  }
  if (page !== "player") return null;
  const stage = stageKey(e, key);
  if (stage) return stage;
  if (!open) return null;
  const entry = (e.shiftKey && PLAYER_KEYS[`Shift+${key}`]) || PLAYER_KEYS[key];
  if (!entry) return null;
  if (entry.once && e.repeat) return () => {};
  return entry.run;
}

// The player's functions by name: a key whose function the page lacks does nothing.
function playerCall(name, ...args) {
  const fn = window[name];
  if (typeof fn === "function") return fn(...args);
  return undefined;
}

const PLAYER_KEYS = {
  " ": { once: true, run: () => playerCall("togglePlay") },
  k: { once: true, run: () => playerCall("togglePlay") },
  ArrowLeft: { run: () => playerCall("jump", -STEP.normal) },
  "Shift+ArrowLeft": { run: () => playerCall("jump", -STEP.small) },
  ArrowRight: { run: () => playerCall("jump", STEP.normal) },
  "Shift+ArrowRight": { run: () => playerCall("jump", STEP.small) },
  j: { run: () => playerCall("jump", -STEP.big) },
  "Shift+j": { run: () => playerCall("jump", -STEP.huge) },
  l: { run: () => playerCall("jump", STEP.big) },
  "Shift+l": { run: () => playerCall("jump", STEP.huge) },
  "<": { run: () => playerCall("changeRate", -1) },
  ",": { run: () => playerCall("changeRate", -1) },
  ">": { run: () => playerCall("changeRate", 1) },
  ".": { run: () => playerCall("changeRate", 1) },
  m: { run: () => playerCall("toggleMute") },
  ArrowUp: { run: () => playerCall("setVolume", Math.min(1, Math.max(0, volume + VOLUME_STEP))) },
  ArrowDown: { run: () => playerCall("setVolume", Math.min(1, Math.max(0, volume - VOLUME_STEP))) },
  c: { run: () => openQuick() },
  q: { run: () => playerCall("stepNote", -1) },
  e: { run: () => playerCall("stepNote", 1) },
  a: { run: () => playerCall("stepMatch", -1) },
  d: { run: () => playerCall("stepMatch", 1) },
  p: { once: true, run: () => playerCall("toggleInk") },
  "Shift+p": { run: () => playerCall("stepSet", -1) },
  "Shift+n": { run: () => playerCall("stepSet", 1) },
  Home: { run: () => playerCall("seekEdge", false) },
  End: { run: () => playerCall("seekEdge", true) },
};

// The digits, Tab and F on the player page: on the player's grid with a recording open, else on
// the live view's.
function stageKey(e, key) {
  const grid = selected ? playGrid : liveGrid;
  if (/^[0-9]$/.test(key)) {
    const d = Number(key);
    const tiles = grid.keys.length;
    if (d > MAX_KEYED || d > tiles) return null;
    return () => setView(grid, d);
  }
  if (key === "Tab" && !e.shiftKey && (document.activeElement === document.body || !document.activeElement)) {
    return () => setView(grid, grid.view ? 0 : grid.last || 1);
  }
  if (key === "f") return () => toggleFull();
  return null;
}

// An element that a mouse press focused, that shows no focus ring and takes no typing, gives the
// focus back at once, so that clicked buttons never keep the keys.
let pressedTarget = null;
document.addEventListener("mousedown", (e) => { pressedTarget = e.target; }, true);
document.addEventListener("keydown", () => { pressedTarget = null; }, true);
document.addEventListener("focusin", (e) => {
  const target = e.target;
  const byPress = pressedTarget instanceof Node && target instanceof Element && target.contains(pressedTarget);
  pressedTarget = null;
  if (!byPress || target.matches(":focus-visible") || typing() || target.closest("dialog, #menu, #pop")) return;
  setTimeout(() => { if (document.activeElement === target && !target.matches(":focus-visible")) target.blur(); }, 0);
});

// --- Toasts

const TOAST_MS = 6000;
let toastTimer = null;
let toastHeld = false;
let lastError = "";

function toastText(msg) {
  if (msg && typeof msg === "object" && "code" in msg) {
    if (msg.code === "removed") return t("{by} removed {name} from the room", { by: msg.by, name: msg.name });
    if (msg.code === "removed_you") return t("{by} removed you from the room", { by: msg.by });
    return String(msg.code);
  }
  return t(typeof msg === "string" ? msg : errorLine(msg));
}

function hideToastLater() {
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { if (!toastHeld) $("toast").hidden = true; }, TOAST_MS);
}

function flash(msg, kind, action) {
  const text = toastText(msg);
  lastError = kind === "error" ? text : "";
  $("toasticon").replaceChildren(icon(kind === "error" ? "alert" : kind === "update" ? "refresh" : "check"));
  $("toasttext").textContent = text;
  const button = $("toastaction");
  button.hidden = !action;
  button.onclick = null;
  if (action) {
    button.textContent = action.label;
    button.onclick = () => {
      $("toast").hidden = true;
      action.run();
    };
  }
  const toast = $("toast");
  toast.classList.toggle("error", kind === "error");
  toast.hidden = false;
  hideToastLater();
}

function fail(e) {
  console.warn(e);
  const text = typeof e === "string" ? e : errorLine(e);
  flash(text, "error", { label: t("Report…"), run: () => openFeedback("bug", errorReport(text)) });
}

$("toast").addEventListener("mouseenter", () => { toastHeld = true; });
$("toast").addEventListener("mouseleave", () => {
  toastHeld = false;
  hideToastLater();
});

// --- The notices bar

const UPDATE_CHECK_DELAY_MS = 4000;
const UPDATE_EVERY_MS = 14400000;
const UPDATE_RECHECK_MS = 600000;
const dismissed = new Set();
let available = null;
let checkedNewer = false;
let checkedAt = 0;
let updateText = "";
let sessionSound = stored("sessionSound", true) !== false;

function markCrashSeen() {
  dismissed.add("crash");
  quiet("crash_seen");
  renderNotices();
}

function noticeList() {
  const out = [];
  if (st.ffmpeg === "downloading") {
    const stats = st.ffmpeg_progress ? downloadStats(st.ffmpeg_progress) : "";
    out.push({ key: "ffmpeg", level: "info", icon: "spinner", spin: true, sticky: true,
      text: t("Downloading video tools…") + (stats ? ` ${stats}` : "") });
  }
  if (st.ffmpeg === "failed") {
    out.push({ key: "ffmpegfail", level: "error", icon: "fail", text: t("Couldn't download the video tools. Check your connection."),
      action: { label: t("Retry"), run: () => run("retry_ffmpeg") } });
  }
  if (st.crashed) {
    out.push({ key: "crash", level: "warn", icon: "alert", text: t("The app did not close normally last time."),
      action: { label: t("Report…"), run: () => { markCrashSeen(); openFeedback("bug", ""); } }, close: markCrashSeen });
  }
  if (st.notice) out.push({ key: `n:${st.notice}`, level: "warn", icon: "alert", text: t(st.notice) });
  for (const p of st.peers || []) {
    if (!p.other_version) continue;
    const text = p.other_version === "older"
      ? "{name} is on an older version, so you can't connect. Ask them to update."
      : "{name} is on a newer version, so you can't connect. Update to the latest one.";
    out.push({ key: `v:${p.id}`, level: "warn", icon: "alert", text: t(text, { name: nameOf(p.id) }) });
  }
  if (!available && !checkedNewer && (st.peers || []).some((p) => p.other_version === "newer")) {
    checkedNewer = true;
    checkUpdate(false);
  }
  if (available) {
    out.push({ key: "update", level: "info", icon: "download", text: t("Version {version} is available", { version: available }),
      action: { label: t("Install"), run: () => installUpdate(), primary: true } });
  }
  if (updateText) out.push({ key: "updating", level: "info", icon: "spinner", spin: true, sticky: true, text: updateText });
  return out.filter((n) => !dismissed.has(n.key));
}

function renderNotices() {
  if (!st) return;
  const list = noticeList();
  if (!changed("notices", [list.map((n) => [n.key, n.text, n.level, n.action ? n.action.label : ""]), language])) return;
  $("notices").replaceChildren(...list.map((n) => {
    const box = el("div", { className: `notice ${n.level}` });
    box.setAttribute("role", n.level === "error" ? "alert" : "status");
    box.append(el("span", { className: n.spin ? "ic spin" : "ic" }, icon(n.icon)), el("span", { className: "tx" }, n.text));
    if (n.action) {
      const b = el("button", { type: "button", className: n.action.primary ? "sm primary" : "sm" }, n.action.label);
      b.addEventListener("click", () => n.action.run());
      box.append(b);
    }
    if (!n.sticky) {
      const x = el("button", { type: "button", className: "icon sm", title: t("Close") }, icon("x", "sm"));
      x.setAttribute("aria-label", t("Close"));
      x.addEventListener("click", () => {
        dismissed.add(n.key);
        if (n.close) n.close();
        delete sigs.notices;
        renderNotices();
      });
      box.append(x);
    }
    return box;
  }));
}

// --- Updates

function checkUpdate(manual) {
  if (updateText) return Promise.resolve();
  checkedAt = performance.now();
  return invoke("check_update").then((version) => {
    available = version || null;
    if (manual && !available) flash("You have the latest version", "update");
    dismissed.delete("update");
    delete sigs.notices;
    if (st) renderNotices();
  }, (e) => {
    console.warn(e);
    if (manual) flash("Couldn't check for updates", "error");
  });
}

function installUpdate() {
  const version = available;
  available = null;
  updateText = t("Installing {version}… The app will restart.", { version });
  renderNotices();
  return invoke("install_update").then(() => {
    updateText = "";
    available = version;
    return refresh();
  }, (e) => {
    console.warn(e);
    updateText = "";
    available = version;
    fail(e);
    renderNotices();
  });
}

// --- Chimes

const CHIME = { start: [660, 880], end: [880, 660], join: [784, 988] };
const CHIME_NOTE_S = 0.14;
const CHIME_GAIN = 0.15;

function chime(action) {
  if (!sessionSound || !CHIME[action]) return;
  try {
    const ctx = audioContext();
    CHIME[action].forEach((f, i) => {
      const at = ctx.currentTime + i * CHIME_NOTE_S;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.frequency.value = f;
      gain.gain.setValueAtTime(CHIME_GAIN, at);
      gain.gain.exponentialRampToValueAtTime(0.0001, at + CHIME_NOTE_S);
      osc.connect(gain).connect(ctx.destination);
      osc.start(at);
      osc.stop(at + CHIME_NOTE_S);
    });
  } catch (e) {
    console.warn(e);
  }
}

function setSpeaking(id, on) {
  if (on) speaking.add(id);
  else speaking.delete(id);
  markLive();
}

// --- Window events and the native menu

const menuActions = {
  export: () => exportSet(selected),
  settings: () => openSettings(),
  "copy-invite": () => copyInvite(),
  "cancel-invite": () => { if (st && st.invites) cancelInvite(); },
  "rename-room": () => openRoomSettings(),
  "leave-room": () => closeRoom(),
  "add-note": () => openQuick(),
  "delete-session": () => { if (selected) confirmDelete([selected]); },
  "page-live": () => navigate("live"),
  "page-board": () => navigate("board"),
  "page-members": () => navigate("members"),
  "page-extensions": () => navigate("extensions"),
  sidebar: () => toggleSidebar(),
  fullscreen: () => toggleFull(),
  shortcuts: () => openSettings("shortcuts"),
  update: () => checkUpdate(true),
  diagnostics: () => openDiagnostics(),
  reset: () => openReset(),
  "toggle-recording": () => toggleRecording(false),
};

function runMenu(id) {
  if (hasOwn(menuActions, id)) menuActions[id]();
}

listenMain("menu", (e) => runMenu(String(e.payload)));
listenMain("joined", (e) => {
  flash(t("{name} joined", { name: String(e.payload) }));
  if (document.hasFocus()) chime("join");
});
listenMain("session", (e) => {
  const p = e.payload || {};
  const ended = p.action === "end" ? debriefOpen : null;
  debriefOpen = null;
  const action = ended ? { label: t("Summarize with AI"), run: () => summarizeDebrief(ended) } : undefined;
  flash(sessionNotice(p.action, p.by, p.voice), "info", action);
  chime(p.action === "start" ? "start" : "end");
  if (p.action === "start" && !p.voice) showRoomTab("board");
  if (p.action !== "start") {
    const s = setById(p.set);
    if (s && !s.of && page === "player" && showingNow()) openFromStart(p.set);
  }
});
listenMain("flash", (e) => flash(e.payload));
listenMain("speaking", (e) => setSpeaking(e.payload.from, !!e.payload.on));
listenMain("mic", (e) => {
  const p = e.payload || {};
  const peer = peerOf(p.from);
  if (!peer) return;
  const before = micStatus(memberOf(p.from)).kind;
  peer.mic = p.mic;
  if (micStatus(memberOf(p.from)).kind !== before) renderRoom();
  else showMicLevel(p.from, p.mic && p.mic.level);
});
listenMain("party", () => refresh().catch(warn));
listenMain("ui_command", (e) => {
  const p = e.payload || {};
  try {
    uiRun(UI_COMMANDS, p.cmd, p.args);
  } catch (x) {
    console.warn(x);
  }
  reportedAt = 0;
});

// --- The window's self-report

const UI_PAGES = ["live", "board", "members", "extensions", "player"];
const SETTINGS_PANES = ["general", "capture", "shortcuts", "storage", "privacy", "api"];

const UI_COMMANDS = {
  navigate: {
    about: "Go to a page",
    args: { page: UI_PAGES },
    run: (a) => (a.page === "player" ? go("player") : navigate(a.page)),
    reads: { page: () => (page === "room" ? roomTab : selected ? "player" : "live") },
  },
  open_recording: {
    about: "Open a recording in the player",
    args: { set: () => (st && st.sets ? st.sets.map((s) => s.id) : []) },
    run: (a) => openSession(a.set),
    reads: { set: () => selected || null },
  },
  play: { about: "Play", args: {}, run: () => playNow(), reads: { playing: () => !!clock.playing } },
  pause: { about: "Pause", args: {}, run: () => pauseNow() },
  seek: {
    about: "Move to a position in seconds from the recording's start",
    args: { seconds: "number" },
    run: (a) => seekTo(a.seconds),
    reads: { position_s: () => (selected ? Number(clock.pos) || 0 : null) },
  },
  set_rate: { about: "Set the playback speed", args: { rate: SPEEDS }, run: (a) => setRate(a.rate, true), reads: { rate: () => rate } },
  set_view: {
    about: "Show all tiles (0) or one member's tile (1 and up)",
    args: { index: "integer" },
    run: (a) => setView(playGrid, a.index),
    reads: { view: () => playGrid.view },
  },
  full_screen: {
    about: "Turn full screen on or off",
    args: { on: "boolean" },
    run: (a) => { if (!!a.on !== (full || boardFull)) toggleFull(); },
    reads: { full_screen: () => full || boardFull },
  },
  join_party: { about: "Join the Watch Party", args: {}, run: () => setParty(true), reads: { party: () => watchParty && !!(st && st.party && st.party.on) } },
  leave_party: { about: "Leave the Watch Party", args: {}, run: () => setParty(false) },
  open_settings: {
    about: "Open Settings at a pane",
    args: { pane: () => SETTINGS_PANES.slice() },
    run: (a) => openSettings(a.pane),
    reads: { settings: () => ($("settings").open ? settingsPane : null) },
  },
};

const UI_READERS = { tiles: () => tileReport() };

let reportedAt = 0;
let reportedText = "";

function reportUi() {
  const now = performance.now();
  if (reportedAt && now - reportedAt < UI_REPORT_MS) return;
  reportedAt = now;
  const report = { commands: uiCommands(UI_COMMANDS), state: uiState(UI_COMMANDS, UI_READERS) };
  const text = JSON.stringify(report);
  if (text === reportedText) return;
  reportedText = text;
  dialog("ui_report", { report }).catch((e) => console.warn(e));
}

// --- Decodable codecs

const CODEC_PROBE = { width: 1280, height: 720, bitrate: 6000000, framerate: 30 };
const PROBE_CODECS = [["av1", "av01.0.08M.08"], ["hevc", "hvc1.1.6.L93.B0"], ["h264", "avc1.640028"]];

async function reportCodecs() {
  const list = [];
  for (const [name, codec] of PROBE_CODECS) {
    try {
      const info = await navigator.mediaCapabilities.decodingInfo({
        type: "media-source", video: { contentType: `video/mp4; codecs="${codec}"`, ...CODEC_PROBE },
      });
      if (info.supported) list.push(name);
    } catch (e) {
      console.warn(e);
    }
  }
  return invoke("set_codecs", { list: list.length ? list : ["h264"] }).catch((e) => console.warn(e));
}

// --- The player
// One clock for the selected recording; every 150 ms the tick moves each member's tracks to its
// position, holding the clock while a track that should show it is still loading.

let peek = null;

function playersOf(set) {
  return ((set && set.players) || []).map((f) => ({
    key: f.owner, start: Number(f.start_us), off: Number(f.offset_us) || 0, file: f, recording: !!f.recording,
  }));
}

function playSet() {
  return selected ? setById(selected) : null;
}

function players() {
  return playersOf(playSet());
}

function base(list) {
  const starts = list.map((p) => p.start - p.off).filter(Number.isFinite);
  return starts.length ? Math.min(...starts) : nowUs();
}

function received(list) {
  const b = base(list);
  let end = 0;
  for (const p of list) {
    let e = null;
    if (Number.isFinite(Number(p.file.end_us)) && p.file.end_us !== null) e = (Number(p.file.end_us) - p.off - b) / 1e6;
    else {
      const tl = playGrid.tiles.get(p.key);
      const w = tl && tl.slot ? wallEnd(tl.slot) : null;
      if (w !== null) e = w - b / 1e6;
    }
    if (e !== null && e > end) end = e;
  }
  return end;
}

function total(list) {
  const got = received(list);
  if (list.some((p) => p.recording)) return Math.max(got, (nowUs() - base(list)) / 1e6);
  return got;
}

function nowM() {
  if (livePinned()) return Math.max(0, liveClock.pos - base(players()) / 1e6);
  if (clock.playing && !held) return clock.pos + ((performance.now() - clock.at) / 1000) * rate;
  return clock.pos;
}

function wallOf(m) {
  return Math.round(base(players()) + m * 1e6);
}

function holding() {
  return !!(st && st.recording && !(st.active_set && st.active_set.voice) && !played);
}

function setClock(playing, m) {
  clock = { playing: !!playing && !holding(), pos: Math.max(0, Number(m) || 0), at: performance.now() };
  playerTick();
}

function anchor() {
  clock.pos = nowM();
  clock.at = performance.now();
}

function hold(on) {
  if (!!held === !!on) return;
  anchor();
  held = !!on;
}

function playerTick() {
  tickLive();
  const list = players();
  const all = total(list);
  let m = nowM();
  if (clock.playing && all > 0 && m >= all) {
    clock = { playing: false, pos: all, at: performance.now() };
    m = all;
  }
  const b = base(list);
  const wall = b + m * 1e6;
  if (selected) positions[selected] = wall;
  const collected = [];
  const shown = page === "player";
  const now = Date.now();
  const set = playSet();
  for (const p of list) {
    const tl = playGrid.tiles.get(p.key) || playGrid.chips.get(p.key);
    if (!tl) continue;
    feedParts(tl, p, m, b);
    if (tl.slot) {
      const part = partAt(p, wall);
      const known = wallEnd(tl.slot);
      const noPicture = !part || !part.v;
      const arriving = Number(p.file.have) < Number(p.file.total) && !livePinned() && known !== null && wall / 1e6 > known;
      const wait = !tl.slot.part || noPicture || arriving;
      tl.box.classList.toggle("wait", wait);
      tl.box.classList.toggle("late", livePinned() && liveClock.late.has(p.key));
      const line = wait && (noPicture || arriving) ? viewLine(set, viewContext(), p.key) : null;
      const text = line ? line.text : noPicture ? t("Voice only") : t("Waiting for {name}…", { name: nameOf(p.key) });
      if (changed(`wait${p.key}`, [wait, text, line && line.action, line && line.held, language])) {
        tl.note.replaceChildren(...(!wait ? [] : whatNodes(noPicture ? [icon("mic", "sm"), text] : [text], line, set)));
      }
    }
    if (tl.mic) {
      const mix = recv(p.key).voice;
      tl.loud = clock.playing && shown ? talking(tl.loud, peakOf(tl.mic.tap), now) : -Infinity;
      markVoice(tl.box, stillTalking(tl.loud, now), mix.muted);
    }
    for (const s of [tl.slot, tl.mic]) if (s && s.base !== null) collected.push([s, wall / 1e6 - s.base]);
  }
  const should = clock.playing && shown;
  let any = false;
  for (const [s, target] of collected) {
    const ready = aim(s, target, should && !held);
    if (waiting(s, ready, target, now)) any = true;
  }
  hold(any && shown && !livePinned());
  for (const [s, target] of collected) pace(s, target, should && !held);
  if (peek && peek.at) {
    const p = list.find((x) => x.key === peek.key);
    if (p) {
      feedSeries(peek.slot, p, "v", peek.at.wall);
      if (peek.slot.base !== null) aim(peek.slot, peek.at.wall / 1e6 - peek.slot.base, false);
    }
  }
  if (st && st.active_set) tickSide();
  if (shown) renderClock(m, all);
}

function renderClock(m, all) {
  $("clocknow").textContent = fmt(m);
  $("clocktotal").textContent = fmt(all);
  const seek = $("seek");
  const at = all > 0 ? Math.min(1, m / all) : 0;
  seek.querySelector(".fill").style.width = `${Math.round(at * 1000) / 10}%`;
  seek.querySelector(".thumb").style.left = `${Math.round(at * 1000) / 10}%`;
  seek.querySelector(".got").style.width = `${all > 0 ? Math.min(100, (received(players()) / all) * 100) : 100}%`;
  seek.classList.toggle("paused", !clock.playing);
  seek.setAttribute("aria-valuemax", String(Math.round(all)));
  seek.setAttribute("aria-valuenow", String(Math.round(m)));
  seek.setAttribute("aria-valuetext", fmt(m));
  if (page === "player" && selected) guarded("events", "renderMoment", () => renderMoment(m));
  if (changed("playbtn", [clock.playing, language])) {
    const b = $("play");
    b.replaceChildren(icon(clock.playing ? "pause" : "play"));
    b.setAttribute("aria-label", t(clock.playing ? "Pause" : "Play"));
    b.title = t(clock.playing ? "Pause (Space)" : "Play (Space)");
  }
}

// --- Transport

function act(cmd, m, prev) {
  actedAt = nowUs();
  if (!selected) return;
  if (cmd === "play") played = true;
  apply(cmd, m, st && st.id, prev);
  if (typeof share === "function") share();
}

function apply(cmd, m, who, prev) {
  const before = prev || { playing: clock.playing, m: nowM() };
  live = false;
  if (cmd === "play") setClock(true, m);
  else if (cmd === "pause") setClock(false, m);
  else setClock(clock.playing, m);
  const own = !who || (st && who === st.id);
  if (own && cmd !== "seek") osd(cmd, t(cmd === "play" ? "Play" : "Pause"));
  else if (!own) {
    const texts = { play: "{name} played", pause: "{name} paused", seek: "{name} moved to {time}" };
    osd(null, t(texts[cmd], { name: nameOf(who), time: fmt(m) }), { who });
    seekWho(who, m);
  }
  setUndo(() => act(before.playing ? "play" : "pause", before.m));
}

function togglePlay() {
  if (clock.playing) return act("pause", nowM());
  const s = playSet();
  const all = total(players());
  const m = nowM();
  act("play", s && !s.live && all > 0 && m >= all ? 0 : m);
}

function seekTo(m) {
  act("seek", Math.max(0, Number(m) || 0));
}

function seekEdge(end) {
  const s = playSet();
  if (!s) return;
  if (end && s.live && typeof goLive === "function") return goLive();
  const all = total(players());
  seekTo(end ? all : 0);
  osd(end ? "rotate-cw" : "rotate-ccw", fmt(end ? all : 0), { bar: end ? 1 : 0, kind: "seek" });
}

function jump(delta) {
  seekRun = seekRun !== null && Math.sign(seekRun) === Math.sign(delta) ? seekRun + delta : delta;
  const all = total(players());
  const m = Math.max(0, Math.min(all, nowM() + delta));
  const sum = seekRun;
  seekTo(m);
  seekRun = sum;
  osd(delta < 0 ? "rotate-ccw" : "rotate-cw", `${delta < 0 ? "\u2212" : "+"}${Math.abs(sum)} s`, { bar: all > 0 ? m / all : 0, kind: "seek" });
}

function setRate(r) {
  const v = Number(r);
  if (!Number.isFinite(v) || v <= 0) return;
  anchor();
  rate = v;
  renderSpeed();
  applyAudio();
  osd("gauge", `${v}×`, { kind: "speed" });
}

function changeRate(dir) {
  const i = SPEEDS.indexOf(rate);
  const at = i < 0 ? SPEEDS.indexOf(1) : i;
  setRate(SPEEDS[Math.max(0, Math.min(SPEEDS.length - 1, at + dir))]);
  if (typeof share === "function") share();
}

function renderSpeed() {
  $("rate").textContent = `${rate}×`;
  const badge = $("speedbadge");
  badge.hidden = rate === 1;
  if (rate !== 1) badge.replaceChildren(icon("gauge", "sm"), el("span", {}, `${rate}×`));
}

function toggleMute() {
  muted = !muted;
  volumeShown();
}

function setVolume(v) {
  volume = Math.min(1, Math.max(0, Number(v) || 0));
  muted = false;
  store("volume", volume);
  volumeShown();
}

function volumeShown() {
  applyAudio();
  renderSoundControls();
  const off = muted || volume === 0;
  osd(off ? "volume-x" : "volume-2", off ? t("Muted") : t("Volume {n}%", { n: Math.round(volume * 100) }),
    { bar: off ? 0 : volume, kind: "volume" });
}

function playNow() {
  act("play", nowM());
}

function pauseNow() {
  act("pause", nowM());
}

// --- The display and undo

function osd(name, text, options) {
  const o = options || {};
  if (o.kind !== "seek") seekRun = null;
  const box = $("osd");
  box.classList.toggle("who", !!o.who);
  $("osdicon").replaceChildren(o.who ? avatar(o.who, "lg") : name ? icon(name) : "");
  $("osdtext").textContent = text;
  const bar = $("osdbar");
  bar.hidden = o.bar === undefined;
  if (o.bar !== undefined) bar.firstChild.style.width = `${Math.round(Math.min(1, Math.max(0, o.bar)) * 100)}%`;
  box.classList.add("on");
  hideAfter(box, OSD_MS, () => { seekRun = null; });
}

const hideTimers = new Map();

function hideAfter(box, ms, then) {
  clearTimeout(hideTimers.get(box));
  hideTimers.set(box, setTimeout(() => {
    box.classList.remove("on");
    if (box.id === "seekwho") box.hidden = true;
    if (then) then();
  }, ms));
}

function seekWho(who, m) {
  const all = total(players());
  if (!all) return;
  const box = $("seekwho");
  box.replaceChildren(avatar(who, "sm"));
  box.style.left = `${Math.min(100, Math.max(0, (m / all) * 100))}%`;
  box.hidden = false;
  hideAfter(box, SEEKWHO_MS);
}

function setUndo(fn) {
  undo = { fn, at: Date.now() };
}

function runUndo() {
  if (undo && Date.now() - undo.at <= UNDO_MS) {
    const fn = undo.fn;
    undo = null;
    fn();
  } else {
    osd("info", t("Nothing to undo"));
  }
}

// --- Opening recordings

function selectSet(id) {
  if (id === selected) return;
  selected = id || null;
  const list = players();
  const remembered = id && positions[id] !== undefined ? Math.max(0, (positions[id] - base(list)) / 1e6) : 0;
  clock = { playing: false, pos: remembered, at: performance.now() };
  live = false;
  if (peek) {
    peek.at = null;
    detach(peek.slot);
  }
  clearTiles(playGrid);
  probed.clear();
  if (id) invoke("focus_set", { set: id }).catch((e) => console.warn(e));
}

function openSession(id) {
  nowView = false;
  selectSet(id);
  return go("player");
}

function openSet(id, m) {
  selectSet(id);
  if (typeof m === "number") setClock(false, m);
  return refresh().catch(warn);
}

function openFromStart(id) {
  selectSet(null);
  delete positions[id];
  return openSession(id);
}

function openNow() {
  nowView = true;
  const s = playSet();
  if (s && !s.live && !liveSet()) selectSet(null);
  followNow();
  return go("player");
}

// The neighbouring row of the recordings list: 1 the row above the selected one, -1 the row below.
function stepSet(dir) {
  const rows = recordingRows();
  if (!rows.length) return;
  const i = rows.findIndex((s) => s.id === selected);
  const next = i < 0 ? rows[0] : rows[Math.max(0, Math.min(rows.length - 1, i - dir))];
  openSet(next.id);
  osd("film", sessionName(next.id), { kind: "view" });
}

function followNow() {
  const s = liveSet();
  if (s && selected !== s.id) {
    selectSet(s.id);
    nowSet = s.id;
    if (typeof goLive === "function") goLive();
  }
}

// --- Rendering

function renderPlayer() {
  renderLive();
  const s = playSet();
  if (s && playGrid.loaded !== s.id) {
    useLayout(playGrid, playLayout(s));
    playGrid.loaded = s.id;
  }
  const list = s ? players() : [];
  // A member who recorded no picture at all is a voice chip.
  placeTiles(playGrid, list.filter((p) => !noScreen(p.file)), $("playtiles"));
  placeVoices(playGrid, list.filter((p) => noScreen(p.file)), $("playvoices"), !!s);
  takePartyLayout();
  applyAudio();
  if (page !== "player") return;
  renderHeader(s);
  const idle = !s;
  $("toolbar").hidden = idle;
  for (const id of ["play", "back", "fwd", "addnote", "seek", "lane", "chapters", "matchchip"]) $(id).classList.toggle("nodisp", idle);
  $("rate").hidden = idle || followingLive();
  $("transport").classList.toggle("idle", idle);
  $("transport").querySelector(".clock").hidden = idle;
  renderLiveButton(s);
  renderViews();
  $("panelbtn").hidden = idle;
  renderSoundControls();
}

function renderHeader(s) {
  const title = !s ? t("Live") : s.live ? t("Recording") : sessionName(s.id);
  if (changed("phead", [title, language])) $("ptitle").textContent = title;
  $("ptitle").title = s && !s.live && s.start_us ? new Date(Number(s.start_us) / 1000).toLocaleString(lang || undefined) : "";
  const chips = headerChips(s);
  const box = $("pchips");
  const markup = el("span", {}, ...chips).innerHTML;
  if (box.dataset.markup !== markup) {
    box.dataset.markup = markup;
    box.replaceChildren(...chips);
  }
}

const LINE_ICONS = { receiving: "spinner", away: "alert" };

// A download line ({kind, text, action}) as nodes: its icon, its text and its action as a small
// button that asks for the recording.
function lineNodes(set, line, iconName, separator) {
  const out = [icon(iconName, "sm"), el("span", {}, line.text)];
  if (line.action && set) {
    const b = el("button", { type: "button", className: "linkbtn" }, line.action);
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      run("download_set", { room: set.room || (st.room && st.room.id), set: set.id });
    });
    out.push(separator, b);
  }
  return out;
}

// A tile's waiting box: the member's download line with who holds the video, else `what`.
function whatNodes(what, line, set) {
  if (!line) return what;
  const out = lineNodes(set, line, LINE_ICONS[line.kind] || "download", " · ");
  if (line.held) out.push(el("span", { className: "held" }, line.held));
  return out;
}

function headerChips(s) {
  if (!s || s.live) return [];
  const out = [];
  if (s.imported_by) out.push(pill("gray", "download", t("Imported by {name}", { name: s.imported_by })));
  const line = viewLine(s, viewContext());
  if (line) out.push(el("span", { className: `pill ${line.kind === "away" ? "warn" : "gray"}` }, ...lineNodes(s, line, LINE_ICONS[line.kind] || "download", " · ")));
  return out;
}

function seekFrac(x) {
  const r = $("seek").getBoundingClientRect();
  return r.width > 0 ? Math.min(1, Math.max(0, (x - r.left) / r.width)) : 0;
}

$("seek").addEventListener("pointerdown", (e) => {
  if (!selected || drag) return;
  drag = { playing: clock.playing, m: nowM() };
  $("seek").setPointerCapture(e.pointerId);
  live = false;
  setClock(drag.playing, seekFrac(e.clientX) * total(players()));
});
$("seek").addEventListener("pointermove", (e) => {
  if (drag) setClock(drag.playing, seekFrac(e.clientX) * total(players()));
});
for (const name of ["pointerup", "pointercancel"]) {
  $("seek").addEventListener(name, (e) => {
    if (!drag) return;
    const prev = drag;
    drag = null;
    const all = total(players());
    const m = name === "pointerup" ? seekFrac(e.clientX) * all : nowM();
    act("seek", m, prev);
    osd(null, fmt(m), { bar: all > 0 ? m / all : 0 });
  });
}
$("play").addEventListener("click", () => togglePlay());
$("back").addEventListener("click", () => jump(-STEP.normal));
$("fwd").addEventListener("click", () => jump(STEP.normal));
$("mute").addEventListener("click", () => toggleMute());
$("volume").addEventListener("input", (e) => setVolume(Number(e.target.value)));
$("rate").addEventListener("click", (e) => openMenu(SPEEDS.map((r) => ({
  label: `${r}×`, check: r === rate, run: () => { setRate(r); if (typeof share === "function") share(); },
})), e));
$("live").addEventListener("click", () => seekEdge(true));
$("gamesound").addEventListener("click", () => openMix($("gamesound")));

// The mute button, the volume slider and the game-sound button follow the player's sound.
function renderSoundControls() {
  const off = muted || volume === 0;
  if (changed("mutebtn", [off])) $("mute").replaceChildren(icon(off ? "volume-x" : "volume-2"));
  $("volume").value = String(muted ? 0 : volume);
  rangeFill($("volume"));
  const heard = heardKey(playGrid);
  const b = $("gamesound");
  b.hidden = !playGrid.tiles.size;
  if (heard && changed("gamesound", [heard, nameOf(heard), look(heard), language])) {
    const text = t("{name}'s app sound is playing", { name: nameOf(heard) });
    b.replaceChildren(avatar(heard, "sm"));
    b.title = text;
    b.setAttribute("aria-label", text);
  }
}

// "Latest" while following the live edge, else "Jump to latest" with the time behind.
function renderLiveButton(s) {
  const b = $("live");
  b.hidden = !(s && s.live);
  $("seek").classList.toggle("onlive", followingLive());
  if (b.hidden) return;
  const at = followingLive();
  const behind = Math.max(0, Math.floor(total(players()) - nowM()));
  b.className = at ? "livebtn at" : "livebtn behind";
  if (!changed("livebtn", [at, at ? 0 : behind, language])) return;
  const parts = [el("span", { className: "dot" }), el("span", {}, t(at ? "Latest" : "Jump to latest"))];
  if (!at) parts.push(el("span", {}, `\u2212${fmt(behind)}`));
  b.replaceChildren(...parts);
}

// --- The seek bar's preview picture: the tile in focus, or the first tile, at the pointed moment

function peekAt(x) {
  const list = players();
  const all = total(list);
  const box = $("peek");
  if (!selected || !all) {
    box.hidden = true;
    return;
  }
  const frac = seekFrac(x);
  const key = playGrid.focus || playGrid.keys[0];
  if (!key) return;
  if (!peek) {
    const video = el("video", { muted: true, preload: "auto" });
    peek = { slot: slot(video, "peek"), at: null, key: null };
    video.addEventListener("seeked", () => {
      const c = box.querySelector("canvas");
      c.getContext("2d").drawImage(video, 0, 0, c.width, c.height);
    });
  }
  if (peek.key !== key) {
    detach(peek.slot);
    peek.key = key;
  }
  peek.at = { p: key, wall: base(list) + frac * all * 1e6 };
  $("peektime").textContent = fmt(frac * all);
  box.hidden = false;
  const r = $("seek").getBoundingClientRect();
  const w = box.offsetWidth || 192;
  box.style.left = `${Math.min(Math.max(0, x - r.left - w / 2), Math.max(0, r.width - w))}px`;
}

$("seek").addEventListener("mousemove", (e) => peekAt(e.clientX));
$("seek").addEventListener("mouseleave", () => {
  $("peek").hidden = true;
  if (peek) peek.at = null;
});
