"use strict";
// The game plan. Until its cards are built here, the pane stays empty and has no full screen.

function renderBoard() {}

function endCardEdit() {}

function onBoard() {
  return page === "room" && roomTab === "board" && !$("boardpane").hidden;
}

function toggleBoardFull() {
  boardFull = false;
}
