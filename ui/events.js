"use strict";
// The events of a recording as review items: the Timeline list with its filter chip, the note
// overlay and the opening of moment links; the quick note with its hints, editing and deleting notes.

const NOTE_SHOW_S = 8;
const OVERLAY_MAX = 4;
const MATCH_TAG = "match";
const START_TAG = "start";

let chip = null;

// --- Review items

function authorOf(e) {
  if (e.plugin) return "extension";
  return e.source === "ai" ? "ai" : "member";
}

function authorKey(e) {
  return e.source === "ai" ? `ai:${e.author}` : e.author;
}

function kindLabel(kind) {
  const words = String(kind || "").replace(/_/g, " ");
  return t(words.charAt(0).toUpperCase() + words.slice(1));
}

function itemBody(e) {
  if (e.kind === "mark") return t("Marked");
  const text = e.plugin ? t(String(e.text || "")) : String(e.text || "");
  const values = e.values && typeof e.values === "object" && !Array.isArray(e.values)
    ? Object.entries(e.values).filter(([, v]) => v !== null && typeof v !== "object").map(([k, v]) => `${k} ${v}`) : [];
  const body = [text, ...values].filter((p) => p !== "").join(" ");
  return body || kindLabel(e.kind);
}

function itemOf(e, s) {
  const at = (us) => (us === undefined || us === null ? null : (Number(us) - Number(s.start_us)) / 1e6);
  const who = e.plugin ? t(String(e.plugin.name || e.plugin.id || "")) : nameOf(e.author);
  return Object.assign({}, e, {
    role: e.kind === "board" ? "board" : e.kind === "drawing" ? "drawing" : e.end_us !== undefined && e.end_us !== null ? "chapter" : "moment",
    setId: s.id,
    m: at(e.local_us),
    end: at(e.end_us),
    who,
    body: itemBody(e),
    speaker: e.file ? nameOf(e.file) : nameOf(e.author),
  });
}

const hasTag = (item, tag) => Array.isArray(item.tags) && item.tags.some((x) => String(x).toLowerCase() === tag);
const isMatchStart = (i) => i.role === "moment" && !!i.plugin && i.m !== null && hasTag(i, MATCH_TAG) && hasTag(i, START_TAG);
const isMatchEnd = (i) => i.role === "moment" && !!i.plugin && i.m !== null && hasTag(i, MATCH_TAG) && !hasTag(i, START_TAG);

function shownTags(item) {
  const tags = Array.isArray(item.tags) ? item.tags : [];
  return item.plugin ? tags.filter((x) => x !== MATCH_TAG && x !== START_TAG) : tags;
}

function labelMatchEnds(list, matches) {
  const ended = (matches || []).filter((x) => x.to_s !== null && x.to_s !== undefined);
  for (const item of list) {
    if (isMatchEnd(item)) {
      const n = Math.max(1, ended.filter((x) => x.to_s <= item.m).length);
      item.body = item.text = tx("Match {n} end", { n });
    } else if (isMatchStart(item)) {
      const n = 1 + ended.filter((x) => x.to_s < item.m).length;
      item.body = item.text = tx("Match {n} start", { n });
    }
  }
  return list;
}

// The items of a recording, built once per events index.
function setItems(id) {
  if (!idx) idx = indexOf(st);
  if (idx.items.has(id)) return idx.items.get(id);
  const s = setById(id);
  const byKey = idx.byKey;
  const list = s ? labelMatchEnds((s.events || []).filter((k) => byKey.has(k)).map((k) => itemOf(byKey.get(k), s)), s.matches) : [];
  idx.items.set(id, list);
  return list;
}

function setLength(s) {
  return s && s.end_us && s.start_us ? Math.max(0, Math.round((s.end_us - s.start_us) / 1e6)) : 0;
}

// --- Chips

function chipMatches(c, item) {
  if (!c) return true;
  const value = String(c.value).toLowerCase();
  if (c.kind === "author") return authorKey(item) === c.value;
  if (c.kind === "tag") return hasTag(item, value);
  if (Array.isArray(item.mentions) && item.mentions.length) return item.mentions.some((m) => c.ids.includes(m.id));
  return mentionParts(String(item.body || item.text || ""), [String(c.value)]).some((p) => hasOwn(p, "mention"));
}

function chipLabel(c) {
  if (c.kind === "tag") return `#${tagLabel(c.value)}`;
  if (c.kind === "mention") return `@${c.value}`;
  const id = c.ids[0];
  return String(c.value).startsWith("ai:") ? `${t("AI")} · ${nameOf(id)}` : nameOf(id);
}

function pickChip(kind, value, ids) {
  const picked = { kind, value: String(value), ids: Array.isArray(ids) ? ids.slice() : [] };
  if (boardWindow) {
    pageBridge.emit("chip", picked).catch(warn);
    return;
  }
  const onPlayer = page === "player" && !!selected && !!setById(selected);
  if (!onPlayer) {
    const sets = (st && st.sets) || [];
    const target = selected && setById(selected) ? selected : sets.length ? sets[sets.length - 1].id : null;
    if (!target) return;
    openSession(target);
  }
  const same = chip && chip.kind === kind && String(chip.value).toLowerCase() === picked.value.toLowerCase();
  chip = onPlayer && same ? null : Object.assign(picked, { set: selected });
  if (chip) showPanel(true);
  delete sigs.review;
  renderReview();
  $("reviewlist").scrollTop = 0;
}

listenMain("chip", (e) => {
  const p = (e && e.payload) || {};
  if (typeof p.kind === "string" && typeof p.value === "string") pickChip(p.kind, p.value, Array.isArray(p.ids) ? p.ids : []);
});

// --- Going to a moment

// Recording `id` in the player at `m` seconds, settled once the player has laid out its tiles. The
// player remembers positions as wall-clock microseconds, and the open recording is only moved:
// opening it again would keep its place.
function openAt(id, m) {
  if (id === selected) {
    const shown = page !== "player" ? go("player") : Promise.resolve();
    seekTo(m);
    return shown;
  }
  positions[id] = base(playersOf(setById(id))) + m * 1e6;
  return openSession(id);
}

function goTo(item) {
  if (item.m === null || item.m === undefined) return;
  openAt(item.setId, item.m);
}

function openLink(link) {
  if (!link || !setById(link.set)) {
    flash("That recording is not on this PC.", "error");
    return;
  }
  const set = link.set;
  const opened = openAt(set, link.m);
  if (!link.view) return opened;
  // The tiles of a newly opened recording come with the refresh that follows, and a focus set
  // before them would go with the grid's reset; a member without a tile gets all tiles.
  return opened.then(() => {
    if (selected !== set) return;
    setView(playGrid, playGrid.keys.indexOf(link.view) + 1);
  });
}

// --- The Timeline list

function faceOf(item) {
  if (item.plugin) return el("span", { className: "by" }, icon("puzzle"));
  const ai = authorOf(item) === "ai";
  const face = ai ? el("span", { className: "av xs ai", title: t("AI") }, icon("bot")) : avatar(item.author, "xs");
  const b = el("button", { type: "button", className: "by", title: ai ? `${t("AI")} · ${item.who}` : item.who }, face);
  b.addEventListener("click", (e) => {
    e.stopPropagation();
    pickChip("author", authorKey(item), [item.author]);
  });
  return b;
}

function timeText(item) {
  if (item.m === null) return "";
  return item.role === "chapter" && item.end !== null ? `${fmt(item.m)}–${fmt(item.end)}` : fmt(item.m);
}

function eventRow(item) {
  const seekable = !!item.seekable && item.m !== null;
  const time = el("button", { type: "button", className: "at", disabled: !seekable }, timeText(item));
  time.addEventListener("click", (e) => {
    e.stopPropagation();
    goTo(item);
  });
  const sys = !!item.plugin || item.kind === "mark";
  const name = el("span", { className: item.plugin ? "who ext" : "who" },
    item.plugin && item.file ? `${item.who} · ${item.speaker}` : item.who);
  const tags = item.kind === "note" ? [] : shownTags(item);
  const body = String(item.body || "").trim().toLowerCase();
  const repeats = item.kind !== "note" && tags.some((x) => String(x).toLowerCase() === body || tagLabel(x).toLowerCase() === body);
  const text = el("div", { className: "tx" }, name, sys ? icon("flag") : null,
    repeats ? null : el("span", { className: "body" }, inline(item.body, item.mentions)),
    tags.map((x) => chipEl("tag", x, [], `#${tagLabel(x)}`, pickChip)));
  const own = !!item.mine && item.kind !== "mark";
  const tools = own ? el("span", { className: "own" }, iconButton("edit", t("Edit"), () => editNote(item, row)),
    iconButton("trash", t("Delete"), () => deleteNote(item))) : null;
  const row = el("div", { className: "ev" }, faceOf(item), time, text, tools);
  if (sys) row.classList.add("sys");
  if (item.role === "chapter") row.classList.add("chapter");
  row.dataset.key = item.key;
  if (seekable) clickable(row, () => goTo(item));
  row.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    e.stopPropagation();
    openMenu(rowActions(item, row), e);
  });
  return row;
}

// The row's actions, only those that apply, in menu order.
function rowActions(item, row) {
  const list = [];
  const at = item.m !== null && item.m !== undefined;
  if (item.seekable && at) list.push({ label: t("Go to this moment"), icon: "play", run: () => goTo(item) });
  if (String(item.text || "") !== "") list.push({ label: t("Copy text"), icon: "copy", run: () => copyText(item.text, t("Copied")) });
  if (at) list.push({ label: t("Copy link to this moment"), icon: "link", run: () => copyText(momentLink(item.setId, item.m), t("Link copied")) });
  if (item.mine && item.kind === "note") {
    list.push({ label: t("Edit"), icon: "edit", run: () => editNote(item, row) });
    list.push({ label: t("Delete"), icon: "trash", danger: true, run: () => deleteNote(item) });
  }
  return list;
}

// The menu of a member's tile in the player.
function stageMenu(key, e) {
  const s = selected ? setById(selected) : null;
  if (!s) return;
  const list = [];
  if (!playGrid.focus && playGrid.tiles.size > 1) {
    list.push({ label: t("Switch app sound"), check: heardKey(playGrid) === key, run: () => chooseSound(key) }, { separator: true });
  }
  list.push({ label: t("Add note"), icon: "note", right: "C", run: () => openQuick() });
  list.push({ label: t("Copy link to this moment"), icon: "link", run: () => {
    navigator.clipboard.writeText(momentLink(s.id, nowM(), playGrid.focus || undefined))
      .then(() => osd("info", t("Link copied")), (x) => fail(x));
  } });
  openMenu(list, e);
}

$("playtiles").addEventListener("contextmenu", (e) => {
  const tile = e.target.closest(".tile");
  if (!tile || !tile.dataset.member) return;
  e.preventDefault();
  e.stopPropagation();
  stageMenu(tile.dataset.member, e);
});

function iconButton(name, label, fn) {
  const b = el("button", { type: "button", className: "icon sm", title: label }, icon(name));
  b.setAttribute("aria-label", label);
  b.addEventListener("click", (e) => {
    e.stopPropagation();
    fn();
  });
  return b;
}

function matchRow(x) {
  const time = el("button", { type: "button", className: "at" }, fmt(x.from_s));
  const row = el("div", { className: "ev sys" }, el("span", { className: "by" }), time,
    el("div", { className: "tx" }, icon("flag"), tx("Match {n}", { n: x.n })));
  const seek = () => seekTo(x.from_s);
  time.addEventListener("click", (e) => {
    e.stopPropagation();
    seek();
  });
  clickable(row, seek);
  return row;
}

// What the Timeline shows: chapters and match starts and ends always, the rest by author kind.
const timelineFilter = { members: true, extensions: false };

function timelineShows(item) {
  if (item.role === "chapter" || isMatchStart(item) || isMatchEnd(item)) return true;
  return authorOf(item) === "extension" ? timelineFilter.extensions : timelineFilter.members;
}

function filterMenu(at) {
  const flip = (key) => () => {
    timelineFilter[key] = !timelineFilter[key];
    renderEvents();
  };
  openMenu([{ label: t("Members' notes"), check: timelineFilter.members, run: flip("members") },
    { label: t("Extensions"), check: timelineFilter.extensions, run: flip("extensions") }], at);
}

$("tlfilter").addEventListener("click", (e) => filterMenu(e));

// --- Chapter strip and lanes

// The recording's matches, then its chapter items, in start order.
function chapters(list, s, length) {
  const matches = ((s && s.matches) || []).map((x) => ({ key: `match${x.n}`, m: Number(x.from_s),
    end: x.to_s === null || x.to_s === undefined ? length : Number(x.to_s), body: tx("Match {n}", { n: x.n }), match: true, n: x.n }));
  const spans = list.filter((i) => i.role === "chapter" && i.m !== null).map((i) => ({ key: i.key, m: i.m, end: i.end, body: i.body, match: false }));
  return matches.concat(spans).sort((a, b) => a.m - b.m);
}

function chapterAt(entries, pos) {
  let found = null;
  for (const c of entries) if (c.m <= pos && pos <= c.end) found = c;
  return found;
}

function spanText(c) {
  return `${fmt(c.m)}–${fmt(c.end)}`;
}

function renderChapters(entries, length) {
  const strip = $("chapters");
  if (!changed("chapters", [entries.map((c) => [c.key, c.m, c.end, c.body]), length])) return;
  strip.hidden = !entries.length;
  strip.replaceChildren(...(length > 0 ? entries.map((c) => {
    const b = el("button", { type: "button", tabIndex: -1, className: c.match ? "chap match" : "chap", title: `${spanText(c)} ${c.body}` }, c.body);
    b.setAttribute("aria-label", c.body);
    b.style.left = `${Math.max(0, (c.m / length) * 100)}%`;
    b.style.width = `${Math.max(0, ((Math.min(c.end, length) - c.m) / length) * 100)}%`;
    b.dataset.m = String(c.m);
    b.dataset.end = String(c.end);
    if (c.match) b.dataset.match = String(c.n);
    b.addEventListener("click", () => seekTo(c.m));
    return b;
  }) : []));
}

function markTone(item) {
  if (authorOf(item) !== "extension") return item.kind === "mark" ? "flag" : "";
  if (item.kind === "kill") return "kill";
  return item.kind === "knock" || item.kind === "down" ? "down" : "";
}

function renderLane(list, length) {
  const marks = length > 0 ? list.filter((i) => i.role === "moment" && i.m !== null && !isMatchStart(i) && !isMatchEnd(i) && timelineShows(i)) : [];
  const sig = [marks.map((i) => [i.key, i.m, i.body, i.author, i.kind]), length, st && st.colors, timelineFilter.members, timelineFilter.extensions];
  if (!changed("lane", sig)) return;
  const mark = (i) => {
    const label = `${fmt(i.m)} ${i.body}`;
    const b = el("button", { type: "button", tabIndex: -1, className: "mk", title: label });
    b.setAttribute("aria-label", label);
    const tone = markTone(i);
    if (tone) b.classList.add(tone);
    if (authorOf(i) !== "extension" && i.kind !== "mark") b.style.background = colorOf(colorIndex(i.author));
    b.style.left = `${Math.min(100, Math.max(0, (i.m / length) * 100))}%`;
    b.addEventListener("click", () => seekTo(i.m));
    return b;
  };
  const ext = marks.filter((i) => authorOf(i) === "extension");
  $("lanenotes").replaceChildren(...marks.filter((i) => authorOf(i) !== "extension").map(mark));
  $("laneext").replaceChildren(...ext.map(mark));
  $("laneext").hidden = !ext.length;
}

function renderTimeline() {
  const s = selected ? setById(selected) : null;
  const length = setLength(s);
  chapterList = chapters(items, s, length);
  renderChapters(chapterList, length);
  renderLane(items, length);
}

let chapterList = [];

// The match the position lies in, as "Match {n}", or an empty text.
function matchNow(pos) {
  let found = null;
  for (const c of chapterList) if (c.match && c.m <= pos && pos < c.end) found = c;
  return found ? found.body : "";
}

// "Match {n}" of the first of a recording's matches that holds position m, where a match without
// an end runs to `length`; else an empty text.
function matchAt(s, m, length) {
  for (const x of (s && Array.isArray(s.matches) ? s.matches : [])) {
    const to = x.to_s === null || x.to_s === undefined ? length : Number(x.to_s);
    if (Number(x.from_s) <= m && m < to) return tx("Match {n}", { n: x.n });
  }
  return "";
}

// The match being played now in the game recording being made: a match without an end runs.
function recordingMatch() {
  const a = st && st.active_set;
  const s = a && !a.voice ? setById(a.id) : null;
  const start = s && Number.isFinite(Number(s.start_us)) ? Number(s.start_us) : Number(a && a.start_us);
  if (!s || !Number.isFinite(start)) return "";
  const m = (nowUs() - start) / 1e6;
  return matchAt(s, m, m + 1);
}

function matchMenu(at) {
  openMenu(chapterList.filter((c) => c.match).map((c) => ({ label: c.body, right: spanText(c), run: () => seekTo(c.m) })), at);
}

$("matchchip").addEventListener("click", (e) => matchMenu(e));

function renderMatchChip(pos) {
  const label = matchNow(pos);
  if (!changed("matchchip", [label, language])) return;
  const b = $("matchchip");
  b.hidden = !label;
  b.replaceChildren(...(label ? [`· ${label}`, icon("chevron-down", "sm")] : []));
}

// --- Stepping

function stepTo(targets, dir) {
  const pos = nowM();
  const list = targets.filter((m) => m !== null && Number.isFinite(m)).sort((a, b) => a - b);
  const to = dir > 0 ? list.find((m) => m > pos + 0.5) : list.reverse().find((m) => m < pos - 0.5);
  if (to === undefined) osd("info", t(dir > 0 ? "No next one" : "No previous one"));
  else seekTo(to);
}

function stepNote(dir) {
  stepTo(items.filter((i) => i.role === "moment" && (i.kind === "note" || i.kind === "mark")).map((i) => i.m), dir);
}

function stepMatch(dir) {
  const ends = items.filter(isMatchEnd);
  const targets = ends.length ? ends.map((i) => Math.max(0, i.m - 60))
    : items.filter((i) => i.role === "moment" && i.kind !== "note").map((i) => i.m).concat(chapterList.map((c) => c.m));
  stepTo(targets, dir);
}

function renderReview() {
  const list = $("reviewlist");
  const s = selected ? setById(selected) : null;
  if (!s || list.querySelector("input, textarea")) return;
  if (chip && chip.set !== s.id) chip = null;
  const shown = items.filter((i) => (i.role === "moment" || i.role === "chapter") && timelineShows(i));
  const starts = new Set(shown.filter(isMatchStart).map((i) => Math.round(i.m)));
  const matchRows = chip ? [] : (s.matches || []).filter((x) => !starts.has(Math.round(x.from_s)));
  const sig = [shown.map((i) => [i.key, i.body, i.m, i.seekable]), matchRows, language, s.id, st.colors, st.names, chip];
  if (!changed("review", sig)) return;
  const rows = shown.filter((i) => chipMatches(chip, i)).map((i) => ({ m: i.m === null ? -1 : i.m, k: 0, node: () => eventRow(i) }))
    .concat(matchRows.map((x) => ({ m: x.from_s, k: 1, node: () => matchRow(x) })))
    .sort((a, b) => a.m - b.m || a.k - b.k)
    .map((r) => r.node());
  const head = [];
  if (chip) {
    const off = el("button", { type: "button", className: "tag on" }, `${chipLabel(chip)} ×`);
    off.addEventListener("click", () => {
      chip = null;
      renderReview();
    });
    const mine = shown.filter((i) => chipMatches(chip, i) && i.mine && i.kind !== "mark");
    const bulk = mine.length ? el("button", { type: "button", className: "danger" }, icon("trash"), tx("Delete my {n}", { n: mine.length })) : null;
    if (bulk) bulk.addEventListener("click", () => deleteNotes(mine));
    head.push(el("div", { className: "chipbar" }, off, bulk));
  }
  if (!rows.length) rows.push(el("div", { className: "empty" }, t("No notes yet")));
  list.replaceChildren(...head, ...rows);
  if (chip) {
    for (const b of list.querySelectorAll("button.tag[data-kind]")) {
      b.classList.toggle("on", b.dataset.kind === chip.kind && b.dataset.value.toLowerCase() === String(chip.value).toLowerCase());
    }
  }
}

// --- The note overlay

function renderMoment(pos) {
  for (const b of $("chapters").children) b.classList.toggle("cur", Number(b.dataset.m) <= pos && pos < Number(b.dataset.end));
  renderMatchChip(pos);
  const box = $("overlay");
  const active = moments.filter((i) => i.m !== null && i.m <= pos && pos <= i.m + NOTE_SHOW_S).slice(-OVERLAY_MAX);
  const party = (st && st.party) || {};
  const typingIds = watchParty && Array.isArray(party.typing) ? party.typing.filter((id) => id !== st.id) : [];
  if (!changed("overlay", [active.map((i) => i.key), typingIds, st && st.colors, language])) return;
  box.replaceChildren(...active.map((i) => el("div", { className: "on" }, avatar(i.author, "sm"), el("span", null, inline(i.body, i.mentions)))),
    ...typingIds.map((id) => el("div", { className: "typing" }, tx("{name} is typing…", { name: nameOf(id) }))));
}

function renderEvents() {
  const s = selected ? setById(selected) : null;
  items = s ? setItems(s.id) : [];
  moments = items.filter((i) => i.role === "moment" && String(i.text || "") !== "" && !i.plugin);
  guarded("events", "renderTimeline", () => renderTimeline());
  guarded("events", "renderReview", () => renderReview());
  guarded("events", "renderMoment", () => renderMoment(nowM()));
}

// --- The quick note

const TAG_HINTS = 5;
const MENTION_QUERY_MAX = 40;
const BLUR_CLOSE_MS = 250;

function knownTags() {
  if (!idx) idx = indexOf(st);
  return idx.tags;
}

// The hint for the text before the caret: {trigger, start, items}, or null.
function hintAt(text, caret, tags, names) {
  const before = String(text).slice(0, caret);
  const tag = /#([\p{L}\p{N}_-]*)$/u.exec(before);
  const offer = (list, query, trigger, start) => {
    const q = query.toLowerCase();
    const found = list.filter((v) => v.toLowerCase().startsWith(q) && v.toLowerCase() !== q).slice(0, TAG_HINTS);
    return found.length ? { trigger, start, items: found } : null;
  };
  if (tag) return offer(tags, tag[1], "#", before.length - tag[0].length);
  const at = before.lastIndexOf("@");
  if (at < 0 || isWordish(charBefore(before, at))) return null;
  const query = before.slice(at + 1);
  if (/[#@\n]/.test(query) || query.length > MENTION_QUERY_MAX) return null;
  return offer(names, query, "@", at);
}

// The text with the hint applied and the caret after it.
function applyHint(text, caret, hint, value) {
  const head = `${text.slice(0, hint.start)}${hint.trigger}${value} `;
  return { text: head + text.slice(caret), caret: head.length };
}

// The hint list under a text field: `key` tells whether a key event was used by the hints.
function hintList(field) {
  const list = el("div", { className: "hints" });
  let hint = null;
  let on = 0;
  const render = () => {
    const next = hintAt(field.value, field.selectionStart === null ? field.value.length : field.selectionStart, knownTags(), memberNames());
    if (!next) on = 0;
    else if (!hint || next.items.length !== hint.items.length || next.trigger !== hint.trigger) on = 0;
    hint = next;
    list.hidden = !hint;
    list.replaceChildren(...(hint ? hint.items.map((v, k) => {
      const b = el("button", { type: "button", className: k === on ? "on" : "" }, `${hint.trigger}${v}`);
      b.addEventListener("pointerdown", (e) => e.preventDefault());
      b.addEventListener("click", () => choose(v));
      return b;
    }) : []));
  };
  const choose = (value) => {
    const r = applyHint(field.value, field.selectionStart === null ? field.value.length : field.selectionStart, hint, value);
    field.value = r.text;
    field.setSelectionRange(r.caret, r.caret);
    field.dispatchEvent(new Event("input"));
    field.focus();
  };
  const key = (e) => {
    if (!hint || e.ctrlKey || e.altKey || e.metaKey || composing(e)) return false;
    if (e.key === "Tab" || e.key === "Enter") choose(hint.items[on]);
    else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      on = (on + (e.key === "ArrowDown" ? 1 : hint.items.length - 1)) % hint.items.length;
      render();
    } else return false;
    e.preventDefault();
    return true;
  };
  field.addEventListener("input", () => {
    on = 0;
    render();
  });
  return { list, render, key };
}

const quickHints = hintList($("quicktext"));
$("quick").append(quickHints.list);
quickHints.list.hidden = true;

function renderQuick() {
  if (!quick) return;
  $("quicktime").textContent = quick.timed ? fmt(quick.m) : t("Whole recording");
  quickHints.render();
}

function openQuick() {
  const s = selected ? setById(selected) : null;
  if (!s) return;
  if (page !== "player") go("player");
  if (!quick) {
    // The position now, not the clock's last anchor, which lags while it plays.
    const m = nowM();
    quick = { resume: !!clock.playing, m, wall: Math.round(Number(s.start_us) + m * 1e6), set: s.id, timed: true, moved: false };
    if (clock.playing) pauseNow();
  }
  $("quick").hidden = false;
  renderQuick();
  $("quicktext").focus();
  invoke("party_typing", { on: true }).catch(warn);
}

function closeQuick(resume) {
  if (!quick) return;
  const was = quick;
  quick = null;
  $("quick").hidden = true;
  quickHints.list.hidden = true;
  invoke("party_typing", { on: false }).catch(warn);
  if (resume && was.resume && !was.moved) playNow();
}

function cancelQuick() {
  $("quicktext").value = "";
  closeQuick(true);
}

function flipQuick() {
  if (!quick) return;
  quick.timed = !quick.timed;
  renderQuick();
  $("quicktext").focus();
}

// A refused note keeps its text: it goes back into the field so nothing typed is lost.
function submitQuick() {
  if (!quick) return Promise.resolve();
  const field = $("quicktext");
  const raw = field.value;
  const text = cleanText(raw, LIMITS.note);
  const q = quick;
  field.value = "";
  closeQuick(true);
  if (!text) return Promise.resolve();
  const target = q.timed ? { t_us: q.wall } : { set: q.set };
  return invoke("add_event", { kind: "note", text, target, values: null }).then(() => {
    flash(q.timed ? tx("Note added at {time}", { time: fmt(q.m) }) : t("Note added"));
    return refresh();
  }, (e) => {
    if (!field.value) field.value = text;
    fail(e);
  });
}

$("quick").addEventListener("submit", (e) => {
  e.preventDefault();
  submitQuick();
});
$("quicktime").addEventListener("click", () => flipQuick());
$("addnote").addEventListener("click", () => openQuick());
$("quicktext").addEventListener("keydown", (e) => {
  e.stopPropagation();
  if (composing(e) || quickHints.key(e)) return;
  if (e.key === "Escape") {
    e.preventDefault();
    cancelQuick();
  } else if (e.key === "Tab" && !e.ctrlKey && !e.altKey && !e.metaKey) {
    e.preventDefault();
    flipQuick();
  } else if (e.key === "Enter") {
    e.preventDefault();
    submitQuick();
  }
});
$("quicktext").addEventListener("blur", () => {
  setTimeout(() => {
    if (quick && document.activeElement !== $("quicktext") && $("quicktext").value.trim() === "") closeQuick(false);
  }, BLUR_CLOSE_MS);
});

// --- Editing and deleting notes

function editNote(item, row) {
  const field = el("input", { className: "edit", value: String(item.text || "").slice(0, LIMITS.note), maxLength: LIMITS.note });
  field.setAttribute("aria-label", t("Edit"));
  const hints = hintList(field);
  let done = false;
  const close = (save) => {
    if (done) return;
    done = true;
    const text = cleanText(field.value, LIMITS.note);
    const finish = () => {
      delete sigs.review;
      row.replaceWith(eventRow(item));
      renderReview();
    };
    if (save && text && text !== item.text) {
      run("event_action", { kind: "edit", id: item.id, text }, () => {
        finish();
        return refresh();
      });
    }
    else finish();
  };
  const cancel = el("button", { type: "button", className: "icon" }, icon("x"));
  cancel.addEventListener("pointerdown", (e) => e.preventDefault());
  cancel.addEventListener("click", () => close(false));
  field.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (composing(e) || hints.key(e)) return;
    if (e.key === "Enter") close(true);
    else if (e.key === "Escape") close(false);
  });
  field.addEventListener("blur", () => close(true));
  row.replaceChildren(field, cancel, hints.list);
  hints.list.hidden = true;
  field.focus();
}

// A deletion of notes goes into the one undo slot of the page (Ctrl+Z and the notice's Undo).
function setNoteUndo(fn) {
  setUndo(fn);
  flash(t("Deleted"), null, { label: t("Undo"), run: () => runUndo() });
}

function deleteNote(item) {
  return invoke("event_action", { kind: "delete", id: item.id, text: "" }).then(() => {
    setNoteUndo(() => run("event_action", { kind: "restore", id: item.id, text: "" }));
    return refresh();
  }, fail);
}

async function deleteNotes(list) {
  if (!(await ask(tx("Delete {n} notes?", { n: list.length }), t("Delete"), true))) return;
  try {
    await Promise.all(list.map((i) => invoke("event_action", { kind: "delete", id: i.id, text: "" })));
  } catch (e) {
    fail(e);
    refresh();
    return;
  }
  setNoteUndo(() => Promise.all(list.map((i) => invoke("event_action", { kind: "restore", id: i.id, text: "" }))).then(refresh, fail));
  refresh();
}
