"use strict";
// The Extensions page: the room's analysis extensions, switched on or off for the room, who runs
// them, their member options, the queue order by dragging and the retry of failed recordings; and
// the texts that describe a recording's analysis, used by the sidebar and the player too.

const AUTO_RUNNER = "auto";
let pluginsLoaded = false;
let pluginsFailed = false;
let extensionDrag = false;
let openExtensions = new Set((() => { const v = stored("ext-open", []); return Array.isArray(v) ? v : []; })());

function pollPlugins() {
  if (!st || !inRoom() || document.hidden) return Promise.resolve();
  const gen = ++pluginsGen;
  return invoke("room_plugins").then((list) => {
    if (gen !== pluginsGen) return;
    plugins = Array.isArray(list) ? list : [];
    pluginsLoaded = true;
    pluginsFailed = false;
    renderExtensions();
    delete sigs.sessions;
    if (typeof renderSessions === "function" && st) renderSessions();
  }, (e) => {
    if (gen !== pluginsGen) return;
    console.warn(e);
    pluginsFailed = true;
    renderExtensions();
  });
}

// "Couldn't load" with Retry, "Loading" before the first answer, or the empty text; else nothing.
function loadState(loaded, failed, empty, retry) {
  if (failed) {
    const b = el("button", { type: "button", className: "sm" }, t("Retry"));
    b.addEventListener("click", () => retry());
    return el("p", { className: "empty" }, t("Couldn't load"), " ", b);
  }
  if (!loaded) return el("p", { className: "empty" }, t("Loading"));
  if (empty) return el("p", { className: "empty" }, t(empty));
  return null;
}

function renderExtensions() {
  if (extensionDrag || !st || page !== "room" || roomTab !== "extensions") return;
  const list = Array.isArray(plugins) ? plugins : [];
  const sig = ["extensions", list, pluginsLoaded, pluginsFailed, Array.from(openExtensions),
    (st.sets || []).map((s) => [s.id, s.analysis]), st.names, language];
  if (!changed("roomtab", sig)) return;
  const parts = [];
  const state = loadState(pluginsLoaded, pluginsFailed, list.length ? "" : "No extensions", () => pollPlugins());
  if (state) parts.push(state);
  list.forEach((p, i) => parts.push(extensionRow(p, i)));
  $("roomtab").replaceChildren(el("div", { className: "extlist" }, ...parts));
}

function roomRun(cmd, args) {
  return invoke(cmd, args).then(() => pollPlugins(), (e) => {
    fail(e);
    delete sigs.roomtab;
    return pollPlugins().then(() => { delete sigs.roomtab; renderExtensions(); });
  });
}

function askRoom(title, action) {
  return ask(title, action, false);
}

function memberName(id) {
  return nameOf(id);
}

function extensionLine(p) {
  if (!p || !p.on) return "";
  if (!p.runner) return t("No runner");
  if (Number(p.failed) > 0) return t("{n} failed", { n: p.failed });
  const left = Number(p.left) || 0;
  if (left > 0 && p.waiting_for) return t("Waiting for {name}'s PC", { name: memberName(p.waiting_for) });
  if (!left) return "";
  return p.runner === AUTO_RUNNER ? t("{n} left · Automatic", { n: left }) : t("{n} left · {name}'s PC", { n: left, name: memberName(p.runner) });
}

function sampleOf(p) {
  if (p.sample !== "chapters") return null;
  const strip = el("span", { className: "sample" });
  for (const at of [24, 52, 81]) {
    const mark = el("i");
    mark.style.left = `${at}%`;
    strip.append(mark);
  }
  return strip;
}

function extensionRow(p, index) {
  const expandable = !!p.on && (!p.view || (Array.isArray(p.options) && p.options.length > 0));
  const expanded = expandable && openExtensions.has(p.id);
  const sw = el("input", { type: "checkbox" });
  sw.setAttribute("role", "switch");
  sw.checked = !!p.on;
  sw.setAttribute("aria-label", t(p.name || p.id));
  sw.addEventListener("click", (e) => e.stopPropagation());
  sw.addEventListener("change", async () => {
    const on = sw.checked;
    const name = t(p.name || p.id);
    const yes = await askRoom(on ? t("Turn on {name} for the room?", { name }) : t("Turn off {name} for the room?", { name }),
      on ? t("Turn on") : t("Turn off"));
    if (yes) roomRun("set_room_plugin", { id: p.id, on });
    else {
      sw.checked = !!p.on;
      delete sigs.roomtab;
      renderExtensions();
    }
  });
  const texts = el("div", { className: "grow" }, el("b", {}, t(p.name || p.id)), el("div", { className: "muted small" }, t(p.summary || "")));
  const head = el("div", { className: "exthead" }, icon("puzzle"), texts);
  const sample = sampleOf(p);
  if (sample) head.append(sample);
  head.append(el("span", { className: "sp" }));
  if (!p.view) {
    const line = extensionLine(p);
    const warn = p.on && (!p.runner || Number(p.failed) > 0);
    head.append(el("span", { className: warn ? "warn small" : "muted small" }, line));
  }
  head.append(el("label", { className: "switch" }, sw));
  if (expandable) head.append(icon(expanded ? "chevron-up" : "chevron-down", "sm"));
  const row = el("div", { className: "extrow" }, head);
  row.dataset.ext = p.id;
  row.classList.toggle("open", expanded);
  head.addEventListener("click", () => {
    if (!expandable) return;
    if (openExtensions.has(p.id)) openExtensions.delete(p.id);
    else openExtensions.add(p.id);
    store("ext-open", Array.from(openExtensions));
    renderExtensions();
  });
  head.addEventListener("pointerdown", (e) => moveExtension(e, row, head, index));
  if (expanded) {
    const body = el("div", { className: "extbody" });
    if (!p.view) body.append(extensionRunner(p));
    for (const o of extensionOptions(p)) body.append(o);
    const recs = extensionRecordings(p);
    if (recs) body.append(recs);
    row.append(body);
  }
  return row;
}

function extensionRunner(p) {
  const select = el("select");
  const members = people();
  if (p.runner !== AUTO_RUNNER && !members.includes(p.runner)) {
    select.append(el("option", { value: "", disabled: true, selected: true }, "—"));
  }
  select.append(el("option", { value: AUTO_RUNNER }, t("Automatic")));
  for (const id of members) select.append(el("option", { value: id }, nameOf(id)));
  if (p.runner === AUTO_RUNNER || members.includes(p.runner)) select.value = p.runner;
  select.addEventListener("change", async () => {
    const runner = select.value;
    if (await askRoom(t("Change who runs {name}?", { name: t(p.name || p.id) }), t("Change"))) roomRun("set_plugin_runner", { id: p.id, runner });
    else {
      delete sigs.roomtab;
      renderExtensions();
    }
  });
  return el("label", {}, el("span", {}, t("Runner")), select);
}

function extensionOptions(p) {
  return (Array.isArray(p.options) ? p.options : []).map((o) => {
    const select = el("select");
    const members = people();
    const chosen = p.settings && hasOwn(p.settings, o.id) ? p.settings[o.id] : "";
    select.append(el("option", { value: "" }, t(o.empty || "")));
    for (const id of members) select.append(el("option", { value: id }, nameOf(id)));
    select.value = members.includes(chosen) ? chosen : "";
    select.addEventListener("change", () => roomRun("set_plugin_setting", { id: p.id, setting: o.id, value: select.value }));
    return el("label", {}, el("span", {}, t(o.name || o.id)), select);
  });
}

function extensionRecordings(p) {
  const rows = [];
  for (const s of st.sets || []) {
    if (s.live) continue;
    for (const a of Array.isArray(s.analysis) ? s.analysis : []) {
      if (a.plugin !== p.id || !["left", "running", "failed"].includes(a.state)) continue;
      const row = el("div", { className: "row" }, el("span", { className: "grow ellip" }, sessionName(s.id)),
        el("span", { className: a.state === "failed" ? "warn" : "muted" }, analysisReason(a)));
      if (a.state === "failed") {
        const retry = el("button", { type: "button", className: "sm" }, t("Retry"));
        retry.addEventListener("click", (e) => {
          e.stopPropagation();
          retryJob(s, p.id);
        });
        row.append(retry);
      }
      rows.push(row);
    }
  }
  if (!rows.length) return null;
  return el("div", { className: "extrecs" }, el("div", { className: "h3" }, t("Recordings")), ...rows);
}

// --- Reordering

function listSlot(middles, y) {
  return middles.filter((m) => m < y).length;
}

function movedOrder(ids, from, slot) {
  const rest = ids.filter((_, i) => i !== from);
  rest.splice(slot, 0, ids[from]);
  return rest;
}

function moveExtension(down, row, head, from) {
  if (down.button !== 0 || down.target.closest("button, input, select, label, textarea")) return;
  const all = Array.from($("roomtab").querySelectorAll(".extrow"));
  const others = all.filter((r) => r !== row);
  const middles = others.map((r) => { const b = r.getBoundingClientRect(); return b.top + b.height / 2; });
  extensionDrag = true;
  let slot = null;
  track(head, down, (e) => {
    if (slot === null && Math.hypot(e.clientX - down.clientX, e.clientY - down.clientY) < DRAG_START_PX) return;
    row.classList.add("dragged");
    slot = listSlot(middles, e.clientY);
    if (slot === from) others.forEach((r) => r.classList.remove("dropto", "dropend"));
    else markDrop(others, slot);
  }, (e) => {
    extensionDrag = false;
    row.classList.remove("dragged");
    others.forEach((r) => r.classList.remove("dropto", "dropend"));
    if (slot !== null) {
      const swallow = (c) => { c.stopPropagation(); c.preventDefault(); };
      head.addEventListener("click", swallow, { capture: true, once: true });
      setTimeout(() => head.removeEventListener("click", swallow, { capture: true }), 0);
    }
    if (e.type === "pointerup" && slot !== null && slot !== from && Array.isArray(plugins)) {
      const order = movedOrder(plugins.map((p) => p.id), from, slot);
      const byId = new Map(plugins.map((p) => [p.id, p]));
      plugins = order.map((id) => byId.get(id));
      delete sigs.roomtab;
      renderExtensions();
      roomRun("set_plugin_order", { order });
      return;
    }
    delete sigs.roomtab;
    renderExtensions();
  });
}

// --- Analysis texts

function shownProgress(a) {
  if (a && typeof a.progress === "number") return a.progress;
  const w = a && Array.isArray(a.working) && a.working.length === 1 ? a.working[0] : null;
  return w && typeof w.progress === "number" ? w.progress : null;
}

function analyzing(a) {
  const p = shownProgress(a);
  return p === null ? t("Analyzing") : t("Analyzing {n}%", { n: Math.floor(p * 100) });
}

function analysisReason(a) {
  if (a.state === "failed") return a.reason === "missing" ? t("File missing") : t("Failed");
  if (a.state === "running") return analyzing(a);
  const fixed = { receiving: "Receiving", no_runner: "No runner", recording: "Waiting for the recording to end", ffmpeg: "Waiting for the video tools" };
  if (hasOwn(fixed, a.reason)) return t(fixed[a.reason]);
  return a.waiting_for ? t("Waiting for {name}'s PC", { name: memberName(a.waiting_for) }) : t("Waiting");
}

function analysisPill(a) {
  if (a.state === "done") return { text: t("Done"), tone: "ok" };
  if (a.state === "failed") return { text: t("Failed"), tone: "warn" };
  if (a.state === "running") return { text: analyzing(a), tone: "run" };
  return { text: t(a.state === "idle" ? "Not analyzed" : "Waiting"), tone: "gray" };
}

function analysisActions(a) {
  const out = [{ id: "details" }];
  if (a.state !== "running") out.push({ id: "again", disabled: a.state === "left" });
  if (a.state === "failed" && a.error) out.push({ id: "copy" });
  return out;
}

function analysisDetails(a, ext, s) {
  const rows = [
    ["Extension", ext ? [t(ext.name || ext.id), ext.version].filter((x) => x).join(" ") : a.plugin],
    ["Status", analysisPill(a).text],
    ["Reason", a.state === "done" || a.state === "idle" ? "" : analysisReason(a)],
    ["Runner", ext && ext.runner ? (ext.runner === AUTO_RUNNER ? t("Automatic") : nameOf(ext.runner)) : ""],
    ["Recording name", s ? sessionName(s.id) : ""],
    ["Finished", a.at_us ? fullWhen(new Date(Number(a.at_us) / 1000), pageLanguage()) : ""],
    ["Progress", a.state === "running" && shownProgress(a) !== null ? `${Math.floor(shownProgress(a) * 100)}%` : ""],
    ["Results", a.results !== undefined && a.results !== null ? String(a.results) : ""],
    ["Error", a.error ? t(a.error) : ""],
  ];
  return rows.filter(([, v]) => v !== "" && v !== null && v !== undefined).map(([label, value]) => ({ label, value }));
}

function analysisDetailText(rows) {
  return rows.map((r) => `${t(r.label)}: ${r.value}`).join("\n");
}

function analysisWork(a) {
  if (a.state !== "running" && a.state !== "left") return "";
  const parts = [];
  if (Number(a.left) > 0) parts.push(t("{n} left", { n: a.left }));
  for (const w of Array.isArray(a.working) ? a.working : []) {
    const bits = [t("{name}'s", { name: nameOf(w.file) }), t("{name}'s PC", { name: nameOf(w.by) })];
    if (typeof w.progress === "number") bits.push(`${Math.floor(w.progress * 100)}%`);
    parts.push(bits.join(" · "));
  }
  return parts.join(" · ");
}

function runningMark(s) {
  const a = (Array.isArray(s && s.analysis) ? s.analysis : []).find((x) => x.state === "running");
  return a ? analyzing(a) : null;
}

function analysisState(a, ext) {
  if (a.state === "done") return t("Done");
  if (a.state === "idle") return t("Not analyzed");
  const reason = analysisReason(a);
  const runner = ext && ext.runner;
  if (a.state === "running" && runner && runner !== AUTO_RUNNER && people().includes(runner)) {
    return `${reason} · ${t("{name}'s PC", { name: nameOf(runner) })}`;
  }
  return reason;
}

// The figures of a running download: the whole percent and its progress text.
function downloadStats(p) {
  if (!p || typeof p !== "object") return "";
  const done = Number(p.done ?? p.bytes);
  const total = Number(p.total);
  if (!Number.isFinite(done)) return "";
  const fraction = Number.isFinite(total) && total > 0 ? Math.min(1, done / total) : null;
  return progressText(fraction, p.speed, p.left_s);
}
