// The page in Debian's chromium with the native bridge replaced: a small server gives the ui folder
// with the same content security policy as the app (the fixed policy, its script-src extended by
// the SHA-256 source of each script), and a stub bridge records every command and answers it from
// the test's table. Under CI=true a missing browser or package fails; elsewhere the test skips.

import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, "../../ui");
const chromium = process.env.QVN_CHROMIUM || "/usr/bin/chromium";

export const POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: qvn: " +
  "http://qvn.localhost; font-src 'self'; media-src 'self' blob:; connect-src 'self' ipc: http://ipc.localhost " +
  "qvn: http://qvn.localhost";

export function scriptsInOrder() {
  const page = fs.readFileSync(path.join(uiDir, "index.html"), "utf8");
  return Array.from(page.matchAll(/<script src="([^"]+)"><\/script>/g), (m) => m[1]);
}

export function servedPolicy() {
  const sources = scriptsInOrder().map((s) => {
    const digest = crypto.createHash("sha256").update(fs.readFileSync(path.join(uiDir, s))).digest("base64");
    return ` 'sha256-${digest}'`;
  }).join("");
  return POLICY.replace("script-src 'self'", `script-src 'self'${sources}`);
}

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8", ".woff2": "font/woff2", ".txt": "text/plain; charset=utf-8" };

async function serve() {
  const policy = servedPolicy();
  const server = http.createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\/+/, "") || "index.html";
    let file = path.join(uiDir, p);
    if (!file.startsWith(uiDir + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      file = path.join(uiDir, "index.html");
    }
    const type = types[path.extname(file)] || "application/octet-stream";
    const headers = { "Content-Type": type };
    if (file.endsWith(".html")) headers["Content-Security-Policy"] = policy;
    res.writeHead(200, headers);
    res.end(fs.readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return server;
}

// The stub the app's host would inject: qvnBridge with invoke, listen, emit and the path form.
const stub = `(() => {
  const listeners = new Map();
  window.__calls = [];
  window.qvnBridge = Object.freeze({
    invoke: (command, args) => { window.__calls.push([command, args]); return window.__answer(command, args); },
    convertFileSrc: (p) => "http://qvn.localhost/" + encodeURIComponent(p),
    listen: (n, fn) => { if (!listeners.has(n)) listeners.set(n, []); listeners.get(n).push(fn); return Promise.resolve(() => {}); },
    emit: () => Promise.resolve(),
    window: { setTitle: (t) => { document.title = t; return Promise.resolve(); } },
  });
  window.__emit = (n, payload) => (listeners.get(n) || []).forEach((fn) => fn({ event: n, payload }));
})();`;

// Polls `check` every 25 ms until it gives a true value, which it returns.
export async function until(check, what, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

export async function needBrowser() {
  let playwright = null;
  try { playwright = await import("playwright-core"); } catch (e) { /* reported below */ }
  const missing = [];
  if (!playwright) missing.push("playwright-core (npm ci in tests/ui)");
  if (!fs.existsSync(chromium)) missing.push(chromium);
  if (!missing.length) return { playwright };
  const text = `missing: ${missing.join(", ")}`;
  if (process.env.CI === "true") throw new Error(text);
  return { skip: text };
}

// Opens the page; `answer(command, args)` answers each bridge command (a value, or throws the
// refusal text). `problems` collects policy violations, page errors and refused loads.
export async function openPage(playwright, { answer, query = "", clock = false } = {}) {
  const server = await serve();
  const browser = await playwright.chromium.launch({
    executablePath: chromium,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run"],
  });
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  page.on("console", (m) => { if (/Refused to|Content Security Policy/.test(m.text())) problems.push(m.text()); });
  await page.exposeFunction("__answerNative", async (command, args) => {
    try { return { ok: true, value: answer ? await answer(command, args) : null }; } catch (e) { return { ok: false, error: String(e) }; }
  });
  await page.addInitScript(stub);
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => (window.__violations = window.__violations || []).push(e.violatedDirective));
    window.__answer = (command, args) => window.__answerNative(command, args).then((r) => { if (r.ok) return r.value; throw r.error; });
  });
  if (clock) await page.clock.install({ time: new Date("2026-03-02T09:00:00") });
  const { port } = server.address();
  await page.goto(`http://127.0.0.1:${port}/index.html${query}`);
  await page.waitForLoadState("load");
  return {
    page,
    problems,
    async close() {
      await browser.close();
      await new Promise((r) => server.close(r));
    },
  };
}

// The state a page test starts from: this PC ("Alice", id `me`) in room "1234abcd", nothing
// recorded, nobody else; `extra` replaces fields.
export function pageState(me, extra = {}) {
  return {
    app: "Qo Mirrowen", version: "0.65.0", protocol: 3, now_us: Date.now() * 1000, id: me, name: "Alice", lang: "en",
    colors: { [me]: 2 }, avatars: {}, invites: 0, rooms: [], room: { id: "1234abcd", name: "Team" }, peers: [], sets: [],
    events: [], names: {}, asks: [], disk: {}, api: { on: false }, recording: false, party: { on: false }, hotkeys: [],
    ...extra,
  };
}

// What the page sends of its own accord (its reads, reports and debug lines), left out where a
// test compares the operations a user's action sent.
export const PAGE_OWN_CALLS = ["state", "ui_report", "ui_log", "set_codecs", "check_update", "data_info", "room_plugins"];

// The native side of a page test: "state" gives `state` with a rising version, an operation with a
// handler answers from it, the others null; every call is kept as {name, args}. With `direct`
// false only "call" is answered and kept (other bridge commands answer null).
export class StandIn {
  constructor(state, { direct = true } = {}) {
    this.state = state;
    this.direct = direct;
    this.version = 0;
    this.calls = [];
    this.handlers = {};
  }

  answer(command, args) {
    if (command !== "call" && !this.direct) return null;
    const name = command === "call" ? args.name : command;
    const callArgs = command === "call" ? args.args : args;
    this.calls.push({ name, args: callArgs });
    if (name === "state") return { version: ++this.version, full: structuredClone(this.state) };
    const h = this.handlers[name];
    return h ? h(callArgs || {}) : null;
  }
}
