"use strict";
// The feedback dialog: the pictures taken before it shows, the preview of what is sent, and Send.

const FEEDBACK_NAMES = { bug: "Problem", idea: "Request", comment: "Comment" };
let feedback = { kind: "bug", shown: null, image: {}, shot: "app" };
let feedbackSending = false;

function feedbackReady(diagnostics, comment) {
  return !!diagnostics || String(comment || "").trim() !== "";
}

function feedbackPreview(kind, comment, diagnostics, logBytes) {
  const text = String(comment || "").slice(0, LIMITS.feedback);
  const parts = [`${t("Kind")}: ${t(FEEDBACK_NAMES[kind] || FEEDBACK_NAMES.bug)}`, text.trim() ? text : t("(no comment)")];
  if (diagnostics !== null && diagnostics !== undefined && Number(logBytes) > 0) {
    parts.push(`+ ${t("The log, masked the same way and compressed ({size})", { size: bytes(logBytes) })}`);
  }
  if (diagnostics !== null && diagnostics !== undefined) parts.push(`---\n${diagnostics}`);
  return parts.join("\n\n");
}

// The error of the notice still on screen, as the comment of a problem report.
function shownError() {
  return lastError && !$("toast").hidden ? `Error: ${lastError}` : "";
}

async function openFeedback(kind, comment) {
  const dlg = $("feedbackdlg");
  feedback.kind = hasOwn(FEEDBACK_NAMES, kind) ? kind : "bug";
  $("fbcomment").value = String(comment || "").slice(0, LIMITS.feedback);
  $("fbdiag").checked = true;
  $("fbpreview").open = false;
  feedback.shot = "app";
  if (!dlg.open) {
    feedback.image = await dialog("feedback_snap").then((r) => r || {}, () => ({}));
    feedback.shown = null;
    renderFeedback();
    dialog("feedback_preview").then((r) => { feedback.shown = r || {}; }, (e) => {
      feedback.shown = {};
      fail(e);
    }).then(() => renderFeedback());
    dlg.showModal();
    $("fbcomment").focus();
  }
  renderFeedback();
}

function renderFeedback() {
  const image = feedback.image || {};
  const has = (v) => v === "none" || (typeof image[v] === "string" && image[v].startsWith("data:image/"));
  if (!has(feedback.shot)) feedback.shot = ["app", "screen", "none"].find((v) => has(v));
  pick($("fbkind"), feedback.kind, (v) => { feedback.kind = v; renderFeedback(); });
  pick($("fbshot"), feedback.shot, (v) => { if (has(v)) { feedback.shot = v; renderFeedback(); } });
  for (const b of $("fbshot").children) b.disabled = !has(b.dataset.v);
  const img = $("fbimg");
  img.hidden = feedback.shot === "none";
  if (feedback.shot !== "none") img.src = image[feedback.shot];
  else img.removeAttribute("src");
  const shown = feedback.shown;
  const diagnostics = $("fbdiag").checked;
  $("fbtext").textContent = !shown ? t("Preparing…")
    : feedbackPreview(feedback.kind, $("fbcomment").value, diagnostics ? String(shown.diagnostics || "") : null, shown.log_bytes);
  $("fbto").textContent = shown && shown.to ? t("Goes to {host}. Recordings and notes are not included.", { host: shown.to }) : "";
  $("fbsend").disabled = feedbackSending || !(shown && shown.to) || !feedbackReady(diagnostics, $("fbcomment").value);
}

$("fbcomment").maxLength = LIMITS.feedback;
$("fbcomment").addEventListener("input", () => renderFeedback());
$("fbdiag").addEventListener("change", () => renderFeedback());
$("fbsend").addEventListener("click", () => {
  if (feedbackSending) return;
  feedbackSending = true;
  renderFeedback();
  const args = { kind: feedback.kind, comment: $("fbcomment").value, diagnostics: $("fbdiag").checked,
    image: feedback.shot === "none" ? false : feedback.shot };
  dialog("send_feedback", { args }).then((r) => {
    feedbackSending = false;
    $("feedbackdlg").close();
    flash(r && r.id ? t("Thanks, sent as {id}", { id: r.id }) : t("Thanks, sent"));
  }, (e) => {
    feedbackSending = false;
    fail(e);
    renderFeedback();
  });
});

menuActions.feedback = () => openFeedback("bug", shownError());
$("fbbtn").addEventListener("click", () => menuActions.feedback());
