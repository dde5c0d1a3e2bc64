"use strict";
// The rules of the recordings list shared by the sidebar, the storage pane and the player: which
// recordings are rows, their debriefs, what is on this PC, what may be deleted, the record
// buttons' states and range selection.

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

function noteCount(s) {
  return (s.events || []).filter((e) => e.kind === "note").length;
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

function debriefPill(s) {
  const n = debriefsOf(s.id).length;
  if (!n) return null;
  return el("span", { className: "pill gray", title: t("Debriefs") }, icon("mic", "sm"), String(n));
}

function importedPill(s) {
  return el("span", { className: "pill gray", title: t("Imported by {name}", { name: s.imported_by || "" }) },
    icon("download", "sm"), t("Imported"));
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

function exportSet() {}
