"use strict";
// Diagnostics and the open dialogs' redraw. Until the environment check and the traffic rates are
// built here, the diagnostics dialog is empty, no check runs and no rate is shown.

function openDiagnostics() {
  const dlg = $("diagdlg");
  if (!dlg.open) dlg.showModal();
}

// Redraws the dialogs that follow the window state while they are open.
function renderOpenDialogs() {
  if ($("profiledlg").open) renderMemberProfile();
  if ($("settings").open) {
    renderSettings();
    if (settingsPane === "shortcuts") renderHotkeys();
    renderRelay();
  }
}

function errorReport(text) {
  return `Error: ${text}`;
}

function sampleFlow() {}

// The Privacy pane's data-flow rows.
function renderFlow() {}

function rateNumbers() {
  return "";
}

function fetchChecks() {}

function checkResult() {
  return null;
}

function checkGroups() {
  return el("div", { className: "checks" });
}
