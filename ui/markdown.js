"use strict";
// The program's own Markdown dialect for notes and game plan cards, and moment links. The text is
// parsed into plain nodes and every piece of it becomes a text node: no markup from a note ever
// reaches the page as HTML, and images are never loaded.

const MD_HEADING_MAX = 6;
const MD_DEPTH_MAX = 8;
const BOARD_HEADING_BASE = 3;
const MOMENT_PREFIX = "qvn://moment/";
const MD_ESCAPABLE = "\\`*_{}[]()#+-.!~=|<>";
const MD_PAIRS = [["**", "strong"], ["__", "strong"], ["~~", "strike"], ["==", "mark"]];
const WORD_CHAR = /[\p{L}\p{N}]/u;
const LATIN_WORD = /[A-Za-z0-9_]/;
const SPACE = /\s/;

// The character that ends right before `i`, whole even when it is a surrogate pair.
function charBefore(s, i) {
  if (i <= 0) return "";
  const low = s.charCodeAt(i - 1);
  if (low >= 0xdc00 && low <= 0xdfff && i >= 2) return s.slice(i - 2, i);
  return s[i - 1];
}

function charAt(s, i) {
  if (i >= s.length) return "";
  const cp = s.codePointAt(i);
  return String.fromCodePoint(cp);
}

const isWordish = (c) => !!c && (WORD_CHAR.test(c) || c === "_");
const isSpace = (c) => !!c && SPACE.test(c);

// --- Moment links

function momentLink(set, m, view) {
  const tenths = Math.floor(Math.max(0, Number(m) || 0) * 10 + 0.5);
  return `${MOMENT_PREFIX}${encodeURIComponent(String(set))}/${tenths / 10}/${view || "all"}`;
}

function parseLink(text) {
  const s = String(text || "");
  if (s.slice(0, MOMENT_PREFIX.length).toLowerCase() !== MOMENT_PREFIX) return null;
  const parts = s.slice(MOMENT_PREFIX.length).split("/");
  if (parts.length < 2) return null;
  // Plain decimal seconds only: no sign, exponent or hex form.
  if (parts[1] !== "" && !/^(\d+\.?\d*|\.\d+)$/.test(parts[1])) return null;
  const m = parts[1] === "" ? 0 : Number(parts[1]);
  if (!Number.isFinite(m) || m < 0) return null;
  let set;
  try {
    set = decodeURIComponent(parts[0]);
  } catch (e) {
    return null;
  }
  const view = parts.length > 2 && parts[2] !== "" && parts[2] !== "all" ? parts[2] : null;
  return { set, m, view };
}

// A link target: a moment link, or an http(s) address normalised; null leaves the form as text.
function mdHref(target) {
  if (target.slice(0, MOMENT_PREFIX.length).toLowerCase() === MOMENT_PREFIX) {
    const link = parseLink(target);
    return link ? { kind: "moment", link } : null;
  }
  if (!/^https?:\/\/[^\s"<>]+$/i.test(target)) return null;
  try {
    const url = new URL(target);
    if (url.protocol !== "http:" && url.protocol !== "https:") return null;
    return { kind: "web", url: url.href };
  } catch (e) {
    return null;
  }
}

// --- Inline grammar

// The end of a link target starting at `i` (one or more characters that are neither parentheses
// nor white space, balanced parenthesised parts without white space counted in), or -1.
function targetEnd(s, i) {
  let j = i;
  while (j < s.length) {
    const c = s[j];
    if (c === "(") {
      let k = j + 1;
      while (k < s.length && s[k] !== ")" && s[k] !== "(" && !isSpace(s[k])) k++;
      if (s[k] !== ")") break;
      j = k + 1;
    } else if (c === ")" || isSpace(c)) {
      break;
    } else {
      j++;
    }
  }
  return j > i ? j : -1;
}

// The labelled link form at `i` ("[" …): {label, target, end} or null.
function linkForm(s, i) {
  if (s[i] !== "[") return null;
  const close = s.indexOf("]", i + 1);
  if (close < 0 || s[close + 1] !== "(") return null;
  const from = close + 2;
  const end = targetEnd(s, from);
  if (end < 0) return null;
  let j = end;
  const title = /^\s+"[^"]*"/.exec(s.slice(j));
  if (title) j += title[0].length;
  while (isSpace(s[j])) j++;
  if (s[j] !== ")") return null;
  return { label: s.slice(i + 1, close), target: s.slice(from, end), end: j + 1 };
}

// The shortest closing `delim` from `from` on the same line, leaving at least one character.
function closeOnLine(s, from, delim) {
  const j = s.indexOf(delim, from + 1);
  if (j < 0) return -1;
  const nl = s.indexOf("\n", from);
  return nl >= 0 && nl < j ? -1 : j;
}

function mdInline(text) {
  return inlineScan(String(text || ""), 0);
}

function inlineScan(s, depth) {
  const out = [];
  let plain = "";
  const flush = () => {
    if (plain) out.push({ text: plain });
    plain = "";
  };
  const push = (node) => {
    flush();
    out.push(node);
  };
  // Backtick run lengths known to have no closing run ahead: later searches would fail too.
  const noCode = new Set();
  // Deep nesting of emphasis stays text rather than recursing without end.
  const nest = (inner) => (depth < 32 ? inlineScan(inner, depth + 1) : [{ text: inner }]);
  let i = 0;
  while (i < s.length) {
    const c = s[i];
    if (c === "\\" && i + 1 < s.length && MD_ESCAPABLE.includes(s[i + 1])) {
      plain += s[i + 1];
      i += 2;
      continue;
    }
    if (c === "`") {
      let k = i;
      while (s[k] === "`") k++;
      const run = k - i;
      let found = -1;
      if (!noCode.has(run)) {
        const fence = "`".repeat(run);
        for (let j = s.indexOf(fence, k + 1); j >= 0; j = s.indexOf(fence, j + 1)) {
          if (s[j - 1] !== "`" && s[j + run] !== "`") {
            found = j;
            break;
          }
        }
        if (found < 0) noCode.add(run);
      }
      if (found >= 0) {
        push({ code: s.slice(k, found).trim() });
        i = found + run;
      } else {
        plain += s.slice(i, k);
        i = k;
      }
      continue;
    }
    if (c === "!" && s[i + 1] === "[") {
      const form = linkForm(s, i + 1);
      if (form) {
        plain += s.slice(i, form.end);
        i = form.end;
        continue;
      }
    }
    if (c === "[") {
      const form = linkForm(s, i);
      if (form) {
        const target = mdHref(form.target);
        if (target) push({ link: target, children: nest(form.label) });
        else plain += s.slice(i, form.end);
        i = form.end;
        continue;
      }
    }
    if (c === "<") {
      const m = /^<(https?:\/\/[^>\s]*)>/.exec(s.slice(i, i + 1 + Math.min(s.length - i, 8192)));
      if (m) {
        const target = mdHref(m[1]);
        if (target) push({ link: target, children: [{ text: m[1] }] });
        else plain += m[0];
        i += m[0].length;
        continue;
      }
    }
    if ((c === "h" && (s.startsWith("http://", i) || s.startsWith("https://", i)))) {
      let j = i;
      while (j < s.length && !isSpace(s[j]) && s[j] !== "<" && s[j] !== ">") j++;
      let addr = s.slice(i, j);
      for (;;) {
        const last = addr[addr.length - 1];
        if (".,;:!?'\"".includes(last)) {
          addr = addr.slice(0, -1);
          continue;
        }
        if (last === ")" && addr.split(")").length > addr.split("(").length) {
          addr = addr.slice(0, -1);
          continue;
        }
        break;
      }
      const target = addr.length > "http://".length ? mdHref(addr) : null;
      if (target) push({ link: target, children: [{ text: addr }] });
      else plain += addr;
      i += Math.max(addr.length, 1);
      continue;
    }
    if (c === "q" && s.startsWith(MOMENT_PREFIX, i)) {
      let j = i + MOMENT_PREFIX.length;
      while (j < s.length && !isSpace(s[j]) && s[j] !== ")") j++;
      const target = mdHref(s.slice(i, j));
      if (target) push({ link: target, children: [] });
      else plain += s.slice(i, j);
      i = j;
      continue;
    }
    const pair = MD_PAIRS.find(([d]) => s.startsWith(d, i));
    if (pair) {
      const j = closeOnLine(s, i + 2, pair[0]);
      if (j >= 0) {
        push({ [pair[1]]: nest(s.slice(i + 2, j)) });
        i = j + 2;
        continue;
      }
    }
    if (c === "*" && i + 1 < s.length && !isSpace(s[i + 1])) {
      let j = s.indexOf("*", i + 2);
      while (j >= 0 && isSpace(s[j - 1])) j = s.indexOf("*", j + 1);
      if (j >= 0) {
        push({ em: nest(s.slice(i + 1, j)) });
        i = j + 1;
        continue;
      }
    }
    if (c === "_" && !isWordish(charBefore(s, i)) && i + 1 < s.length && !isSpace(s[i + 1])) {
      let j = s.indexOf("_", i + 2);
      while (j >= 0 && (isSpace(s[j - 1]) || isWordish(charAt(s, j + 1)))) j = s.indexOf("_", j + 1);
      if (j >= 0) {
        push({ em: nest(s.slice(i + 1, j)) });
        i = j + 1;
        continue;
      }
    }
    if (c === "#" && !isWordish(charBefore(s, i)) && charBefore(s, i) !== "&") {
      const m = /^#([\p{L}\p{N}_-]+)/u.exec(s.slice(i, i + 1 + 256));
      if (m) {
        push({ tag: m[1] });
        i += m[0].length;
        continue;
      }
    }
    plain += c;
    i++;
  }
  flush();
  return out;
}

// The plain text of inline nodes: text and code, through emphasis and link labels.
function mdText(nodes) {
  let out = "";
  for (const n of nodes || []) {
    if (hasOwn(n, "text")) out += n.text;
    else if (hasOwn(n, "code")) out += n.code;
    else if (n.link) out += mdText(n.children);
    else {
      const inner = n.strong || n.em || n.strike || n.mark;
      if (inner) out += mdText(inner);
    }
  }
  return out;
}

// --- Block grammar (cards)

const HEADING_LINE = /^ {0,3}(#{1,6})\s+(.*)$/;
const ITEM_LINE = /^(\s*)([-*+]|\d{1,9}[.)])\s+(.*)$/;
const indentOf = (line) => line.length - line.trimStart().length;
const blank = (line) => line.trim() === "";

function mdParse(text) {
  const lines = String(text || "").replace(/\r\n?/g, "\n").replace(/\t/g, "    ").split("\n");
  return parseBlocks(lines, 0);
}

function listItemOf(line, depth) {
  if (depth >= MD_DEPTH_MAX) return null;
  const m = ITEM_LINE.exec(line);
  if (!m) return null;
  const ordered = /\d/.test(m[2][0]);
  return { indent: m[1].length, ordered, number: ordered ? parseInt(m[2], 10) : null, text: m[3] };
}

function headingOf(line) {
  const m = HEADING_LINE.exec(line);
  if (!m) return null;
  const inner = m[2].replace(/\s+#+\s*$/, "").replace(/^#+\s*$/, "").trimEnd();
  return { level: Math.min(m[1].length, MD_HEADING_MAX), text: inner };
}

function parseBlocks(lines, depth) {
  const blocks = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (blank(line)) {
      i++;
      continue;
    }
    const heading = headingOf(line);
    if (heading) {
      blocks.push({ type: "heading", level: heading.level, inline: mdInline(heading.text) });
      i++;
      continue;
    }
    const first = listItemOf(line, depth);
    if (first) {
      i = parseList(lines, i, first, depth, blocks);
      continue;
    }
    const para = [];
    while (i < lines.length && !blank(lines[i]) && !headingOf(lines[i]) && !listItemOf(lines[i], depth)) {
      para.push(lines[i].trim());
      i++;
    }
    blocks.push({ type: "paragraph", inline: mdInline(para.join("\n")) });
  }
  return blocks;
}

// Parses the list that starts at line `i` into `blocks`; gives the line after it.
function parseList(lines, i, first, depth, blocks) {
  const items = [];
  let current = { text: first.text, rest: [] };
  const finish = () => {
    const body = current.rest;
    while (body.length && blank(body[body.length - 1])) body.pop();
    const firstBody = body.find((l) => !blank(l));
    const cut = firstBody === undefined ? 0 : indentOf(firstBody);
    const inner = body.map((l) => l.slice(Math.min(indentOf(l), cut)));
    items.push({ inline: mdInline(current.text.trim()), blocks: parseBlocks(inner, depth + 1) });
  };
  let j = i + 1;
  while (j < lines.length) {
    const line = lines[j];
    if (blank(line)) {
      const next = lines[j + 1];
      if (next !== undefined && !blank(next) && (listItemOf(next, depth) || indentOf(next) > 0)) {
        current.rest.push("");
        j++;
        continue;
      }
      break;
    }
    const item = listItemOf(line, depth);
    if (item && item.indent <= first.indent) {
      if (item.ordered !== first.ordered) break;
      finish();
      current = { text: item.text, rest: [] };
      j++;
      continue;
    }
    if (!item && indentOf(line) === 0) break;
    current.rest.push(line);
    j++;
  }
  finish();
  blocks.push({ type: "list", ordered: first.ordered, start: first.ordered ? first.number : null, items });
  return j;
}

function cardParts(text) {
  const s = String(text || "").replace(/\r\n?/g, "\n");
  const nl = s.indexOf("\n");
  const head = (nl < 0 ? s : s.slice(0, nl)).replace(/^ {0,3}#{1,6}\s+/, "");
  return { head: mdInline(head.trim()), body: mdParse(nl < 0 ? "" : s.slice(nl + 1)) };
}

// --- Mentions and chips

// Splits `text` into plain pieces and mentions of `names` (longest first).
function mentionParts(text, names) {
  const s = String(text || "");
  const out = [];
  let from = 0;
  const lower = (names || []).map((n) => String(n).toLowerCase());
  for (let at = s.indexOf("@"); at >= 0; at = s.indexOf("@", at + 1)) {
    if (at < from || isWordish(charBefore(s, at))) continue;
    const k = lower.findIndex((n) => {
      if (!n || s.slice(at + 1, at + 1 + n.length).toLowerCase() !== n) return false;
      return !(LATIN_WORD.test(n[n.length - 1]) && LATIN_WORD.test(s[at + 1 + n.length] || ""));
    });
    if (k < 0) continue;
    if (at > from) out.push({ text: s.slice(from, at) });
    const end = at + 1 + lower[k].length;
    out.push({ mention: s.slice(at + 1, end), name: names[k] });
    from = end;
    at = end - 1;
  }
  if (from < s.length) out.push({ text: s.slice(from) });
  return out;
}

const longestFirst = (names) => Array.from(new Set(names.filter((n) => n))).sort((a, b) => b.length - a.length);

function memberNow() {
  return people().map((id) => ({ id, name: id === (st && st.id) ? (st.name || "") : ((st && st.names && st.names[id]) || "") }));
}

function memberNames() {
  return longestFirst(memberNow().map((m) => m.name));
}

// The member ids a written mention names, and the text to show for it.
function mentionWho(name, stored) {
  const key = String(name).toLowerCase();
  const ids = stored
    ? Array.from(new Set(stored.filter((m) => String(m.name || "").toLowerCase() === key).map((m) => m.id)))
    : memberNow().filter((m) => m.name.toLowerCase() === key).map((m) => m.id);
  const now = ids.length === 1 ? memberNow().find((m) => m.id === ids[0]) : null;
  return { value: now && now.name ? now.name : name, ids, face: now && now.name ? ids[0] : null };
}

function tagLabel(tag) {
  const names = (st && st.tag_names) || {};
  return hasOwn(names, tag) && names[tag] ? t(String(names[tag])) : String(tag);
}

function tagName(tag) {
  return `#${tagLabel(tag)}`;
}

function chipEl(kind, value, ids, children, onPick) {
  const b = el("button", { type: "button", className: "tag" }, children);
  b.dataset.kind = kind;
  b.dataset.value = value;
  b.addEventListener("click", (e) => {
    e.stopPropagation();
    if (onPick) onPick(kind, value, ids);
  });
  return b;
}

function mentionEl(written, hooks) {
  const who = hooks.who(written);
  const face = who.face ? avatar(who.face, "xs", null, false, true) : null;
  return chipEl("mention", who.value, who.ids, [face, `@${who.value}`], hooks.pick);
}

// --- Opening web links

const bareHost = (host) => host.toLowerCase().replace(/^www\./, "");

// A link is vouched for when its visible text names the same host and the host is no IDN.
function vouched(url, label) {
  let target;
  try {
    target = new URL(url);
  } catch (e) {
    return false;
  }
  if (target.hostname.split(".").some((part) => part.toLowerCase().startsWith("xn--"))) return false;
  return String(label || "").split(/\s+/).some((word) => {
    if (!word) return false;
    try {
      const u = new URL(/^[a-z][a-z0-9+.-]*:/i.test(word) ? word : `http://${word}`);
      return !u.username && !u.password && !!u.hostname && bareHost(u.hostname) === bareHost(target.hostname);
    } catch (e) {
      return false;
    }
  });
}

async function openWeb(url, label) {
  if (!vouched(url, label)) {
    let host = url;
    try {
      host = new URL(url).host;
    } catch (e) { /* shown as given */ }
    if (!(await ask(t("Open {host}?", { host }), t("Open")))) return;
  }
  await dialog("open_link", { url }).catch((e) => logError(e, "open_link"));
}

// --- Rendering

function mdHooks(stored) {
  const names = stored ? longestFirst(stored.map((m) => String(m.name || ""))) : memberNames();
  return {
    onLink: (link) => (typeof openLink === "function" ? openLink(link) : undefined),
    onOpen: (url, label) => openWeb(url, label),
    pick: (kind, value, ids) => (typeof pickChip === "function" ? pickChip(kind, value, ids) : undefined),
    names,
    who: (name) => mentionWho(name, stored),
  };
}

function textSpans(text, hooks) {
  const out = [];
  String(text).split("\n").forEach((line, k) => {
    if (k > 0) out.push(el("br"));
    for (const part of mentionParts(line, hooks.names)) {
      out.push(hasOwn(part, "mention") ? mentionEl(part.mention, hooks) : document.createTextNode(part.text));
    }
  });
  return out;
}

function linkEl(node, hooks) {
  if (node.link.kind === "moment") {
    const label = mdText(node.children);
    const b = el("button", { type: "button", className: "link" }, icon("play"), `${label || t("Moment")} ${fmt(node.link.link.m)}`);
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      hooks.onLink(node.link.link);
    });
    return b;
  }
  const url = node.link.url;
  const shown = mdSpans(node.children, hooks);
  const a = el("a", { className: "ext", title: url, tabIndex: 0 }, shown.length ? shown : url);
  a.setAttribute("role", "link");
  const open = (e) => {
    e.preventDefault();
    e.stopPropagation();
    hooks.onOpen(url, mdText(node.children));
  };
  a.addEventListener("click", open);
  a.addEventListener("auxclick", (e) => {
    if (e.button === 1) open(e);
  });
  a.addEventListener("keydown", (e) => {
    if (e.key === "Enter") open(e);
  });
  return a;
}

function mdSpans(nodes, hooks) {
  const out = [];
  for (const n of nodes || []) {
    if (hasOwn(n, "text")) out.push(...textSpans(n.text, hooks));
    else if (hasOwn(n, "code")) out.push(el("code", null, n.code));
    else if (n.strong) out.push(el("strong", null, mdSpans(n.strong, hooks)));
    else if (n.em) out.push(el("em", null, mdSpans(n.em, hooks)));
    else if (n.strike) out.push(el("del", null, mdSpans(n.strike, hooks)));
    else if (n.mark) out.push(el("mark", null, mdSpans(n.mark, hooks)));
    else if (hasOwn(n, "tag")) out.push(chipEl("tag", n.tag, [], `#${tagLabel(n.tag)}`, hooks.pick));
    else if (n.link) out.push(linkEl(n, hooks));
  }
  return out;
}

function mdNodes(blocks, hooks, base) {
  return (blocks || []).map((b) => {
    if (b.type === "heading") return el(`h${Math.min(MD_HEADING_MAX, b.level + (base || 0))}`, null, mdSpans(b.inline, hooks));
    if (b.type === "paragraph") return el("p", null, mdSpans(b.inline, hooks));
    const list = el(b.ordered ? "ol" : "ul", null,
      b.items.map((item) => el("li", null, el("span", null, mdSpans(item.inline, hooks)), mdNodes(item.blocks, hooks, base))));
    if (b.ordered && b.start !== null) list.start = b.start;
    return list;
  });
}

// A note's text as page nodes, its mentions from the names stored with it when it has them.
function inline(text, mentions) {
  return mdSpans(mdInline(text), mdHooks(Array.isArray(mentions) ? mentions : null));
}
