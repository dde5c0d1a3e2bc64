"use strict";
// People and rooms as the window shows them: member and room pictures (avatars, initials, glyphs,
// crests and images), a chosen picture file made into a small square image, the room settings
// dialog, the member status rules, and the Members page with join requests, the open invite and
// the member table.

const IMAGE_SIDE = 96;
const IMAGE_QUALITIES = [0.85, 0.7, 0.5, 0.3];
const IMAGE_MAX = 16384;
const IMAGE_FILE_MAX = 50 * 1024 * 1024;
const IMAGE_URL = /^data:image\/(png|jpeg|webp);base64,/;
const CREST_BOTTOM = "#14171d";
const CREST_EDGE = { xs: 1, sm: 1 };
const CREST_EDGE_DEFAULT = 2;
const VOICE_QUIET_S = 60;
const PICTURE_LAG_S = 10;

let iconDraft = "";
let roomPresetBtns = [];

// --- Pictures

function initial(label) {
  const first = Array.from(String(label || "").trim())[0];
  return first ? first.toUpperCase() : "?";
}

// A picture value's stamp for signatures: its length and its last 16 characters.
function stamp(text) {
  const s = String(text || "");
  return [s.length, s.slice(-16)];
}

function look(id) {
  const colors = (st && st.colors) || {};
  const avatars = (st && st.avatars) || {};
  const a = hasOwn(avatars, id) ? avatars[id] : "";
  return [hasOwn(colors, id) ? colors[id] : 0, ...stamp(a)];
}

function looks() {
  return Object.keys((st && st.colors) || {}).map((id) => [id, look(id)]);
}

function colorIndex(id) {
  const colors = (st && st.colors) || {};
  return hasOwn(colors, id) ? Number(colors[id]) || 0 : 0;
}

function glyphPath(d) {
  return svg("svg", { viewBox: "0 0 24 24", "aria-hidden": "true" }, svg("path", { d, "fill-rule": fillRule(d) }));
}

// The element of a picture value: an image, a glyph, or the label's initial.
function picture(label, color, value, size, shape) {
  const room = shape === "room";
  const text = typeof value === "string" ? value : "";
  const image = IMAGE_URL.test(text);
  let glyph = room ? roomGlyph(text) : undefined;
  if (!glyph) glyph = faceGlyph(text);
  const person = !image && !glyph && !room;
  if (person) glyph = PERSON_GLYPH;
  const e = el("span", { className: `av ${size || ""} ${room ? "room" : ""}`.replace(/\s+/g, " ").trim(), title: label || "" });
  const bg = color || "var(--muted)";
  if (image) {
    e.append(el("img", { src: text, alt: "" }));
    e.style.background = bg;
  } else if (glyph) {
    const g = glyphPath(glyph);
    if (person) {
      e.classList.add("person");
      e.style.background = `color-mix(in srgb, ${bg} 35%, var(--raised-3))`;
      e.style.color = bg;
    } else {
      e.classList.add("glyph");
      e.style.background = room ? "var(--raised-3)" : bg;
    }
    e.append(g);
  } else {
    e.style.background = bg;
    e.append(initial(label));
  }
  return e;
}

// A member's avatar; `dot` "on" or "warn" adds the presence dot, `grey` dims it, `still` leaves it
// out of the speaking marks.
function avatar(id, size, dot, grey, still) {
  const label = id === (st && st.id) ? (st.name || "") : nameOf(id);
  const avatars = (st && st.avatars) || {};
  const value = hasOwn(avatars, id) ? avatars[id] : "";
  const color = grey ? "var(--raised-3)" : colorOf(colorIndex(id));
  const e = picture(label, color, value, size);
  e.title = nameOf(id);
  if (grey) e.classList.add("dim");
  if (!still) {
    e.dataset.member = id;
    e.style.setProperty("--mc", colorOf(colorIndex(id)));
    e.classList.toggle("speaking", speaking.has(id));
  }
  if (dot) e.append(el("i", { className: dot }));
  return e;
}

function nameChip(pic, name, ...more) {
  return el("span", { className: "chip" }, pic, el("b", { className: "ellip" }, name), ...more);
}

function stack(title, second) {
  const lower = typeof second === "string" ? (second ? el("small", { className: "muted" }, second) : null) : second;
  return el("span", { className: "stack" }, el("b", { className: "ellip" }, title), lower);
}

// The room preset that follows from the room id alone, the same on every PC.
function defaultPreset(id) {
  let h = 7;
  const s = String(id || "");
  for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
  return ROOM_PRESETS[h % ROOM_PRESETS.length];
}

function presetColor(name) {
  return MEMBER_COLORS[Math.max(0, ROOM_PRESETS.indexOf(name)) % 8];
}

function presetTile(name, size) {
  const e = picture(name, "", name, size, "room");
  e.classList.add("crest");
  const color = `var(--member-${presetColor(name)})`;
  e.style.background = `linear-gradient(var(--raised-3), ${CREST_BOTTOM})`;
  e.style.color = color;
  e.style.border = `${hasOwn(CREST_EDGE, size) ? CREST_EDGE[size] : CREST_EDGE_DEFAULT}px solid ${color}`;
  return e;
}

function knownIcon(value) {
  const text = typeof value === "string" ? value : "";
  return IMAGE_URL.test(text) || !!roomGlyph(text) || !!faceGlyph(text);
}

function roomIcon(r, size) {
  if (!r) return picture("", "var(--raised-3)", "", size, "room");
  if (knownIcon(r.icon) || !r.id) return picture(r.name, "var(--raised-3)", r.icon, size, "room");
  return presetTile(defaultPreset(r.id), size);
}

// The crest of a preset drawn as a 96 × 96 PNG data URL, the form a chosen preset is stored in.
function presetImage(name) {
  const canvas = el("canvas", { width: IMAGE_SIDE, height: IMAGE_SIDE });
  const g = canvas.getContext("2d");
  const css = getComputedStyle(document.documentElement);
  const color = css.getPropertyValue(`--member-${presetColor(name)}`).trim() || "#ffffff";
  const radius = IMAGE_SIDE * 0.22;
  const fill = g.createLinearGradient(0, 0, 0, IMAGE_SIDE);
  fill.addColorStop(0, css.getPropertyValue("--raised-3").trim() || "#303744");
  fill.addColorStop(1, CREST_BOTTOM);
  g.fillStyle = fill;
  g.beginPath();
  g.roundRect(0, 0, IMAGE_SIDE, IMAGE_SIDE, radius);
  g.fill();
  g.strokeStyle = color;
  g.lineWidth = 4;
  g.beginPath();
  g.roundRect(2, 2, IMAGE_SIDE - 4, IMAGE_SIDE - 4, radius - 2);
  g.stroke();
  g.translate(IMAGE_SIDE * 0.1, IMAGE_SIDE * 0.1);
  g.scale((IMAGE_SIDE * 0.8) / 24, (IMAGE_SIDE * 0.8) / 24);
  const path = new Path2D(roomGlyph(name) || "");
  g.fillStyle = color;
  g.lineWidth = 0.5;
  g.lineJoin = "round";
  g.fill(path, "nonzero");
  g.stroke(path);
  return canvas.toDataURL("image/png");
}

// The canvas as a data URL of at most IMAGE_MAX characters: WebP at falling qualities, or JPEG
// at the same qualities where the web view cannot encode WebP.
function fitImage(canvas) {
  for (const type of ["image/webp", "image/jpeg"]) {
    for (const q of IMAGE_QUALITIES) {
      const url = canvas.toDataURL(type, q);
      if (!url.startsWith(`data:${type};`)) break;
      if (url.length <= IMAGE_MAX) return url;
    }
  }
  throw new Error("That image is too large.");
}

class PictureRefusal extends Error {}

async function openImage(file) {
  try {
    return await createImageBitmap(file);
  } catch (e) {
    if (file.size > IMAGE_FILE_MAX) throw new PictureRefusal("That picture file is too large.");
  }
  let png;
  try {
    png = await pageBridge.invoke("convert_picture", {}, new Uint8Array(await file.arrayBuffer()));
  } catch (e) {
    throw new PictureRefusal(typeof e === "string" ? e : errorLine(e));
  }
  try {
    return await createImageBitmap(new Blob([png], { type: "image/png" }));
  } catch (e) {
    throw new PictureRefusal("That image is not valid.");
  }
}

// The largest centred square of the picture, drawn at 96 × 96.
function squareImage(bitmap) {
  const side = Math.min(bitmap.width, bitmap.height);
  const canvas = el("canvas", { width: IMAGE_SIDE, height: IMAGE_SIDE });
  canvas.getContext("2d").drawImage(bitmap, (bitmap.width - side) / 2, (bitmap.height - side) / 2, side, side,
    0, 0, IMAGE_SIDE, IMAGE_SIDE);
  if (bitmap.close) bitmap.close();
  return fitImage(canvas);
}

let imageTaker = null;

function pickImage(then) {
  imageTaker = then;
  const input = $("imagefile");
  input.value = "";
  input.click();
}

$("imagefile").addEventListener("change", async () => {
  const input = $("imagefile");
  const file = input.files && input.files[0];
  input.value = "";
  const then = imageTaker;
  imageTaker = null;
  if (!file || !then) return;
  try {
    then(squareImage(await openImage(file)));
  } catch (e) {
    const known = e instanceof PictureRefusal || (e instanceof Error && e.message === "That image is too large.");
    fail(known ? e.message : "That image is not valid.");
  }
});

// --- Room settings

const roomNameInput = $("roomnameinput");
roomNameInput.maxLength = LIMITS.room;

const roomNameTyped = () => cleanText(roomNameInput.value, LIMITS.room);

function roomDirty() {
  if (!st || !st.room || !$("roomdlg").open) return false;
  return roomNameTyped() !== st.room.name || iconDraft !== (st.room.icon || "");
}

function roomDraft() {
  return { id: st.room.id, name: roomNameTyped() || st.room.name, icon: iconDraft };
}

function showIconDraft() {
  if (!st || !st.room) return;
  $("roomiconshow").replaceChildren(roomIcon(roomDraft(), "xl"));
  $("roomiconclear").hidden = !iconDraft;
  for (const { button, name } of roomPresetBtns) press(button, !!presetImages[name] && iconDraft === presetImages[name]);
  $("roomsave").disabled = !roomNameTyped() || !roomDirty();
}

const presetImages = {};

function buildRoomPresets() {
  roomPresetBtns = ROOM_PRESETS.map((name, i) => {
    const button = el("button", { type: "button", className: "face" }, presetTile(name, "lg"));
    button.setAttribute("aria-label", `${t("Room icon")} ${i + 1}`);
    button.addEventListener("click", () => {
      if (!presetImages[name]) presetImages[name] = presetImage(name);
      iconDraft = presetImages[name];
      showIconDraft();
    });
    return { button, name };
  });
  $("roomfacegrid").replaceChildren(...roomPresetBtns.map((b) => b.button));
}
buildRoomPresets();

function openRoomSettings() {
  if (!inRoom()) return;
  const dlg = $("roomdlg");
  roomNameInput.value = st.room.name;
  $("roomid").textContent = st.room.id;
  iconDraft = st.room.icon || "";
  if (!dlg.open) dlg.showModal();
  showIconDraft();
  roomNameInput.select();
}

roomNameInput.addEventListener("input", () => showIconDraft());
roomNameInput.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !composing(e) && !$("roomsave").disabled) $("roomsave").click();
});
$("roomiconpick").addEventListener("click", () => pickImage((url) => {
  iconDraft = url;
  showIconDraft();
}));
$("roomiconclear").addEventListener("click", () => {
  iconDraft = "";
  showIconDraft();
});
$("copyroomid").addEventListener("click", () => { if (st && st.room) copyText(st.room.id, "ID copied"); });

const saveRoom = single(async () => {
  const name = roomNameTyped();
  const icon = iconDraft;
  const room = st.room;
  $("roomdlg").close();
  try {
    if (name && name !== room.name) await invoke("rename_room", { name });
    if (icon !== (room.icon || "")) await invoke("set_room_icon", { icon });
  } catch (e) {
    fail(e);
    return;
  }
  flash("Saved");
  await refresh().catch(warn);
});
$("roomsave").addEventListener("click", () => saveRoom());

// --- Member status rules

function memberOf(id) {
  if (st && id === st.id) {
    const capture = st.capture || {};
    const missing = capture.missing || [];
    const mix = capture.mix || {};
    return { id, connected: true, sharing: !!capture.source, relayed: false, seen_us: null,
      mic: { level: 0, muted: !!(mix.mic && mix.mic.muted), found: !missing.includes("no_mic") } };
  }
  const p = peerOf(id) || { id };
  return { id, connected: !!p.connected, sharing: !!p.sharing, relayed: !sendsPicture(p), seen_us: p.seen_us || null,
    mic: p.mic || null, peer: p };
}

function sendsPicture(p) {
  return !!(p && p.connected && p.path !== "relay");
}

function seenLabel(seen) {
  const d = new Date(seen / 1000);
  return { text: t("Offline · last seen {time}", { time: formatWhen(d) }), title: fullWhen(d) };
}

function memberStatus(m) {
  if (!m.connected) {
    if (m.seen_us) {
      const seen = seenLabel(m.seen_us);
      return { kind: "off", text: seen.text, title: seen.title };
    }
    return { kind: "off", text: t("Offline") };
  }
  if (!m.sharing) return { kind: "idle", text: t("Online · no screen") };
  if (m.relayed) return { kind: "idle", text: t("No picture via relay") };
  return { kind: "live", text: t("Live now") };
}

function onlineStatus(m) {
  return m.connected ? { kind: "on", text: t("Online") } : memberStatus(m);
}

function screenStatus(m) {
  if (!m.connected || !m.sharing) return { kind: "none", text: t("None") };
  if (m.relayed) return { kind: "idle", text: t("No picture via relay") };
  return { kind: "live", text: t("Live now") };
}

function micStatus(m) {
  if (!m.connected) return { kind: "off", title: t("Offline") };
  if (!m.mic) return { kind: "unknown" };
  if (m.mic.found === false) return { kind: "none", title: t("No microphone") };
  if (m.mic.muted) return { kind: "muted", title: t("Muted") };
  return { kind: "on", title: t("Microphone"), level: Number(m.mic.level) || 0 };
}

function linkText(p) {
  if (p.path !== "relay") return t("Direct");
  return p.relay ? `${t("Relay")} · ${p.relay}` : t("Relay");
}

// The download line of one player of a finished recording, or null.
function playerLine(p, ctx, s) {
  if (p.recording || !p.end_us || (p.verified_by || []).includes(ctx.me)) return null;
  const holders = (p.verified_by || []).filter((id) => id !== ctx.me);
  const held = holders.length ? t("Held by {names}", { names: holders.map((id) => ctx.name(id)).join(", ") }) : "";
  const name = ctx.name(p.owner);
  if (!holders.some((id) => ctx.online(id))) return { kind: "away", text: t("{name}'s video hasn't arrived", { name }), held };
  if (!(s && s.declined) && ((s && s.wanted) || Number(p.have) > 0)) {
    return { kind: "receiving", text: t("Receiving {name}'s video", { name }), held };
  }
  return { kind: "missing", text: t("{name}'s video missing", { name }), action: t("Download"), held };
}

function viewLine(s, ctx, owner) {
  if (!s || s.live) return null;
  for (const p of s.players || []) {
    if (owner && p.owner !== owner) continue;
    const line = playerLine(p, ctx, s);
    if (line) return line;
  }
  return null;
}

function receivingFrom(sets, id, ctx) {
  const out = [];
  for (const s of sets || []) {
    if (s.live) continue;
    for (const p of s.players || []) {
      if (p.owner !== id || !p.total || Number(p.have) >= Number(p.total)) continue;
      const line = playerLine(p, ctx, s);
      if (line && line.kind === "receiving") out.push({ set: s, player: p });
    }
  }
  return out;
}

function noScreen(p) {
  const parts = p.parts || [];
  // A picture track counts whether or not its bytes are on this PC yet.
  return parts.length > 0 && !parts.some((part) => part.v);
}

function tileProblem(p, nowS) {
  const last = p.last_us || {};
  const voiceAt = last.m || p.start_us;
  if (voiceAt && nowS - voiceAt / 1e6 > VOICE_QUIET_S) return t("No voice for 1 min");
  const pictureAt = last.v;
  if (!pictureAt) return nowS - (p.start_us || 0) / 1e6 > PICTURE_LAG_S ? t("No picture yet") : null;
  const lag = nowS - pictureAt / 1e6;
  if (lag > PICTURE_LAG_S) return t("{n} s behind", { n: Math.floor(lag) });
  return null;
}

function viewContext() {
  return { me: st.id, name: (id) => nameOf(id), online: (id) => id === st.id || sendsPicture(peerOf(id)) };
}

// --- The Members page

function micCell(id, m) {
  const s = micStatus(m);
  if (s.kind === "unknown") return el("td", {}, "—");
  const cell = el("td", { className: `micind ${s.kind}`, title: s.title || "" },
    icon(s.kind === "muted" || s.kind === "none" ? "mic-off" : "mic", "sm"));
  if (s.kind === "on") {
    const bar = el("span", { className: "lvl" }, el("i"));
    bar.dataset.member = id;
    bar.style.setProperty("--lvl", String(s.level));
    cell.append(bar);
  }
  return cell;
}

function showMicLevel(id, level) {
  for (const bar of document.querySelectorAll(`.lvl[data-member="${CSS.escape(String(id))}"]`)) {
    bar.style.setProperty("--lvl", String(Number(level) || 0));
  }
}

listenMain("levels", (e) => { if (st) showMicLevel(st.id, e.payload && e.payload.mic); });

function screenCell(id, m) {
  const s = screenStatus(m);
  const inner = [icon(s.kind === "none" ? "monitor-off" : "monitor", "sm"), el("span", {}, s.text)];
  if (s.kind !== "live") return el("td", { className: `scrind ${s.kind}` }, ...inner);
  const b = el("button", { type: "button", className: "plain sm" }, ...inner);
  b.addEventListener("click", () => watchLive(id));
  return el("td", { className: `scrind ${s.kind}` }, b);
}

function renderMembers() {
  if (!st || !inRoom()) return;
  sampleFlow();
  const ids = people();
  const rows = ids.map((id) => {
    const m = memberOf(id);
    const p = id === st.id ? null : peerOf(id);
    return [id, onlineStatus(m).kind, onlineStatus(m).text, screenStatus(m).kind, micStatus(m).kind,
      p ? [p.connected, p.path, p.rtt_ms, p.version, p.protocol, p.failures, rateNumbers(id)] : null];
  });
  if (!changed("roomtab", [rows, st.asks, st.invites, st.names, looks(), language, st.version, st.protocol])) return;
  const box = $("roomtab");
  const parts = [];
  for (const a of st.asks || []) {
    const approve = el("button", { type: "button", className: "primary" }, t("Approve"));
    const decline = el("button", { type: "button" }, t("Decline"));
    approve.addEventListener("click", () => run("answer_ask", { id: a.id, approve: true }));
    decline.addEventListener("click", () => run("answer_ask", { id: a.id, approve: false }));
    const who = a.name || longId(a.id);
    parts.push(el("div", { className: "askbox" }, picture(a.name || "", "var(--muted)", "", "lg"),
      stack(t("{name} wants to join", { name: who }), idText(a.id, "small")), el("span", { className: "sp" }), approve, decline));
  }
  if (st.invites) {
    const copy = el("button", { type: "button" }, t("Copy"));
    const cancel = el("button", { type: "button" }, t("Cancel invite"));
    copy.addEventListener("click", () => copyInvite());
    cancel.addEventListener("click", () => cancelInvite());
    parts.push(el("div", { className: "invitebox" }, icon("user-plus"), el("span", {}, t("An invite code is open")),
      el("span", { className: "sp" }), copy, cancel));
  }
  const heads = ["Name", "ID", "Status", "Screen", "Microphone", "Connection", "Ping", "Speed (Mbit/s)", "Version", "Protocol", ""];
  const wide = new Set(["ID", "Protocol"]);
  const head = el("tr", {}, ...heads.map((h) => el("th", { className: wide.has(h) ? "widecol" : "" }, h ? t(h) : "")));
  const body = ids.map((id) => memberRow(id));
  parts.push(el("table", { className: "members" }, el("thead", {}, head), el("tbody", {}, ...body)));
  box.replaceChildren(...parts);
}

function memberRow(id) {
  const me = id === st.id;
  const m = memberOf(id);
  const p = me ? null : peerOf(id);
  const online = onlineStatus(m);
  const pic = avatar(id, "sm", me || (p && p.connected) ? "on" : null, !me && !(p && p.connected));
  let nameCell;
  if (me) {
    const b = el("button", { type: "button", className: "plain" }, pic);
    b.setAttribute("aria-label", t("Avatar"));
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      openSettings("general");
    });
    nameCell = el("td", { className: "namecol" }, el("span", { className: "chip" }, b, el("b", { className: "ellip" }, nameOf(id)),
      el("span", { className: "pill gray" }, t("You"))));
  } else {
    nameCell = el("td", { className: "namecol" }, nameChip(pic, nameOf(id)));
  }
  const copy = el("button", { type: "button", className: "icon sm", title: t("Copy ID") }, icon("copy", "sm"));
  copy.setAttribute("aria-label", t("Copy ID"));
  copy.addEventListener("click", (e) => {
    e.stopPropagation();
    copyText(id, "ID copied");
  });
  const status = el("td", { title: online.title ? `${online.text}\n${online.title}` : online.text },
    el("span", { className: `sdot ${online.kind}` }));
  const connected = p && p.connected;
  const connection = !connected ? el("td", {}, "—")
    : p.path === "relay" ? el("td", { className: "warn" }, icon("relay", "sm"), " ", t("Relay")) : el("td", {}, t("Direct"));
  const ping = el("td", {}, connected && Number.isFinite(Number(p.rtt_ms)) && p.rtt_ms !== null ? `${Math.round(p.rtt_ms)} ms` : "");
  const rates = connected ? rateNumbers(id) : "";
  const version = me ? st.version : p && p.version;
  const protocol = me ? st.protocol : p && p.protocol;
  const row = el("tr", { className: !me && !connected ? "dim" : "" },
    nameCell,
    el("td", { className: "widecol" }, idText(id), copy),
    status,
    screenCell(id, m),
    micCell(id, m),
    connection,
    ping,
    el("td", {}, rates || ""),
    el("td", { className: version && version !== st.version ? "warn" : "" }, version || "—"),
    el("td", { className: `widecol ${p && p.other_version ? "warn" : ""}` }, protocol === undefined || protocol === null ? "—" : String(protocol)),
    el("td", { className: "chev" }, icon("chevron-right", "sm")));
  row.dataset.member = id;
  clickable(row, () => openProfile(id));
  return row;
}

function removeMember(id) {
  return ask(t("Remove {name} from the room? This can't be undone.", { name: nameOf(id) }), t("Remove from room"), true)
    .then((yes) => {
      if (!yes) return undefined;
      if ($("profiledlg").open) $("profiledlg").close();
      return run("remove_peer", { id });
    });
}
