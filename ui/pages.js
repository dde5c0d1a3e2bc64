"use strict";
// The settings dialog and, at the end, the start of both windows. Until the panes are built here,
// Settings opens at a pane with this member's colour and avatar pickers and nothing else works.

let settingsPane = "general";
let storageInfo = null;
let storageFailed = false;
let picked = new Set();
let lastPicked = null;
let relayCustom = false;
let apiTokens = 0;
let apiReference = null;


const SHORTCUTS = [
  ["Live / Game plan / Members / Extensions", ["Ctrl+1", "Ctrl+2", "Ctrl+3", "Ctrl+4"]],
  ["Sidebar", ["Ctrl+B"]],
  ["Settings", ["Ctrl+,"]],
  ["Play / pause", ["Space", "K"]],
  ["Back / forward 5 s (Shift 1 s)", ["←", "→"]],
  ["Back / forward 10 s (Shift 1 min)", ["J", "L"]],
  ["Back / forward 1 min", ["Ctrl+←", "Ctrl+→"]],
  ["Start / end (live)", ["Home", "End"]],
  ["Slower / faster", ["<", ">"]],
  ["Mute / volume", ["M", "↑", "↓"]],
  ["Player full screen / leave", ["F", "Esc"]],
  ["Full screen", ["F11"]],
  ["All players / one player", ["0", "1–6", "Tab"]],
  ["Previous / next recording", ["Shift+P", "Shift+N"]],
  ["Add note", ["C"]],
  ["Microphone / screen while recording", ["M", "V"]],
  ["Previous / next note", ["Q", "E"]],
  ["Previous / next match (or event)", ["A", "D"]],
  ["Pen on / off", ["P"]],
  ["Undo", ["Ctrl+Z"]],
  ["Shortcuts", ["?"]],
  ["Send feedback", ["Ctrl+Shift+F"]],
];

function openSettings(pane) {
  if (!st) return;
  if (pane && SETTINGS_PANES.includes(pane)) settingsPane = pane;
  $("name").value = st.name || "";
  $("language").value = st.language || "";
  $("sessionsound").checked = sessionSound;
  pressVoice();
  renderRelay();
  delete sigs.hotkeys;
  renderHotkeys();
  $("myid").textContent = longId(st.id);
  $("myid").title = st.id || "";
  $("version").textContent = st.version || "";
  invoke("data_info").then((d) => { $("datadir").textContent = (d && d.dir) || ""; }, (e) => console.warn(e));
  const dlg = $("settings");
  const opening = !dlg.open;
  if (opening) dlg.showModal();
  showPane();
  if (opening) {
    const nav = document.querySelector(`#setnav [data-pane="${settingsPane}"]`);
    if (nav) nav.focus();
  }
}

function showPane() {
  for (const e of document.querySelectorAll("#setnav [data-pane]")) press(e, e.dataset.pane === settingsPane);
  for (const e of document.querySelectorAll("#settings section[data-pane]")) e.hidden = e.dataset.pane !== settingsPane;
  if (settingsPane === "storage") loadStorage();
  if (settingsPane === "shortcuts") renderKeys();
  delete sigs.myprofile;
  renderSettings();
  renderFlow();
}

for (const b of document.querySelectorAll("#setnav [data-pane]")) {
  b.addEventListener("click", () => {
    settingsPane = b.dataset.pane;
    showPane();
  });
}

function renderSettings() {
  if (!$("settings").open || !st) return;
  const focused = document.activeElement;
  pick($("quality"), st.capture && st.capture.quality ? st.capture.quality.id : "");
  if (focused !== $("limit")) $("limit").value = st.limit_mbps ?? "";
  const api = st.api || {};
  if (focused !== $("apimode")) $("apimode").value = !api.on ? "off" : api.lan ? "lan" : "pc";
  if (focused !== $("notifyjoins")) $("notifyjoins").checked = !!st.notify_joins;
  $("apirows").hidden = !api.on;
  renderApiAddress();
  if (settingsPane === "api" && api.on) renderApiReference();
  $("apierrrow").hidden = !api.error;
  $("apierr").textContent = api.error ? t(api.error) : "";
  if (settingsPane === "storage") renderStorage();
  renderProfile();
}

// --- General

$("name").maxLength = LIMITS.name;
$("name").addEventListener("change", () => {
  const name = cleanText($("name").value, LIMITS.name);
  run("set_name", { name: name || (st && st.name) || "" });
});
$("language").addEventListener("change", () => run("set_language", { language: $("language").value }));
$("sessionsound").addEventListener("change", () => {
  sessionSound = $("sessionsound").checked;
  store("sessionSound", sessionSound);
});
$("notifyjoins").addEventListener("change", () => run("set_notify_joins", { on: $("notifyjoins").checked }));
$("copyid").addEventListener("click", () => { if (st) copyText(st.id, "ID copied"); });
$("opendata").addEventListener("click", () => dialog("open_data_folder").catch((e) => fail(e)));
$("checkupdate").addEventListener("click", () => checkUpdate(true));

function pressVoice() {
  pick($("voiceside"), voiceSide, (v) => {
    voiceSide = v;
    store("voiceSide", v);
    pressVoice();
    applyVoice();
  });
  pick($("voicetone"), voiceToneChoice, (v) => {
    voiceToneChoice = v;
    store("voiceTone", v);
    pressVoice();
    applyVoice();
  });
}

// The player's sound takes the new voice choice at once, once the sound mix is there.
function applyVoice() {
  if (typeof applySound === "function") applySound();
}

function renderRelay() {
  if (!st) return;
  const urls = Array.isArray(st.relays) ? st.relays : [];
  const custom = urls.length > 0 || relayCustom;
  pick($("relaymode"), custom ? "custom" : "default", (v) => {
    if (v === "default") {
      relayCustom = false;
      if (st && Array.isArray(st.relays) && st.relays.length) run("set_relays", { urls: [] });
    } else {
      relayCustom = true;
    }
    renderRelay();
  });
  const box = $("relayurl");
  box.hidden = !custom;
  if (document.activeElement !== box) {
    const shown = urls.length ? urls : Array.isArray(st.relay_defaults) ? st.relay_defaults : [];
    box.value = shown.join("\n");
  }
}

// One relay URL per line; a refused list changes nothing and the box shows the stored one again.
function relayLines(text) {
  return String(text).split(/\r?\n/).map((l) => cleanText(l, LIMITS.relay)).filter((l) => l);
}

$("relayurl").addEventListener("change", () => run("set_relays", { urls: relayLines($("relayurl").value) }));

// --- Quality

pick($("quality"), "", (id) => run("set_quality", { id }));
$("limit").max = "100000";
$("limit").addEventListener("change", () => {
  const mbps = Number($("limit").value);
  if ($("limit").value.trim() !== "" && Number.isFinite(mbps) && mbps > 0) run("set_limit", { mbps });
  else $("limit").value = (st && st.limit_mbps) ?? "";
});

// --- Shortcuts

function renderKeys() {
  if (!changed("keylist", [language])) return;
  const rows = [];
  for (const [label, keys] of SHORTCUTS) {
    rows.push(el("dt", {}, t(label)), el("dd", {}, ...keys.map((k) => el("kbd", {}, k))));
  }
  $("keylist").replaceChildren(...rows);
}

function renderHotkeys() {
  if (!st || listening) return;
  if (!changed("hotkeys", [st.hotkeys, language])) return;
  $("hotkeys").replaceChildren(...hotkeyRows(st.hotkeys).map((h) => hotkeyRow(h)));
}

function hotkeyRow(h) {
  const keysButton = el("button", { type: "button", className: "keys" }, h.keys || "—");
  const reset = el("button", { type: "button", disabled: !h.changed }, t("Reset to default"));
  const error = el("span", { className: "err" }, h.warning ? t(h.warning) : "");
  error.hidden = !h.warning;
  const row = el("div", { className: "row hotkey" }, el("span", { className: "grow" }, t(h.label)), keysButton, reset, error);
  row.dataset.action = h.action;

  const save = (keys) => invoke("set_hotkey", { action: h.action, keys }).then(() => refresh().then(() => {
    delete sigs.hotkeys;
    renderHotkeys();
  }), (e) => {
    keysButton.textContent = h.keys || "—";
    error.textContent = t(errorLine(e));
    error.hidden = false;
  });
  const stop = () => {
    if (!listening) return;
    listening = false;
    keysButton.classList.remove("listening");
    keysButton.textContent = h.keys || "—";
  };
  keysButton.addEventListener("click", () => {
    listening = true;
    keysButton.classList.add("listening");
    keysButton.textContent = t("Press the keys…");
    keysButton.focus();
  });
  keysButton.addEventListener("blur", stop);
  keysButton.addEventListener("keydown", (e) => {
    if (!listening) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.key === "Escape") {
      keysButton.blur();
      return;
    }
    const keys = keysOf(e);
    if (!keys) return;
    listening = false;
    keysButton.classList.remove("listening");
    keysButton.textContent = keys;
    save(keys);
  });
  reset.addEventListener("click", () => save(h.default));
  return row;
}

// --- Recordings on this PC

function setsHere() {
  return st && Array.isArray(st.sets) ? st.sets : [];
}

// The debriefs of a recording: the one index of the recordings list.
function debriefsOfSet(id) {
  return debriefsOf(id);
}

function haveBytes(s) {
  return Number(s && s.progress && s.progress.have) || 0;
}

function sizeWithDebriefs(s) {
  return debriefsOfSet(s.id).reduce((n, d) => n + haveBytes(d), haveBytes(s));
}

function heldHere(s) {
  return haveBytes(s) > 0 || !!s.wanted;
}

function deletableHere(s) {
  return !!s && !s.live && (heldHere(s) || !s.shared);
}

// The recordings of the list that this PC may delete, newest first.
function storageRows() {
  return setsHere().filter((s) => !s.live && !s.of && deletableHere(s)).sort((a, b) => (a.id < b.id ? 1 : a.id > b.id ? -1 : 0));
}

// Shift extends from the last tick to this one, both included, in list order.
function tickRange(ids, from, to, extend) {
  const a = ids.indexOf(from);
  const b = ids.indexOf(to);
  if (!extend || a < 0 || b < 0) return [to];
  return ids.slice(Math.min(a, b), Math.max(a, b) + 1);
}

// What "Keep only the newest" deletes: recordings with bytes here past the newest `keep`.
function beyondNewest(rows, keep) {
  return rows.filter((s) => !s.live && haveBytes(s) > 0).slice(keep).map((s) => s.id);
}

function recvText(s) {
  const p = s.progress || {};
  const have = Number(p.have) || 0;
  const total = Number(p.total) || 0;
  if (!s.wanted || !total || have >= total) return "";
  return `${Math.floor((100 * have) / total)}%`;
}

function loadStorage() {
  return invoke("data_info").then((d) => {
    storageInfo = d || {};
    storageFailed = false;
  }, (e) => {
    console.warn(e);
    storageFailed = true;
  }).then(() => renderStorage());
}

function renderStorage() {
  if (!st || !$("settings").open || settingsPane !== "storage") return;
  const rows = storageRows();
  const ids = rows.map((s) => s.id);
  for (const id of Array.from(picked)) if (!ids.includes(id)) picked.delete(id);
  const sig = [storageInfo && storageInfo.used_bytes, !!storageInfo, storageFailed, st.disk,
    rows.map((s) => [s.id, sizeWithDebriefs(s), s.progress && s.progress.total, !!s.shared, recvText(s), noteTotal(s)]),
    Array.from(picked), language];
  if (!changed("storage", sig)) return;

  const disk = st.disk || {};
  const total = Number(disk.total) || 1;
  const used = Number(storageInfo && storageInfo.used_bytes) || 0;
  const free = Number(disk.free) || 0;
  const other = Math.max(0, total - free - used);
  const seg = (cls, n) => {
    const e = el("i", { className: cls });
    e.style.width = `${Math.min(100, (100 * n) / total)}%`;
    return e;
  };
  $("usage").replaceChildren(el("div", { className: "bar usage" }, seg("app", used), seg("other", other)));
  if (!storageInfo) {
    const parts = [el("span", {}, t(storageFailed ? "Couldn't load" : "Loading"))];
    if (storageFailed) {
      const retry = el("button", { type: "button", className: "sm" }, t("Retry"));
      retry.addEventListener("click", () => { storageFailed = false; delete sigs.storage; renderStorage(); loadStorage(); });
      parts.push(retry);
    }
    $("legend").replaceChildren(...parts);
  } else {
    const hours = disk.hours_left === null || disk.hours_left === undefined ? null : Math.floor(Number(disk.hours_left));
    $("legend").replaceChildren(
      el("span", {}, `${st.app || ""} ${bytes(used)}`),
      el("span", {}, t("Other files {size}", { size: bytes(other) })),
      el("span", {}, hours === null ? t("Free {free}", { free: bytes(free) })
        : t("Free {free} · about {h} h of recording", { free: bytes(free), h: hours })));
  }

  const old = beyondNewest(rows, KEEP_NEWEST);
  $("selold").textContent = t("Keep only the newest {n}…", { n: KEEP_NEWEST });
  $("selold").disabled = !old.length;

  if (!rows.length) {
    $("storetable").replaceChildren(el("p", { className: "empty" }, t("No recordings yet")));
  } else {
    const largest = Math.max(1, ...rows.map((s) => sizeWithDebriefs(s)));
    const head = el("input", { type: "checkbox" });
    head.setAttribute("aria-label", t("Select all"));
    head.checked = picked.size === rows.length;
    head.indeterminate = picked.size > 0 && picked.size < rows.length;
    head.addEventListener("change", () => {
      picked = new Set(head.checked ? ids : []);
      lastPicked = null;
      renderStorage();
    });
    const table = el("table", { className: "store" },
      el("thead", {}, el("tr", {}, el("th", {}, head), el("th", {}, t("Recorded")), el("th", {}, t("Length")),
        el("th", {}, t("People")), el("th", {}, t("Size")), el("th"))));
    const body = el("tbody");
    for (const s of rows) body.append(storageRow(s, ids, largest));
    table.append(body);
    $("storetable").replaceChildren(table);
  }
  const size = rows.filter((s) => picked.has(s.id)).reduce((n, s) => n + sizeWithDebriefs(s), 0);
  $("selsum").textContent = picked.size ? t("{n} selected · {size}", { n: picked.size, size: bytes(size) }) : "";
  $("deletesel").disabled = !picked.size;
}

function noteTotal(s) {
  return (Array.isArray(s.events) ? s.events : []).filter((e) => e && e.kind === "note").length;
}

function storageRow(s, ids, largest) {
  const box = el("input", { type: "checkbox" });
  box.checked = picked.has(s.id);
  box.setAttribute("aria-label", sessionName(s.id));
  box.addEventListener("click", (e) => {
    const on = box.checked;
    for (const id of tickRange(ids, lastPicked, s.id, e.shiftKey)) {
      if (on) picked.add(id);
      else picked.delete(id);
    }
    lastPicked = s.id;
    renderStorage();
  });
  const players = Array.isArray(s.players) ? s.players : [];
  const voiceOnly = players.length > 0 && !players.some((p) => (p.parts || []).some((part) => part && part.v));
  const notes = noteTotal(s);
  const debriefs = debriefsOfSet(s.id).length;
  const label = el("span", {}, sessionName(s.id));
  // The full date is formatted when first pointed at: formatting it for every row costs the most.
  label.addEventListener("mouseenter", () => { if (!label.title) label.title = fullWhen(sessionStart(s.id), pageLanguage()); });
  const name = el("td", {}, label);
  if (debriefs) name.append(el("span", { className: "pill grey", title: t("Debriefs") }, icon("mic", "sm"), String(debriefs)));
  name.append(el("span", { className: "muted" },
    voiceOnly ? t("Voice only") : t(notes === 1 ? "{n} note" : "{n} notes", { n: notes })));
  const start = Number(s.start_us) || 0;
  const end = Number(s.end_us) || 0;
  const length = start && end > start ? fmt((end - start) / 1e6) : "—";
  const have = sizeWithDebriefs(s);
  const sizeCell = el("td");
  if (heldHere(s)) {
    const bar = el("span", { className: "bar" }, el("i"));
    bar.firstChild.style.width = `${(100 * have) / largest}%`;
    sizeCell.append(bar, bytes(have));
  } else {
    sizeCell.append("—");
  }
  const tr = el("tr", {}, el("td", {}, box), name, el("td", {}, length), el("td", {}, String(players.length)), sizeCell,
    el("td", { className: "muted" }, recvText(s)));
  tr.classList.toggle("on", picked.has(s.id));
  tr.dataset.set = s.id;
  return tr;
}

$("selold").addEventListener("click", () => confirmDelete(beyondNewest(storageRows(), KEEP_NEWEST)));
$("deletesel").addEventListener("click", () => confirmDelete(Array.from(picked)));

let deleting = [];

function confirmDelete(list) {
  const sets = (Array.isArray(list) ? list : []).map((id) => setById(id)).filter((s) => deletableHere(s));
  if (!sets.length) return;
  deleting = sets.map((s) => s.id);
  $("deltitle").textContent = sets.length === 1 ? t("Delete this recording?") : t("Delete {n} recordings?", { n: sets.length });
  let total = 0;
  const cards = sets.map((s) => {
    const size = sizeWithDebriefs(s);
    total += size;
    const card = el("div", { className: "card" }, el("div", { className: "row" },
      el("b", { className: "grow ellip" }, sessionName(s.id)), bytes(size)));
    for (const p of Array.isArray(s.players) ? s.players : []) {
      const held = Number(p.have) || 0;
      if (held <= 0) continue;
      const who = p.owner === st.id ? t("{name} (you)", { name: nameOf(p.owner) }) : nameOf(p.owner);
      card.append(el("div", { className: "row" }, icon("film", "sm"), el("span", { className: "grow" }, who), bytes(held)));
    }
    card.append(s.shared ? el("div", { className: "muted" }, t("Others still have it"))
      : el("div", { className: "warn" }, t("This deletes it completely")));
    const n = debriefsOfSet(s.id).length;
    if (n) card.append(el("div", {}, n === 1 ? t("Its debrief recording is deleted too") : t("Its {n} debrief recordings are deleted too", { n })));
    return card;
  });
  $("dellist").replaceChildren(...cards);
  $("delyes").textContent = total ? t("Delete {size}", { size: bytes(total) }) : t("Delete");
  const dlg = $("deletedlg");
  if (!dlg.open) dlg.showModal();
}

// One after another; a refusal shows its notice and the rest are still tried.
async function deleteSets(ids) {
  let all = true;
  for (const id of ids) {
    const s = setById(id);
    try {
      await invoke("delete_set", { room: (s && s.room) || (st.room && st.room.id), set: id });
      forgetDeleted(id);
    } catch (e) {
      all = false;
      fail(e);
    }
  }
  if (all) flash("Deleted");
  await refresh().catch(warn);
  loadStorage();
}

function forgetDeleted(id) {
  picked.delete(id);
  if (selected === id) selected = null;
}

$("delyes").addEventListener("click", () => {
  const ids = deleting;
  deleting = [];
  $("deletedlg").close();
  deleteSets(ids);
});

async function confirmDeleteEverywhere(id) {
  const s = setById(id);
  if (!s) return;
  const n = debriefsOfSet(id).length;
  const title = !n ? t("Delete this recording from everyone's PC in the room?")
    : n === 1 ? t("Delete this recording and its debrief recording from everyone's PC in the room?")
      : t("Delete this recording and its {n} debrief recordings from everyone's PC in the room?", { n });
  if (!(await ask(title, t("Delete from room"), true))) return;
  try {
    await invoke("delete_set_everywhere", { room: s.room || (st.room && st.room.id), set: id });
    forgetDeleted(id);
    flash("Deleted");
  } catch (e) {
    fail(e);
  }
  await refresh().catch(warn);
  loadStorage();
}

// --- Local API

$("apimode").addEventListener("change", () => {
  const v = $("apimode").value;
  run("set_api", v === "off" ? { on: false } : { on: true, lan: v === "lan" });
});

function renderApiAddress() {
  const api = (st && st.api) || {};
  if (!changed("apiaddr", [!!api.lan, api.address, apiTokens, !!api.on])) return;
  $("apiqrrow").hidden = true;
  $("apiqr").replaceChildren();
  if (!api.on) {
    $("apiaddr").textContent = "";
    return;
  }
  if (!api.lan) {
    $("apiaddr").textContent = `http://${api.address || ""}`;
    return;
  }
  invoke("api_info").then((info) => {
    const list = Array.isArray(info && info.addresses) ? info.addresses : [];
    $("apiaddr").textContent = list.length ? list.map((a) => `http://${a}`).join(", ") : t("No network address found");
    if (info && typeof info.qr === "string" && info.qr) {
      // The code comes as an SVG document: shown as a picture, never put into the page as markup.
      const img = el("img", { alt: "", src: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(info.qr)}` });
      $("apiqr").replaceChildren(img);
      $("apiqrrow").hidden = false;
    }
  }, (e) => fail(e));
}

function renderApiReference() {
  if (apiReference) return;
  apiReference = invoke("api_reference").then((entries) => {
    const blocks = (Array.isArray(entries) ? entries : []).map((entry) => el("details", {},
      el("summary", {}, String(entry.title || "")), ...apiReferenceBlocks(entry.lines).map((b) => (b.code !== undefined
        ? el("pre", { className: "code" }, b.code) : el("p", { className: "muted small" }, b.text)))));
    $("apiref").replaceChildren(...blocks);
  }, (e) => {
    apiReference = null;
    fail(e);
  });
}

$("apicopy").addEventListener("click", () => invoke("api_info").then((info) => copyText(info && info.token, "Token copied"), (e) => fail(e)));
$("apinew").addEventListener("click", async () => {
  if (!(await ask(t("Make a new token?"), t("New token"), false))) return;
  run("new_api_token", {}, () => {
    apiTokens += 1;
    flash("New token made");
    return refresh();
  });
});

// --- Reset

function openReset() {
  $("keeprooms").checked = true;
  const dlg = $("resetdlg");
  if (!dlg.open) dlg.showModal();
}

$("resetyes").addEventListener("click", () => {
  const keep = $("keeprooms").checked;
  $("resetdlg").close();
  run("reset", { keep_rooms: keep }, null);
});

// --- Start of the window

function startWindow() {
  fillIcons();
  if (boardWindow) {
    document.body.classList.add("boardwin");
    page = "room";
    roomTab = "board";
    $("boardpane").hidden = false;
    pageBridge.listen("log", () => refresh().catch(warn));
    refresh().catch(warn);
    return;
  }
  reportCodecs();
  setInterval(() => { if (!document.hidden) playerTick(); }, TICK_MS);
  setInterval(() => { if (!document.hidden) refresh().catch(warn); }, REFRESH_MS);
  setInterval(() => pollPlugins(), PLUGINS_MS);
  setInterval(() => probeTiles(), 1000);
  setInterval(() => reportUi(), TICK_MS);
  longTaskWatch();
  refresh().catch(warn);
  setTimeout(() => checkUpdate(false), UPDATE_CHECK_DELAY_MS);
  setInterval(() => checkUpdate(false), UPDATE_EVERY_MS);
  pageBridge.listen("shown", () => { if (performance.now() - checkedAt > UPDATE_RECHECK_MS) checkUpdate(false); });
}

startWindow();
