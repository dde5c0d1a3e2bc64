// The real window under test: an Xvfb display, qvn in test mode with its own data folder, driven
// through one WebKitWebDriver per qvn (the page) and xdotool (the native menus, keys and dialogs).
// Every process is started here and ended by its pid. Under CI=true a missing tool fails the
// test; elsewhere the test is skipped.

import { execFile, spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, "../..");
export const qvnBinary = process.env.QVN_BINARY || path.join(root, "build", "qvn");
export const grabKeyBinary = process.env.QVN_GRAB_KEY || path.join(root, "build", "tests", "qvn_test_grab_key");
export const relayBinary = process.env.QVN_RELAY_BINARY || path.resolve(qvnBinary, "../qvn-relay");
export const makeCerts = process.env.QVN_MAKE_CERTS || path.resolve(relayBinary, "../tests/qvn_test_make_certs");
export const shotsDir = process.env.QVN_SHOTS || path.join(root, "build", "window-shots");

const inCi = process.env.CI === "true";

function which(tool) {
  if (tool.includes("/")) return fs.existsSync(tool);
  return spawnSync("sh", ["-c", `command -v ${tool}`], { stdio: "ignore" }).status === 0;
}

// The tools this file needs; returns a skip reason, or nothing when all are there. Under CI a
// missing tool throws.
export async function needTools(tools) {
  const missing = tools.filter((t) => !which(t));
  let driver = null;
  try {
    driver = await import("selenium-webdriver");
  } catch (e) {
    missing.push("selenium-webdriver (npm ci in tests/window)");
  }
  if (!missing.length) return null;
  const text = `missing: ${missing.join(", ")}`;
  if (inCi) throw new Error(text);
  return text;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits for `done` to give a true value, checking every `step` ms; throws with `what` after `ms`.
export async function eventually(done, what, ms = 20000, step = 100) {
  const until = Date.now() + ms;
  let last;
  while (Date.now() < until) {
    try {
      last = await done();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(step);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return false;
  }
}

// Ends a process by its id: SIGTERM, then SIGKILL when it is still there after `ms`.
export async function endPid(pid, ms = 5000) {
  if (!pid || !alive(pid)) return;
  try { process.kill(pid, "SIGTERM"); } catch (e) { return; }
  const until = Date.now() + ms;
  while (Date.now() < until && alive(pid)) await sleep(50);
  if (alive(pid)) try { process.kill(pid, "SIGKILL"); } catch (e) { /* gone */ }
}

export function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `qvn-${name}-`));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

// An X server of our own; its display number comes back on a pipe once it accepts clients.
export async function startXvfb(screen = "1600x1000x24") {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    child.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    child.on("exit", (code) => reject(new Error(`Xvfb ended with ${code}`)));
    setTimeout(() => reject(new Error("Xvfb gave no display")), 20000);
  });
  return { display, pid: child.pid, stop: () => endPid(child.pid) };
}

export function run(cmd, args, env, options = {}) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { env, timeout: options.timeout || 30000, encoding: options.encoding || "utf8",
      maxBuffer: 64 * 1024 * 1024 }, (err, stdout, stderr) => {
      if (err && !options.allowFail) reject(new Error(`${cmd} ${args.join(" ")}: ${err.message} ${stderr}`));
      else resolve({ stdout, stderr, code: err ? err.code : 0 });
    });
  });
}

// The environment of one test-mode qvn on `display`.
export function qvnEnv(display, dataDir, extra = {}) {
  const env = {
    ...process.env,
    DISPLAY: display,
    QVN_DIR: dataDir,
    QVN_TEST: "1",
    GTK_USE_PORTAL: "0",
    LANG: "C.UTF-8",
    LANGUAGE: "",
    LC_ALL: "",
    NO_AT_BRIDGE: "1",
    ...extra,
  };
  for (const [k, v] of Object.entries(env)) if (v === null || v === undefined) delete env[k];
  return env;
}

export async function screenshot(display, name) {
  fs.mkdirSync(shotsDir, { recursive: true });
  const file = path.join(shotsDir, `${name}.png`);
  await run("import", ["-window", "root", file], { ...process.env, DISPLAY: display });
  return file;
}

export function xdotool(display, ...args) {
  return run("xdotool", args, { ...process.env, DISPLAY: display }).then((r) => r.stdout.trim());
}

// The X windows of a process (ids), visible ones only.
export async function windowsOf(display, pid) {
  const r = await run("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], { ...process.env, DISPLAY: display },
    { allowFail: true });
  return r.stdout.split("\n").map((s) => s.trim()).filter(Boolean);
}

// Windows whose title is exactly `title`.
export async function windowsNamed(display, title) {
  const r = await run("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], { ...process.env, DISPLAY: display },
    { allowFail: true });
  return r.stdout.split("\n").map((s) => s.trim()).filter(Boolean);
}

export async function windowName(display, id) {
  return xdotool(display, "getwindowname", id);
}

// The process ids whose parent is `pid`.
export function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === pid) out.push(Number(entry));
    } catch (e) { /* ended meanwhile */ }
  }
  return out;
}

// One qvn launched by its own WebKitWebDriver; `page` is the WebDriver session on its main window.
export async function startDrivenQvn(display, dataDir, extraEnv = {}) {
  const { Builder } = await import("selenium-webdriver");
  const port = await freePort();
  const env = qvnEnv(display, dataDir, extraEnv);
  const log = fs.openSync(path.join(dataDir, "..", `${path.basename(dataDir)}-driver.txt`), "a");
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", log, log] });
  const url = `http://127.0.0.1:${port}`;
  let page;
  let qvnPid;
  try {
    await eventually(async () => (await fetch(`${url}/status`)).ok, "WebKitWebDriver");
    // The browser name is the one qvn gives its automation sessions.
    const caps = { browserName: "qvn", "webkitgtk:browserOptions": { binary: qvnBinary, args: ["--automation"] } };
    page = await new Builder().usingServer(url).withCapabilities(caps).build();
    qvnPid = await eventually(() => childrenOf(driver.pid).find((p) => {
      try { return fs.readlinkSync(`/proc/${p}/exe`).endsWith("/qvn"); } catch (e) { return false; }
    }), "qvn under the driver");
  } catch (e) {
    for (const p of childrenOf(driver.pid)) await endPid(p);
    await endPid(driver.pid);
    fs.closeSync(log);
    throw e;
  }
  const logFile = path.join(dataDir, "..", `${path.basename(dataDir)}-driver.txt`);
  return {
    page,
    pid: qvnPid,
    dataDir,
    env,
    consoleText: () => fs.readFileSync(logFile, "utf8"),
    async stop() {
      await endPid(qvnPid);
      await endPid(driver.pid);
      fs.closeSync(log);
    },
  };
}

// Runs a page command in the main window: {ok, value} or {ok: false, error}.
export async function pageCall(page, script, ...args) {
  return page.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, -1);
     Promise.resolve().then(() => (${script})(...args))
       .then((value) => done({ ok: true, value: value === undefined ? null : value }),
             (e) => done({ ok: false, error: String(e && e.message !== undefined ? e.message : e) }));`,
    ...args);
}

export const invokeOp = (page, name, args) => pageCall(page, "(n, a) => invoke(n, a)", name, args || {});
export const invokeCommand = (page, name, args) => pageCall(page, "(n, a) => dialog(n, a)", name, args || {});

// Collects the page's window events of `names` into a list the test reads with pageEvents.
export async function listenEvents(page, names) {
  await page.executeScript(
    `window.__seen = window.__seen || [];
     for (const n of arguments[0]) qvnBridge.listen(n, (e) => window.__seen.push([e.event, e.payload]));`, names);
}
export const pageEvents = (page) => page.executeScript("return window.__seen || [];");

// The log lines of the data folder.
export function logText(dataDir) {
  try { return fs.readFileSync(path.join(dataDir, "log.txt"), "utf8"); } catch (e) { return ""; }
}

// A qvn-relay on loopback with throw-away certificates.
export async function startRelay(dir) {
  fs.mkdirSync(dir, { recursive: true });
  await run(makeCerts, [dir], process.env);
  const log = path.join(dir, "relay.log");
  const out = fs.openSync(log, "a");
  const child = spawn(relayBinary, ["--cert", path.join(dir, "relay.pem"), "--key", path.join(dir, "relay-key.pem"),
    "--listen", "127.0.0.1", "--port", "0", "--udp-port", "0"], { stdio: ["ignore", out, out] });
  const port = await eventually(() => {
    const m = /listening on TCP port (\d+)/.exec(fs.readFileSync(log, "utf8"));
    return m && m[1];
  }, "the relay");
  return { url: `https://127.0.0.1:${port}/`, ca: path.join(dir, "ca.pem"), stop: () => endPid(child.pid) };
}

// A data folder that trusts the relay's CA and holds nothing else: a first start.
export function dataFolder(root, name, relay) {
  const dir = path.join(root, name);
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(relay.ca, path.join(dir, "relay-ca.pem"));
  return dir;
}

// An operation's answer; a refusal throws with its text.
export async function opValue(page, name, args) {
  const r = await invokeOp(page, name, args);
  if (!r.ok) throw new Error(`${name}: ${r.error}`);
  return r.value;
}

// A driven qvn on a first-start data folder `name` under `root` that trusts `relay`; its user names
// itself `user`.
export async function startRoomPc(display, root, name, user, relay, env = {}) {
  const pc = await startDrivenQvn(display, dataFolder(root, name, relay), env);
  await eventually(() => pc.page.executeScript("return ready"), `${user}'s first state`);
  await opValue(pc.page, "set_name", { name: user });
  await opValue(pc.page, "set_relays", { urls: [relay.url] });
  pc.id = await pc.page.executeScript("return st.id");
  return pc;
}

// `pc` joins the room `host` has open with a fresh code of the host's, the host approves it, and
// both list each other online (through `via`, "direct" or "relay", when given).
export async function joinRoom(host, pc, via) {
  const state = (p) => opValue(p.page, "state");
  const code = await opValue(host.page, "create_invite", { reuse: false });
  await opValue(pc.page, "join_room", { code });
  const ask = await eventually(async () => ((await state(host)).asks || []).find((q) => q.id === pc.id), "the join request",
    30000);
  await opValue(host.page, "answer_ask", { id: ask.id, approve: true });
  const online = (s, id) => (s.peers || []).some((p) => p.id === id && p.connected && (!via || p.path === via));
  await eventually(async () => online(await state(host), pc.id) && online(await state(pc), host.id), "both online", 60000);
  await eventually(async () => { const r = (await state(pc)).room; return r && !r.pending; }, "in the room", 30000);
}

// Puts `text` on the clipboard of `display`, as another program would; the xclip that serves it
// ends with the X server.
export function setClipboard(display, text) {
  const r = spawnSync("xclip", ["-i", "-selection", "clipboard"], { input: text, env: { ...process.env, DISPLAY: display },
    stdio: ["pipe", "ignore", "ignore"], timeout: 10000 });
  if (r.status !== 0) throw new Error(`xclip ended with ${r.status}`);
}

export async function clipboardText(display) {
  return (await run("xclip", ["-o", "-selection", "clipboard"], { ...process.env, DISPLAY: display })).stdout;
}

// One operation through a PC's local API with the token of its api.json, as another program on
// that PC calls it: {status, body}.
export async function apiOp(dataDir, name, body) {
  const info = JSON.parse(fs.readFileSync(path.join(dataDir, "api.json"), "utf8"));
  const r = await fetch(`http://${info.address}/v1/ops/${name}`, { method: "POST",
    headers: { Authorization: `Bearer ${info.token}`, "Content-Type": "application/json" }, body });
  const text = await r.text();
  let json = null;
  try { json = JSON.parse(text); } catch (e) { /* not JSON */ }
  return { status: r.status, body: json, text };
}
