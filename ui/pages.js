"use strict";
// The settings dialog and, at the end, the start of both windows. Until the panes are built here,
// Settings opens at a pane with this member's colour and avatar pickers and nothing else works.

let settingsPane = "general";

function openSettings(pane) {
  if (pane && SETTINGS_PANES.includes(pane)) settingsPane = pane;
  for (const e of document.querySelectorAll("#setnav [data-pane]")) press(e, e.dataset.pane === settingsPane);
  for (const e of document.querySelectorAll("#settings section[data-pane]")) e.hidden = e.dataset.pane !== settingsPane;
  delete sigs.myprofile;
  renderProfile();
  const dlg = $("settings");
  if (!dlg.open) dlg.showModal();
}

for (const b of document.querySelectorAll("#setnav [data-pane]")) b.addEventListener("click", () => openSettings(b.dataset.pane));

function openReset() {
  const dlg = $("resetdlg");
  if (!dlg.open) dlg.showModal();
}

function confirmDelete() {}

// --- Start of the window

function startWindow() {
  fillIcons();
  if (boardWindow) {
    document.body.classList.add("boardwin");
    page = "room";
    roomTab = "board";
    $("boardpane").hidden = false;
    pageBridge.listen("log", () => refresh().catch(warn));
    refresh().catch(warn);
    return;
  }
  reportCodecs();
  setInterval(() => { if (!document.hidden) playerTick(); }, TICK_MS);
  setInterval(() => { if (!document.hidden) refresh().catch(warn); }, REFRESH_MS);
  setInterval(() => pollPlugins(), PLUGINS_MS);
  setInterval(() => probeTiles(), 1000);
  setInterval(() => reportUi(), TICK_MS);
  longTaskWatch();
  refresh().catch(warn);
  setTimeout(() => checkUpdate(false), UPDATE_CHECK_DELAY_MS);
  setInterval(() => checkUpdate(false), UPDATE_EVERY_MS);
  pageBridge.listen("shown", () => { if (performance.now() - checkedAt > UPDATE_RECHECK_MS) checkUpdate(false); });
}

startWindow();
