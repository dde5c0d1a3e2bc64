"use strict";
// The rules of the recordings list shared by the sidebar, the storage pane and the player: which
// recordings are rows, their debriefs, what is on this PC, what may be deleted, the record
// buttons' states and range selection. Also the export of a recording or a
// debrief with its dialog and progress, and the open recording's Analysis and Debriefs sections.

const KEEP_NEWEST = 10;

let debriefIndex = { sets: null, by: new Map() };

function recordingRows() {
  const list = (st && st.sets) || [];
  return list.filter((s) => !s.live && !s.of).sort((a, b) => (a.id < b.id ? 1 : a.id > b.id ? -1 : 0));
}

function debriefsOf(id) {
  const sets = (st && st.sets) || null;
  if (debriefIndex.sets !== sets) {
    const by = new Map();
    for (const s of sets || []) {
      if (s.live || !s.of) continue;
      if (!by.has(s.of)) by.set(s.of, []);
      by.get(s.of).push(s);
    }
    debriefIndex = { sets, by };
  }
  return debriefIndex.by.get(id) || [];
}

const haveOf = (s) => Number(s && s.progress && s.progress.have) || 0;
const totalOf = (s) => Number(s && s.progress && s.progress.total) || 0;

function withDebriefs(s) {
  return debriefsOf(s.id).reduce((sum, d) => sum + haveOf(d), haveOf(s));
}

function onThisPc(s) {
  return haveOf(s) > 0 || !!s.wanted;
}

function sizeOf(s) {
  return haveOf(s) > 0 ? haveOf(s) : totalOf(s);
}

function canDownload(s) {
  if (s.declined) return haveOf(s) < totalOf(s);
  return !onThisPc(s);
}

function canDelete(s) {
  return !!s && !s.live && (onThisPc(s) || !s.shared);
}

function noPicture(s) {
  const list = s.players || [];
  return list.length > 0 && !list.some((p) => (p.parts || []).some((x) => x && x.v));
}

// A recording's events: the state's entries of the keys it lists.
function eventsOf(s) {
  const keys = new Set((s && s.events) || []);
  return ((st && st.events) || []).filter((e) => keys.has(e.key));
}

function noteCount(s) {
  return eventsOf(s).filter((e) => e.kind === "note").length;
}

function thumbSrc(s) {
  return pageBridge.convertFileSrc(`thumb/${s.room}/${s.id}`, "qvn");
}

function thumbBox(s, isLive) {
  const box = el("div", { className: isLive ? "thumb live" : "thumb" });
  if (s.thumb) box.append(el("img", { src: thumbSrc(s), alt: "", draggable: false }));
  else box.append(icon(isLive ? "rec" : "film"));
  return box;
}

// What a sidebar row shows: a change of any of these redraws the list.
function rowSignature(s) {
  const r = receiving(s);
  return [s.id, s.start_us, s.end_us, exportState(s.id), s.progress, r && [r.stuck, receiveText(r)], runningMark(s), s.imported_by, s.title, s.thumb,
    onThisPc(s), s.declined, sizeOf(s), watchersOf(s.id), debriefsOf(s.id).length, s.events && s.events.length];
}

function debriefPill(s) {
  const n = debriefsOf(s.id).length;
  if (!n) return null;
  return el("span", { className: "pill gray", title: t("Debriefs") }, icon("mic", "sm"), String(n));
}

function importedPill(s) {
  return el("span", { className: "pill gray", title: t("Imported by {name}", { name: s.imported_by || "" }) },
    icon("download", "sm"), t("Imported"));
}

function roomDeleteItem(s, then) {
  return { label: t("Delete from room…"), icon: "trash", danger: true, disabled: !!s.live, run: then };
}

function deleteForm(s) {
  return s.shared ? "Others still have it" : "This deletes it completely";
}

function deletePreview(list) {
  return list.map((s) => ({
    id: s.id, bytes: withDebriefs(s), form: deleteForm(s),
    players: (s.players || []).filter((p) => Number(p.have) > 0).map((p) => ({ owner: p.owner, bytes: Number(p.have) })),
    debriefs: debriefsOf(s.id).length,
  }));
}

function debriefsGoToo(n) {
  return n === 1 ? t("Its debrief recording is deleted too") : t("Its {n} debrief recordings are deleted too", { n });
}

function pickRange(ids, from, to, extend) {
  const a = ids.indexOf(from);
  const b = ids.indexOf(to);
  if (!extend || a < 0 || b < 0) return [to];
  return ids.slice(Math.min(a, b), Math.max(a, b) + 1);
}

function oldSessions(list, keep) {
  const here = list.filter((s) => !s.live && haveOf(s) > 0);
  return here.slice(keep === undefined ? KEEP_NEWEST : keep).map((s) => s.id);
}

// The states of the game and debrief record buttons.
function recordButtons(state) {
  const active = state && state.active_set;
  const party = state && state.party;
  const game = active ? "stop" : "start";
  let debrief = "none";
  if (active && active.voice) debrief = "stop";
  else if (party && party.on && party.shared && party.shared.set) debrief = active ? "off" : "start";
  return { game, debrief };
}

const EXPORT_QUALITIES = ["original", "standard", "light"];

// --- Export choice and view

function playersOfSet(s) {
  return Array.isArray(s && s.players) ? s.players.map((p) => p.owner) : [];
}

function hasPicture(s) {
  return (Array.isArray(s && s.players) ? s.players : []).some((p) => (p.parts || []).some((part) => part && part.v));
}

// The stored choice, checked against the members of this recording.
function exportChoice(saved, members) {
  const c = saved && typeof saved === "object" ? saved : {};
  return {
    quality: EXPORT_QUALITIES.includes(c.quality) ? c.quality : "standard",
    member: typeof c.member === "string" && (members || []).includes(c.member) ? c.member : "",
    notes: c.notes !== false,
    marks: c.marks !== false,
    matches: c.matches !== false,
    format: c.format === "files" ? "files" : "video",
  };
}

function exportView(choice, s, path, debrief) {
  const video = !!debrief && choice.format === "video";
  return { options: video || (!debrief && hasPicture(s)), video, path: path || "", ready: !!path };
}

function exportArgs(choice, video) {
  const member = choice.member || null;
  return video ? { kind: "debrief_video", quality: choice.quality, member, notes: !!choice.notes, marks: !!choice.marks, matches: !!choice.matches }
    : { quality: choice.quality, member };
}

function exportState(id) {
  if (exporting && exporting.set === id) {
    const percent = Number(exporting.percent) || 0;
    return { kind: "running", text: t("Exporting {n}%", { n: Math.floor(percent) }), fraction: percent / 100, folder: exporting.folder };
  }
  if (exported && exported.set === id) return { kind: "done", folder: exported.folder };
  return null;
}

// --- The export dialog

let exportAnswer = null;
let exportFor = null;

function exportDialogDraw() {
  const { s, debrief, choice, path } = exportFor;
  const view = exportView(choice, s, path, debrief);
  $("exportformat").hidden = !debrief;
  pick($("exportkind"), choice.format);
  $("exportopts").hidden = !view.options;
  $("exportburn").hidden = !view.video;
  $("exportquality").value = choice.quality;
  const members = exportFor.members;
  $("exportmember").replaceChildren(el("option", { value: "" }, choice.format === "video" ? t("As shown") : t("Everyone")),
    ...members.map((id) => el("option", { value: id }, nameOf(id))));
  $("exportmember").value = choice.member;
  $("exportnotes").checked = choice.notes;
  $("exportmarks").checked = choice.marks;
  $("exportmatches").checked = choice.matches;
  $("exportpath").textContent = view.path;
  $("exportyes").disabled = !view.ready;
  exportFor.view = view;
}

function readExportChoice() {
  const c = exportFor.choice;
  c.quality = $("exportquality").value;
  c.member = $("exportmember").value;
  c.notes = $("exportnotes").checked;
  c.marks = $("exportmarks").checked;
  c.matches = $("exportmatches").checked;
  return c;
}

function askTarget() {
  const { s } = exportFor;
  return invoke("export_target", { room: s.room || (st.room && st.room.id), set: s.id }).then((r) => {
    if (!exportFor) return;
    exportFor.path = typeof r === "string" ? r : (r && (r.path || r.folder)) || "";
    exportDialogDraw();
  });
}

function exportOptions(s) {
  const debrief = !!s.of;
  const source = debrief ? setById(s.of) || s : s;
  const members = playersOfSet(source);
  const choice = exportChoice(stored("exportOptions", null), members);
  exportFor = { s, source, debrief, members, choice, path: "" };
  exportDialogDraw();
  const dlg = $("exportdlg");
  return new Promise((resolve) => {
    exportAnswer = resolve;
    dlg.showModal();
    askTarget().catch((e) => {
      dlg.close();
      fail(e);
    });
  });
}

pick($("exportkind"), "video", (v) => {
  if (!exportFor) return;
  readExportChoice();
  exportFor.choice.format = v;
  exportDialogDraw();
});
$("exportpick").addEventListener("click", () => {
  dialog("pick_folder").then((path) => {
    if (!path || !exportFor) return null;
    return invoke("set_export_base", { path: String(path) }).then(() => askTarget());
  }).catch((e) => fail(e));
});
$("exportyes").addEventListener("click", () => {
  if (!exportFor || !exportFor.view.ready) return;
  const choice = readExportChoice();
  const { view, debrief } = exportFor;
  if (view.options || debrief) store("exportOptions", choice);
  const answer = { folder: exportFor.path };
  if (view.options) Object.assign(answer, exportArgs(choice, view.video));
  const resolve = exportAnswer;
  exportAnswer = null;
  $("exportdlg").close();
  if (resolve) resolve(answer);
});
$("exportdlg").addEventListener("close", () => {
  const resolve = exportAnswer;
  exportAnswer = null;
  exportFor = null;
  if (resolve) resolve(null);
});

async function exportSet(id) {
  const s = setById(id);
  if (!s) {
    flash("Open a recording first");
    return;
  }
  const room = s.room || (st.room && st.room.id);
  try {
    await invoke("export_check", { room, set: s.id });
  } catch (e) {
    fail(e);
    return;
  }
  const args = await exportOptions(s);
  if (!args) return;
  exporting = { set: s.id, percent: 0, folder: args.folder };
  exported = null;
  refresh().catch(warn);
  try {
    const r = await invoke("export_folder", { room, set: s.id, ...args });
    const skipped = Array.isArray(r && r.skipped) ? r.skipped : [];
    if (skipped.length) flash(t("Exporting without {names}: not downloaded yet", { names: skipped.map((m) => nameOf(m)).join(", ") }));
  } catch (e) {
    if (exporting && exporting.set === s.id) {
      exporting = null;
      fail(e);
      refresh().catch(warn);
    }
  }
}

listenMain("export", (e) => {
  const p = e.payload || {};
  if (p.done) {
    const running = exporting;
    exported = !p.error && p.folder && running ? { set: running.set, folder: p.folder } : null;
    exporting = null;
    if (p.error) fail(p.error);
    else {
      const folder = p.folder;
      flash("Export finished", "info", folder ? { label: t("Open folder"), run: () => dialog("open_folder", { path: folder }).catch((x) => fail(x)) } : undefined);
    }
    refresh().catch(warn);
    return;
  }
  if (exporting) exporting.percent = Number(p.percent) || 0;
  delete sigs.sessions;
  if (typeof renderSessions === "function" && st) renderSessions();
  renderDebriefs();
});

// --- Analysis section

function retryJob(s, plugin) {
  return invoke("retry_job", { room: s.room || (st.room && st.room.id), set: s.id, plugin })
    .then(() => refresh(), (e) => fail(e)).then(() => pollPlugins());
}

function pluginOf(id) {
  return (Array.isArray(plugins) ? plugins : []).find((p) => p.id === id) || null;
}

function renderAnalysis() {
  const box = $("analysis");
  const s = page === "player" ? setById(selected) : null;
  const list = Array.isArray(s && s.analysis) ? s.analysis : [];
  const exts = (Array.isArray(plugins) ? plugins : []).map((p) => [p.id, p.name, p.runner, p.version]);
  if (!changed("analysis", [s && s.id, list, exts, st && st.names, language, s && (s.events || []).length])) return;
  box.hidden = !list.length;
  if (!list.length) {
    box.replaceChildren();
    return;
  }
  const rows = list.map((a) => {
    const ext = pluginOf(a.plugin);
    const pill = analysisPill(a);
    const work = analysisWork(a);
    const row = el("div", { className: `prow ${a.state}`, tabIndex: 0 });
    row.title = [analysisState(a, ext), work, a.error ? t(a.error) : ""].filter((x) => x).join("\n");
    const iconName = a.state === "done" ? "check" : a.state === "failed" ? "alert" : a.state === "running" ? "spinner" : "cpu";
    const name = el("div", { className: "grow" }, el("div", {}, ext ? t(ext.name || ext.id) : a.plugin));
    if (work) name.append(el("small", { className: "muted" }, work));
    row.append(icon(iconName, a.state === "running" ? "sm spin" : "sm"), name, el("span", { className: `pill ${pill.tone}` }, pill.text));
    if (a.state === "idle" || a.state === "failed") {
      const b = el("button", { type: "button", className: "sm" }, t(a.state === "idle" ? "Analyze" : "Retry"));
      b.addEventListener("click", (e) => { e.stopPropagation(); retryJob(s, a.plugin); });
      row.append(b);
    }
    if (typeof a.progress === "number") {
      const bar = el("span", { className: "bar" }, el("i"));
      bar.firstChild.style.width = `${Math.floor(a.progress * 100)}%`;
      row.append(bar);
    }
    row.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      const labels = { details: ["Details", "info"], again: ["Run again", "refresh"], copy: ["Copy error", "copy"] };
      openMenu(analysisActions(a).map((act) => ({ label: t(labels[act.id][0]), icon: labels[act.id][1], disabled: act.disabled,
        run: act.id === "details" ? () => showDetails(a, s) : act.id === "again" ? () => retryJob(s, a.plugin) : () => copyText(a.error, "Copied") })), e);
    });
    return row;
  });
  box.replaceChildren(el("div", { className: "phd" }, icon("cpu", "sm"), el("b", {}, t("Analysis")), el("span", {}, String(list.length))), ...rows);
}

let detailRows = [];

function showDetails(a, s) {
  const ext = pluginOf(a.plugin);
  const entry = Object.assign({}, a, { results: (s.events || []).filter((e) => e && e.source === a.plugin).length });
  detailRows = analysisDetails(entry, ext, s);
  $("detailbody").replaceChildren(...detailRows.flatMap((r) => [el("dt", {}, t(r.label)), el("dd", {}, r.value)]));
  const dlg = $("detaildlg");
  if (!dlg.open) dlg.showModal();
}

$("detailcopy").addEventListener("click", () => copyText(analysisDetailText(detailRows), "Copied"));

// --- Debriefs section

function debriefMinutes(d, nowMs) {
  const start = Number(d.start_us) / 1000;
  const end = d.end_us ? Number(d.end_us) / 1000 : nowMs;
  return Math.max(1, Math.round((end - start) / 60000));
}

function renderDebriefs() {
  const box = $("debriefs");
  const s = page === "player" ? setById(selected) : null;
  const list = s ? (st.sets || []).filter((d) => d.of === s.id && !d.live) : [];
  const active = st && st.active_set && st.active_set.voice && s && st.active_set.of === s.id ? st.active_set : null;
  const sig = [s && s.id, list.map((d) => [d.id, d.end_us, d.progress, d.wanted, exportState(d.id)]), !!active, language];
  if (!changed("debriefs", sig)) return;
  box.hidden = !list.length && !active;
  if (box.hidden) {
    box.replaceChildren();
    return;
  }
  const rows = [];
  if (active) rows.push(el("div", { className: "prow rec" }, el("span", { className: "dot" }), t("Recording audio")));
  for (const d of list) {
    const state = exportState(d.id);
    const row = el("div", { className: `prow${state ? ` ${state.kind}` : ""}`, tabIndex: 0 });
    if (state && state.folder) row.title = state.folder;
    row.append(icon(state && state.kind === "running" ? "spinner" : state ? "check" : "mic", "sm"),
      el("span", { className: "grow" }, t("{m} min", { m: debriefMinutes(d, Date.now()) })));
    if (state && state.kind === "running") {
      row.append(el("span", { className: "pill run" }, state.text));
      const bar = el("span", { className: "bar" }, el("i"));
      bar.firstChild.style.width = `${Math.floor(state.fraction * 100)}%`;
      row.append(bar);
    } else {
      const when = sessionStart(d.id);
      row.append(el("span", { className: "muted", title: fullWhen(when, pageLanguage()) }, formatWhen(when, new Date(), pageLanguage())));
      if (state) {
        const b = el("button", { type: "button", className: "sm" }, t("Open folder"));
        b.addEventListener("click", () => dialog("open_folder", { path: state.folder }).catch((e) => fail(e)));
        row.append(b);
      } else {
        const b = el("button", { type: "button", className: "sm" }, t("Export"));
        b.addEventListener("click", () => exportSet(d.id));
        row.append(b);
      }
    }
    row.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      const here = Number(d.progress && d.progress.have) > 0;
      openMenu([{ label: t("Export…"), icon: "upload", disabled: !here, run: () => exportSet(d.id) }, { separator: true },
        roomDeleteItem(d, () => confirmDeleteEverywhere(d.id))], e);
    });
    rows.push(row);
  }
  box.replaceChildren(el("div", { className: "phd" }, icon("mic", "sm"), el("b", {}, t("Debriefs")), el("span", {}, String(list.length + (active ? 1 : 0)))), ...rows);
}
