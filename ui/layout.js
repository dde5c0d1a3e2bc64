"use strict";
// The tile grids of the live view and the player. Until the grids are built here, the events
// index is the state's event list, no tile is placed and no tile is reported.

function indexOf(state) {
  return { events: (state && state.events) || [] };
}

function placeTiles() {}

function setView(grid, index) {
  if (grid) grid.view = Number(index) || 0;
}

function tileReport() {
  return [];
}
