"use strict";
// A member's profile dialog with the speed test and the removal, and this member's colour and
// avatar pickers of the General settings.

let profileFor = null;
let speed = null;

function openProfile(id) {
  if (!st || !people().includes(id)) return;
  if (profileFor !== id) speed = null;
  profileFor = id;
  delete sigs.profile;
  const dlg = $("profiledlg");
  if (!dlg.open) dlg.showModal();
  renderMemberProfile();
}

function speedLine(r) {
  const parts = [t("Up {n} Mbit/s", { n: Number(r.up_mbps).toFixed(1) }), t("Down {n} Mbit/s", { n: Number(r.down_mbps).toFixed(1) })];
  if (r.rtt_ms !== undefined && r.rtt_ms !== null) parts.push(`${Math.round(r.rtt_ms)} ms`);
  parts.push(t(r.path === "relay" ? "Relay" : "Direct"));
  return parts.join(" · ");
}

function measureSpeed(id) {
  speed = { id, line: "" };
  delete sigs.profile;
  renderMemberProfile();
  return invoke("measure_speed", { id }).then((r) => speedLine(r || {}), () => t("No answer")).then((line) => {
    if (profileFor === id && speed && speed.id === id) speed = { id, line };
    delete sigs.profile;
    renderMemberProfile();
  });
}

function renderMemberProfile() {
  const dlg = $("profiledlg");
  if (!dlg.open || !st) return;
  const id = profileFor;
  if (!inRoom() || !people().includes(id)) {
    dlg.close();
    return;
  }
  const me = id === st.id;
  const p = me ? null : peerOf(id);
  const m = memberOf(id);
  const status = onlineStatus(m);
  const receiving = receivingFrom(st.sets, id, viewContext()).map(({ set, player }) =>
    [set.id, Math.floor((100 * Number(player.have)) / Number(player.total))]);
  if (me) fetchChecks();
  const sig = [id, status, p && [p.connected, p.path, p.relay, p.rtt_ms, p.version], speed, me ? checkResult() : null,
    receiving, st.names, look(id), language];
  if (!changed("profile", sig)) return;

  const close = el("button", { type: "button", className: "icon close", title: t("Close") }, icon("x"));
  close.setAttribute("aria-label", t("Close"));
  const band = el("div", { className: "band" }, close);
  band.style.setProperty("--mc", colorOf(colorIndex(id)));
  const parts = [band, avatar(id, "xxl", m.connected ? "on" : null)];
  if (me) {
    const edit = el("button", { type: "button", className: "sm" }, t("Edit profile"));
    edit.addEventListener("click", () => {
      dlg.close();
      openSettings("general");
    });
    parts.push(edit);
  }
  const copy = el("button", { type: "button", className: "sm" }, icon("copy", "sm"), t("Copy ID"));
  copy.addEventListener("click", () => copyText(id, "ID copied"));
  parts.push(el("h2", { className: "ellip" }, nameOf(id)), el("div", { className: "row" }, idText(id), copy),
    el("div", { className: "row", title: status.title || "" }, el("span", { className: `sdot ${status.kind}` }), el("span", {}, status.text)));

  const kv = el("dl", { className: "kv" });
  const pair = (k, v) => kv.append(el("dt", {}, t(k)), el("dd", {}, v));
  if (p && p.connected) {
    pair("Connection", linkText(p));
    if (p.rtt_ms !== null && p.rtt_ms !== undefined) pair("Ping", `${Math.round(p.rtt_ms)} ms`);
  }
  pair("Version", (me ? st.version : p && p.version) || "—");
  if (speed && speed.id === id && speed.line) pair("Speed", speed.line);
  parts.push(kv);

  if (receiving.length) {
    parts.push(el("div", { className: "h3" }, t("Receiving")));
    for (const [setId, percent] of receiving) {
      const bar = el("span", { className: "bar" }, el("i"));
      bar.firstChild.style.width = `${percent}%`;
      parts.push(el("div", { className: "row" }, el("span", { className: "ellip grow" }, sessionName(setId)), `${percent}%`, bar));
    }
  }
  if (me) {
    parts.push(checkGroups());
    const again = el("button", { type: "button", className: "sm" }, icon("refresh", "sm"), t("Check again"));
    again.addEventListener("click", () => fetchChecks(true));
    parts.push(again);
  } else {
    const running = !!(speed && speed.id === id && !speed.line);
    const measure = el("button", { type: "button", disabled: running || !(p && p.connected) }, t(running ? "Measuring…" : "Measure speed"));
    measure.className = "measure";
    measure.addEventListener("click", () => measureSpeed(id));
    const remove = el("button", { type: "button", className: "danger" }, t("Remove from room…"));
    remove.addEventListener("click", () => removeMember(id));
    parts.push(el("div", { className: "row end" }, measure, remove));
  }
  dlg.replaceChildren(...parts);
}

$("profiledlg").addEventListener("close", () => { profileFor = null; });

// This member's colour swatches and avatar grid (General settings).
function renderProfile() {
  if (!st) return;
  if (!changed("myprofile", [look(st.id), language])) return;
  const mine = colorIndex(st.id);
  $("colorpick").replaceChildren(...MEMBER_COLORS.map((c, i) => {
    const b = el("button", { type: "button", className: "swatch" });
    b.style.background = colorOf(i);
    b.setAttribute("aria-label", `${t("Color")} ${i + 1}`);
    press(b, i === mine);
    b.addEventListener("click", () => run("set_profile", { color: i }));
    return b;
  }));
  const current = (st.avatars && st.avatars[st.id]) || "";
  const color = colorOf(mine);
  const buttons = [];
  if (IMAGE_URL.test(current)) {
    const b = el("button", { type: "button", className: "face" }, picture("", color, current, "lg"));
    press(b, true);
    buttons.push(b);
  }
  [PERSON, ...PRESETS].forEach((name, i) => {
    const b = el("button", { type: "button", className: "face" }, picture("", color, name === PERSON ? "" : name, "lg"));
    b.setAttribute("aria-label", `${t("Avatar")} ${i + 1}`);
    press(b, name === PERSON ? !current : current === name);
    b.addEventListener("click", () => run("set_profile", { avatar: name === PERSON ? "" : name }));
    buttons.push(b);
  });
  $("facegrid").replaceChildren(...buttons);
}

$("avatarimage").addEventListener("click", () => pickImage((url) => run("set_profile", { avatar: url })));
