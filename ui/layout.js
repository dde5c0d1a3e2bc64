"use strict";
// The tile grids of the live view and the player: one tile per member with a picture slot, its
// name bar and its waiting box. Until the layouts are built here, the tiles fill an even grid and
// the events index is the state's event list.

function indexOf(state) {
  return { events: (state && state.events) || [] };
}

function tileGrid(name) {
  return { name, tiles: new Map(), order: [], view: 0, focus: null };
}

const playGrid = tileGrid("play");

// Columns and rows of an even grid for n tiles.
function cells(n) {
  if (n <= 0) return { cols: 0, rows: 0 };
  const cols = Math.ceil(Math.sqrt(n));
  return { cols, rows: Math.ceil(n / cols) };
}

function makeTile(grid, key) {
  const video = el("video", { muted: true, playsInline: true, preload: "auto" });
  const note = el("div", { className: "tilewait" });
  const name = el("div", { className: "tilename" });
  const box = el("div", { className: "tile" }, video, note, name);
  box.dataset.member = key;
  box.tabIndex = 0;
  box.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.target !== box) return;
    e.preventDefault();
    toggleFocus(grid, key);
  });
  box.addEventListener("dblclick", () => toggleFocus(grid, key));
  const tl = { key, box, note, name, slot: slot(video, String(key).slice(0, 4)), mic: null, loud: -Infinity };
  grid.tiles.set(key, tl);
  return tl;
}

function dropTile(grid, key) {
  const tl = grid.tiles.get(key);
  if (!tl) return;
  if (tl.slot) drop(tl.slot);
  if (tl.mic) drop(tl.mic);
  tl.box.remove();
  grid.tiles.delete(key);
}

function clearTiles(grid) {
  for (const key of Array.from(grid.tiles.keys())) dropTile(grid, key);
  grid.order = [];
}

// Keeps one tile per entry of `list` (player entries with `key`) inside `area`, in list order.
function placeTiles(grid, list, area) {
  if (!grid || !area) return;
  const keys = (list || []).map((p) => p.key);
  for (const key of Array.from(grid.tiles.keys())) if (!keys.includes(key)) dropTile(grid, key);
  for (const key of keys) {
    const tl = grid.tiles.get(key) || makeTile(grid, key);
    if (tl.box.parentNode !== area) area.append(tl.box);
    const name = nameOf(key);
    if (tl.name.textContent !== name) tl.name.textContent = name;
  }
  grid.order = keys;
  showFocus(grid);
}

// One tile in focus fills the area; the same key again returns to all tiles.
function toggleFocus(grid, key) {
  grid.focus = grid.focus === key ? null : key;
  showFocus(grid);
  applyAudio();
}

function showFocus(grid) {
  if (grid.focus && !grid.tiles.has(grid.focus)) grid.focus = null;
  for (const tl of grid.tiles.values()) {
    tl.box.classList.toggle("focus", tl.key === grid.focus);
    tl.box.hidden = !!grid.focus && tl.key !== grid.focus;
  }
  const first = grid.tiles.values().next().value;
  const area = first && first.box.parentNode;
  if (!area) return;
  const { cols } = cells(grid.focus ? 1 : grid.tiles.size);
  area.style.gridTemplateColumns = cols ? `repeat(${cols}, minmax(0, 1fr))` : "";
}

function setView(grid, index) {
  if (grid) grid.view = Number(index) || 0;
}

function tileReport() {
  return Array.from(playGrid.tiles.values()).map((tl) => ({
    member: tl.key, waiting: tl.box.classList.contains("wait"), time: tl.slot ? tl.slot.video.currentTime : null,
  }));
}
