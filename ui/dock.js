"use strict";
// The sidebar's recordings list, start button, capture dock and the user's own row. Until the list
// and the capture controls are built here, the list says there are no recordings and the start
// button starts or stops the room's recording.

function renderStartButton() {
  const b = $("startbtn");
  const state = recordButtons(st).game;
  const text = state === "stop" ? "Stop recording" : "Start recording";
  if (!changed("startbtn", [state, language])) return;
  b.replaceChildren(el("span", { className: "dot" }), el("span", {}, t(text)));
  b.classList.toggle("on", state === "stop");
  b.disabled = state !== "start" && state !== "stop";
}
$("startbtn").addEventListener("click", () => toggleRecording(false));

function renderSessions() {
  if (!changed("sessions", [(st.sets || []).length, language])) return;
  if (!(st.sets || []).length) $("sessions").replaceChildren(el("p", { className: "empty" }, t("No recordings yet")));
}

// The user's row: avatar, name and short id, the API and relay badges.
function renderDock() {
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
