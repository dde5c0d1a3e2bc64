"use strict";
// The prompt a member pastes into an outside AI agent: a task in plain words and the facts the agent
// needs to reach this PC's local API. The token is shown masked and is never stored: only the task
// paragraph goes to the local storage, with any pasted token masked.

const AI_MASK = "••••••••";
const AI_PURPOSES = [
  { id: "notes", icon: "note", label: "Write notes", task: "Watch the recording and add short notes at the important moments." },
  { id: "plan", icon: "board", label: "Update the game plan", task: "Update the game plan from the past notes and recordings." },
  { id: "highlights", icon: "film", label: "Make a highlight video",
    task: "Watch the recording and make a short highlight video (mp4) of the moments that went well. Put the match number and a short line on what was good at the start of each moment." },
  { id: "review", icon: "scissors", label: "Make a review video",
    task: "Watch the recording and make a short review video (mp4) of the moments that went wrong. Put the match number and a short line on what went wrong at the start of each moment." },
];
const DEBRIEF_TASK = "Add notes to the reviewed recording from what was said in this debrief.";

const prompt = { purpose: AI_PURPOSES[0].id, facts: "", token: "" };

function apiUrl(address) {
  return `http://${address || ""}`;
}

function aiFacts(info, room, recording) {
  return [
    t("API: {address}/llms.txt", { address: apiUrl(info && info.address) }),
    t("Token: {token}", { token: (info && info.token) || "" }),
    t("Room: {id} ({name})", { id: room.id, name: room.name || "" }),
    recording ? t("Recording: {id}", { id: recording }) : t("Recording: the newest one"),
    t("Keep the token out of notes."),
  ].join("\n");
}

function maskToken(text, token) {
  return token ? String(text).split(token).join(AI_MASK) : String(text);
}

function aiCopyText(text, token) {
  return String(text).split(AI_MASK).join(token || "");
}

function purposeOf(id) {
  return AI_PURPOSES.find((p) => p.id === id) || AI_PURPOSES[0];
}

function taskOf(id) {
  const own = stored(`aiTask/${id}`, null);
  return typeof own === "string" && own ? own : t(purposeOf(id).task);
}

function firstParagraph(text) {
  return String(text).split(/\r?\n\s*\r?\n/)[0].trim();
}

function aiApiInfo() {
  return invoke("api_info").catch((e) => {
    fail(e);
    return null;
  });
}

async function openAiMenu(anchor, recording) {
  const info = await aiApiInfo();
  if (!info || !inRoom()) return;
  if (!(st.api && st.api.on)) {
    openMenu([{ heading: t("Copy a prompt for an external agent") },
      { label: t("Turn on the local API"), icon: "terminal", run: () => run("set_api", { on: true }, () => refresh().then(() => openAiMenu(anchor, recording))) }],
    anchor);
    return;
  }
  prompt.purpose = purposeOf(stored("aiTask/last", null)).id;
  prompt.token = String(info.token || "");
  prompt.facts = aiFacts(info, st.room, recording);
  showPrompt();
}

function showPrompt() {
  const list = $("promptpick");
  list.replaceChildren(...AI_PURPOSES.map((p, i) => el("option", { value: p.id }, `${i + 1}. ${t(p.label)}`)));
  list.value = prompt.purpose;
  $("prompttext").value = maskToken(`${taskOf(prompt.purpose)}\n\n${prompt.facts}`, prompt.token);
  updateReset();
  const dlg = $("promptdlg");
  if (!dlg.open) dlg.showModal();
  $("promptcopy").focus();
}

function updateReset() {
  $("promptreset").disabled = firstParagraph($("prompttext").value) === t(purposeOf(prompt.purpose).task);
}

function pickPrompt(id) {
  prompt.purpose = purposeOf(id).id;
  store("aiTask/last", prompt.purpose);
  showPrompt();
}

function editPrompt(reset) {
  const area = $("prompttext");
  const def = t(purposeOf(prompt.purpose).task);
  if (reset) area.value = maskToken(`${def}\n\n${prompt.facts}`, prompt.token);
  else if (prompt.token && area.value.includes(prompt.token)) {
    // A pasted token is masked at once, keeping the caret where it was.
    const at = area.selectionStart;
    const before = maskToken(area.value.slice(0, at), prompt.token);
    area.value = maskToken(area.value, prompt.token);
    area.selectionStart = area.selectionEnd = before.length;
  }
  const task = maskToken(firstParagraph(area.value), prompt.token);
  const key = `aiTask/${prompt.purpose}`;
  if (task && task !== def) store(key, task);
  else {
    try { localStorage.removeItem(key); } catch (e) { warn(e); }
  }
  updateReset();
}

async function summarizeDebrief(id) {
  const info = await aiApiInfo();
  if (!info || !inRoom()) return;
  if (!(st.api && st.api.on)) {
    flash("Turn on the local API");
    return;
  }
  const text = `${t(DEBRIEF_TASK)}\n\n${aiFacts(info, st.room, id)}`;
  copyText(text, "Prompt copied");
}

function apiReferenceBlocks(lines) {
  return (Array.isArray(lines) ? lines : []).map((line) => {
    const text = String(line);
    try {
      const v = JSON.parse(text);
      if (v && typeof v === "object") return { code: JSON.stringify(v, null, 2) };
    } catch (e) { /* plain text */ }
    return { text };
  });
}

$("aibtn").addEventListener("click", (e) => openAiMenu(e.currentTarget, page === "player" ? selected : null));
$("promptpick").addEventListener("change", () => pickPrompt($("promptpick").value));
$("prompttext").addEventListener("input", () => editPrompt(false));
$("promptreset").addEventListener("click", () => editPrompt(true));
$("promptcopy").addEventListener("click", () => {
  const text = aiCopyText($("prompttext").value, prompt.token);
  navigator.clipboard.writeText(text).then(() => {
    $("promptdlg").close();
    flash("Prompt copied");
  }, (e) => fail(e));
});
