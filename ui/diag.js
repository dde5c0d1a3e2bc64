"use strict";
// Diagnostics: this PC's environment check (also shown in this member's profile), how this PC is
// connected to each member, the upload it needs and can give, the traffic rates, the Privacy
// pane's data-flow rows, the recovery panel's actions and the open dialogs' redraw.

const CHECK_FRESH_MS = 60000;
const DIAG_FEED_MS = 2000;
const LEVEL_ICONS = { ok: "ok", warn: "alert", fail: "fail" };

const checks = {};
let uplink = { state: "none", mbps: null };
let flowSample = null;
let flowRates = {};
let flow = null;
let flowAt = 0;

// --- The environment check

function fetchChecks(again, id) {
  const who = id || (st && st.id);
  if (!who) return;
  const c = checks[who] || (checks[who] = { busy: false, at: 0, data: null, failed: false });
  if (c.busy || (!again && c.at && performance.now() - c.at < CHECK_FRESH_MS)) return;
  c.busy = true;
  const me = !id || id === (st && st.id);
  invoke("check", me ? {} : { id }).then((data) => ({ data, failed: !data }), () => ({ data: null, failed: true })).then((r) => {
    c.busy = false;
    c.at = performance.now();
    c.data = r.data;
    c.failed = r.failed;
    delete sigs.profile;
    delete sigs.diag;
    if ($("profiledlg").open) renderMemberProfile();
    renderDiagnostics();
  });
}

function checkResult(id) {
  const c = checks[id || (st && st.id)];
  return c ? { at: c.at, failed: c.failed, data: c.data } : null;
}

function lineText(line) {
  return t(String(line && line.text || ""), line && line.args);
}

function okLine(row) {
  const level = ["ok", "info", "warn", "fail"].includes(row.level) ? row.level : "info";
  return el("div", { className: `okline ${level}` }, icon(LEVEL_ICONS[level] || "info", "sm"), el("b", {}, t(row.key)), " ",
    el("span", {}, row.text));
}

function checkRow(item) {
  const lines = Array.isArray(item.lines) ? item.lines : [];
  const bad = lines.filter((l) => l && (l.level === "warn" || l.level === "fail"));
  const shown = bad.length ? bad : lines.slice(0, 1);
  return okLine({ key: item.item, level: item.level, text: shown.map((l) => lineText(l)).join(" · ") });
}

function checkBox(items, extra) {
  const box = el("div", { className: "checkbox" }, ...(Array.isArray(items) ? items : []).map((i) => checkRow(i)));
  for (const row of extra || []) box.append(okLine(row));
  return box;
}

function checkGroups(action, extra, id) {
  const c = checks[id || (st && st.id)];
  if (!c || (!c.data && !c.failed)) return el("div", { className: "checks" }, el("p", {}, icon("spinner", "sm spin"), t("Checking…")));
  if (c.failed) return el("div", { className: "checks" }, okLine({ key: "", level: "warn", text: t("No answer. Their app may be older.") }));
  const head = el("div", { className: "row" }, el("div", { className: "h3 grow" }, t("PC")));
  if (action) head.append(action);
  return el("div", { className: "checks" }, head, checkBox(c.data.pc), el("div", { className: "h3" }, t("Network")),
    checkBox(c.data.net, extra));
}

function checkSig(id) {
  const c = checks[id || (st && st.id)];
  return c ? [c.at, c.failed, c.data] : null;
}

// --- Traffic rates

function sampleFlow() {
  if (!st) return;
  const now = performance.now();
  if (flowSample && now - flowSample.t < DIAG_FEED_MS) return;
  const next = { t: now, peers: (st.peers || []).map((p) => ({ id: p.id, sent: p.sent, received: p.received })) };
  if (flowSample) flowRates = linkRates(flowSample, next);
  flowSample = next;
}

function linkRates(before, after) {
  const seconds = (after.t - before.t) / 1000;
  const out = {};
  if (!(seconds > 0)) return out;
  const was = new Map(before.peers.map((p) => [p.id, p]));
  for (const p of after.peers) {
    const b = was.get(p.id);
    if (!b || [p.sent, p.received, b.sent, b.received].some((v) => !Number.isFinite(Number(v)) || v === null)) continue;
    out[p.id] = {
      up: Math.max(0, ((p.sent - b.sent) * 8) / seconds / 1e6),
      down: Math.max(0, ((p.received - b.received) * 8) / seconds / 1e6),
    };
  }
  return out;
}

function rateNumbers(r) {
  const n = (v) => (Number.isFinite(v) ? v.toFixed(1) : "0");
  return `↑${n(r && r.up)} ↓${n(r && r.down)}`;
}

function rateLabel(r) {
  return `${rateNumbers(r)} Mbit/s`;
}

function lineWidth(rate) {
  return Math.min(8, 2 + Math.round(2 * Math.log2(1 + Math.max(0, Number(rate) || 0))));
}

function mbit(n) {
  return t("{n} Mbit/s", { n: Math.round(Number(n) * 10) / 10 });
}

function qualityText(q) {
  if (!q) return "";
  const parts = [];
  if (q.height) parts.push(`${q.height}p`);
  if (q.codec) parts.push(String(q.codec).toUpperCase());
  if (q.kbps) parts.push(mbit(q.kbps / 1000));
  return parts.join(" · ");
}

// --- Upload

function uplinkNeed(state) {
  const kbps = Number(state && state.capture && state.capture.quality && state.capture.quality.kbps) || 0;
  const receivers = (state && state.peers ? state.peers : []).length;
  return { each: kbps / 1000, receivers, need: (kbps * receivers) / 1000 };
}

function uplinkRows(state, measured) {
  const { each, receivers, need } = uplinkNeed(state);
  const rows = [{ key: "Upload needed", level: "info",
    text: `${mbit(need)} · ${t("{each} × {n} members", { each: mbit(each), n: receivers })}` }];
  const limit = Number(state && state.limit_mbps) || 0;
  if (limit > 0) rows.push({ key: "Upload limit", level: limit < need ? "warn" : "ok", text: mbit(limit) });
  const m = measured || { state: "none" };
  if (m.state === "done") rows.push({ key: "Upload measured", level: m.mbps < need ? "warn" : "ok", text: mbit(m.mbps) });
  else {
    const texts = { measuring: "Measuring…", recording: "Not measured while recording", none: "No one online to measure with", failed: "No answer" };
    rows.push({ key: "Upload measured", level: "info", text: t(texts[m.state] || "No answer") });
  }
  if ((m.state === "done" && m.mbps < need) || (limit > 0 && limit < need)) {
    rows.push({ key: "Upload", level: "warn", text: t("Not enough: lower the quality or raise the limit") });
  }
  return rows;
}

function measureUplink() {
  if (!st) return Promise.resolve();
  const peers = (st.peers || []).filter((p) => p.connected);
  if (st.recording) uplink = { state: "recording", mbps: null };
  else if (!peers.length) uplink = { state: "none", mbps: null };
  else {
    uplink = { state: "measuring", mbps: null };
    const runs = peers.map((p) => invoke("measure_speed", { id: p.id }).then((r) => (r && typeof r.up_mbps === "number" ? r.up_mbps : NaN), () => NaN));
    return Promise.all(runs).then((list) => {
      const got = list.filter((v) => Number.isFinite(v));
      uplink = got.length ? { state: "done", mbps: Math.max(...got) } : { state: "failed", mbps: null };
      renderDiagnostics();
    });
  }
  renderDiagnostics();
  return Promise.resolve();
}

// --- Where data goes

function viaRelay(state) {
  return (state && state.peers ? state.peers : []).filter((p) => p.connected && p.path === "relay");
}

function flowRows(state, answer) {
  const relayed = viaRelay(state);
  const rows = [];
  if (relayed.length) {
    rows.push({ key: "Members", level: "warn", text: t("Through a relay server: {names}", { names: relayed.map((p) => nameOf(p.id)).join(", ") }) });
  } else if ((state.peers || []).some((p) => p.connected)) rows.push({ key: "Members", level: "ok", text: t("All direct") });
  else rows.push({ key: "Members", level: "info", text: t("No one else is online") });
  if (!answer) return rows;
  const custom = Array.isArray(state.relays) && state.relays.length > 0;
  const relays = [];
  for (const r of [answer.relay, ...relayed.map((p) => p.relay)]) if (r && !relays.includes(r)) relays.push(r);
  rows.push({ key: "Relay server", level: "info", text: [t(custom ? "Custom" : "Default"), ...relays, t("Sees only encrypted traffic")].join(" · ") });
  rows.push({ key: "Update check", level: "info", text: t(UPDATE_HOST + " · at start and every 4 h") });
  const report = (answer.report && answer.report.host) || "";
  rows.push({ key: "Feedback", level: "info", text: t("{host} · only when you send it", { host: report }) });
  const time = answer.time || {};
  rows.push(time.ok ? { key: "Time check", level: "info", text: t("{host} · at start and every hour", { host: time.host || "" }) }
    : { key: "Time check", level: "warn", text: `${time.host || ""} · ${t("Unreachable")}` });
  rows.push(answer.download ? { key: "Downloads", level: "warn", text: t("Downloading {what} from {host}", { what: t("Video tools"), host: answer.download }) }
    : { key: "Downloads", level: "info", text: t("Video tools, only when needed") });
  if (state.api && state.api.on) {
    rows.push(state.api.lan ? { key: "Local API", level: "warn", text: t("Devices on the same network") }
      : { key: "Local API", level: "info", text: t("This PC") });
  }
  return rows;
}

function netState(p) {
  if (!p.connected) return t("Offline");
  return linkText(p);
}

function renderFlow() {
  if (!st || !$("settings").open || settingsPane !== "privacy") return;
  const now = performance.now();
  if (now - flowAt >= DIAG_FEED_MS) {
    flowAt = now;
    invoke("debug_flow").then((a) => {
      flow = a || null;
      renderFlow();
    }, (e) => console.warn(e));
  }
  const peers = st.peers || [];
  const sharing = !!(st.capture && st.capture.sharing);
  if (!changed("flow", [peers.map((p) => [p.id, p.connected, p.path, p.relay, p.sent, p.received]), sharing, flow, st.api, st.relays, st.names, language])) return;
  const parts = flowRows(st, flow).slice(1).map((r) => okLine(r));
  if (!peers.length) parts.push(el("p", { className: "empty" }, t("No other members")));
  else {
    const cell = (v) => (Number.isFinite(Number(v)) && v !== null ? bytes(v) : "—");
    const body = el("tbody", {}, ...peers.map((p) => {
      const link = el("td", {}, netState(p));
      if (p.connected && p.path === "relay") link.className = "warn";
      const tr = el("tr", {}, el("td", {}, nameOf(p.id)), link, el("td", {}, cell(p.sent)), el("td", {}, cell(p.received)));
      if (!p.connected) tr.className = "dim";
      return tr;
    }));
    parts.push(el("table", { className: "flow" }, el("thead", {}, el("tr", {}, el("th", {}, t("Member")), el("th", {}, t("Connection")),
      el("th", {}, t("Sent")), el("th", {}, t("Received")))), body));
  }
  $("flowbody").replaceChildren(...parts);
}

// --- Progress texts

function leftText(seconds) {
  const s = Number(seconds);
  if (!Number.isFinite(s) || s < 0) return "";
  if (s < 60) return t("{n} s left", { n: Math.max(1, Math.round(s)) });
  if (s < 3600) return t("{n} min left", { n: Math.round(s / 60) });
  return t("{n} h left", { n: (s / 3600).toFixed(1).replace(/\.0$/, "") });
}

function progressText(fraction, perSecond, secondsLeft) {
  const parts = [];
  if (Number.isFinite(Number(fraction)) && fraction !== null) parts.push(`${Math.floor(Number(fraction) * 100)}%`);
  if (Number.isFinite(Number(perSecond)) && perSecond !== null && perSecond > 0) parts.push(`${bytes(perSecond)}/s`);
  const left = secondsLeft === null || secondsLeft === undefined ? "" : leftText(secondsLeft);
  if (left) parts.push(left);
  return parts.join(" · ");
}

// --- The Diagnostics dialog

function openDiagnostics() {
  const dlg = $("diagdlg");
  if (!dlg.open) dlg.showModal();
  delete sigs.diag;
  measureUplink();
  renderDiagnostics();
}

function diagNode(id, p) {
  const name = el("b", {}, nameOf(id));
  const q = qualityText(id === st.id ? st.capture && st.capture.quality : st.qualities && st.qualities[id]);
  const sub = [q];
  if (p && p.version && p.version !== st.version) sub.push(p.version);
  const node = el("div", { className: "node" }, avatar(id, "lg"), name, el("small", {}, sub.filter((x) => x).join(" · ")));
  if (p && !p.connected) node.classList.add("dim");
  return node;
}

function renderDiagnostics() {
  if (!st || !$("diagdlg").open) return;
  fetchChecks(false);
  sampleFlow();
  const peers = st.peers || [];
  const sig = [flowRates, checkSig(), peers.map((p) => [p.id, p.connected, p.path, p.relay, p.rtt_ms, p.version]), st.names, st.qualities,
    st.capture && st.capture.quality, st.limit_mbps, uplink, language];
  if (!changed("diag", sig)) return;
  const route = flowRows(st, null)[0];
  const parts = [checkGroups(null, [route])];
  parts.push(el("div", { className: "h3" }, t("How you are connected")));
  const diagram = el("div", { className: "diagram" }, diagNode(st.id, null));
  if (!peers.length) diagram.append(el("p", { className: "empty" }, t("No other members")));
  for (const p of peers) {
    const r = flowRates[p.id] || { up: 0, down: 0 };
    const line = el("div", { className: "link" });
    line.style.borderTopWidth = `${lineWidth(r.up + r.down)}px`;
    const rtt = p.rtt_ms === null || p.rtt_ms === undefined ? null : `${Math.round(p.rtt_ms)} ms`;
    let label;
    if (!p.connected) label = el("span", { className: "muted" }, t("Offline"));
    else if (p.path === "relay") label = el("span", { className: "relaybox" }, [t("Relay server"), p.relay, rtt, rateLabel(r)].filter((x) => x).join(" · "));
    else label = el("span", {}, [t("Direct"), rtt, rateLabel(r)].filter((x) => x).join(" · "));
    diagram.append(el("div", { className: "peer" }, line, label, diagNode(p.id, p)));
  }
  parts.push(diagram, el("div", { className: "h3" }, t("Upload")), ...uplinkRows(st, uplink).map((r) => okLine(r)));
  $("diagbody").replaceChildren(...parts);
}

$("diagagain").addEventListener("click", () => fetchChecks(true));
$("diagreport").addEventListener("click", () => {
  $("diagdlg").close();
  openFeedback("bug", "");
});

// --- The recovery panel's actions

$("rfolder").addEventListener("click", () => dialog("open_data_folder").catch((e) => fail(e)));
$("rreport").addEventListener("click", () => run("debug_report", { save: true }, (path) => { $("rinfo").textContent = String(path || ""); }));
$("rreset").addEventListener("click", () => openReset());
$("rcontinue").addEventListener("click", () => run("dismiss_recovery", {}));

// Redraws the dialogs that follow the window state while they are open.
function renderOpenDialogs() {
  if ($("profiledlg").open) renderMemberProfile();
  if ($("settings").open) {
    renderSettings();
    if (settingsPane === "shortcuts") renderHotkeys();
    renderRelay();
    renderFlow();
  }
  renderDiagnostics();
}

function errorReport(text) {
  return `Error: ${t(text)}`;
}
