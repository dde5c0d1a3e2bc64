"use strict";
// The events of a recording as review items: the Timeline list with its filter chip, the note
// overlay, and the opening of moment links. The quick note is not built here yet: it does not open.

const NOTE_SHOW_S = 8;
const OVERLAY_MAX = 4;
const MATCH_TAG = "match";
const START_TAG = "start";

let chip = null;
const itemCache = { of: null, sets: new Map() };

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

// The items of a recording, built once per state index.
function setItems(id) {
  if (itemCache.of !== idx) {
    itemCache.of = idx;
    itemCache.sets = new Map();
  }
  if (itemCache.sets.has(id)) return itemCache.sets.get(id);
  const s = setById(id);
  let list = [];
  if (s) {
    const byKey = new Map(((st && st.events) || []).map((e) => [e.key, e]));
    list = labelMatchEnds((s.events || []).filter((k) => byKey.has(k)).map((k) => itemOf(byKey.get(k), s)), s.matches);
  }
  itemCache.sets.set(id, list);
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

function goTo(item) {
  if (item.m === null || item.m === undefined) return;
  if (item.setId !== selected) {
    positions[item.setId] = item.m;
    openSession(item.setId);
  } else {
    seekTo(item.m);
  }
}

function openLink(link) {
  if (!link || !setById(link.set)) {
    flash("That recording is not on this PC.", "error");
    return;
  }
  positions[link.set] = link.m;
  openSession(link.set);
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
  const row = el("div", { className: "ev" }, faceOf(item), time, text);
  if (sys) row.classList.add("sys");
  if (item.role === "chapter") row.classList.add("chapter");
  row.dataset.key = item.key;
  if (seekable) clickable(row, () => goTo(item));
  return row;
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

function timelineShows(item) {
  return item.role === "chapter" || isMatchStart(item) || isMatchEnd(item) || authorOf(item) !== "extension";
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
    head.push(el("div", { className: "chipbar" }, off));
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
  guarded("events", "renderReview", () => renderReview());
  guarded("events", "renderMoment", () => renderMoment(Number(clock.pos) || 0));
}

function openQuick() {}

function closeQuick() {}
