"use strict";
// The tile grids of the live view and the player: one tile per member (name bar above a 16:9
// picture), placed by the chosen layout (an automatic grid, a spotlight with a side column or a
// bottom row, or one row), one tile in focus, tiles swapped by dragging their name bars, layouts
// remembered per recording and for the live view, and the minimap tile of the player.

const ASPECT = 9 / 16;
const MAX_SLOTS = 6;
const SPOTLIGHT_SPAN = 3;
const LAYOUTS = [
  { id: "grid", name: "Auto grid", min: 1, max: 9 },
  { id: "side", name: "Spotlight + side", min: 2, max: 6 },
  { id: "bottom", name: "Spotlight + bottom", min: 2, max: 6 },
  { id: "row", name: "Row", min: 2, max: 4 },
];
const MINIMAP_LOOK = { size: 128, arm: [10, 40], edge: [2, 10], inside: [12, 24], frame: 25, everyMs: 100 };

// The events index: the state's events by key, the recordings' item lists (filled as they are
// first asked for) and the tags the events carry, each once in the spelling first met.
function indexOf(state) {
  const byKey = new Map();
  const tags = new Map();
  for (const e of state && Array.isArray(state.events) ? state.events : []) {
    if (!e || typeof e !== "object") continue;
    byKey.set(e.key, e);
    for (const tag of Array.isArray(e.tags) ? e.tags : []) {
      const low = String(tag).toLowerCase();
      if (!tags.has(low)) tags.set(low, String(tag));
    }
  }
  return { byKey, items: new Map(), tags: Array.from(tags.values()) };
}

function tileGrid(name) {
  return { name, tiles: new Map(), chips: new Map(), keys: [], voice: [], view: 0, last: 0, focus: null, mode: "grid", slots: 0,
    free: [], mini: null };
}

const playGrid = tileGrid("play");

// --- Where the places go

function layoutFits(id, n) {
  const l = LAYOUTS.find((x) => x.id === id);
  return !!l && n >= l.min && n <= l.max;
}

// The places of n tiles in units of one place ({x, y, w, h}), the tiles' first, then the blank ones.
function cells(n, id) {
  if (n <= 0) return { cols: 0, rows: 0, places: [] };
  const mode = layoutFits(id, n) ? id : "grid";
  const places = [];
  if (mode === "row") {
    for (let i = 0; i < n; i++) places.push({ x: i, y: 0, w: 1, h: 1 });
    return { cols: n, rows: 1, places };
  }
  if (mode === "side" || mode === "bottom") {
    const k = Math.max(n - 1, SPOTLIGHT_SPAN);
    places.push({ x: 0, y: 0, w: k, h: k });
    for (let i = 0; i < n - 1; i++) places.push(mode === "side" ? { x: k, y: i, w: 1, h: 1 } : { x: i, y: k, w: 1, h: 1 });
    return mode === "side" ? { cols: k + 1, rows: k, places } : { cols: k, rows: k + 1, places };
  }
  const cols = Math.max(1, Math.ceil(Math.sqrt(n)));
  const rows = Math.ceil(n / cols);
  for (let i = 0; i < cols * rows; i++) places.push({ x: i % cols, y: Math.floor(i / cols), w: 1, h: 1 });
  return { cols, rows, places };
}

// Pixel rectangles {x, y, w, h}: `tiles` for the n tiles, `free` for reserved slots and blanks.
function rects(n, id, width, height, gap, slots, strip) {
  const c = cells(Math.max(n, slots || 0), id);
  if (!c.places.length) return { tiles: [], free: [] };
  const unit = Math.max(0, Math.min((width - (c.cols - 1) * gap) / c.cols,
    (height - (c.rows - 1) * gap - c.rows * strip) / c.rows / ASPECT));
  const ph = unit * ASPECT + strip;
  const left = (width - (c.cols * unit + (c.cols - 1) * gap)) / 2;
  const top = (height - (c.rows * ph + (c.rows - 1) * gap)) / 2;
  const px = (p) => ({ x: left + p.x * (unit + gap), y: top + p.y * (ph + gap), w: p.w * unit + (p.w - 1) * gap, h: p.h * ph + (p.h - 1) * gap });
  const all = c.places.map(px);
  return { tiles: all.slice(0, n), free: all.slice(n) };
}

// The layout a grid shows now: a tile in focus is the spotlight, else the mode when it fits.
function effectiveMode(s) {
  const n = s.keys.length;
  if (viewKey(s)) return n === 1 ? "grid" : s.mode === "side" ? "side" : "bottom";
  return layoutFits(s.mode, Math.max(n, s.slots)) ? s.mode : "grid";
}

function viewKey(s) {
  return s.focus && s.keys.includes(s.focus) ? s.focus : null;
}

// A focus on a member without a tile is dropped, unless the grid is still empty: a member asked
// for before the tiles come (the Members page's Watch) gets the focus once its tile is there.
function place(s) {
  if (s.focus && !s.keys.includes(s.focus) && s.keys.length) s.focus = null;
  const focus = viewKey(s);
  s.view = focus ? s.keys.indexOf(focus) + 1 : 0;
  const area = s.area;
  if (!area) return;
  const shown = focus ? [focus, ...s.keys.filter((k) => k !== focus)] : s.keys;
  const n = shown.length;
  const slots = focus ? n : Math.max(n, s.slots);
  const mode = effectiveMode(s);
  const w = area.clientWidth;
  const h = area.clientHeight;
  let r = rects(n, mode, w, h, GAP, slots, STRIP);
  const mini = s === playGrid ? miniKey() : null;
  let withMini = false;
  if (mini && n) {
    const more = r.free.length ? r : rects(n, mode, w, h, GAP, slots + 1, STRIP);
    if (more.free.length && more.free[0].h - STRIP >= MINI_MIN_PX) {
      r = more;
      withMini = true;
    }
  }
  const put = (e, q) => Object.assign(e.style, { left: `${q.x}px`, top: `${q.y}px`, width: `${q.w}px`, height: `${q.h}px` });
  shown.forEach((key, i) => {
    const tl = s.tiles.get(key);
    if (!tl) return;
    tl.box.hidden = false;
    put(tl.box, r.tiles[i]);
    tl.box.classList.toggle("active", key === focus);
    tl.box.classList.toggle("focus", key === focus);
  });
  const blanks = withMini ? r.free.slice(1) : r.free;
  while (s.free.length > blanks.length) s.free.pop().remove();
  while (s.free.length < blanks.length) {
    const b = el("div", { className: "tile blank" });
    area.append(b);
    s.free.push(b);
  }
  blanks.forEach((q, i) => put(s.free[i], q));
  if (s === playGrid) {
    showMini(withMini ? mini : null, withMini ? r.free[0] : null);
    if (typeof renderInk === "function") renderInk();
  }
}

// --- Tiles

function makeTile(grid, key) {
  const video = el("video", { muted: true, playsInline: true, preload: "auto" });
  const note = el("div", { className: "tilewait" });
  const problem = el("div", { className: "problem", hidden: true });
  const name = el("span", { className: "ellip" });
  const badge = el("span", { className: "pill grey imported", hidden: true }, t("Imported"));
  const face = el("span", { className: "face" });
  const sound = el("span", { className: "snd", hidden: true }, icon("volume-2", "sm"));
  const lab = el("div", { className: "tilename" }, face, name, badge, sound, el("span", { className: "moff" }, icon("mic-off", "sm")));
  const pic = el("div", { className: "pic" }, video, note, problem);
  const box = el("div", { className: "tile" }, lab, pic);
  box.dataset.member = key;
  pic.dataset.member = key;
  box.tabIndex = 0;
  box.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.target !== box) return;
    e.preventDefault();
    toggleFocus(grid, key);
  });
  lab.addEventListener("pointerdown", (e) => dragTile(grid, key, e));
  lab.addEventListener("click", (e) => {
    if (!lab.dataset.dragged) return;
    delete lab.dataset.dragged;
    e.stopPropagation();
  }, true);
  if (grid === playGrid) {
    // The ink's own listener swallows a double click that ends a stroke.
    pic.addEventListener("dblclick", () => {
      if (full) toggleFull();
      else toggleFocus(grid, key);
    });
    video.addEventListener("resize", () => place(grid));
  } else {
    box.addEventListener("click", (e) => {
      if (e.target.closest(".pick")) return;
      toggleFocus(grid, key);
    });
    box.addEventListener("dblclick", () => toggleFull());
  }
  const tl = { key, box, lab, pic, note, name, face, badge, problem, sound, slot: slot(video, String(key).slice(0, 4)), mic: null,
    loud: -Infinity, faceSig: null };
  grid.tiles.set(key, tl);
  return tl;
}

function nameTile(tl, key) {
  const name = nameOf(key);
  if (tl.name.textContent !== name) tl.name.textContent = name;
  tl.badge.hidden = !importedIds.has(key);
  const sig = JSON.stringify([name, look(key)]);
  if (tl.faceSig !== sig) {
    tl.faceSig = sig;
    tl.face.replaceChildren(avatar(key, "xs"));
  }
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
  for (const key of Array.from(grid.chips.keys())) dropChip(grid, key);
  grid.keys = [];
  grid.voice = [];
  grid.focus = null;
  grid.view = 0;
  grid.last = 0;
  grid.loaded = null;
  while (grid.free.length) grid.free.pop().remove();
  if (grid === playGrid) showMini(null, null);
}

// Keeps one tile per entry of `list` (entries with `key`) inside `area`, in the grid's order, then
// lays the grid out; without arguments both grids are laid out again (their area changed size).
function placeTiles(grid, list, area) {
  if (!grid) {
    for (const g of [playGrid, liveGrid]) if (g.area) place(g);
    return;
  }
  if (!area) return;
  if (grid.area !== area && typeof ResizeObserver === "function") new ResizeObserver(() => place(grid)).observe(area);
  grid.area = area;
  const present = (list || []).map((p) => p.key);
  for (const key of Array.from(grid.tiles.keys())) if (!present.includes(key)) dropTile(grid, key);
  const keys = ordered(present, grid.keys.length ? grid.keys : grid.order0 || []);
  for (const key of keys) {
    const tl = grid.tiles.get(key) || makeTile(grid, key);
    if (tl.box.parentNode !== area) area.append(tl.box);
    nameTile(tl, key);
  }
  grid.keys = keys;
  place(grid);
}

// --- Voice chips: members without a picture, in the strip under the tiles

function voiceChip(grid, key) {
  const face = el("span", { className: "face" });
  const name = el("span", { className: "ellip" });
  const box = el("span", { className: "chip" }, face, name, el("span", { className: "moff" }, icon("mic-off", "sm")));
  // The live view's chips take the members' speaking marks of now; the player's show their recorded voice.
  if (grid === liveGrid) box.dataset.member = key;
  else box.dataset.voice = key;
  const c = { key, box, name, face, slot: null, mic: null, loud: -Infinity, faceSig: null };
  grid.chips.set(key, c);
  return c;
}

function nameVoice(c, key, online) {
  const name = nameOf(key);
  if (c.name.textContent !== name) c.name.textContent = name;
  c.box.classList.toggle("off", !online);
  const sig = JSON.stringify([name, look(key), !!online]);
  if (c.faceSig !== sig) {
    c.faceSig = sig;
    c.face.replaceChildren(avatar(key, "sm", false, !online));
  }
}

function dropChip(grid, key) {
  const c = grid.chips.get(key);
  if (!c) return;
  if (c.mic) drop(c.mic);
  c.box.remove();
  grid.chips.delete(key);
}

// Keeps one chip per entry of `list` ({key, online}) in `strip`, in list order. While `shown`, the
// strip shows when it has chips, and the stage tells the tiles' area whether the strip takes room.
function placeVoices(grid, list, strip, shown) {
  const present = (list || []).map((p) => p.key);
  for (const key of Array.from(grid.chips.keys())) if (!present.includes(key)) dropChip(grid, key);
  for (const p of list || []) {
    const c = grid.chips.get(p.key) || voiceChip(grid, p.key);
    nameVoice(c, p.key, p.online !== false);
  }
  grid.voice = present;
  const boxes = present.map((key) => grid.chips.get(key).box);
  if (boxes.length !== strip.children.length || boxes.some((b, i) => strip.children[i] !== b)) strip.replaceChildren(...boxes);
  strip.hidden = !shown || !present.length;
  if (!shown) return;
  $("stage").classList.toggle("voices", !strip.hidden);
  $("stage").classList.toggle("onlyvoice", !strip.hidden && !grid.keys.length);
}

// --- Small builders shared by the page

function avatars(ids, size) {
  return el("span", { className: "avs" }, ...ids.map((id) => avatar(id, size || "sm")));
}

function helpMark(text) {
  const mark = el("span", { className: "help", tabIndex: 0, title: text }, icon("help", "sm"));
  mark.setAttribute("aria-label", text);
  return mark;
}

function pill(cls, iconName, text) {
  return el("span", { className: `pill ${cls || ""}`.trim() }, iconName ? icon(iconName, "sm") : null, text);
}

// A text cut with an ellipsis shows its whole text as a tooltip, unless it has one already.
document.addEventListener("mouseover", (e) => {
  for (let n = e.target; n && n.nodeType === 1 && n !== document.body; n = n.parentElement) {
    if (n.scrollWidth <= n.clientWidth || getComputedStyle(n).textOverflow !== "ellipsis") continue;
    if (!n.title) n.title = n.textContent;
    return;
  }
});

// --- Focus and the view buttons

function setView(s, view) {
  if (!s) return;
  const v = Math.max(0, Math.min(s.keys.length, Math.floor(Number(view)) || 0));
  s.focus = v ? s.keys[v - 1] : null;
  if (v) s.last = v;
  place(s);
  if (s !== playGrid) return;
  applyAudio();
  renderViews();
  if (typeof share === "function") share();
  osd("monitor", v ? nameOf(s.focus) : t("All"), { kind: "view" });
}

function toggleFocus(grid, key) {
  setView(grid, grid.focus === key ? 0 : grid.keys.indexOf(key) + 1);
}

function renderViews() {
  const box = $("views");
  const s = playGrid;
  if (!changed("views", [s.view, s.keys.map((k) => nameOf(k)), language])) return;
  const button = (n, text) => {
    const keyed = n <= MAX_KEYED;
    const b = el("button", { type: "button", className: s.view === n ? "on" : "", title: keyed ? `${text} (${n})` : text },
      keyed ? el("kbd", {}, String(n)) : null, el("span", { className: "ellip" }, text));
    b.setAttribute("aria-pressed", String(s.view === n));
    b.addEventListener("click", () => setView(s, n));
    return b;
  };
  const pick = iconButton("grid", t("Layout"), () => pickLayout(s, pick));
  pick.setAttribute("aria-haspopup", "menu");
  box.replaceChildren(button(0, t("All")), ...s.keys.map((k, i) => button(i + 1, nameOf(k))), pick);
}

// --- Dragging tiles by their name bars

function tileAt(s, x, y) {
  for (const tl of s.tiles.values()) {
    const r = tl.box.getBoundingClientRect();
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return tl.key;
  }
  return null;
}

function swap(s, a, b) {
  const i = s.keys.indexOf(a);
  const j = s.keys.indexOf(b);
  if (i < 0 || j < 0 || i === j) return false;
  s.keys[i] = b;
  s.keys[j] = a;
  return true;
}

function dragTile(s, key, down) {
  if (down.button !== 0) return;
  const tl = s.tiles.get(key);
  if (!tl) return;
  let dragging = false;
  let over = null;
  const mark = (k) => {
    if (over === k) return;
    if (over && s.tiles.get(over)) s.tiles.get(over).box.classList.remove("over");
    over = k;
    if (over) s.tiles.get(over).box.classList.add("over");
  };
  down.stopPropagation();
  track(tl.lab, down, (e) => {
    if (!dragging && Math.hypot(e.clientX - down.clientX, e.clientY - down.clientY) < DRAG_START_PX) return;
    dragging = true;
    const at = tileAt(s, e.clientX, e.clientY);
    mark(at && at !== key ? at : null);
  }, (e) => {
    const target = over;
    mark(null);
    if (!dragging) return;
    tl.lab.dataset.dragged = "1";
    setTimeout(() => { delete tl.lab.dataset.dragged; }, 0);
    if (e.type === "pointerup" && target && swap(s, key, target)) saveLayout(s, s.mode, s.slots);
  });
}

// --- Saved layouts

function fromSaved(l) {
  const v = l && typeof l === "object" ? l : {};
  const slots = Math.floor(Number(v.slots));
  return {
    mode: LAYOUTS.some((x) => x.id === v.mode) ? v.mode : "grid",
    slots: slots > 0 && slots <= MAX_SLOTS ? slots : 0,
    order: Array.isArray(v.order) ? v.order.filter((k) => typeof k === "string") : [],
  };
}

// The layout a recording opens in: the party's while in one, else the one stored for it, else the
// one it was recorded with.
function playLayout(set) {
  if (!set) return fromSaved(null);
  if (partyLayout && partyLayout.set === set.id && inParty()) return fromSaved(partyLayout);
  return fromSaved(stored(`layout/${set.id}`, null) || set.layout);
}

function saveLayout(s, mode, slots) {
  s.mode = mode;
  s.slots = slots;
  if (s === playGrid) {
    const set = playSet();
    if (set) {
      const l = { mode, slots, order: s.keys.slice() };
      if (inParty()) partyLayout = { set: set.id, ...l, focus: viewKey(s) };
      else store(`layout/${set.id}`, l);
      share();
    }
    renderViews();
  } else if (st) {
    const before = fromSaved(st.layout).order;
    const layout = { mode, slots, order: s.keys.concat(before.filter((k) => !s.keys.includes(k))) };
    st.layout = layout;
    quiet("set_layout", { layout });
  }
  place(s);
}

// Takes a layout for the grid: its mode and slots, and its order as the order of the tiles it names.
function useLayout(s, l) {
  const v = fromSaved(l);
  s.mode = v.mode;
  s.slots = v.slots;
  if (v.order.length) s.keys = ordered(s.keys, v.order);
  s.order0 = v.order;
}

// The party's layout, taken once per received view: its mode, slots and order (when it gives
// them) and its focus.
function takePartyLayout() {
  const l = partyLayout;
  const set = playSet();
  if (!l || !l.fresh || !set || l.set !== set.id || !playGrid.keys.length) return;
  l.fresh = false;
  if (typeof l.mode === "string") useLayout(playGrid, l);
  playGrid.focus = typeof l.focus === "string" && playGrid.keys.includes(l.focus) ? l.focus : null;
  if (playGrid.focus) playGrid.last = playGrid.keys.indexOf(playGrid.focus) + 1;
  place(playGrid);
  applyAudio();
  renderViews();
}

function layoutIcon(id, n) {
  const l = LAYOUTS.find((x) => x.id === id) || LAYOUTS[0];
  const count = Math.max(l.min, Math.min(l.max, n));
  const r = rects(count, l.id, 20, 14, 1, 0, 0);
  const spot = l.id === "side" || l.id === "bottom";
  return svg("svg", { class: "lic", viewBox: "0 0 20 14", "aria-hidden": "true" },
    ...r.tiles.map((q, i) => svg("rect", { x: q.x, y: q.y, width: q.w, height: q.h, rx: 1, class: spot && i === 0 ? "big" : "" })));
}

function pickLayout(s, anchor, count) {
  const n = s.keys.length;
  const at = count || Math.max(n, s.slots, 1);
  const counts = el("div", { className: "counts" });
  for (let c = 1; c <= MAX_SLOTS; c++) {
    const b = el("button", { type: "button", className: c === at ? "on" : "", disabled: c < Math.max(1, n),
      title: t("{n} players", { n: c }) }, String(c));
    b.addEventListener("click", () => pickLayout(s, anchor, c));
    counts.append(b);
  }
  const shownMode = viewKey(s) ? effectiveMode(s) : (layoutFits(s.mode, at) ? s.mode : "grid");
  const list = [{ element: counts }];
  for (const l of LAYOUTS.filter((x) => layoutFits(x.id, at))) {
    const b = el("button", { type: "button", className: l.id === shownMode ? "on" : "" }, layoutIcon(l.id, at), el("span", { className: "lbl" }, t(l.name)));
    b.setAttribute("role", "menuitem");
    b.addEventListener("click", () => {
      closeMenu();
      saveLayout(s, l.id, at > n ? at : 0);
      osd("grid", t(l.name), { kind: "view" });
    });
    list.push({ element: b });
  }
  openMenu(list, anchor, !!count);
}

// --- The minimap tile

function miniPlugin() {
  const p = (Array.isArray(plugins) ? plugins : []).find((x) => x && x.view === "minimap" && x.on);
  return p || null;
}

function miniKey() {
  const p = miniPlugin();
  if (!p || viewKey(playGrid)) return null;
  const chosen = p.settings && p.settings.source;
  const key = chosen && playGrid.tiles.has(chosen) ? chosen : heardKey({ tiles: playGrid.tiles, focus: null });
  const tl = key && playGrid.tiles.get(key);
  return tl && tl.slot && tl.slot.video.videoWidth ? key : null;
}

// The square at fractions {at, size} of a picture's reference size, cut to the picture.
function minimapRect(width, height, crop) {
  const ref = Math.min(height, (width * 9) / 16);
  const at = Array.isArray(crop && crop.at) ? crop.at : [0, 0];
  const x = Number(at[0]) * ref;
  const y = Number(at[1]) * ref;
  const side = Math.min(Number(crop && crop.size) * ref, width - x, height - y);
  if (!(side > 0) || !(x >= 0) || !(y >= 0)) return null;
  return { x, y, w: side, h: side };
}

// Whether a frame shows: per corner the brightest edge row against the mean of the inside rows.
function minimapLook(rgba, size) {
  const L = MINIMAP_LOOK;
  const luma = (x, y) => {
    const i = (y * size + x) * 4;
    return 0.299 * rgba[i] + 0.587 * rgba[i + 1] + 0.114 * rgba[i + 2];
  };
  const row = (y, right) => {
    let sum = 0;
    for (let c = L.arm[0]; c < L.arm[1]; c++) sum += luma(right ? size - 1 - c : c, y);
    return sum / (L.arm[1] - L.arm[0]);
  };
  let frame = Infinity;
  for (const [bottom, right] of [[false, false], [false, true], [true, false], [true, true]]) {
    const y = (d) => (bottom ? size - 1 - d : d);
    let edge = -Infinity;
    for (let d = L.edge[0]; d < L.edge[1]; d++) edge = Math.max(edge, row(y(d), right));
    let inside = 0;
    for (let d = L.inside[0]; d < L.inside[1]; d++) inside += row(y(d), right);
    inside /= L.inside[1] - L.inside[0];
    frame = Math.min(frame, edge - inside);
  }
  return { frame, reason: frame < L.frame ? "no frame" : null };
}

function miniTile() {
  if (playGrid.mini) return playGrid.mini;
  const name = el("span", { className: "ellip" });
  const face = el("span", { className: "face" });
  const canvas = el("canvas");
  const box = el("div", { className: "tile mini", hidden: true }, el("div", { className: "tilename" }, face, name), el("div", { className: "pic" }, canvas));
  playGrid.mini = { box, name, face, canvas, key: null, video: null, shown: true, decided: false, checkedAt: 0, drawn: null, timer: 0 };
  return playGrid.mini;
}

function showMini(key, rect) {
  const m = miniTile();
  const area = $("playtiles");
  // Out of the area while not shown: a child keeps the area laid over the live tiles.
  if (!rect) m.box.remove();
  else if (m.box.parentNode !== area) area.append(m.box);
  const tl = key ? playGrid.tiles.get(key) : null;
  const video = tl && tl.slot ? tl.slot.video : null;
  if (video !== m.video) {
    m.video = video;
    m.shown = true;
    m.decided = false;
    m.drawn = null;
    clearTimeout(m.timer);
    if (video) drawMini(m);
  }
  m.key = key;
  const text = key ? `${t("Minimap")} · ${nameOf(key)}` : t("Minimap");
  if (m.name.textContent !== text) m.name.textContent = text;
  m.box.hidden = !rect || !m.shown;
  if (rect) Object.assign(m.box.style, { left: `${rect.x}px`, top: `${rect.y}px`, width: `${rect.w}px`, height: `${rect.h}px` });
}

function drawMini(m) {
  const video = m.video;
  if (!video || m.video !== video || !video.isConnected) return;
  const again = () => {
    if (m.video !== video) return;
    if (typeof video.requestVideoFrameCallback === "function" && !video.paused) video.requestVideoFrameCallback(() => drawMini(m));
    else m.timer = setTimeout(() => drawMini(m), MINI_MS);
  };
  const p = miniPlugin();
  const crop = p && p.crop ? minimapRect(video.videoWidth, video.videoHeight, p.crop) : null;
  const side = Math.round((m.box.clientHeight - STRIP) * (window.devicePixelRatio || 1));
  const sig = `${video.currentTime}/${video.videoWidth}/${video.videoHeight}/${side}`;
  if (crop && side > 0 && video.readyState >= 2 && !(video.paused && m.drawn === sig)) {
    if (m.canvas.width !== side) { m.canvas.width = side; m.canvas.height = side; }
    const g = m.canvas.getContext("2d");
    g.imageSmoothingQuality = "high";
    g.drawImage(video, crop.x, crop.y, crop.w, crop.h, 0, 0, side, side);
    m.drawn = sig;
    const now = performance.now();
    if (video.paused || now - m.checkedAt >= MINIMAP_LOOK.everyMs) {
      m.checkedAt = now;
      checkMini(m, p.check ? minimapRect(video.videoWidth, video.videoHeight, p.check) : crop);
    }
  }
  again();
}

function checkMini(m, rect) {
  if (!rect) return;
  const size = MINIMAP_LOOK.size;
  let look;
  try {
    const c = el("canvas", { width: size, height: size });
    const g = c.getContext("2d", { willReadFrequently: true });
    g.drawImage(m.video, rect.x, rect.y, rect.w, rect.h, 0, 0, size, size);
    look = minimapLook(g.getImageData(0, 0, size, size).data, size);
  } catch (e) {
    return;
  }
  const s = playSet();
  const matches = (s && s.matches) || [];
  const at = nowM();
  if (!look.reason && matches.length && !matches.some((x) => at >= Number(x.from_s) && (x.to_s === null || x.to_s === undefined || at <= Number(x.to_s)))) {
    look.reason = "outside a match";
  }
  const shown = !look.reason;
  if (shown !== m.shown || !m.decided) {
    if (m.decided || !shown) playerLog(`minimap ${shown ? "shown" : `hidden (${look.reason})`} frame=${Math.round(look.frame)}`);
    m.decided = true;
    m.shown = shown;
    place(playGrid);
  }
}

function tileReport() {
  return Array.from(playGrid.tiles.values()).map((tl) => ({
    member: tl.key, waiting: tl.box.classList.contains("wait"), time: tl.slot ? tl.slot.video.currentTime : null,
  }));
}
