"use strict";
// The extensions page. Until it is built here, the page says there are none and nothing is polled.

function pollPlugins() {}

function renderExtensions() {
  if (!changed("roomtab", ["extensions", language])) return;
  $("roomtab").replaceChildren(el("p", { className: "empty" }, t("No extensions")));
}

// The figures of a running download, such as "12 MB / 80 MB".
function downloadStats(p) {
  if (!p || typeof p !== "object") return "";
  const done = Number(p.done ?? p.bytes);
  const total = Number(p.total);
  if (!Number.isFinite(done)) return "";
  return Number.isFinite(total) && total > 0 ? `${bytes(done)} / ${bytes(total)}` : bytes(done);
}
