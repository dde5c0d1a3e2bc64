"use strict";
// The game plan: a wall of Markdown cards in a twelve-column grid whose text size grows or shrinks
// so that the whole wall fits the pane; the card editor, moving, resizing and deleting cards; full
// screen and the board window.

const BOARD_COLS = 12;
const BOARD_ROWS = 16;
const BOARD_ROW_EM = 1.5;
const BOARD_WIDTH = 1800;
const BOARD_GROW = 1.15;
const BOARD_FONT_MIN = 10;
const BOARD_CELL_PX = 4;
const BOARD_W_MIN = 2;
const BOARD_H_MIN = 2;
const BOARD_HEAD_LEVELS = 3;

let editing = null;
let boardFontNow = 0;
const boardSigs = {};

function onBoard() {
  return page === "room" && roomTab === "board" && !$("boardpane").hidden;
}

// --- Card text

// The title line of a card saved without Markdown.
function legacyTitle(c) {
  const title = String(c.title || "");
  const id = String(c.card || "");
  if (id.startsWith("m:")) {
    const who = `@${nameOf(id.slice(2))}`;
    return title ? `${who} ${title}` : who;
  }
  if (title) return title;
  return id === "team" ? t("Whole team") : "";
}

function cardMarkdown(c) {
  if (c.md) return String(c.text || "");
  return [legacyTitle(c), String(c.text || "")].filter((p) => p !== "").join("\n");
}

function cardTitle(c) {
  return mdText(cardParts(cardMarkdown(c)).head).trim() || t("Card");
}

// --- Layout helpers

// The size a resize gives: the start size plus whole steps, kept within the grid.
function boardSpan(w, h, dx, dy, colStep, rowStep) {
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  return {
    w: clamp(Math.round(w + (colStep > 0 ? dx / colStep : 0)), BOARD_W_MIN, BOARD_COLS),
    h: clamp(Math.round(h + (rowStep > 0 ? dy / rowStep : 0)), BOARD_H_MIN, BOARD_ROWS),
  };
}

// The largest text size for a pane width: the base size, grown by at most 15% on wide panes.
function boardFont(base, width) {
  return Math.round(base * Math.min(BOARD_GROW, Math.max(1, width / BOARD_WIDTH)) * 2) / 2;
}

function cellSpan(height, gap) {
  return Math.max(1, Math.ceil((height + gap) / BOARD_CELL_PX));
}

// The largest half-pixel size from 10 up to `top` for which `fits(size)` holds; 10 when none does.
function fitFont(top, fits) {
  let lo = 0;
  let hi = Math.floor((Math.max(BOARD_FONT_MIN, top) - BOARD_FONT_MIN) * 2);
  let best = -1;
  while (lo <= hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (fits(BOARD_FONT_MIN + mid / 2)) {
      best = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return BOARD_FONT_MIN + Math.max(0, best) / 2;
}

// The slot before which a point falls among boxes ({left, right, top, bottom}) in wall order.
function dropSlot(boxes, x, y) {
  for (let i = 0; i < boxes.length; i++) {
    const b = boxes[i];
    if (x >= b.left && x <= b.right && y >= b.top && y <= b.bottom) return x < (b.left + b.right) / 2 ? i : i + 1;
  }
  return boxes.filter((b) => b.bottom < y || (b.top <= y && b.right < x)).length;
}

function dropPos(positions, slot) {
  const before = slot - 1 >= 0 && slot - 1 < positions.length ? Number(positions[slot - 1]) : null;
  const after = slot >= 0 && slot < positions.length ? Number(positions[slot]) : null;
  if (before === null && after === null) return 0;
  if (before === null) return after - 1;
  if (after === null) return before + 1;
  return (before + after) / 2;
}

// --- Operations

function putCard(fields, then) {
  const room = st && st.room ? st.room.id : "";
  return run("put_board_card", Object.assign({ room }, fields), then);
}

function NEW_CARD_TEXT() {
  return `${t("Title")}\n- `;
}

function boardCards() {
  return (st && Array.isArray(st.board)) ? st.board : [];
}

// --- Editing

// Starting another edit while the current one holds unsaved text saves that text first.
function editCard(id) {
  if (editing && editing.card !== id) saveEdit(true);
  editing = { card: id };
  renderBoard();
  const box = $("canvas").querySelector(".cardedit textarea");
  if (!box) return;
  box.focus();
  if (id === "") box.setSelectionRange(0, t("Title").length);
  else box.setSelectionRange(box.value.length, box.value.length);
  fitEditor(box);
}

function addCard() {
  editCard("");
}

function fitEditor(box) {
  box.style.height = "auto";
  box.style.height = `${box.scrollHeight}px`;
  placeBoard();
  box.style.height = `${box.scrollHeight}px`;
}

function stopEditing() {
  if (!editing) return;
  editing = null;
  renderBoard();
}

function endCardEdit() {
  editing = null;
}

// Saves the editor's text; `quietly` keeps the edit state for the caller to replace.
function saveEdit(quietly) {
  if (!editing) return;
  const box = $("canvas").querySelector(".cardedit textarea");
  const id = editing.card;
  const text = box ? box.value : "";
  const c = boardCards().find((x) => x.card === id);
  const unchanged = id === "" ? text === NEW_CARD_TEXT() : !!c && text === cardMarkdown(c);
  if (!quietly) stopEditing();
  if (!box || unchanged || (id === "" && !text.trim())) return;
  putCard({ card: id, text: text.slice(0, LIMITS.board), md: true });
}

function cardEditor(c) {
  const box = el("textarea", { value: cardMarkdown(c), maxLength: LIMITS.board, spellcheck: false });
  box.setAttribute("aria-label", cardTitle(c));
  const hints = hintList(box);
  hints.list.hidden = true;
  box.addEventListener("input", () => fitEditor(box));
  box.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (composing(e) || hints.key(e)) return;
    if (e.key === "Escape") {
      e.preventDefault();
      stopEditing();
    } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      saveEdit(false);
    }
  });
  const cancel = el("button", { type: "button" }, t("Cancel"));
  cancel.addEventListener("click", () => stopEditing());
  const save = el("button", { type: "button", className: "primary", title: "Ctrl+Enter" }, t("Save"),
    el("kbd", null, "Ctrl+Enter"));
  save.addEventListener("click", () => saveEdit(false));
  return el("div", { className: "cardedit" }, box, hints.list, el("div", { className: "cardbtns" }, cancel, save));
}

// --- Deleting

async function deleteCard(c) {
  if (!(await ask(tx("Delete {name}?", { name: cardTitle(c) }), t("Delete"), true))) return;
  const back = { card: c.card, gone: false, text: String(c.text || ""), title: String(c.title || ""), pos: c.pos, w: c.w, h: c.h };
  if (c.md) back.md = true;
  putCard({ card: c.card, gone: true }, () => {
    setUndo(() => putCard(back));
    flash(t("Deleted"), null, { label: t("Undo"), run: () => runUndo() });
    return refresh();
  });
}

function cardMenu(c, at) {
  openMenu([{ label: t("Delete…"), icon: "trash", danger: true, run: () => deleteCard(c) }], at);
}

// --- Moving and resizing

function dragCard(c, e, node) {
  if (e.button !== 0 || e.target.closest("button, textarea, input, a")) return;
  const cards = boardCards();
  const from = cards.findIndex((x) => x.card === c.card);
  if (from < 0) return;
  const others = cards.filter((x) => x.card !== c.card);
  const nodes = Array.from($("canvas").children).filter((n) => n !== node && n.dataset.card !== "");
  const boxes = nodes.map((n) => n.getBoundingClientRect());
  let slot = null;
  let moving = false;
  track(e.currentTarget, e, (m) => {
    if (!moving && Math.hypot(m.clientX - e.clientX, m.clientY - e.clientY) < DRAG_START_PX) return;
    moving = true;
    node.classList.add("dragged");
    slot = dropSlot(boxes, m.clientX, m.clientY);
    if (slot === from) nodes.forEach((n) => n.classList.remove("dropto", "dropend"));
    else markDrop(nodes, slot);
  }, (end) => {
    node.classList.remove("dragged");
    nodes.forEach((n) => n.classList.remove("dropto", "dropend"));
    if (end.type !== "pointerup" || slot === null || slot === from) return;
    putCard({ card: c.card, pos: dropPos(others.map((x) => x.pos), slot) });
  });
}

function spanCard(node, w, h) {
  node.style.gridColumn = `span ${w}`;
  node.style.minHeight = `${h * BOARD_ROW_EM}em`;
}

function resizeCard(c, e, node) {
  if (e.button !== 0) return;
  e.preventDefault();
  e.stopPropagation();
  const wall = $("canvas");
  const style = getComputedStyle(wall);
  const gap = parseFloat(style.columnGap) || 0;
  const colStep = (wall.clientWidth + gap) / BOARD_COLS;
  const rowStep = BOARD_ROW_EM * (parseFloat(style.fontSize) || 16);
  const w = Number(c.w) || 4;
  const h = Number(c.h) || 2;
  let size = { w, h };
  track(e.currentTarget, e, (m) => {
    size = boardSpan(w, h, m.clientX - e.clientX, m.clientY - e.clientY, colStep, rowStep);
    spanCard(node, size.w, size.h);
    boardAt(boardFontNow || parseFloat(style.fontSize) || 16);
  }, (end) => {
    if (end.type === "pointerup" && (size.w !== w || size.h !== h)) {
      putCard({ card: c.card, w: size.w, h: size.h });
    } else {
      spanCard(node, w, h);
      placeBoard();
    }
  });
}

// --- Drawing

function cardEl(c) {
  const isNew = c.card === "";
  const edited = !!editing && editing.card === c.card;
  const parts = cardParts(cardMarkdown(c));
  const hooks = mdHooks();
  const head = el("div", { className: "cardhead" });
  if (!edited) {
    head.append(el("strong", null, mdSpans(parts.head, hooks)), el("span", { className: "sp" }));
    const edit = el("button", { type: "button", className: "ghost" }, t("Edit"));
    edit.addEventListener("click", () => editCard(c.card));
    head.append(edit);
    if (!isNew) {
      const more = el("button", { type: "button", className: "ghost", title: t("More") }, icon("more"));
      more.setAttribute("aria-label", t("More"));
      more.setAttribute("aria-haspopup", "menu");
      more.addEventListener("click", (e) => cardMenu(c, e));
      head.append(more);
    }
  }
  const node = el("div", { className: "bcard" }, head);
  node.dataset.card = c.card;
  if (c.card === "team") node.classList.add("team");
  if (isNew) node.classList.add("newcard");
  if (!isNew) {
    head.addEventListener("pointerdown", (e) => { if (!edited) dragCard(c, e, node); });
    head.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      cardMenu(c, e);
    });
  }
  if (edited) node.append(cardEditor(c));
  else if (parts.body.length) node.append(el("div", { className: "cardbody" }, mdNodes(parts.body, hooks, BOARD_HEAD_LEVELS)));
  if (!edited && !isNew) {
    const grip = el("div", { className: "grip" });
    grip.addEventListener("pointerdown", (e) => resizeCard(c, e, node));
    node.append(grip);
  }
  spanCard(node, Number(c.w) || 4, Number(c.h) || 2);
  return node;
}

// Sets the wall's text size, gives each card its row span and tells whether the wall fits.
function boardAt(size) {
  const wall = $("canvas");
  const wrap = $("boardwrap");
  wall.style.fontSize = `${size}px`;
  const gap = parseFloat(getComputedStyle(wall).rowGap) || 0;
  // All spans are cleared, then all heights read, then all spans written: one layout, not one per card.
  const cards = Array.from(wall.children);
  for (const n of cards) n.style.gridRowEnd = "auto";
  const heights = cards.map((n) => n.getBoundingClientRect().height);
  cards.forEach((n, i) => { n.style.gridRowEnd = `span ${cellSpan(heights[i], gap)}`; });
  const pad = parseFloat(getComputedStyle(wrap).paddingTop) || 0;
  return wall.getBoundingClientRect().height <= wrap.clientHeight - 2 * pad;
}

function placeBoard() {
  const wall = $("canvas");
  const wrap = $("boardwrap");
  if (!wall.children.length || !wrap.clientWidth) return;
  const base = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
  const size = fitFont(boardFont(base, wrap.clientWidth), (s) => boardAt(s));
  boardAt(size);
  boardFontNow = size;
}

function renderBoard() {
  if (!st || !inRoom() || !onBoard()) return;
  const cards = boardCards();
  const sig = editing ? [editing, language] : [cards, st.names, looks(), language, st.tag_names];
  if (!changed("board", sig, boardSigs)) return;
  const list = cards.map((c) => cardEl(c));
  if (editing && editing.card === "") list.push(cardEl({ card: "", text: NEW_CARD_TEXT(), md: true, w: 4, h: 2 }));
  $("canvas").replaceChildren(...list);
  placeBoard();
}

function toggleBoardFull() {
  boardFull = !boardFull;
  document.body.classList.toggle("boardfull", boardFull);
  const b = $("boardfullbtn");
  const label = boardFull ? t("Exit full screen (Esc)") : t("Full screen (F)");
  b.setAttribute("aria-pressed", String(boardFull));
  b.title = label;
  b.setAttribute("aria-label", label);
  b.replaceChildren(icon(boardFull ? "minimize" : "maximize"));
  setFull(boardFull);
  wake();
}

$("boardadd").addEventListener("click", () => addCard());
$("boardwin").addEventListener("click", () => run("open_board_window", {}, null));
$("boardfullbtn").addEventListener("click", () => toggleBoardFull());
if (boardWindow) $("boardwin").hidden = true;
new ResizeObserver(() => { if (onBoard()) placeBoard(); }).observe($("boardwrap"));
if (document.fonts) document.fonts.ready.then(() => { if (onBoard()) placeBoard(); });
