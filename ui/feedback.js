"use strict";
// The feedback dialog. Until sending is built here, it opens with its comment and kind filled in.

function openFeedback(kind, comment) {
  pick($("fbkind"), kind || "bug");
  $("fbcomment").value = comment || "";
  const dlg = $("feedbackdlg");
  if (!dlg.open) dlg.showModal();
}

menuActions.feedback = () => openFeedback("bug", lastError ? errorReport(lastError) : "");
$("fbbtn").addEventListener("click", () => menuActions.feedback());
