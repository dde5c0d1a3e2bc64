"use strict";
// The start page (name, invite code, create, pending join, the room list) and the frame of the
// room sidebar: the room button and its menu, the member faces, the navigation with the join
// request badge, the banners, the sidebar width and the window's visibility report.

const SIDE_MIN = 220;
const SIDE_MAX = 420;
const SIDE_DEFAULT = 264;
const SIDE_KEY_STEP = 16;
const SIDE_FACES = 4;

let askName = false;
let nameFocused = false;
let roomTab = "members";

function clampSide(v) {
  const n = Number(v);
  if (!Number.isFinite(n)) return SIDE_DEFAULT;
  return Math.min(SIDE_MAX, Math.max(SIDE_MIN, Math.round(n)));
}

let sideWidth = clampSide(stored("sideWidth", SIDE_DEFAULT));

const isPending = (id) => String(id || "").startsWith("pending-");

// --- Start page

const startName = $("startname");
const nameCancel = cancelButton(() => cancelName());
$("namefield").append(nameCancel);

function typedName() {
  return cleanText(startName.value, LIMITS.name);
}

function renderStart() {
  if (!st || inRoom()) return;
  $("brand").textContent = st.app;
  if (!st.name) askName = true;
  $("namefield").hidden = !askName;
  nameCancel.hidden = !st.name;
  $("nameshow").hidden = askName;
  $("nameedit").hidden = askName;
  if (!askName && changed("startname", [st.name, look(st.id)])) {
    $("nameshow").replaceChildren(nameChip(avatar(st.id, "lg"), st.name));
  }
  // The field follows a change of the stored name, but never wipes a typed one that the state
  // has not caught up with yet (its set_name is still on the way).
  if (document.activeElement !== startName && changed("startfield", st.name || "")) startName.value = st.name || "";
  const named = !!st.name || !!typedName();
  const pending = !!(st.room && st.room.pending);
  $("startform").hidden = pending;
  $("startpending").hidden = !pending;
  if (pending) $("pendingtext").textContent = t(st.room.waiting ? "Waiting for approval" : "Connecting…");
  $("newroom").disabled = !named;
  $("join").disabled = !named || !$("joincode").value.trim();
  if (!st.name && !nameFocused) {
    nameFocused = true;
    startName.focus();
  }
  renderRoomList();
}

function renderRoomList() {
  const rooms = (st.rooms || []).filter((r) => !isPending(r.id))
    .sort((a, b) => (Number(b.used_us) || 0) - (Number(a.used_us) || 0));
  $("roomsbox").hidden = !rooms.length;
  if (!changed("rooms", [rooms.map((r) => [r.id, r.name, stamp(r.icon), r.used_us]), language])) return;
  $("roomlist").replaceChildren(...rooms.map((r) => {
    const enter = () => run("enter_room", { id: r.id }, () => openLive());
    const more = el("button", { type: "button", className: "icon", title: t("More") }, icon("more"));
    more.setAttribute("aria-label", t("More"));
    more.setAttribute("aria-haspopup", "menu");
    const menu = (e) => openMenu([{ label: t("Delete room…"), icon: "trash", danger: true, run: () => deleteRoom(r) }], e);
    more.addEventListener("click", menu);
    const when = r.used_us ? el("span", { className: "when muted small", title: fullWhen(new Date(r.used_us / 1000)) },
      formatWhen(new Date(r.used_us / 1000))) : null;
    const go = el("button", { type: "button", className: "sm" }, t("Enter"));
    go.addEventListener("click", enter);
    const row = el("div", { className: "roomrow" }, nameChip(roomIcon(r, "lg"), r.name), el("span", { className: "sp" }), when, go, more);
    row.dataset.room = r.id;
    clickable(row, enter);
    row.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      menu(e);
    });
    return row;
  }));
}
arrowList($("roomlist"), ".roomrow");

startName.maxLength = LIMITS.name;
startName.addEventListener("input", () => renderStart());
startName.addEventListener("change", () => {
  const name = typedName();
  if (!name) return;
  askName = false;
  run("set_name", { name });
});
startName.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !composing(e)) startName.blur();
  if (e.key === "Escape" && st && st.name && !composing(e)) {
    e.preventDefault();
    e.stopPropagation();
    cancelName();
  }
});

function cancelName() {
  askName = false;
  startName.value = st ? st.name || "" : "";
  delete sigs.startname;
  renderStart();
}

$("nameedit").addEventListener("click", () => {
  askName = true;
  renderStart();
  startName.focus();
});

const joinCode = $("joincode");
joinCode.maxLength = LIMITS.code;
joinCode.addEventListener("input", () => renderStart());
joinCode.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !composing(e) && !$("join").disabled) $("join").click();
});

// The name to send with a create or join: the typed one, or the stored one.
const nameToSend = () => typedName() || (st && st.name) || "";

const createRoom = single(async () => {
  try {
    await invoke("set_name", { name: nameToSend() });
    askName = false;
    await invoke("create_room", { name: "" });
  } catch (e) {
    fail(e);
    return;
  }
  openLive();
  await refresh().catch(warn);
  await copyInvite();
});
$("newroom").addEventListener("click", () => createRoom());

const joinWith = single(async () => {
  try {
    await invoke("set_name", { name: nameToSend() });
    askName = false;
    await invoke("join_room", { code: joinCode.value });
  } catch (e) {
    fail(e);
    return;
  }
  joinCode.value = "";
  await refresh().catch(warn);
});
$("join").addEventListener("click", () => joinWith());
$("pendingcancel").addEventListener("click", () => { if (st && st.room) run("remove_room", { id: st.room.id }); });

function deleteRoom(r) {
  return ask(t("Leave {room} and delete its recordings and notes?", { room: r.name }), t("Delete"), true).then((yes) => {
    if (yes) return run("remove_room", { id: r.id });
    return undefined;
  });
}

async function closeRoom() {
  if (!st || !st.room) return;
  if (st.recording && !(await ask(t("Stop your recording and close the room?"), t("Close room"), true))) return;
  await run("close_room", { id: st.room.id }, () => {
    openLive();
    return refresh();
  });
}

function copyInvite() {
  return invoke("create_invite", { reuse: true })
    .then((code) => navigator.clipboard.writeText(String(code)))
    .then(() => {
      flash("Invite code copied");
      return refresh();
    })
    .catch((e) => fail(e));
}

function cancelInvite() {
  return run("cancel_invites", {}, () => {
    flash("Invite cancelled");
    return refresh();
  });
}

// --- Sidebar frame

function renderSide() {
  if (!st || !inRoom()) return;
  renderRoomHead();
  renderFaces();
  renderNav();
  renderStartButton();
  renderParty(setById(selected));
  renderSessions();
  renderBanner();
  renderDock();
}

function renderRoomHead() {
  const r = st.room;
  if (!changed("roomhead", [r.name, stamp(r.icon), language])) return;
  const b = $("roomname");
  $("roomicon").replaceChildren(roomIcon(r, "lg"));
  b.querySelector(".nm").textContent = r.name;
  b.title = r.name;
  b.setAttribute("aria-label", r.name);
}

$("roomname").addEventListener("click", (e) => openMenu(roomMenu(), e));

function roomMenu() {
  const list = [
    { label: t("Room settings…"), icon: "gear", run: () => openRoomSettings() },
    { label: t("Copy invite code"), icon: "user-plus", run: () => copyInvite() },
  ];
  if (st && st.invites) list.push({ label: t("Cancel invite"), icon: "x", run: () => cancelInvite() });
  list.push({ separator: true }, { label: t("Close room"), icon: "logout", run: () => closeRoom() });
  return list;
}

// "on" for this member and connected peers ("warn" when they have no track in the running
// recording), "" for an offline one.
function memberDot(id) {
  const peer = id === st.id ? null : peerOf(id);
  if (id !== st.id && !(peer && peer.connected)) return "";
  if (st.recording) {
    const s = liveSet();
    const recordingHere = s && (s.players || []).some((p) => p.owner === id && p.recording);
    if (!recordingHere) return "warn";
  }
  return "on";
}

function renderFaces() {
  const ids = people();
  const dots = ids.map((id) => memberDot(id));
  if (!changed("faces", [ids, dots, st.names, ids.map((id) => look(id))])) return;
  const box = $("roomfaces");
  const shown = ids.slice(0, SIDE_FACES).map((id, i) => {
    const a = avatar(id, "sm", dots[i] || null, !dots[i]);
    a.classList.add("face");
    a.addEventListener("click", (e) => {
      e.stopPropagation();
      openProfile(id);
    });
    return a;
  });
  const more = ids.length > SIDE_FACES ? el("span", { className: "more" }, `+${ids.length - SIDE_FACES}`) : null;
  box.replaceChildren(...shown, ...(more ? [more] : []));
}
$("roomfaces").addEventListener("click", () => navigate("members"));

function navActive() {
  if (page === "room") return roomTab;
  return showingNow() && !selected ? "live" : null;
}

function renderNav() {
  const active = navActive();
  for (const b of document.querySelectorAll("[data-nav]")) {
    const on = b.dataset.nav === active;
    b.classList.toggle("on", on);
    if (on) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  }
  const asks = (st.asks || []).length;
  $("askcount").hidden = !asks;
  $("askcount").textContent = asks ? String(asks) : "";
}

for (const b of document.querySelectorAll("[data-nav]")) b.addEventListener("click", () => navigate(b.dataset.nav));

function navigate(name) {
  if (!inRoom()) return;
  if (name === "live") openLive();
  else showRoomTab(name);
}

function showRoomTab(name) {
  roomTab = name;
  delete sigs.roomtab;
  go("room");
  renderRoom();
}

function renderRoom() {
  if (!st || page !== "room" || !inRoom()) return;
  const board = roomTab === "board";
  $("boardpane").hidden = !board;
  $("roomtab").hidden = board;
  $("roomtitle").hidden = board;
  $("roomtitle").textContent = t(roomTab === "extensions" ? "Extensions" : "Members");
  if (board) renderBoard();
  else if (roomTab === "extensions") renderExtensions();
  else renderMembers();
}

function renderBanner() {
  $("netbanner").hidden = !st.uplink_short;
  const disk = st.disk || {};
  const banner = $("diskbanner");
  banner.hidden = !disk.low;
  if (!disk.low) return;
  const hours = disk.hours_left === null || disk.hours_left === undefined ? null : Math.floor(disk.hours_left);
  if (!changed("banner", [!!disk.full, hours, language])) return;
  banner.textContent = disk.full ? t("Disk almost full · recording stops")
    : hours === null ? t("Disk space low") : t("Disk space low · about {h} h of recording left", { h: hours });
}

$("netquality").addEventListener("click", () => openSettings("capture"));
clickable($("diskbanner"), () => openSettings("storage"));

// --- Sidebar width

function setSideWidth(width, keep = true) {
  sideWidth = clampSide(width);
  document.documentElement.style.setProperty("--side", `${sideWidth}px`);
  $("splitter").setAttribute("aria-valuenow", String(sideWidth));
  if (keep) store("sideWidth", sideWidth);
}

function dragSide(e) {
  const handle = $("splitter");
  const startX = e.clientX;
  const startWidth = sideWidth;
  handle.classList.add("drag");
  document.body.classList.add("dragging-side");
  track(handle, e, (m) => setSideWidth(startWidth + (m.clientX - startX), false), (end) => {
    handle.classList.remove("drag");
    document.body.classList.remove("dragging-side");
    setSideWidth(startWidth + (end.clientX - startX));
  });
}

const splitter = $("splitter");
splitter.setAttribute("aria-valuemin", String(SIDE_MIN));
splitter.setAttribute("aria-valuemax", String(SIDE_MAX));
splitter.addEventListener("pointerdown", (e) => {
  e.preventDefault();
  dragSide(e);
});
splitter.addEventListener("dblclick", () => setSideWidth(SIDE_DEFAULT));
splitter.addEventListener("keydown", (e) => {
  if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
  e.preventDefault();
  setSideWidth(sideWidth + (e.key === "ArrowRight" ? SIDE_KEY_STEP : -SIDE_KEY_STEP));
});
setSideWidth(sideWidth, false);

// --- Visibility report

function reportShown() {
  dialog("window_shown", { on: !document.hidden }).catch((e) => console.warn(e));
}
if (!boardWindow) {
  reportShown();
  document.addEventListener("visibilitychange", reportShown);
}
